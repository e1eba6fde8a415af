import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { getBackendBase } from '../../src/api/address';
import { agentToolErrorText, executeAgentTool } from '../../src/api/agentTools';
import { parseBackupListing, shellQuote, backupNoteCommand } from '../../src/api/deploy/runCommand';
import { clearDeployHistoryCache, fetchDeployHistory, sliceHistory } from '../../src/api/deploy/history';
import { gitPull, GitPullBlockedError } from '../../src/api/git';
import { signupBody } from '../../src/api/auth';
import { profilePatch } from '../../src/api/deploy/profiles';
import { ApiError, bearerFor, credentialsFor, failureText, nonJsonText, requestJson, setSelfHostMode } from '../../src/api/request';
import { readAccessToken, readBackendOverride, storeAccessToken, writeBackendOverride } from '../../src/api/storage';

const PAGE = 'http://127.0.0.1:5173';

describe('bearer rule', () => {
  const other = 'http://127.0.0.1:9000';
  it.each([
    [`${other}/auth/login`, 'tok', null],
    [`${other}/auth/login/`, 'tok', null],
    [`${other}/auth/signup`, 'tok', null],
    [`${other}/auth/verify-email`, 'tok', null],
    [`${other}/auth/resend-verification`, 'tok', null],
    [`${other}/auth/profile`, 'tok', 'Bearer tok'],
    [`${other}/auth`, 'tok', 'Bearer tok'],
    [`${other}/admin/users`, 'tok', 'Bearer tok'],
    [`${other}/api/system/version`, 'tok', 'Bearer tok'],
    [`${other}/api/systemx`, 'tok', null],
    [`${other}/api/deploy/active`, 'tok', null],
    [`${other}/authz`, 'tok', null],
    [`${other}/auth/profile`, null, null],
    [`${PAGE}/auth/profile`, 'tok', null],
    ['not a url', 'tok', null],
  ])('%s with token %s', (url, token, out) => expect(bearerFor(url, PAGE, token)).toBe(out));
});

describe('credentials rule', () => {
  const other = 'http://127.0.0.1:9000';
  it.each([
    [`${other}/auth/login`, false, 'include'],
    [`${other}/admin/users`, false, 'include'],
    [`${other}/api/deploy/active`, false, 'omit'],
    [`${other}/api/deploy/start`, true, 'include'],
    [`${PAGE}/api/deploy/active`, false, 'include'],
    ['::bad::', false, 'omit'],
    ['::bad::', true, 'include'],
  ])('%s self-host=%s → %s', (url, selfHost, out) => expect(credentialsFor(url, PAGE, selfHost)).toBe(out));
});

