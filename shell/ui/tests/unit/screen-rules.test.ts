// Rules of the projects, dashboard, overview, info, cost, scripts and tasks screens.
import { shippedVersions, versionOptions } from '../../src/screens/project/releaseNotes';
import { blankChannelForm, channelBody, channelFormError, isInheritedDefault } from '../../src/notifications/channels';
import { isRoleId, toggleTool, toolGroups, workingCopy } from '../../src/screens/roles/rules';
import { editBody, lastLoginText, storageText, userStatus } from '../../src/screens/users/rules';
import { describe, expect, it } from 'vitest';
import { emptyProjectForm, gitFacts } from '../../src/projects/rules';
import { activityTone, barPercent, normalizeLinkUrl, projectCountText, projectInfraTotal, sortLinks } from '../../src/screens/dashboard';
import { costSummary, costTotal, parseAmount } from '../../src/screens/project/InfrastructureCostCard';
import { toggleSource, withInfo } from '../../src/screens/project/info';
import { checkOutcome, healthSummary, matchService, projectWithGitFacts, repoDisplay } from '../../src/screens/project/overview';
import {
  defaultScripts, failedRunResult, orderedTasks, resultBadge, runResult, runsInBackground, runTimeout, scriptTip, startupCommand, startupSuccessText,
} from '../../src/screens/project/scripts';
import { evidenceText, readPortCheck } from '../../src/screens/projects/ProjectEditorDialog';
import { newProjectRecord, scaffoldOutcome } from '../../src/screens/projects/ProjectsScreen';

describe('creating a project', () => {
  const form = { ...emptyProjectForm(), name: ' My App 2 ', folder: ' /srv/apps/my-app-2 ', port: '8000', initGit: false, initZom: false };

  it('a new record: slug, status, the empty lists, no deploy settings in direct mode, no Git', () => {
    const record = newProjectRecord(form, gitFacts(null, ''), null, 'uuid-1');
    expect(record).toMatchObject({ id: 'uuid-1', slug: 'my-app-2', name: 'My App 2', projectFolder: '/srv/apps/my-app-2', port: 8000, status: 'active', sourceMode: 'direct_deploy', gitEnabled: false });
    for (const key of ['adminLogins', 'apis', 'assets', 'prompts', 'commands', 'codeChanges', 'tasks', 'versionNotes', 'cloudResources']) expect(record[key], key).toEqual([]);
    for (const key of ['deployConfig', 'domain', 'serverId', 'icon', 'stack', 'repoUrl', 'figmaUrl']) expect(record, key).not.toHaveProperty(key);
  });

  it('Git source mode starts with auto sync and a clean-tree rule; Git facts come from the folder', () => {
    const facts = gitFacts({ gitEnabled: true, branch: 'trunk', lastCommit: 'abc', workingTreeClean: true, repoUrl: 'git@x:y.git' }, '');
    const record = newProjectRecord({ ...form, sourceMode: 'git_source' }, facts, null, 'u');
    expect(record.deployConfig).toEqual({ autoLocalSync: true, requireCleanTree: true });
    expect(record).toMatchObject({ gitEnabled: true, defaultBranch: 'trunk', lastCommit: 'abc', workingTreeClean: true, repoUrl: 'git@x:y.git' });
    expect(gitFacts({ gitEnabled: true, branch: 'main' }, ' https://typed ').repoUrl).toBe('https://typed');
    expect(gitFacts({ gitEnabled: false, branch: 'main' }, '')).toEqual({ gitEnabled: false });
  });

  it('an imported record keeps its lists and settings, takes the new id and the slug of the form name', () => {
    const imported = { id: '', slug: '', name: 'Old', tasks: [{ id: 't' }], cost: { infra: [] }, deployConfig: { serviceName: 'zom-old' }, status: 'active' };
    const record = newProjectRecord({ ...form, sourceMode: 'git_source' }, { gitEnabled: false }, imported, 'new-id');
    expect(record).toMatchObject({ id: 'new-id', slug: 'my-app-2', tasks: [{ id: 't' }], cost: { infra: [] } });
    expect(record.deployConfig).toEqual({ serviceName: 'zom-old', autoLocalSync: true });
    expect(record).not.toHaveProperty('versionNotes');
  });

  it.each([
    [{ status: 'ok', database_initialized: true }, 'Project created. P: ZOM backend scaffolded with database initialized at:\n/f/server/zom'],
    [{ status: 'ok', database_init_error: 'locked' }, 'Project created. P: ZOM scaffolded, but database init failed:\nlocked\n\nYou can run the ZOM server once to initialize the database.'],
    [{ status: 'ok' }, 'Project created. P: ZOM scaffolded at:\n/f/server/zom'],
    [{ status: 'error' }, 'Project created. P: ZOM scaffold failed: Unknown error'],
  ])('scaffold answer %j', (answer, message) => {
    expect(scaffoldOutcome(answer, null, 'P: ', '/f')).toBe(message);
  });

  it('a failed scaffold call names its error, else the unreachable backend', () => {
    expect(scaffoldOutcome(null, new Error('Not Found'), '', '/f')).toBe('Project created but automated setup failed: Not Found');
    expect(scaffoldOutcome(null, null, '', '/f')).toBe('Project created but automated setup failed: Cannot reach backend.');
  });

  it('the port check: a unit conflict names its project; process evidence only without a unit', () => {
    const projects = [{ id: 'a', slug: 'shop', name: 'Shop' }];
    expect(readPortCheck({ status: 'ok', conflicting_units: ['zom-shop'], process_evidence: { pid: 1 } }, projects)).toMatchObject({ unit: 'zom-shop', unitProject: projects[0], evidence: null });
    expect(readPortCheck({ status: 'ok', conflicting_units: [], process_evidence: { command: 'node x' } }, projects).evidence).toEqual({ command: 'node x' });
    expect(readPortCheck({ status: 'error', error: 'range' }, projects).error).toBe('range');
    expect(evidenceText({ process_name: 'python3', cwd: '/srv/a', pid: 42 })).toBe('python3 — in /srv/a (pid 42)');
    expect(evidenceText({})).toBe('unrecognized process');
  });
});

