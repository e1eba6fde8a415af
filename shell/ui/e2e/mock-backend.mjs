// A small scripted backend for the browser tests: the routes the page's foundation calls, CORS for
// a page on another origin, a record of every request with its credentials, and knobs the tests turn.
import { createServer } from 'node:http';
import { distFile } from './harness.mjs';

export const USERS = [{ identifier: 'admin@example.com', password: 'correct horse', user: { id: 'u1', username: 'admin', name: 'Ada Admin', email: 'admin@example.com', is_admin: true } }];

export async function startMockBackend(options = {}) {
  const state = {
    mode: options.mode ?? { mode: 'local', has_users: false, auth_required: false, can_revert_to_local: false },
    vek: options.vek ?? ['connected'],
    vekCalls: 0,
    active: options.active ?? { status: 'ok', active: false },
    projects: options.projects ?? [],
    connections: options.connections ?? {},
    madeConnectionIds: 0,
    healthy: options.healthy ?? true,
    sessions: new Set(['session-cookie-1']),
    serveDist: options.serveDist ?? false,
    // Scripted answers of further routes: "METHOD /path" → (body, url, state) => [status, payload].
    // Tests may add or replace entries while the backend runs.
    routes: { ...(options.routes ?? {}) },
  };
  const requests = [];

  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const origin = req.headers.origin;
    const headers = {};
    if (origin) {
      headers['Access-Control-Allow-Origin'] = origin;
      headers['Access-Control-Allow-Credentials'] = 'true';
      headers.Vary = 'Origin';
    }
    if (req.method === 'OPTIONS') {
      res.writeHead(204, {
        ...headers,
        'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE',
        'Access-Control-Allow-Headers': 'Content-Type, Authorization',
        'Access-Control-Max-Age': '0',
      });
      return res.end();
    }
    let raw = '';
    req.on('data', (d) => (raw += d));
    req.on('end', () => {
      let body = null;
      try {
        body = raw ? JSON.parse(raw) : null;
      } catch {
        body = raw;
      }
      requests.push({ method: req.method, path: url.pathname, query: url.search, authorization: req.headers.authorization ?? null, cookie: req.headers.cookie ?? null, body, at: Date.now() });
      const send = (status, payload, extra = {}) => {
        res.writeHead(status, { ...headers, 'Content-Type': 'application/json', ...extra });
        res.end(JSON.stringify(payload));
      };
      const route = `${req.method} ${url.pathname}`;
      const signedIn = () =>
        (req.headers.cookie || '').split(/;\s*/).some((c) => state.sessions.has(c.split('=')[1])) ||
        (req.headers.authorization || '').startsWith('Bearer tok-');
      const scripted = state.routes[route];
      if (scripted) {
        const [status, payload] = scripted(body, url, state);
        return send(status, payload);
      }
      switch (route) {
        case 'GET /health':
          return state.healthy ? send(200, { status: 'healthy', version: '3.2.19' }) : send(503, { status: 'starting' });
        case 'GET /api/app/mode':
          return send(200, state.mode);
        case 'GET /api/vek/status': {
          const s = state.vek[Math.min(state.vekCalls, state.vek.length - 1)];
          state.vekCalls += 1;
          return send(200, { state: s, baseUrl: 'http://127.0.0.1:3100', pid: 1, detail: s === 'connected' ? 'VEK local node is healthy' : `VEK is ${s}` });
        }
        case 'POST /auth/login': {
          const match = USERS.find((u) => u.identifier === body?.identifier && u.password === body?.password);
          if (!match) return send(401, { success: false, error: 'Invalid credentials', detail: 'Invalid credentials', status_code: 401 });
          return send(200, { success: true, access_token: 'tok-1', token_type: 'bearer', expires_in: 3600, user: match.user }, {
            'Set-Cookie': 'tessaryn_session=session-cookie-1; HttpOnly; SameSite=Lax; Path=/',
          });
        }
        case 'GET /auth/profile':
          if (!signedIn()) return send(401, { detail: 'Missing authentication credentials' });
          return send(200, { success: true, access_token: 'tok-renewed', user: USERS[0].user });
        case 'POST /auth/logout':
          return send(200, { success: true, message: 'Logout successful' });
        case 'GET /api/deploy/connections':
          return send(200, { status: 'ok', connections: state.connections });
        case 'POST /api/deploy/connections': {
          // As the backend: a record under the empty key is new and gets an id made here.
          const { ['']: unnamed, ...named } = body ?? {};
          const id = unnamed ? `conn_${String(++state.madeConnectionIds).padStart(32, '0')}` : undefined;
          state.connections = unnamed ? { ...named, [id]: { ...unnamed, id } } : named;
          return send(200, { status: 'ok', message: 'Connections saved', connections: state.connections, ...(id ? { id } : {}) });
        }
        case 'GET /api/mcp/projects':
          return send(200, { status: 'ok', projects: state.projects });
        case 'POST /api/mcp/projects':
          state.projects = body?.projects ?? [];
          return send(200, { status: 'ok', message: `Synced ${state.projects.length} projects`, count: state.projects.length });
        case 'GET /api/deploy/active':
          return send(200, state.active);
        case 'GET /api/deploy/history':
          return send(200, { status: 'ok', history: [], total: 0 });
        case 'GET /api/deploy/profiles':
          return send(200, { status: 'ok', profiles: {} });
        case 'PATCH /api/deploy/profiles':
          return send(200, { status: 'ok' });
        case 'GET /api/system/update/check':
          return send(200, { configured: true, available: false, reason: 'Tessaryn is up to date' });
        default:
          if (state.serveDist && req.method === 'GET' && !url.pathname.startsWith('/api/')) {
            const { body: file, type } = distFile(url.pathname);
            res.writeHead(200, { 'Content-Type': type });
            return res.end(file);
          }
          return send(404, { success: false, error: 'Not Found', status_code: 404, path: url.pathname });
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  return {
    real: false,
    url: `http://127.0.0.1:${port}`,
    port,
    state,
    requests,
    close: () => new Promise((r) => {
      server.closeAllConnections?.();
      server.close(r);
    }),
  };
}