describe('error texts', () => {
  it.each([
    [{ detail: 'Invalid credentials' }, 401, 'Invalid credentials'],
    [{ detail: { code: 7 } }, 400, '{"code":7}'],
    [{ message: 'm', error: 'e' }, 500, 'm'],
    [{ error: 'e' }, 500, 'e'],
    [{ detail: '', message: 'fallback' }, 500, 'fallback'],
    [{}, 503, 'Request failed (503)'],
    [null, 502, 'Request failed (502)'],
    // A refusal names its fields and rules, without the body./query. prefix.
    [
      { error: 'Validation failed', details: { field_errors: { 'body.project_folder': ['must not contain blanks'], 'query.limit': ['must be at most 1000'] } } },
      422,
      'Validation failed — project_folder: must not contain blanks; limit: must be at most 1000',
    ],
    [{ error: 'Validation failed', details: { field_errors: {} } }, 422, 'Validation failed'],
    [{ error: 'Validation failed', details: { field_errors: ['odd'] } }, 422, 'Validation failed'],
  ])('failureText(%j)', (body, status, out) => expect(failureText(body, status)).toBe(out));

  it('keeps the named fields on the error', () => {
    const body = { error: 'Validation failed', details: { field_errors: { 'body.name': ['too long', 'blank'], 'body.name ': [''] } } };
    expect(new ApiError('x', 422, body).fieldErrors).toEqual({ name: ['too long', 'blank'] });
    expect(new ApiError('x', 500).fieldErrors).toEqual({});
  });

  it.each([
    [404, 'text/html', 'http://h/admin/users', 'nginx/Caddy is missing a proxy rule for /admin/'],
    [200, 'TEXT/HTML; charset=utf-8', 'http://h/ADMIN/x', 'proxy rule for /admin/'],
    [200, 'text/html', 'http://h/api/deploy/active', 'reverse proxy is serving the SPA for an API path'],
  ])('non-JSON %s %s %s gives a hint', (status, type, url, hint) => {
    const text = nonJsonText(status, type, url);
    expect(text.startsWith(`Backend returned non-JSON response (${status}).`)).toBe(true);
    expect(text).toContain(hint);
  });
  it('plain text gives no hint', () => expect(nonJsonText(500, 'text/plain', 'http://h/x')).toBe('Backend returned non-JSON response (500).'));

  it.each([
    [{ error_code: 'tool_not_allowed_for_role' }, 'Role not allowed for this action.'],
    [{ error_code: 'confirmation_required' }, 'Confirmation required.'],
    [{ error_code: 'tool_not_available', details: { reason: 'no server' } }, 'Action not available in this context. no server'],
    [{ error_code: 'tool_not_available', reason: '  busy  ', details: { reason: 'x' } }, 'Action not available in this context. busy'],
    [{ error_code: 'tool_not_available' }, 'Action not available in this context.'],
    [{ message: 'Boom' }, 'Boom'],
    [{}, 'Request failed.'],
  ])('agentToolErrorText(%j)', (answer, text) => expect(agentToolErrorText(answer)).toBe(text));
});

describe('storage', () => {
  beforeEach(() => {
    localStorage.clear();
    sessionStorage.clear();
  });
  it.each([
    ['ftp://files.example', null],
    ['not a url', null],
    ['  https://api.example/  ', 'https://api.example'],
  ])('override %j reads as %j and invalid ones are deleted', (stored, out) => {
    localStorage.setItem('tessaryn_backend_url', stored);
    expect(readBackendOverride()).toBe(out);
    if (out === null) expect(localStorage.getItem('tessaryn_backend_url')).toBeNull();
  });
  it('writing an invalid override deletes the key', () => {
    writeBackendOverride('https://ok.example/');
    expect(localStorage.getItem('tessaryn_backend_url')).toBe('https://ok.example');
    writeBackendOverride('ftp://no');
    expect(localStorage.getItem('tessaryn_backend_url')).toBeNull();
  });
  it('a token left in per-tab storage moves to local storage', () => {
    sessionStorage.setItem('tessaryn_access_token', 'old');
    expect(readAccessToken()).toBe('old');
    expect(localStorage.getItem('tessaryn_access_token')).toBe('old');
    expect(sessionStorage.getItem('tessaryn_access_token')).toBeNull();
  });
  it('storing clears the per-tab copy; an empty token deletes the key', () => {
    sessionStorage.setItem('tessaryn_access_token', 'old');
    storeAccessToken('new');
    expect(sessionStorage.getItem('tessaryn_access_token')).toBeNull();
    expect(readAccessToken()).toBe('new');
    storeAccessToken('');
    expect(localStorage.getItem('tessaryn_access_token')).toBeNull();
  });
});