describe('dashboard', () => {
  it.each([
    ['example.com', 'https://example.com'],
    [' http://a.example ', 'http://a.example'],
    ['HTTPS://b.example', 'HTTPS://b.example'],
  ])('link %j is stored as %j', (input, stored) => {
    expect(normalizeLinkUrl(input)).toBe(stored);
  });

  it('infrastructure total, badges, progress bar and counts', () => {
    expect(projectInfraTotal([{ id: 'a' }, { id: 'b', cost: { infra: [{ amountMonthly: 5 }, { amountMonthly: 7.25 }, {}] } }, { id: 'c', cost: { infra: 'x' } }])).toBe(12.25);
    expect(projectInfraTotal([])).toBe(0);
    expect(['healthy', 'running', 'completed', 'warning', 'error', 'idle'].map(activityTone)).toEqual(['green', 'green', 'green', 'amber', 'red', 'grey']);
    expect([barPercent(140), barPercent(-3), barPercent(40)]).toEqual([100, 0, 40]);
    expect([projectCountText(1), projectCountText(0), projectCountText(3)]).toEqual(['1 project', '0 projects', '3 projects']);
    expect(sortLinks([{ id: '1', label: 'beta', url: '' }, { id: '2', label: 'Alpha', url: '' }]).map((l) => l.id)).toEqual(['2', '1']);
  });
});

