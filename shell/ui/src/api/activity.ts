// Activity (/api/activity): the summary of recent work.
import { apiUrl } from './address';
import { getJson, type Answer } from './request';

export const getActivitySummary = () => getJson<Answer>(apiUrl('/api/activity/summary'), 8000);
