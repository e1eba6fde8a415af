// Which agent role an action runs as: the backend's allowed roles for the tool, the last choice kept
// in browser storage, and the default.

export interface RoleOption {
  value: string;
  label: string;
}

/** The pickers of the page: tool, storage key and default role per action. */
export const RUN_AS = {
  deploy: { toolId: 'deploy_project', storageKey: 'tessaryn_role_deploy', defaultRoleId: 'deploy_agent' },
  installServer: { toolId: 'install_tessaryn_server', storageKey: 'tessaryn_role_install_server', defaultRoleId: 'admin_agent' },
  updateServer: { toolId: 'update_server_from_local', storageKey: 'tessaryn_role_update_server', defaultRoleId: 'admin_agent' },
  reconcile: { toolId: 'reconcile_server', storageKey: 'tessaryn_role_reconcile', defaultRoleId: 'debug_agent' },
  repairStack: { toolId: 'repair_stack', storageKey: 'tessaryn_role_repair_ops', defaultRoleId: 'server_ops_agent' },
} as const;

/** The options of a roles-for-tool answer: its allowed roles when the answer is "ok", else none. */
export function roleOptions(answer: unknown): RoleOption[] {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>;
  if (a.status !== 'ok' || !Array.isArray(a.allowed_roles)) return [];
  return a.allowed_roles
    .filter((r): r is Record<string, unknown> => !!r && typeof r === 'object' && typeof (r as Record<string, unknown>).role_id === 'string')
    .map((r) => ({ value: r.role_id as string, label: typeof r.label === 'string' && r.label ? r.label : (r.role_id as string) }));
}

/** The stored choice when still allowed, else the default when allowed, else the first option; the default without options. */
export function chooseRole(options: RoleOption[], stored: string, defaultRoleId: string): string {
  const has = (id: string) => options.some((o) => o.value === id);
  if (stored && has(stored)) return stored;
  if (has(defaultRoleId)) return defaultRoleId;
  return options.length > 0 ? options[0].value : defaultRoleId;
}

/** The label reported for a role: its option's label, else the id. */
export function roleLabel(options: RoleOption[], roleId: string): string {
  return options.find((o) => o.value === roleId)?.label ?? roleId;
}

export function readStoredRole(storageKey: string): string {
  try {
    return (window.localStorage.getItem(storageKey) ?? '').trim();
  } catch {
    return '';
  }
}

export function storeRole(storageKey: string, roleId: string): void {
  try {
    window.localStorage.setItem(storageKey, roleId);
  } catch {
    /* a choice that cannot be kept is still used */
  }
}
