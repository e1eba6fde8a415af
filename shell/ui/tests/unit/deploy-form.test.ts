import { describe, expect, it } from 'vitest';
import {
  aliasMessage, lastCommitNote, buildDeployConfigFromForm, buildDeployRequest, chooseConnectionId, deployEnvVars, formMessages, gitSourceServerFolder,
  parseAliases, portAlreadyVerified, projectWithForm, routePrefixMessage, secretPayload, serverRootMessage, serviceNameMessage, sourceModeOf,
  withScope, type DeployForm, type DeployRequestInputs,
} from '../../src/deploy/form';
import { deployDefaultsForProject } from '../../src/projects/deployDefaults';
import { withClearedKeys } from '../../src/projects/save';
import type { Project } from '../../src/state/projects';

const SEALED = { __tessaryn_secret__: 'tessaryn.secret.v1', ciphertext: 'gAAAAB-sealed' };

function project(extra: Partial<Project> = {}): Project {
  return { id: 'p1', slug: 'shop', name: 'Shop', domain: 'shop.example.com', port: 8040, serverId: 'c1', projectFolder: '/srv/code/shop', ...extra };
}

function form(p: Project, extra: Partial<DeployForm> = {}): DeployForm {
  return { ...deployDefaultsForProject(p), selectedConnId: 'c1', sourceMode: 'direct_deploy', ...extra };
}

describe('the alias field', () => {
  it('splits at commas and line breaks, trims, lower-cases and drops empty pieces', () => {
    expect(parseAliases(' WWW.Shop.example.com,\n\nshop.example.org , ')).toEqual(['www.shop.example.com', 'shop.example.org']);
  });

  it.each([
    ['www.shop.example.com', 'shop.example.com', ''],
    ['SHOP.example.com', 'shop.example.com', 'Alias "shop.example.com" duplicates primary domain'],
    ['ok.example.com, bad_host!', 'shop.example.com', 'Invalid alias "bad_host!"'],
    ['', 'shop.example.com', ''],
  ])('%j beside %j: %j', (aliases, domain, message) => {
    expect(aliasMessage(aliases, domain)).toBe(message);
  });
});

describe('the advanced fields get the deploy request checks', () => {
  it.each([
    ['/opt/shop', ''],
    ['/opt/shop/', ''],
    ['/var/www/shop.example.com', ''],
    ['opt/shop', "Path must be an absolute server path without '.' or '..' segments"],
    ['/', "Path must be an absolute server path without '.' or '..' segments"],
    ['/opt/../etc', "Path must be an absolute server path without '.' or '..' segments"],
    ['/opt/./shop', "Path must be an absolute server path without '.' or '..' segments"],
    ['/opt//shop', "Path must be an absolute server path without '.' or '..' segments"],
    ['/opt/my shop', "Path must contain only letters, digits, '.', '_', '-', '/'"],
    ['/opt/shop;rm', "Path must contain only letters, digits, '.', '_', '-', '/'"],
    ['', "Path must contain only letters, digits, '.', '_', '-', '/'"],
  ])('root %j: %j', (root, message) => {
    expect(serverRootMessage(root)).toBe(message);
  });

  it.each([
    ['zom-shop', ''],
    ['zom_shop.v2', ''],
    ['zom shop', "Service name must contain only letters, digits, '.', '_', '-'"],
    ['zom;reboot', "Service name must contain only letters, digits, '.', '_', '-'"],
    ['-zom', 'Service name must not start with "-"'],
  ])('service %j: %j', (name, message) => {
    expect(serviceNameMessage(name)).toBe(message);
  });

  it.each([
    ['', ''],
    ['/', ''],
    ['/app', ''],
    ['/api/*', ''],
    ['app', 'Route prefix must start with "/"'],
    ['/a b', "Route prefix may hold only letters, digits, '.', '_', '~', '-', '/'"],
    ['/a/../b', 'Route prefix must not contain ".." segments'],
  ])('route prefix %j: %j', (prefix, message) => {
    expect(routePrefixMessage(prefix)).toBe(message);
  });

  it('a blank service name is checked as the name the deploy sends ("zom-" and the slug)', () => {
    const p = project({ slug: undefined, name: 'Café Shop' });
    const messages = formMessages(form(p, { serviceName: '  ' }), p, [p]);
    expect(messages.serviceName).toBe("Service name must contain only letters, digits, '.', '_', '-'");
  });
});

