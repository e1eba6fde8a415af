// System routes: database status and tools, self-update, rollbacks, activity.
import { apiUrl } from '../address';
import { getJson, postJson, type Answer } from '../request';

export const getDatabaseStatus = () => getJson<Answer>(apiUrl('/api/system/database'), 10000);
export const runDatabaseIntegrityCheck = () => postJson<Answer>(apiUrl('/api/system/database/integrity'));
export const backupDatabase = () => postJson<Answer>(apiUrl('/api/system/database/backup'));

export const selfUpdateFromMaster = (masterServerUrl: string, masterPairingToken: string) =>
  postJson<Answer>(apiUrl('/api/system/update/self'), { master_server_url: masterServerUrl, master_pairing_token: masterPairingToken });
export const listUpdateRollbacks = () => getJson<Answer>(apiUrl('/api/system/update/rollbacks'), 10000);
export const rollbackUpdate = (filename: string) => postJson<Answer>(apiUrl('/api/system/update/rollback'), { filename }, 60000);

export const getActivitySummary = () => getJson<Answer>(apiUrl('/api/activity/summary'), 8000);
