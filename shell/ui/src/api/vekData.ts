// The my-data transfer of the VEK node (/api/vek-data): export and import.
import { apiUrl } from './address';
import { getJson, postJson, type Answer, type JsonObject } from './request';

export interface ImportCounts {
  created?: number;
  failed?: number;
  errors?: unknown[];
}

export interface MyDataImportAnswer extends Answer {
  status?: string;
  result?: { knowledge?: ImportCounts; chunks?: ImportCounts; agent_roles?: ImportCounts };
}

/** The whole my-data bundle: `schema_version`, `exported_at`, `source`, `knowledge`, `chunks`, `agent_roles`. */
export const exportMyData = () => getJson<JsonObject>(apiUrl('/api/vek-data/export'), 30000);
export const importMyData = (bundle: unknown) => postJson<MyDataImportAnswer>(apiUrl('/api/vek-data/import'), bundle, 60000);