describe('the port field', () => {
  const me = project();
  const other = project({ id: 'p2', slug: 'blog', name: 'Blog', port: 8050, serverId: 'c1' });
  const elsewhere = project({ id: 'p3', slug: 'wiki', name: 'Wiki', port: 8060, serverId: 'c2' });

  it.each([
    [8050, 'c1', 'Port 8050 is already assigned to Blog on this target.'],
    [8060, 'c1', ''],
    [8060, '', 'Port 8060 is already assigned to Wiki on this target.'],
    [8040, 'c1', ''],
    [70000, 'c1', 'Port must be between 1 and 65535'],
  ])('port %d on server %j: %j', (port, server, message) => {
    expect(formMessages(form(me, { zomPort: port, selectedConnId: server }), me, [me, other, elsewhere]).port).toBe(message);
  });
});

describe('backend secret rows', () => {
  const rows = [
    { id: 'a', key: 'STORED', value: '', encryptedValue: SEALED },
    { id: 'b', key: 'ROTATED', value: 'new-value', encryptedValue: SEALED },
    { id: 'c', key: ' NEW_KEY ', value: 'typed' },
    { id: 'd', key: 'EMPTY_NEW', value: '' },
    { id: 'e', key: '  ', value: 'nameless' },
  ];

  it('a save sends typed values, and untouched stored rows only as keys to keep', () => {
    expect(secretPayload(rows)).toEqual({ env_vars: { ROTATED: 'new-value', NEW_KEY: 'typed' }, preserve_keys: ['STORED'] });
  });

  it('a removed row is in neither list', () => {
    const payload = secretPayload(rows.filter((r) => r.key !== 'STORED'));
    expect(payload.preserve_keys).not.toContain('STORED');
    expect(payload.env_vars).not.toHaveProperty('STORED');
  });

  it('a deploy sends every named row as typed except untouched stored ones', () => {
    expect(deployEnvVars(rows)).toEqual({ ROTATED: 'new-value', NEW_KEY: 'typed', EMPTY_NEW: '' });
  });

  it('the record keeps sealed values for untouched rows and takes typed ones', () => {
    const p = project({ deployConfig: { envVars: { STORED: SEALED, ROTATED: SEALED, GONE: SEALED } } });
    const config = buildDeployConfigFromForm(p, form(p, { envVarRows: rows }));
    expect(config.envVars).toEqual({ STORED: SEALED, ROTATED: 'new-value', NEW_KEY: 'typed', EMPTY_NEW: '' });
  });
});

describe('what a save writes', () => {
  it('the stored deployConfig with the form in place; keys the form does not own are kept', () => {
    const p = project({ deployConfig: { gitSourceReady: true, gitSourceServerFolder: '/opt/projects/shop', namespace: 'Old' } });
    const config = buildDeployConfigFromForm(p, form(p, { namespace: 'Shop', deployBackend: true, remoteAppRoot: '/opt/shop2' }));
    expect(config).toMatchObject({ gitSourceReady: true, gitSourceServerFolder: '/opt/projects/shop', namespace: 'Shop', deployBackend: true, remoteAppRoot: '/opt/shop2' });
  });

  it('paired-server keys are trimmed; a cleared one is sent empty, one never set stays out', () => {
    const p = project({ deployConfig: { teamServerUrl: 'https://team.example.com', lastKnownServerCommit: 'abc1234' } });
    const config = buildDeployConfigFromForm(p, form(p), { teamServerUrl: '  ', lastKnownServerCommit: ' def5678 ' });
    expect(config.teamServerUrl).toBe('');
    expect(config.lastKnownServerCommit).toBe('def5678');
    expect(config).not.toHaveProperty('teamServerToken');
  });

  it('a cleared domain and alias list are sent empty, so the registry does not bring them back', () => {
    const stored = project({ domainAliases: ['www.shop.example.com'] });
    const f = form(stored, { domain: '  ', domainAliasesText: '' });
    const sent = withClearedKeys(stored, projectWithForm(stored, f, buildDeployConfigFromForm(stored, f)));
    expect(sent.domain).toBe('');
    expect(sent.domainAliases).toBeNull();
    expect(sent.port).toBe(8040);
    expect(sent.serverId).toBe('c1');
  });

  it('the top-level values: trimmed folder, mode, parsed aliases, port and server', () => {
    const p = project();
    const out = projectWithForm(p, form(p, { projectFolder: ' /srv/code/shop2 ', sourceMode: 'git_source', domainAliasesText: 'A.example.com', zomPort: 8045, selectedConnId: '' }), {});
    expect(out).toMatchObject({ projectFolder: '/srv/code/shop2', sourceMode: 'git_source', domainAliases: ['a.example.com'], port: 8045 });
    expect(out).not.toHaveProperty('serverId');
  });
});

