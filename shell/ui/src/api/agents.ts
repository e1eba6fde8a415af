// Raw SQL for agents (/agents): database health, read-only queries, single statements, tables.
import { route, type RequestBody } from './openapi';
import type { Answer } from './request';

export type AgentQueryRequest = RequestBody<'/agents/query', 'post'>;
export type AgentExecuteRequest = RequestBody<'/agents/execute', 'post'>;

export interface AgentSqlAnswer extends Answer {
  success?: boolean;
  data?: unknown;
  message?: string;
  affected_rows?: number | null;
  execution_time?: number;
}

export interface AgentTablesAnswer extends Answer {
  success?: boolean;
  tables?: string[];
  count?: number;
}

export interface AgentTableSchemaAnswer extends Answer {
  success?: boolean;
  table_name?: string;
  columns?: Array<{ column_name: string; data_type: string; is_nullable: string; column_default: unknown }>;
}

export const getAgentsHealth = () => route('/agents/health').get();
export const runAgentQuery = (request: AgentQueryRequest) => route('/agents/query').post<AgentSqlAnswer>({ body: request });
export const runAgentStatement = (request: AgentExecuteRequest) => route('/agents/execute').post<AgentSqlAnswer>({ body: request });
export const listAgentTables = () => route('/agents/tables').get<AgentTablesAnswer>();
export const getAgentTableSchema = (tableName: string) =>
  route('/agents/tables/{table_name}/schema').get<AgentTableSchemaAnswer>({ path: { table_name: tableName } });
export const listAgentPlugins = () => route('/agents/plugins').get();
export const getAgentMetrics = () => route('/agents/metrics').get();