function jsonResponse(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

describe('requests against a stubbed network', () => {
  let calls: Array<{ url: string; init: RequestInit }>;
  let answer: (url: string) => Response | Promise<Response>;
  beforeEach(() => {
    localStorage.clear();
    calls = [];
    setSelfHostMode(false);
    clearDeployHistoryCache();
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      calls.push({ url, init });
      return answer(url);
    });
  });
  afterEach(() => vi.unstubAllGlobals());

  // The address the user chose is the only one asked: a failure there is reported as it is, never
  // retried at the default backend, and the choice stays.
  it.each([
    ['an unreachable address', () => Promise.reject(new TypeError('Failed to fetch')), 'Failed to fetch'],
    ['an error status', () => jsonResponse({ detail: 'first' }, 500), 'first'],
  ])('a chosen backend with %s is asked once and stays chosen', async (_what, reply, message) => {
    writeBackendOverride('http://10.9.9.9:7000');
    answer = (url) => (url.startsWith('http://10.9.9.9') ? reply() : jsonResponse({ ok: 1 }));
    await expect(requestJson('GET', `${getBackendBase()}/api/mcp/projects`)).rejects.toThrow(message);
    expect(calls.map((c) => c.url)).toEqual(['http://10.9.9.9:7000/api/mcp/projects']);
    expect(readBackendOverride()).toBe('http://10.9.9.9:7000');
  });

  it('without an override nothing is retried', async () => {
    answer = () => jsonResponse({ detail: 'nope' }, 404);
    await expect(requestJson('GET', 'http://localhost:8000/x')).rejects.toThrow('nope');
    expect(calls).toHaveLength(1);
  });

  it('bodies go only with POST, PUT and PATCH; every call says JSON', async () => {
    answer = () => jsonResponse({});
    await requestJson('GET', 'http://localhost:8000/a', { ignored: true });
    await requestJson('POST', 'http://localhost:8000/b', { a: 1 });
    await requestJson('POST', 'http://localhost:8000/c');
    expect(calls[0].init.body).toBeUndefined();
    expect(calls[1].init.body).toBe('{"a":1}');
    expect(calls[2].init.body).toBeUndefined();
    for (const c of calls) expect((c.init.headers as Record<string, string>)['Content-Type']).toBe('application/json');
  });

  it('a time-out aborts the request with a readable error', async () => {
    answer = (url) =>
      new Promise((_resolve, reject) => {
        const init = calls.find((c) => c.url === url)!.init;
        init.signal!.addEventListener('abort', () => reject(init.signal!.reason));
      });
    await expect(requestJson('GET', 'http://localhost:8000/slow', undefined, 50)).rejects.toThrow(/timed out/);
  });

  it('two local-history reads share one request of 200 and answer their slices', async () => {
    const history = Array.from({ length: 30 }, (_, i) => ({ n: i }));
    answer = () => jsonResponse({ status: 'ok', history, total: 30 });
    const [a, b] = await Promise.all([fetchDeployHistory(10, 5, ' p1 ', false), fetchDeployHistory(10, 5, 'p1', false)]);
    expect(calls).toHaveLength(1);
    const url = new URL(calls[0].url);
    expect(url.searchParams.get('limit')).toBe('200');
    expect(url.searchParams.get('offset')).toBe('0');
    expect(url.searchParams.get('app_project_id')).toBe('p1');
    expect(url.searchParams.get('include_remote')).toBe('false');
    expect((a.history as Array<{ n: number }>).map((h) => h.n)).toEqual([5, 6, 7, 8, 9, 10, 11, 12, 13, 14]);
    expect(b).toEqual(a);
    expect(a.total).toBe(30);
    await fetchDeployHistory(3, 0, 'p1', false);
    expect(calls).toHaveLength(1);
    clearDeployHistoryCache('p1');
    await fetchDeployHistory(3, 0, 'p1', false);
    expect(calls).toHaveLength(2);
  });

  it('a failed local-history read is not cached', async () => {
    answer = () => jsonResponse({ detail: 'down' }, 500);
    await expect(fetchDeployHistory(5, 0, undefined, false)).rejects.toThrow('down');
    answer = () => jsonResponse({ status: 'ok', history: [] });
    await fetchDeployHistory(5, 0, undefined, false);
    expect(calls).toHaveLength(2);
    expect(new URL(calls[0].url).searchParams.has('app_project_id')).toBe(false);
  });

  it('the remote history goes out unchanged and is never cached', async () => {
    answer = () => jsonResponse({ status: 'ok', history: [] });
    await fetchDeployHistory(7, 2, 'p', true);
    await fetchDeployHistory(7, 2, 'p', true);
    expect(calls).toHaveLength(2);
    const url = new URL(calls[0].url);
    expect([url.searchParams.get('limit'), url.searchParams.get('offset'), url.searchParams.get('include_remote')]).toEqual(['7', '2', 'true']);
  });

  it('a pull blocked by local changes raises GitPullBlockedError with the files', async () => {
    answer = () => jsonResponse({ detail: 'Local changes', blocking_files: ['a.txt'] }, 409);
    const error = await gitPull('/p').catch((e) => e);
    expect(error).toBeInstanceOf(GitPullBlockedError);
    expect(error.name).toBe('GitPullBlockedError');
    expect(error.blockingFiles).toEqual(['a.txt']);
    expect(error.message).toBe('Local changes');
    answer = () => jsonResponse({ detail: 'Other', blocking_files: [] }, 409);
    const plain = await gitPull('/p').catch((e) => e);
    expect(plain).not.toBeInstanceOf(GitPullBlockedError);
    expect(plain.message).toBe('Other');
  });

  it('agent-tool executions carry the fixed context with overrides merged', async () => {
    answer = () => jsonResponse({ success: true });
    setSelfHostMode(true);
    await executeAgentTool('deploy', { x: 1 }, undefined, { role_id: 'ops', connection_id: 'c1' });
    const body = JSON.parse(calls[0].init.body as string);
    expect(body).toEqual({
      tool_id: 'deploy',
      payload: { x: 1 },
      context: {
        role: 'admin_agent', role_id: 'ops', runtime_mode: 'self_host', is_admin: true, has_ssh_credentials: true,
        has_server_connection: true, has_project: false, has_install_context: true, source: 'ui', connection_id: 'c1',
      },
    });
  });
});