describe('the deploy request', () => {
  const connection = { id: 'c1', name: 'Prod', host: 'prod.example.com', port: '2222', username: 'deploy', password: 'hunter2', privateKey: 'KEY' };
  const inputs = (extra: Partial<DeployRequestInputs> = {}): DeployRequestInputs => {
    const p = extra.project ?? project({ customRoutes: ['/hooks'] });
    return {
      project: p,
      form: form(p),
      connection,
      scope: { deployFrontend: true, rebuildFrontend: false, deployBackend: true, runMigrations: true },
      note: '  Fix login  ',
      nextVersion: '1.4.1',
      versionBump: 'patch',
      runAs: { id: 'deploy_agent', label: 'Deploy Agent' },
      branch: '',
      localInstance: true,
      ...extra,
    };
  };

  it('names the saved connection and never carries its secrets', () => {
    const request = buildDeployRequest(inputs());
    expect(request).toMatchObject({ host: 'prod.example.com', port: 2222, username: 'deploy', connection_id: 'c1' });
    expect(JSON.stringify(request)).not.toMatch(/hunter2|KEY/);
    expect(request).not.toHaveProperty('password');
    expect(request).not.toHaveProperty('private_key');
  });

  it('sends SSH port 22 for a saved port that is no port at all', () => {
    for (const port of [0, 70000, '99999', 'abc', '', undefined]) {
      const request = buildDeployRequest(inputs({ connection: { ...connection, port } as never }));
      expect(request.port).toBe(22);
    }
  });

  it('carries the confirmed scope, the trimmed note, the version and the attribution', () => {
    expect(buildDeployRequest(inputs())).toMatchObject({
      deploy_frontend: true, rebuild_frontend: false, deploy_backend: true, run_migrations: true,
      user_note: 'Fix login', app_version: '1.4.1', version_bump: 'patch', app_project_id: 'p1', custom_routes: ['/hooks'],
      initiated_by_role_id: 'deploy_agent', initiated_by_role_label: 'Deploy Agent', initiated_by_source: 'ui',
      service_name: 'zom-shop', source_mode: 'direct_deploy', git_version_precommitted: false,
    });
  });

  it('leaves out the version for "No change", the branch when none is chosen and the working copy in direct mode', () => {
    const request = buildDeployRequest(inputs({ nextVersion: undefined, versionBump: 'none' }));
    expect(request).not.toHaveProperty('app_version');
    expect(request).not.toHaveProperty('deploy_branch');
    expect(request).not.toHaveProperty('git_source_server_folder');
    expect(buildDeployRequest(inputs({ branch: 'feature/x' })).deploy_branch).toBe('feature/x');
  });

  it.each([
    [true, '1.4.1', true],
    [false, '1.4.1', false],
    [true, undefined, false],
  ])('Git source mode, local instance %s, next version %j: precommitted %s', (local, next, precommitted) => {
    const p = project();
    const request = buildDeployRequest(inputs({ project: p, form: form(p, { sourceMode: 'git_source' }), localInstance: local, nextVersion: next }));
    expect(request.git_version_precommitted).toBe(precommitted);
    expect(request.git_source_server_folder).toBe('/opt/projects/shop');
  });

  it.each([
    [{ deployConfig: { gitSourceServerFolder: '/srv/work/shop' } }, '/home/me/shop', '/srv/work/shop'],
    [{}, '/home/me/shop', '/opt/projects/shop'],
    [{ slug: undefined }, '/srv/shop', '/srv/shop'],
    [{ slug: undefined }, '~/code/shop', undefined],
  ])('the server working copy of %j with folder %j is %j', (extra, folder, expected) => {
    expect(gitSourceServerFolder(project(extra as Partial<Project>), folder)).toBe(expected);
  });
});

