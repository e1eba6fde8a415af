// The my-data transfer of the VEK node (/api/vek-data): export and import.
import { apiUrl } from './address';
import { getJson, postJson, type Answer, type JsonObject } from './request';

export const exportMyData = () => getJson<Answer>(apiUrl('/api/vek-data/export'), 30000);
export const importMyData = (bundle: JsonObject) => postJson<Answer>(apiUrl('/api/vek-data/import'), bundle, 60000);
