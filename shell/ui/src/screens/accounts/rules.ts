// The rules of the Accounts and Service Comparison screens: records, parsing, totals and sorting.

export interface AccountRecord {
  id: string;
  service: string;
  email: string;
  loginInfo: string;
  costMonthly: number;
  url: string;
  notes: string;
}

export type Category = 'ai-agent' | 'ai-api' | 'hosting' | 'database' | 'auth-infra' | 'other';
export type PricingModel = 'per-token' | 'per-month' | 'per-request' | 'hybrid' | 'free' | 'other';
export type Speed = 'fast' | 'moderate' | 'slow';
export type Complexity = 'low' | 'medium' | 'high';

export interface ServiceRecord {
  id: string;
  name: string;
  provider?: string;
  category?: Category;
  planTier?: string;
  pricingModel?: PricingModel;
  inputCostPerM?: number;
  outputCostPerM?: number;
  baseFeeMonthly?: number;
  freeTier?: string;
  contextWindow?: number;
  maxOutputTokens?: number;
  speed?: Speed;
  rateLimits?: string;
  keyLimits?: string;
  buildComplexity?: Complexity;
  notes?: string;
  myMonthlySpend?: number;
  myRating?: number;
  url?: string;
  updatedAt?: string;
}

export const CATEGORIES: Array<[Category, string]> = [
  ['ai-agent', 'AI Agent'],
  ['ai-api', 'AI API'],
  ['hosting', 'Hosting'],
  ['database', 'Database'],
  ['auth-infra', 'Auth / Infra'],
  ['other', 'Other'],
];
export const PRICING_MODELS: Array<[PricingModel, string]> = [
  ['per-token', 'Per Token'],
  ['per-month', 'Per Month'],
  ['per-request', 'Per Request'],
  ['hybrid', 'Hybrid'],
  ['free', 'Free'],
  ['other', 'Other'],
];
export const SPEEDS: Array<[Speed, string]> = [
  ['fast', 'Fast'],
  ['moderate', 'Moderate'],
  ['slow', 'Slow'],
];
export const COMPLEXITIES: Array<[Complexity, string]> = [
  ['low', 'Low'],
  ['medium', 'Medium'],
  ['high', 'High'],
];

export const labelOf = <K extends string>(table: Array<[K, string]>, value: K | undefined): string | undefined =>
  table.find(([key]) => key === value)?.[1];

const isObject = (value: unknown): value is Record<string, unknown> => !!value && typeof value === 'object' && !Array.isArray(value);

export const isAccountRecord = (value: unknown): value is AccountRecord => isObject(value) && typeof value.id === 'string';
export const isServiceRecord = (value: unknown): value is ServiceRecord =>
  isObject(value) && typeof value.id === 'string' && typeof value.name === 'string';

/** A typed cost: commas removed, then a decimal number; 0 when that is no number. */
export function parseCost(text: string): number {
  const value = parseFloat(String(text ?? '').replace(/,/g, ''));
  return Number.isFinite(value) ? value : 0;
}

export const money = (value: number) => value.toFixed(2);

export function sumOf<T>(items: T[], field: (item: T) => unknown): number {
  return items.reduce((total, item) => {
    const value = field(item);
    return total + (typeof value === 'number' && Number.isFinite(value) ? value : 0);
  }, 0);
}

/** The address an account's "Open URL" opens: as stored when it starts with "http", else https. */
export function accountHref(url: string): string {
  const text = url.trim();
  return text.startsWith('http') ? text : `https://${text}`;
}

export interface AccountForm {
  service: string;
  email: string;
  loginInfo: string;
  cost: string;
  url: string;
  notes: string;
}

export function accountFromForm(form: AccountForm, id: string): AccountRecord {
  return {
    id,
    service: form.service.trim(),
    email: form.email.trim(),
    loginInfo: form.loginInfo.trim(),
    costMonthly: parseCost(form.cost),
    url: form.url.trim(),
    notes: form.notes.trim(),
  };
}

/** Replaces the record with the same id in place, else appends it. */
export function upsert<T extends { id: string }>(items: T[], record: T): T[] {
  const index = items.findIndex((item) => item.id === record.id);
  if (index < 0) return [...items, record];
  const next = [...items];
  next[index] = record;
  return next;
}

/** "Context": the window in thousands, no decimals, with "K". */
export function contextText(window: number | undefined): string {
  return typeof window === 'number' && Number.isFinite(window) ? `${(window / 1000).toFixed(0)}K` : '—';
}

export type SortColumn = 'name' | 'category' | 'inputCostPerM' | 'outputCostPerM' | 'baseFeeMonthly' | 'contextWindow' | 'buildComplexity' | 'myMonthlySpend';
export interface SortState {
  column: SortColumn;
  ascending: boolean;
}

export const INITIAL_SORT: SortState = { column: 'name', ascending: true };

/** Clicking the active column flips the direction; another column sorts by it in the current one. */
export function nextSort(current: SortState, column: SortColumn): SortState {
  return column === current.column ? { column, ascending: !current.ascending } : { column, ascending: current.ascending };
}