describe('overview', () => {
  const project = { id: 'p', slug: 'shop', name: 'Harbor Shop', port: 8040 };

  it('the service matches by name, namespace or port; an inactive unit is no match', () => {
    expect(matchService([{ name: 'zom-other' }, { name: 'zom-shop.service' }], project)?.name).toBe('zom-shop.service');
    expect(matchService([{ name: 'x', namespace: 'HARBOR SHOP' }], project)?.namespace).toBe('HARBOR SHOP');
    expect(matchService([{ name: 'x', zom_port: '8040' }], project)?.name).toBe('x');
    expect(checkOutcome({ status: 'ok', services: [{ name: 'zom-shop', active: 'active', health: 'healthy' }] }, project)).toMatchObject({ state: 'healthy', sample: 'healthy' });
    expect(checkOutcome({ status: 'ok', services: [{ name: 'zom-shop', active: 'active', health: 'degraded' }] }, project)).toMatchObject({ state: 'unhealthy', sample: 'unhealthy' });
    expect(checkOutcome({ status: 'ok', services: [{ name: 'zom-shop', active: 'inactive' }] }, project)).toMatchObject({ state: 'not_found', sample: 'unknown' });
    expect(checkOutcome({ status: 'ok', services: [] }, project)).toEqual({ state: 'not_found', sample: 'unknown' });
    expect(checkOutcome({ status: 'error' }, project)).toEqual({ state: 'not_found', sample: 'unknown' });
  });

  it('uptime is the share of healthy samples, to the nearest whole percent', () => {
    expect(healthSummary([{ status: 'healthy' }, { status: 'healthy' }, { status: 'unhealthy' }])).toEqual({ total: 3, healthy: 2, unhealthy: 1, unknown: 0, uptime: 67 });
    expect(healthSummary([{ status: 'unknown' }]).uptime).toBe(0);
    expect(healthSummary([]).uptime).toBe(0);
  });

  it('a Git read stores the folder\'s facts; the repository the project had wins, as it is', () => {
    const before = { ...project, projectFolder: '/srv/shop', gitEnabled: true, defaultBranch: 'old', lastCommit: 'x', workingTreeClean: false, notes: 'n' };
    const answer = { gitEnabled: true, branch: 'main', lastCommit: 'abc1234', workingTreeClean: true, repoUrl: 'git@host:o/shop.git' };
    expect(projectWithGitFacts(before, answer, '')).toEqual({ ...before, defaultBranch: 'main', lastCommit: 'abc1234', workingTreeClean: true, repoUrl: 'git@host:o/shop.git' });
    expect(projectWithGitFacts(before, answer, ' https://own/shop ').repoUrl).toBe(' https://own/shop ');
    expect('repoUrl' in projectWithGitFacts(before, { ...answer, repoUrl: undefined }, '')).toBe(false);
  });

  it.each([[null], [{ gitEnabled: false, branch: 'main' }]])('a folder without Git (%j) drops the branch, commit and tree state', (answer) => {
    const before = { ...project, gitEnabled: true, defaultBranch: 'main', lastCommit: 'abc', workingTreeClean: true, repoUrl: 'r' };
    expect(projectWithGitFacts(before, answer, 'r')).toEqual({ ...project, gitEnabled: false, repoUrl: 'r' });
  });

  it('repository addresses show without scheme and ".git"', () => {
    expect(repoDisplay('https://github.com/o/r.git')).toBe('github.com/o/r');
    expect(repoDisplay('git@host:o/r')).toBe('git@host:o/r');
  });
});

describe('info and cost', () => {
  it('coding-source chips toggle names in the comma list', () => {
    expect(toggleSource('Cursor, Claude', 'Claude')).toBe('Cursor');
    expect(toggleSource('Cursor', 'Opus')).toBe('Cursor, Opus');
    expect(toggleSource(' Cursor ,Claude ,, ', 'Codex')).toBe('Cursor, Claude, Codex');
  });

  it('saving info trims the fields and drops the blank ones', () => {
    const saved = withInfo({ id: 'p', agentBriefing: 'old', author: 'x' }, {
      appType: 'React', platforms: ' Web ', codingSources: '', author: '  ', collaborators: '', featureSummary: '', designTools: '', agentBriefing: '   ',
    });
    expect(saved).toEqual({ id: 'p', appType: 'React', platforms: 'Web' });
  });

  it('cost amounts, total and the copied summary', () => {
    expect([parseAmount('12.5'), parseAmount(''), parseAmount('abc')]).toEqual([12.5, 0, 0]);
    const items = [{ id: '1', label: 'Server', amountMonthly: 5 }, { id: '2', label: 'Backups', amountMonthly: 7.25 }];
    expect(costTotal(items)).toBe(12.25);
    expect(costSummary(items)).toBe('Project infra: $12.25/mo\n  • Server: $5.00/mo\n  • Backups: $7.25/mo');
  });
});

