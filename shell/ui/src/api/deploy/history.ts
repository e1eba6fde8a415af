// Deploy history requests with the page's cache of the local history.
import { apiUrl, query } from '../address';
import { getJson, readJsonBody, rawFetch, type Answer } from '../request';

export interface DeployHistoryAnswer extends Answer {}

const ALL = '__all__';
const cache = new Map<string, DeployHistoryAnswer>();
const inFlight = new Map<string, Promise<DeployHistoryAnswer>>();

function keyOf(projectId?: string | null): string {
  const trimmed = (projectId ?? '').trim();
  return trimmed || ALL;
}

/** The answer with its `history` cut to [offset, offset + limit). */
export function sliceHistory(answer: DeployHistoryAnswer, limit: number, offset: number): DeployHistoryAnswer {
  const history = Array.isArray(answer.history) ? answer.history : [];
  const start = Math.max(0, offset);
  return { ...answer, history: history.slice(start, start + Math.max(0, limit)) };
}

function historyUrl(limit: number, offset: number, projectId: string | null | undefined, includeRemote: boolean): string {
  const trimmed = (projectId ?? '').trim();
  return apiUrl(
    `/api/deploy/history${query({
      limit,
      offset,
      app_project_id: trimmed || undefined,
      include_remote: includeRemote ? 'true' : 'false',
    })}`,
  );
}

export async function fetchDeployHistory(
  limit = 50,
  offset = 0,
  projectId?: string | null,
  includeRemote = true,
): Promise<DeployHistoryAnswer> {
  if (includeRemote) return getJson<DeployHistoryAnswer>(historyUrl(limit, offset, projectId, true), 20000);
  const key = keyOf(projectId);
  const cached = cache.get(key);
  if (cached) return sliceHistory(cached, limit, offset);
  let pending = inFlight.get(key);
  if (!pending) {
    pending = getJson<DeployHistoryAnswer>(historyUrl(200, 0, projectId, false), 3000);
    inFlight.set(key, pending);
    pending.then(
      (answer) => {
        cache.set(key, answer);
        inFlight.delete(key);
      },
      () => inFlight.delete(key),
    );
  }
  return sliceHistory(await pending, limit, offset);
}

export function clearDeployHistoryCache(projectId?: string | null): void {
  const trimmed = (projectId ?? '').trim();
  if (!trimmed) cache.clear();
  else cache.delete(trimmed);
}

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/** Warms the local history of a project: up to 3 attempts, 300 ms and 600 ms apart. */
export async function prefetchDeployHistory(projectId: string | null | undefined): Promise<boolean> {
  const trimmed = (projectId ?? '').trim();
  if (!trimmed) return false;
  const pauses = [300, 600];
  for (let i = 0; i < 3; i += 1) {
    try {
      await fetchDeployHistory(1, 0, trimmed, false);
      return true;
    } catch {
      if (i < 2) await wait(pauses[i]);
    }
  }
  return false;
}

/** Deletes the deploy history (of one project when given); resolves to the parsed answer whatever the status. */
export async function deleteDeployHistory(projectId?: string | null): Promise<unknown> {
  const trimmed = (projectId ?? '').trim();
  const response = await rawFetch(apiUrl(`/api/deploy/history${query({ app_project_id: trimmed || undefined })}`), {
    method: 'DELETE',
    json: true,
  });
  return readJsonBody(response);
}

