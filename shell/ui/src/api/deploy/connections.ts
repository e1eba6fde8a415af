// Saved server connections (/api/deploy/connections) and the rollbacks kept on those servers.
import { apiUrl, query, seg } from '../address';
import { route, type RequestBody } from '../openapi';
import { getJson, postJson, type Answer, type JsonObject } from '../request';

export interface ConnectionsAnswer extends Answer {
  connections?: { [id: string]: JsonObject };
  /** The id the backend gave the record sent under the empty key. */
  id?: string;
}

/** The map of saved connections by id, as the backend takes it; a new connection goes under the empty key. */
export type ConnectionsBody = RequestBody<'/api/deploy/connections', 'post'>;

const connections = route('/api/deploy/connections');

export const getConnections = () => connections.get<ConnectionsAnswer>();
export const saveConnections = (map: ConnectionsBody) => connections.post<ConnectionsAnswer>({ body: map });

export const listConnectionRollbacks = (connId: string) =>
  getJson<Answer>(apiUrl(`/api/deploy/connections/${seg(connId)}/rollbacks`), 10000);
export const listProjectRollbacks = (connId: string, slug: string, remoteAppRoot: string) =>
  getJson<Answer>(apiUrl(`/api/deploy/connections/${seg(connId)}/projects/${seg(slug)}/rollbacks${query({ remote_app_root: remoteAppRoot })}`), 10000);
/** `version`: the version the history names for the snapshot (the server's VERSION after the rollback). */
export const rollbackProject = (connId: string, slug: string, snapshotFilename: string, request: JsonObject, version?: string) =>
  postJson<Answer>(apiUrl(`/api/deploy/connections/${seg(connId)}/projects/${seg(slug)}/rollback${query(version ? { snapshotFilename, version } : { snapshotFilename })}`), request);
