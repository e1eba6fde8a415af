// Team sharing (/api/team): pairing tokens, the team repository and a paired server's Git view.
import { apiUrl, normalizeBaseUrl, query, seg } from './address';
import { route } from './openapi';
import { postJson, rawFetch, readJsonBody, type Answer } from './request';

export interface PairingToken {
  token_id: string | number;
  name?: string;
  expires_at?: string | null;
  last_used?: string | null;
  created_at?: string;
}

export interface GeneratedToken extends PairingToken {
  token: string;
}

export const listTeamTokens = () => route('/api/team/tokens').get<PairingToken[]>({ timeoutMs: 15000 });
export const generateTeamToken = (name: string, expiresDays = 365) =>
  route('/api/team/generate-token').post<GeneratedToken>({ body: { name, expires_days: expiresDays }, timeoutMs: 15000 });

export async function revokeTeamToken(tokenId: string | number): Promise<unknown> {
  const response = await rawFetch(apiUrl(`/api/team/token/${seg(tokenId)}`), { method: 'DELETE', json: true });
  if (!response.ok) throw new Error(`Revoke failed: ${response.status}`);
  return readJsonBody(response);
}

export const setupTeamRepo = (request: Record<string, unknown>) => postJson<Answer>(apiUrl('/api/team/setup-repo'), request, 60000);

export const TEAM_READ_MS = 15000;
export const TEAM_UPLOAD_MS = 120000;
export const TEAM_URL_MESSAGE = 'Team server URL must use https (http only for 127.0.0.1 or localhost).';

/**
 * Why a paired server's address may not carry the pairing token ('' when it may): it must be https,
 * or http to this machine only.
 */
export function teamServerUrlProblem(serverBase: string): string {
  let url: URL;
  try {
    url = new URL(serverBase.trim());
  } catch {
    return TEAM_URL_MESSAGE;
  }
  if (url.protocol === 'https:') return '';
  if (url.protocol === 'http:' && (url.hostname === '127.0.0.1' || url.hostname === 'localhost')) return '';
  return TEAM_URL_MESSAGE;
}

/**
 * Whether two commit ids name one commit: the server answers a push with the short id and its head
 * with the full one, and a record saved earlier may hold either.
 */
export function sameCommit(a: string, b: string): boolean {
  const x = a.trim().toLowerCase();
  const y = b.trim().toLowerCase();
  if (!x || !y) return false;
  if (x === y) return true;
  return Math.min(x.length, y.length) >= 7 && (x.startsWith(y) || y.startsWith(x));
}

/** The paired server's base address; throws when the token may not travel to it. */
export function pairedBase(serverBase: string): string {
  const problem = teamServerUrlProblem(serverBase);
  if (problem) throw new Error(problem);
  return normalizeBaseUrl(serverBase.trim());
}

function pairedHeaders(token?: string): Record<string, string> {
  return token ? { Authorization: `Bearer ${token}` } : {};
}

export async function getPairedTeamInfo(serverBase: string, token?: string): Promise<unknown> {
  const response = await rawFetch(`${pairedBase(serverBase)}/api/team/info`, {
    bearer: false,
    credentials: 'omit',
    json: true,
    headers: pairedHeaders(token),
    timeoutMs: TEAM_READ_MS,
  });
  if (!response.ok) throw new Error(`Team info failed: ${response.status}`);
  return readJsonBody(response);
}

export interface TeamGitQuery {
  serverBase?: string;
  token?: string;
  project_folder: string;
  branch?: string;
  limit?: number;
}

async function teamGit(route: string, q: TeamGitQuery, withLimit: boolean, label: string): Promise<unknown> {
  const params = { project_folder: q.project_folder, branch: q.branch || undefined, limit: withLimit ? q.limit : undefined };
  const base = q.serverBase ? pairedBase(q.serverBase) : null;
  const url = `${base ?? apiUrl('')}${route}${query(params)}`;
  const response = await rawFetch(url, {
    bearer: false,
    credentials: base ? 'omit' : 'rule',
    headers: pairedHeaders(q.token),
    timeoutMs: TEAM_READ_MS,
  });
  if (!response.ok) throw new Error(`${label} failed: ${response.status}`);
  return readJsonBody(response);
}

export const getTeamGitLog = (q: TeamGitQuery) => teamGit('/api/team/git-log', q, true, 'Git log');
export const getTeamGitHead = (q: TeamGitQuery) => teamGit('/api/team/git-head', q, false, 'Git head');
