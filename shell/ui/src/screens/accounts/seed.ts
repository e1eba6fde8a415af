// The built-in catalogue of outside services the comparison can import (adds only the new ones).
import type { ServiceRecord } from './rules';

export const SEED_META = {
  lastResearched: '2025-02-01',
  source: 'Official provider pricing pages; agent-researched and human-reviewed before import',
};

export const SEED_SERVICES: ServiceRecord[] = [
  {
    id: 'seed_openai_gpt4o', name: 'GPT-4o', provider: 'OpenAI', category: 'ai-api', planTier: 'API', pricingModel: 'per-token',
    inputCostPerM: 5, outputCostPerM: 15, contextWindow: 128000, maxOutputTokens: 16384, speed: 'fast', buildComplexity: 'high',
    rateLimits: 'Tier-based; 30K TPM default', notes: 'Multimodal; vision + language. Check tiers for rate limits.',
    url: 'https://openai.com/api/pricing/',
  },
  {
    id: 'seed_openai_gpt4o_mini', name: 'GPT-4o mini', provider: 'OpenAI', category: 'ai-api', planTier: 'API', pricingModel: 'per-token',
    inputCostPerM: 0.15, outputCostPerM: 0.6, contextWindow: 128000, maxOutputTokens: 16384, speed: 'fast', buildComplexity: 'high',
    url: 'https://openai.com/api/pricing/',
  },
  {
    id: 'seed_anthropic_claude_sonnet', name: 'Claude Sonnet 4.5', provider: 'Anthropic', category: 'ai-api', planTier: 'API',
    pricingModel: 'per-token', inputCostPerM: 3, outputCostPerM: 15, contextWindow: 200000, maxOutputTokens: 8192, speed: 'fast',
    buildComplexity: 'high', rateLimits: 'Tier-based', notes: 'Prompt caching available for repeated context.',
    url: 'https://www.anthropic.com/pricing',
  },
  {
    id: 'seed_anthropic_claude_haiku', name: 'Claude Haiku 4.5', provider: 'Anthropic', category: 'ai-api', planTier: 'API',
    pricingModel: 'per-token', inputCostPerM: 1, outputCostPerM: 5, contextWindow: 200000, speed: 'fast', buildComplexity: 'high',
    url: 'https://www.anthropic.com/pricing',
  },
  {
    id: 'seed_google_gemini', name: 'Gemini 1.5 Pro', provider: 'Google', category: 'ai-api', planTier: 'API', pricingModel: 'per-token',
    inputCostPerM: 1.25, outputCostPerM: 5, contextWindow: 1000000, speed: 'moderate', buildComplexity: 'high',
    notes: '1M context window. Free tier available.', url: 'https://ai.google.dev/pricing',
  },
  {
    id: 'seed_cursor', name: 'Cursor Pro', provider: 'Cursor', category: 'ai-agent', planTier: 'Pro', pricingModel: 'per-month',
    baseFeeMonthly: 20, freeTier: 'Limited requests/mo', contextWindow: 128000, speed: 'fast', buildComplexity: 'medium',
    notes: 'AI-powered IDE; includes model access.', url: 'https://cursor.com/pricing',
  },
  {
    id: 'seed_vercel_pro', name: 'Vercel Pro', provider: 'Vercel', category: 'hosting', planTier: 'Pro', pricingModel: 'per-month',
    baseFeeMonthly: 20, freeTier: 'Hobby: 100GB bandwidth', buildComplexity: 'low', notes: 'Frontend + serverless. Great DX.',
    url: 'https://vercel.com/pricing',
  },
  {
    id: 'seed_netlify_pro', name: 'Netlify Pro', provider: 'Netlify', category: 'hosting', planTier: 'Pro', pricingModel: 'per-month',
    baseFeeMonthly: 19, freeTier: '100GB bandwidth', buildComplexity: 'low', url: 'https://www.netlify.com/pricing/',
  },
  {
    id: 'seed_railway', name: 'Railway', provider: 'Railway', category: 'hosting', planTier: 'Pro', pricingModel: 'hybrid',
    baseFeeMonthly: 5, freeTier: '$5 credit/mo', buildComplexity: 'low', notes: 'Usage-based on top of base. Good for full-stack.',
    url: 'https://railway.com/pricing',
  },
  {
    id: 'seed_render', name: 'Render', provider: 'Render', category: 'hosting', planTier: 'Starter', pricingModel: 'per-month',
    baseFeeMonthly: 7, freeTier: 'Free tier for static', buildComplexity: 'low', url: 'https://render.com/pricing',
  },
  {
    id: 'seed_supabase_pro', name: 'Supabase Pro', provider: 'Supabase', category: 'database', planTier: 'Pro', pricingModel: 'per-month',
    baseFeeMonthly: 25, freeTier: '500MB database', buildComplexity: 'medium', notes: 'Postgres + auth + storage.',
    url: 'https://supabase.com/pricing',
  },
  {
    id: 'seed_planetscale', name: 'PlanetScale', provider: 'PlanetScale', category: 'database', planTier: 'Scaler', pricingModel: 'per-month',
    baseFeeMonthly: 29, freeTier: '5GB storage', buildComplexity: 'medium', notes: 'MySQL-compatible serverless.',
    url: 'https://planetscale.com/pricing',
  },
  {
    id: 'seed_neon', name: 'Neon', provider: 'Neon', category: 'database', planTier: 'Pro', pricingModel: 'per-month', baseFeeMonthly: 19,
    freeTier: '0.5GB', buildComplexity: 'medium', notes: 'Serverless Postgres.', url: 'https://neon.com/pricing',
  },
  {
    id: 'seed_auth0', name: 'Auth0', provider: 'Auth0', category: 'auth-infra', planTier: 'Essential', pricingModel: 'per-month',
    baseFeeMonthly: 35, freeTier: '7K MAU', buildComplexity: 'high', url: 'https://auth0.com/pricing',
  },
  {
    id: 'seed_clerk', name: 'Clerk', provider: 'Clerk', category: 'auth-infra', planTier: 'Pro', pricingModel: 'per-month',
    baseFeeMonthly: 25, freeTier: '10K MAU', buildComplexity: 'medium', notes: 'User management, auth UI components.',
    url: 'https://clerk.com/pricing',
  },
];
