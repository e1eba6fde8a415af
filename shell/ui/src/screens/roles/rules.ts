// Rules of the Agent roles screen: the blank role, the role id rule, tool groups and the edit body.

export interface ConfirmationPolicy {
  respect_tool_defaults: boolean;
  force_confirmation_for_high_risk: boolean;
  force_confirmation_for_all_operational: boolean;
  allow_read_only_without_confirmation: boolean;
}

export interface ModelConfig {
  provider: string;
  model: string;
  api_profile: string;
  temperature: number | null;
  enabled_for_mcp: boolean;
}

export interface AgentRole {
  role_id: string;
  label: string;
  description: string;
  enabled: boolean;
  built_in: boolean;
  scope: 'local_control_plane' | 'server_runtime' | 'both';
  allowed_tools: string[];
  confirmation_policy: ConfirmationPolicy;
  model_config: ModelConfig;
  system_instructions: string;
  notes: string;
}

export interface RegistryTool {
  tool_id: string;
  label?: string;
  category?: string;
  risk_level?: string;
  requires_confirmation?: boolean;
}

export const BLANK_POLICY: ConfirmationPolicy = {
  respect_tool_defaults: true,
  force_confirmation_for_high_risk: true,
  force_confirmation_for_all_operational: false,
  allow_read_only_without_confirmation: true,
};
export const BLANK_MODEL: ModelConfig = { provider: 'openai', model: 'gpt-4.1', api_profile: 'default', temperature: null, enabled_for_mcp: true };

export const SCOPES: Array<[AgentRole['scope'], string]> = [
  ['local_control_plane', 'Local control plane'],
  ['server_runtime', 'Server runtime (self-host)'],
  ['both', 'Both'],
];
export const POLICY_LABELS: Array<[keyof ConfirmationPolicy, string]> = [
  ['respect_tool_defaults', 'Respect tool defaults'],
  ['force_confirmation_for_high_risk', 'Force confirmation for high risk'],
  ['force_confirmation_for_all_operational', 'Force confirmation for operational impact'],
  ['allow_read_only_without_confirmation', 'Allow read-only without extra confirmation'],
];

export function blankRole(): AgentRole {
  return {
    role_id: '', label: '', description: '', enabled: true, built_in: false, scope: 'both', allowed_tools: [], confirmation_policy: { ...BLANK_POLICY },
    model_config: { ...BLANK_MODEL }, system_instructions: '', notes: '',
  };
}

/** A working copy of a stored role: its tools copied, policy and model settings over the blanks. */
export function workingCopy(role: Partial<AgentRole>): AgentRole {
  return {
    ...blankRole(),
    ...role,
    allowed_tools: [...(role.allowed_tools ?? [])],
    confirmation_policy: { ...BLANK_POLICY, ...(role.confirmation_policy ?? {}) },
    model_config: { ...BLANK_MODEL, ...(role.model_config ?? {}) },
  } as AgentRole;
}

export const ROLE_ID_TEXT = 'role_id must start with a letter and use lowercase letters, digits, underscores only.';
export const isRoleId = (id: string) => /^[a-z][a-z0-9_]*$/.test(id);

export function toggleTool(tools: string[], id: string): string[] {
  const next = tools.includes(id) ? tools.filter((t) => t !== id) : [...tools, id];
  return next.sort();
}

/** Tools by category (name order; "other" when missing), each group in registry order. */
export function toolGroups(tools: RegistryTool[]): Array<[string, RegistryTool[]]> {
  const groups = new Map<string, RegistryTool[]>();
  for (const tool of tools) {
    const key = tool.category || 'other';
    groups.set(key, [...(groups.get(key) ?? []), tool]);
  }
  return [...groups.entries()].sort(([a], [b]) => a.localeCompare(b));
}

/** The nine fields an edit sends. */
export function editFields(role: AgentRole): Record<string, unknown> {
  const { label, description, enabled, scope, allowed_tools, confirmation_policy, model_config, system_instructions, notes } = role;
  return { label, description, enabled, scope, allowed_tools, confirmation_policy, model_config, system_instructions, notes };
}
