// Helpers of the Deploy tab's browser tests: a scripted deploy job on the mock backend, and the
// projects and connections they deploy.

export const CONNECTION = { id: 'c1', name: 'Prod', host: 'prod.example.com', port: 22, username: 'deploy', provider: 'hetzner', hasPassword: true };

export function shopProject(extra = {}) {
  return {
    id: 'p-shop',
    slug: 'shop',
    name: 'Shop',
    domain: 'shop.example.com',
    port: 8040,
    serverId: 'c1',
    projectFolder: '/srv/code/shop',
    deployConfig: {},
    ...extra,
  };
}

export const ROLES = {
  status: 'ok',
  tool_id: 'deploy_project',
  allowed_roles: [
    { role_id: 'deploy_agent', label: 'Deploy Agent' },
    { role_id: 'ops_agent', label: 'Ops Agent' },
  ],
};

const ACTIVE = new Set(['starting', 'deploying', 'running', 'in_progress']);

/**
 * A deploy job on the mock backend: `POST start` answers with the job id, every poll of its progress
 * gives the next of `answers` (the last one repeats), and `/active` reports the job while its last
 * answer is an active status. Resolves nothing; read `job` for what happened.
 */
export function scriptJob(backend, { jobId = 'job-1', projectId = 'p-shop', answers, startRoute = 'POST /api/deploy/start', namespace = 'Shop' }) {
  const job = { started: false, polls: 0, bodies: [], pollTimes: [] };
  const routes = backend.state.routes;
  const current = () => answers[Math.min(Math.max(job.polls - 1, 0), answers.length - 1)];
  routes[startRoute] = (body) => {
    job.started = true;
    job.bodies.push(body);
    return [200, { status: startRoute.endsWith('/start') ? 'started' : 'ok', job_id: jobId }];
  };
  routes[`GET /api/deploy/progress/${jobId}`] = () => {
    const answer = answers[Math.min(job.polls, answers.length - 1)];
    job.polls += 1;
    job.pollTimes.push(Date.now());
    return [200, { app_project_id: projectId, namespace, ...answer }];
  };
  routes['GET /api/deploy/active'] = () => {
    if (!job.started) return [200, { status: 'ok', active: false }];
    const last = job.polls === 0 ? { status: 'starting', progress: 0, current: 'Initializing...' } : current();
    if (!ACTIVE.has(last.status)) return [200, { status: 'ok', active: false }];
    return [200, { status: last.status, active: true, job_id: jobId, app_project_id: projectId, namespace, progress: last.progress ?? 0, current: last.current ?? '', log: last.log ?? [] }];
  };
  return job;
}

/** The usual run: starting, two steps with log lines, then completed. */
export function usualAnswers({ version = '0.0.1', healthFailed = false } = {}) {
  return [
    { status: 'starting', progress: 0, current: 'Initializing...', log: [] },
    { status: 'in_progress', progress: 30, current: 'Uploading archive', log: ['[10:00:01] Packing frontend', '[10:00:02] Uploading archive'] },
    {
      status: 'in_progress',
      progress: 70,
      current: 'Restarting service',
      log: ['[10:00:01] Packing frontend', '[10:00:02] Uploading archive', '[10:00:05] Restarting service'],
    },
    {
      status: 'completed',
      progress: 100,
      current: 'Deployment complete',
      log: ['[10:00:01] Packing frontend', '[10:00:02] Uploading archive', '[10:00:05] Restarting service', '[10:00:09] Deployment complete'],
      effective_version: version,
      deployment_url: 'https://shop.example.com',
      health_check_failed: healthFailed,
      initiated_by_role_label: 'Deploy Agent',
    },
  ];
}

/** Requests of the mock backend to `METHOD /path` (exact path). */
export function requestsTo(backend, route) {
  const [method, path] = route.split(' ');
  return backend.requests.filter((r) => r.method === method && r.path === path);
}