const TEXT_COLUMNS: SortColumn[] = ['name', 'category', 'buildComplexity'];

function sortValue(record: ServiceRecord, column: SortColumn): string | number {
  if (column === 'myMonthlySpend') return record.myMonthlySpend ?? record.baseFeeMonthly ?? 0;
  const value = record[column];
  if (TEXT_COLUMNS.includes(column)) return typeof value === 'string' ? value : '';
  return typeof value === 'number' ? value : 0;
}

export function sortServices(items: ServiceRecord[], sort: SortState): ServiceRecord[] {
  const direction = sort.ascending ? 1 : -1;
  return [...items].sort((a, b) => {
    const left = sortValue(a, sort.column);
    const right = sortValue(b, sort.column);
    const order = typeof left === 'number' && typeof right === 'number' ? left - right : String(left).localeCompare(String(right));
    return order * direction;
  });
}

/** Copies of the seed services not yet in the list, stamped now. */
export function seedAdditions(items: ServiceRecord[], seed: ServiceRecord[], now: Date): ServiceRecord[] {
  const have = new Set(items.map((item) => item.id));
  return seed.filter((service) => !have.has(service.id)).map((service) => ({ ...service, updatedAt: now.toISOString() }));
}

export interface ServiceForm {
  name: string;
  provider: string;
  category: Category;
  planTier: string;
  pricingModel: PricingModel;
  inputCostPerM: string;
  outputCostPerM: string;
  baseFeeMonthly: string;
  myMonthlySpend: string;
  freeTier: string;
  contextWindow: string;
  maxOutputTokens: string;
  speed: Speed | '';
  rateLimits: string;
  keyLimits: string;
  buildComplexity: Complexity | '';
  myRating: string;
  url: string;
  notes: string;
}

export function emptyServiceForm(): ServiceForm {
  return {
    name: '', provider: '', category: 'ai-agent', planTier: '', pricingModel: 'per-month', inputCostPerM: '', outputCostPerM: '',
    baseFeeMonthly: '', myMonthlySpend: '', freeTier: '', contextWindow: '', maxOutputTokens: '', speed: '', rateLimits: '',
    keyLimits: '', buildComplexity: '', myRating: '', url: '', notes: '',
  };
}

const numText = (value: number | undefined) => (typeof value === 'number' ? String(value) : '');

export function formFromService(record: ServiceRecord): ServiceForm {
  return {
    name: record.name ?? '', provider: record.provider ?? '', category: record.category ?? 'other', planTier: record.planTier ?? '',
    pricingModel: record.pricingModel ?? 'other', inputCostPerM: numText(record.inputCostPerM), outputCostPerM: numText(record.outputCostPerM),
    baseFeeMonthly: numText(record.baseFeeMonthly), myMonthlySpend: numText(record.myMonthlySpend), freeTier: record.freeTier ?? '',
    contextWindow: numText(record.contextWindow), maxOutputTokens: numText(record.maxOutputTokens), speed: record.speed ?? '',
    rateLimits: record.rateLimits ?? '', keyLimits: record.keyLimits ?? '', buildComplexity: record.buildComplexity ?? '',
    myRating: numText(record.myRating), url: record.url ?? '', notes: record.notes ?? '',
  };
}

function optionalNumber(text: string, whole = false): number | undefined {
  if (text.trim() === '') return undefined;
  const value = whole ? parseInt(text, 10) : parseFloat(text);
  return Number.isFinite(value) ? value : undefined;
}

const optionalText = (text: string) => (text.trim() ? text.trim() : undefined);

export function serviceFromForm(form: ServiceForm, id: string, now: Date): ServiceRecord {
  const record: ServiceRecord = {
    id,
    name: form.name.trim(),
    provider: form.provider.trim(),
    category: form.category || 'other',
    planTier: optionalText(form.planTier),
    pricingModel: form.pricingModel || 'other',
    inputCostPerM: optionalNumber(form.inputCostPerM),
    outputCostPerM: optionalNumber(form.outputCostPerM),
    baseFeeMonthly: optionalNumber(form.baseFeeMonthly),
    myMonthlySpend: optionalNumber(form.myMonthlySpend),
    freeTier: optionalText(form.freeTier),
    contextWindow: optionalNumber(form.contextWindow, true),
    maxOutputTokens: optionalNumber(form.maxOutputTokens, true),
    speed: form.speed || undefined,
    rateLimits: optionalText(form.rateLimits),
    keyLimits: optionalText(form.keyLimits),
    buildComplexity: form.buildComplexity || undefined,
    myRating: (() => {
      const rating = optionalNumber(form.myRating, true);
      return rating === undefined ? undefined : Math.min(5, Math.max(1, rating));
    })(),
    url: optionalText(form.url),
    notes: optionalText(form.notes),
    updatedAt: now.toISOString(),
  };
  for (const key of Object.keys(record) as Array<keyof ServiceRecord>) if (record[key] === undefined) delete record[key];
  return record;
}
