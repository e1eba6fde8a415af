// Agent keys (/api/agent-keys): the organisation's keys for agents, created, listed, changed and revoked.
import { route, type RequestBody } from './openapi';

export type CreateAgentKeyRequest = RequestBody<'/api/agent-keys', 'post'>;
export type AgentKeyChanges = RequestBody<'/api/agent-keys/{key_id}', 'patch'>;

export interface AgentKey {
  id: string;
  name: string;
  key_prefix: string;
  scopes: string[];
  created_at?: string | null;
  expires_at?: string | null;
  last_used?: string | null;
}

/** The created key; `key` is the plain text, shown only in this answer. */
export interface CreatedAgentKey extends AgentKey {
  key: string;
}

const keys = route('/api/agent-keys');
const key = route('/api/agent-keys/{key_id}');

export const listAgentKeys = () => keys.get<AgentKey[]>();
export const createAgentKey = (request: CreateAgentKeyRequest) => keys.post<CreatedAgentKey>({ body: request });
export const updateAgentKey = (keyId: string, changes: AgentKeyChanges) => key.patch<AgentKey>({ path: { key_id: keyId }, body: changes });
/** Resolves to null: the backend answers 204 without a body. */
export const revokeAgentKey = (keyId: string) => key.delete<null>({ path: { key_id: keyId } });
