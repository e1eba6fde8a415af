// Agent tools (/api/agent-tools): the catalogue, execution with the user interface's fixed context, and the job-starting tools.
import { apiUrl, query } from './address';
import { route } from './openapi';
import { getJson, isSelfHostMode, postJson, type Answer, type JsonObject } from './request';

export interface AgentToolContext {
  role: string;
  role_id: string;
  runtime_mode: 'self_host' | 'local';
  is_admin: boolean;
  has_ssh_credentials: boolean;
  has_server_connection: boolean;
  has_project: boolean;
  has_install_context: boolean;
  source: string;
  [key: string]: unknown;
}

export interface AgentToolAnswer extends Answer {}

export function uiAgentContext(overrides: Partial<AgentToolContext> & Record<string, unknown> = {}): AgentToolContext {
  return {
    role: 'admin_agent',
    role_id: 'admin_agent',
    runtime_mode: isSelfHostMode() ? 'self_host' : 'local',
    is_admin: true,
    has_ssh_credentials: true,
    has_server_connection: true,
    has_project: false,
    has_install_context: true,
    source: 'ui',
    ...overrides,
  };
}

export function executeAgentTool(
  toolId: string,
  payload: unknown,
  timeoutMs = 120000,
  overrides: Partial<AgentToolContext> & Record<string, unknown> = {},
): Promise<AgentToolAnswer> {
  return postJson<AgentToolAnswer>(
    apiUrl('/api/agent-tools/execute'),
    { tool_id: toolId, context: uiAgentContext(overrides), payload },
    timeoutMs,
  );
}

function nonBlankText(value: unknown): string | null {
  return typeof value === 'string' && value.trim() ? value.trim() : null;
}

/** Readable text of a refused execution. */
export function agentToolErrorText(answer: unknown): string {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>;
  switch (a.error_code) {
    case 'tool_not_allowed_for_role':
      return 'Role not allowed for this action.';
    case 'confirmation_required':
      return 'Confirmation required.';
    case 'tool_not_available': {
      const details = (a.details && typeof a.details === 'object' ? a.details : {}) as Record<string, unknown>;
      const reason = nonBlankText(a.reason) ?? (typeof details.reason === 'string' ? details.reason : null);
      return reason ? `Action not available in this context. ${reason}` : 'Action not available in this context.';
    }
    default:
      return typeof a.message === 'string' && a.message ? a.message : 'Request failed.';
  }
}

export interface JobStart {
  status: string;
  job_id: string | null;
  error: null;
}

async function startJob(toolId: string, request: JsonObject, timeoutMs: number, overrides?: Record<string, unknown>): Promise<JobStart> {
  const answer = await executeAgentTool(toolId, { ...request, confirmed: true }, timeoutMs, overrides);
  if (answer.success === false) throw new Error(agentToolErrorText(answer));
  const data = (answer.data && typeof answer.data === 'object' ? answer.data : {}) as Record<string, unknown>;
  return {
    status: typeof data.status === 'string' ? data.status : 'started',
    job_id: typeof data.job_id === 'string' ? data.job_id : null,
    error: null,
  };
}

export const startRemoteInstall = (request: JsonObject, overrides?: Record<string, unknown>) =>
  startJob('install_tessaryn_server', request, 60000, overrides);
export const reverifyServer = (request: JsonObject, overrides?: Record<string, unknown>) =>
  startJob('reverify_server', request, 180000, overrides);
export const repairStack = (request: JsonObject, overrides?: Record<string, unknown>) =>
  startJob('repair_stack', request, 180000, overrides);
export const updateServerFromLocal = (request: JsonObject, overrides?: Record<string, unknown>) =>
  startJob('update_server_from_local', request, 600000, overrides);

export async function cancelRemoteInstallJob(jobId: string): Promise<{ status: 'ok'; cancelled: unknown; message: unknown }> {
  const answer = await executeAgentTool('cancel_remote_install_job', { job_id: jobId, confirmed: true }, 30000);
  if (answer.success === false) throw new Error(agentToolErrorText(answer));
  const data = (answer.data && typeof answer.data === 'object' ? answer.data : {}) as Record<string, unknown>;
  return { status: 'ok', cancelled: data.cancelled, message: data.message };
}

export const listAgentTools = () => getJson<Answer>(apiUrl('/api/agent-tools/'));
export const evaluateAgentTools = (context: JsonObject) => route('/api/agent-tools/evaluate').post({ body: { context }, timeoutMs: 20000 });
export const getRolesForTool = (toolId: string) => getJson<Answer>(apiUrl(`/api/agent-tools/roles-for-tool${query({ tool_id: toolId })}`));