describe('scripts and tasks', () => {
  it('the seven defaults have seeded and reloaded ids', () => {
    expect(defaultScripts().map((s) => s.id)).toEqual([0, 1, 2, 3, 4, 5, 6].map((i) => `cmd_default_${i}`));
    expect(defaultScripts(99)[6]).toEqual({ id: 'cmd_default_6_99', label: 'License Check', cmd: 'npx license-checker --summary', context: 'local-app' });
  });

  it.each([
    ['npm run dev', true],
    ['npm run dev-server', true],
    ['npm run developer', false],
    ['npm run build', false],
    ['vite PREVIEW', true],
    ['npm start', true],
    ['restart.sh', false],
    ['npx nodemon app.js', true],
    ['npm run storybook', true],
    ['npm run watch:css', true],
  ])('%j runs in the background: %s', (command, background) => {
    expect(runsInBackground(command)).toBe(background);
    expect(runTimeout(command)).toBe(background ? undefined : 300);
  });

  it('run answers and failures become results', () => {
    expect(runResult({ status: 'ok', exit_code: 0, stdout: 'x', stderr: '' })).toEqual({ exitCode: 0, stdout: 'x', stderr: '' });
    expect(runResult({ status: 'ok', background: true, stdout: 'started' }).exitCode).toBe(-2);
    expect(runResult({ status: 'ok' }).exitCode).toBe(-1);
    expect(runResult({ status: 'error' })).toEqual({ exitCode: 1, stdout: '', stderr: 'Command rejected by server' });
    expect(runResult({ error: 'Multi-line commands are not allowed' }).stderr).toBe('Multi-line commands are not allowed');
    expect(failedRunResult(new Error('Command must be a single line'))).toEqual({ exitCode: -1, stdout: '', stderr: 'Command must be a single line' });
    expect(failedRunResult(new TypeError('Failed to fetch')).stderr).toMatch(/^Could not reach the Tessaryn backend\./);
    expect([resultBadge(-2), resultBadge(0), resultBadge(-1), resultBadge(2)]).toEqual(['Running', 'OK', 'Exit -1', 'Exit 2']);
  });

  it('the dialog tip, the quoted startup command and the success texts', () => {
    expect(scriptTip('cd app/server bash scripts/run.sh')).toMatch(/^Tip: add &&/);
    expect(scriptTip('cd app && bash run.sh')).toBeNull();
    expect(scriptTip('npm run build')).toBeNull();
    expect(startupCommand("/srv/o'neil/Start App.command")).toBe(`bash '/srv/o'\\''neil/Start App.command'`);
    expect([startupSuccessText({ created: true }), startupSuccessText({ updated: true }), startupSuccessText({})]).toEqual([
      'Startup script installed and launched.', 'Generated startup script updated and launched.', 'Startup script launched.',
    ]);
  });

  it('completed tasks go below the open ones, each group in stored order', () => {
    const tasks = [
      { id: '1', title: 'a', completed: true, priority: 'med' },
      { id: '2', title: 'b', completed: false, priority: 'med' },
      { id: '3', title: 'c', completed: true, priority: 'med' },
      { id: '4', title: 'd', completed: false, priority: 'med' },
    ];
    expect(orderedTasks(tasks).map((t) => t.id)).toEqual(['2', '4', '1', '3']);
  });
});

describe('release notes', () => {
  it('offers each completed, versioned deploy once, newest first', () => {
    const history = [
      { status: 'completed', version: '1.2.0' },
      { status: 'failed', version: '1.3.0' },
      { status: 'completed', version: '1.2.0' },
      { status: 'completed' },
      { status: 'completed', version: '1.1.0' },
      { status: 'completed', version: '1.2.0' },
      null,
    ];
    expect(shippedVersions(history)).toEqual(['1.2.0', '1.1.0']);
    expect(shippedVersions(undefined)).toEqual([]);
  });

  it('keeps an entry version that no deploy confirmed as the first choice', () => {
    expect(versionOptions('0.9.0', ['1.2.0', '1.1.0']).map((o) => o.label)).toEqual(['v0.9.0', 'v1.2.0', 'v1.1.0']);
    expect(versionOptions('1.1.0', ['1.2.0', '1.1.0']).map((o) => o.value)).toEqual(['1.1.0', '1.2.0']);
    expect(versionOptions('', ['1.2.0'])[0]).toEqual({ value: '', label: 'Select a shipped version…' });
  });
});