describe('request bodies and small helpers', () => {
  it('a profile save keeps explicit nulls and leaves undefined fields out', () => {
    expect(profilePatch({ dash_image: null, quick_links: undefined, user: { a: 1 } })).toEqual({ dash_image: null, user: { a: 1 } });
  });
  it('sign-up lower-cases the e-mail and sends a name only when not blank', () => {
    expect(signupBody('  Ann@Example.COM ', 'pw', '   ')).toEqual({ email: 'ann@example.com', password: 'pw' });
    expect(signupBody('a@b.c', 'pw', ' Ann ')).toEqual({ email: 'a@b.c', password: 'pw', name: 'Ann' });
  });
  it('history slices clamp negative limits and offsets', () => {
    const answer = { status: 'ok', history: [1, 2, 3, 4] };
    expect(sliceHistory(answer, 2, -3).history).toEqual([1, 2]);
    expect(sliceHistory(answer, -1, 1).history).toEqual([]);
    expect(sliceHistory({ status: 'ok' }, 5, 0).history).toEqual([]);
  });
  it('backup listing keeps one-segment names without blanks, quotes and brackets included, newest first', () => {
    const out =
      "===NAME:2024-01-02_a===\nfirst note  \n===NAME:bad name===\nx\n===NAME:..===\n\n===NAME:2024-03-01===\n\n===NAME:zz_last===\n  spaced  \n" +
      "===NAME:shop[1]_backup_2025-03-07T09-05-30===\n\n===NAME:bob's_backup_2025-01-01T00-00-00===\n\n";
    expect(parseBackupListing('/bk', out)).toEqual([
      { name: 'zz_last', path: '/bk/zz_last', note: 'spaced' },
      { name: 'shop[1]_backup_2025-03-07T09-05-30', path: '/bk/shop[1]_backup_2025-03-07T09-05-30' },
      { name: "bob's_backup_2025-01-01T00-00-00", path: "/bk/bob's_backup_2025-01-01T00-00-00" },
      { name: '2024-03-01', path: '/bk/2024-03-01' },
      { name: '2024-01-02_a', path: '/bk/2024-01-02_a', note: 'first note' },
    ]);
    expect(parseBackupListing('/bk', '')).toEqual([]);
  });
  it.each([
    ["it's", `'it'\\''s'`],
    ['plain', `'plain'`],
    ["$(rm -rf /) 'x'", `'$(rm -rf /) '\\''x'\\'''`],
  ])('shellQuote(%j)', (input, out) => expect(shellQuote(input)).toBe(out));
  it('the backup-note command quotes both texts and flattens line breaks', () => {
    expect(backupNoteCommand("/b/it's", 'line1\nline2')).toBe(`printf '%s' 'line1 line2' > '/b/it'\\''s'/.backup_note`);
  });
});
