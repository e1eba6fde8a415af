// Infrastructure export (/api/iac).
import { apiUrl } from './address';
import { postJson, type Answer, type JsonObject } from './request';

export const exportInfrastructure = (request: JsonObject) => postJson<Answer>(apiUrl('/api/iac/export'), request);