describe('users', () => {
  it.each([
    [{ username: 'a', pending_signup_approval: true, verification_pending: true, email: 'a@x' }, 'Awaiting approval'],
    [{ username: 'a', verification_pending: true, email: 'a@x' }, 'Email pending'],
    [{ username: 'a', email: 'a@x', email_verified: false }, 'Active'],
    [{ username: 'a' }, 'No email'],
  ])('%j shows %s', (user, badge) => expect(userStatus(user)).toBe(badge));

  it.each([
    [104857600, '100 MB'],
    [1572864, '1.5 MB'],
    [0, '—'],
    [undefined, '—'],
  ])('%s bytes read %s', (bytes, text) => expect(storageText(bytes)).toBe(text));

  it('sends the name only when it changed, and a cleared e-mail or display name empty', () => {
    expect(editBody('ada', { username: ' ada ', email: ' ', display_name: ' ', is_admin: false })).toEqual({ email: '', display_name: '', is_admin: false });
    expect(editBody('ada', { username: 'ada2', email: 'a@x', display_name: 'Ada', is_admin: true })).toEqual({ username: 'ada2', email: 'a@x', display_name: 'Ada', is_admin: true });
    expect(lastLoginText('not a date')).toBe('not a date');
    expect(lastLoginText(null)).toBe('—');
  });
});

describe('agent roles', () => {
  it.each([
    ['my_role_2', true], ['Deploy_x', false], ['2role', false], ['a', true], ['a-b', false], ['', false],
  ])('role id %j allowed: %s', (id, ok) => expect(isRoleId(id)).toBe(ok));

  it('keeps allowed tools sorted through untick and re-tick', () => {
    let tools = ['deploy.start', 'projects.list'];
    tools = toggleTool(tools, 'deploy.start');
    tools = toggleTool(tools, 'a.first');
    tools = toggleTool(tools, 'deploy.start');
    expect(tools).toEqual(['a.first', 'deploy.start', 'projects.list']);
  });

  it('opens a stored role over the blanks, the temperature carried', () => {
    const copy = workingCopy({ role_id: 'r', allowed_tools: ['x'], model_config: { provider: 'anthropic', model: 'm', temperature: 0.2 } as never });
    expect(copy.model_config).toEqual({ provider: 'anthropic', model: 'm', api_profile: 'default', temperature: 0.2, enabled_for_mcp: true });
    expect(copy.confirmation_policy.force_confirmation_for_high_risk).toBe(true);
  });

  it('groups tools by category name, registry order inside', () => {
    const groups = toolGroups([{ tool_id: 'b' , category: 'server' }, { tool_id: 'z' }, { tool_id: 'a', category: 'server' }, { tool_id: 'c', category: 'deploy' }]);
    expect(groups.map(([name, list]) => [name, list.map((t) => t.tool_id)])).toEqual([['deploy', ['c']], ['other', ['z']], ['server', ['b', 'a']]]);
  });
});

describe('notification channels', () => {
  it.each([
    [{ ...blankChannelForm(), label: ' ' }, true, 'Label is required.'],
    [{ ...blankChannelForm(), label: 'ops' }, true, 'Webhook URL is required.'],
    [{ ...blankChannelForm(), label: 'ops' }, false, null],
    [{ ...blankChannelForm(), label: 'ops', targetUrl: 'https://x.test', events: [] }, true, 'Select at least one event to notify on.'],
  ])('form %j (adding %s) → %s', (form, adding, problem) => expect(channelFormError(form, adding)).toBe(problem));

  it('sends the address only when one was typed', () => {
    expect(channelBody({ ...blankChannelForm(), label: ' ops ' }, 'p1')).toEqual({
      project_id: 'p1', type: 'slack', label: 'ops', enabled: true, events: ['deploy_success', 'deploy_failure', 'health_unhealthy'],
    });
    expect(channelBody({ ...blankChannelForm(), label: 'ops', targetUrl: ' https://x.test/h ' }, null).target_url).toBe('https://x.test/h');
  });

  it('treats a listed channel of no or another project as an inherited default on a project page only', () => {
    const channel = { id: 'c', project_id: null, type: 'slack' as const, label: 'l', enabled: true, events: [] };
    expect(isInheritedDefault(channel, 'p1')).toBe(true);
    expect(isInheritedDefault({ ...channel, project_id: 'p1' }, 'p1')).toBe(false);
    expect(isInheritedDefault(channel, null)).toBe(false);
  });
});
