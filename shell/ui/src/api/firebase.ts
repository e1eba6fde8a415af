// Firebase deploys (/api/firebase): project check, deploy start and progress.
import { apiUrl, query, seg } from './address';
import { getJson, postJson, type Answer, type JsonObject } from './request';

export const checkFirebase = (folder: string) => getJson<Answer>(apiUrl(`/api/firebase/check${query({ folder: folder.trim() })}`), 10000);
export const startFirebaseDeploy = (request: JsonObject) => postJson<Answer>(apiUrl('/api/firebase/deploy'), request);
export const getFirebaseProgress = (jobId: string) => getJson<Answer>(apiUrl(`/api/firebase/progress/${seg(jobId)}`), 10000);