describe('the server chooser and the stored port check', () => {
  const list = [{ id: 'c1' }, { id: 'c2' }];
  it.each([
    ['c2', 'c1', 'c2'],
    ['gone', 'c1', 'c1'],
    ['', 'gone', 'c1'],
    ['', 'c2', 'c2'],
  ])('current %j, project server %j: %j', (current, serverId, chosen) => {
    expect(chooseConnectionId(current, serverId, list)).toBe(chosen);
  });

  it('no connections choose nothing', () => {
    expect(chooseConnectionId('c1', 'c1', [])).toBe('');
  });

  it('a stored verification counts only for the same server, service and port', () => {
    const p = project({ deployConfig: { portVerified: { serverId: 'c1', serviceName: 'zom-shop', port: 8040 } } });
    expect(portAlreadyVerified(p, 'c1', 'zom-shop', 8040)).toBe(true);
    expect(portAlreadyVerified(p, 'c2', 'zom-shop', 8040)).toBe(false);
    expect(portAlreadyVerified(p, 'c1', 'zom-blog', 8040)).toBe(false);
    expect(portAlreadyVerified(p, 'c1', 'zom-shop', 8041)).toBe(false);
  });

  it('the mode is the stored one, else Git source once the repository is ready', () => {
    expect(sourceModeOf(project({ sourceMode: 'direct_deploy', deployConfig: { gitSourceReady: true } }))).toBe('direct_deploy');
    expect(sourceModeOf(project({ deployConfig: { gitSourceReady: true } }))).toBe('git_source');
    expect(sourceModeOf(project())).toBe('direct_deploy');
  });
});

describe('the scope chips', () => {
  const scope = { deployFrontend: true, rebuildFrontend: false, deployBackend: true, runMigrations: true };
  it.each([
    ['deployBackend', false, { deployBackend: false, runMigrations: false }],
    ['deployBackend', true, { deployBackend: true, runMigrations: true }],
    ['runMigrations', false, { deployBackend: true, runMigrations: false }],
    ['deployFrontend', false, { deployFrontend: false, deployBackend: true, runMigrations: true }],
  ] as const)('%s turned %s gives %j', (key, value, expected) => {
    expect(withScope(scope, key, value)).toMatchObject(expected);
  });

  it('migrations turned on bring the backend; the form is copied, never changed', () => {
    const f = form(project(), { deployBackend: false, runMigrations: false });
    const next = withScope(f, 'runMigrations', true);
    expect(next).toEqual({ ...f, deployBackend: true, runMigrations: true });
    expect(f.deployBackend).toBe(false);
  });
});

describe('the deploy note "from last commit"', () => {
  const history = [{ status: 'failed', commit_message: 'failed one' }, { status: 'completed', commit_message: ' from history ' }];
  it.each([
    ['pushed here', 'typed', history, 'pushed here'],
    ['  ', ' typed now ', history, 'typed now'],
    ['', '', history, 'from history'],
    ['', '', [{ status: 'completed', commit_message: '   ' }], undefined],
    ['', '', [], undefined],
  ])('pushed %j, pending %j: %j', (pushed, pending, records, note) => {
    expect(lastCommitNote(pushed, pending, records)).toBe(note);
  });
});
