// Project field checks, port rules, slugs, the export file, the save rule for cleared keys and the
// Deploy screen's derived values.
import { describe, expect, it } from 'vitest';
import { deployDefaultsForProject, projectFolderStorageKey, storesProjectFolder } from '../../src/projects/deployDefaults';
import { buildExportFile, exportFileName, readProjectExport } from '../../src/projects/exportFile';
import {
  findProjectByServiceName, findProjectOnPort, folderSuggestions, followedFolder, formFromProject, nextFreeProjectPort, portNumber,
  projectWithDetails, searchProjects, slugFromName, validateDomain, validatePort, validateProjectFolder, validateProjectName,
} from '../../src/projects/rules';
import { withClearedKeys } from '../../src/projects/save';
import type { Project } from '../../src/state/projects';

const message = (check: { valid: boolean; message?: string }) => (check.valid ? 'valid' : check.message);

describe('project field checks', () => {
  it.each([
    ['My-App.Example.COM', 'valid'],
    ['localhost', 'valid'],
    ['LocalHost', 'valid'],
    ['10.0.0.255', 'valid'],
    ['10.0.0.256', 'Invalid IP address'],
    ['https://example.com', 'Enter domain only (no path or protocol)'],
    ['example.com/app', 'Enter domain only (no path or protocol)'],
    ['httpbin.org', 'valid'],
    ['-bad.example.com', 'Invalid domain (use hostname, IP, or localhost)'],
    ['bad_name.com', 'Invalid domain (use hostname, IP, or localhost)'],
    ['a', 'valid'],
    ['   ', 'Domain is required'],
  ])('domain %j → %s', (domain, expected) => {
    expect(message(validateDomain(domain))).toBe(expected);
  });

  it.each([
    ['8000', 'valid'],
    ['8020abc', 'valid'],
    ['abc', 'Port must be a number'],
    ['', 'Port must be a number'],
    ['0', 'Port must be between 1 and 65535'],
    ['65536', 'Port must be between 1 and 65535'],
    [443, 'valid'],
  ])('port %j → %s', (port, expected) => {
    expect(message(validatePort(port))).toBe(expected);
  });

  it.each([
    // The backend's deploy-request rule: a folder it would refuse is refused here with its text.
    ['/home/me/code/shop_2.x-y', 'valid'],
    [' /srv/app ', 'valid'],
    ['  ', 'Project folder is required'],
    ['~/Apps/MyApp', "path must contain only letters, digits, '.', '_', '-', '/' (got: '~/Apps/MyApp')"],
    ['/home/me/My App', "path must contain only letters, digits, '.', '_', '-', '/' (got: '/home/me/My App')"],
    ['/home/me/café', "path must contain only letters, digits, '.', '_', '-', '/' (got: '/home/me/café')"],
    ...[';', '|', '&', '$', '`', '\\', '!', '<', '>'].map((c) => [`/srv/app${c}x`, `path must contain only letters, digits, '.', '_', '-', '/' (got: '/srv/app${c}x')`]),
  ])('folder %j → %s', (folder, expected) => {
    expect(message(validateProjectFolder(folder))).toBe(expected);
  });

  it.each([
    ['Shop Demo', 'valid'],
    ['é'.repeat(255), 'valid'],
    ['x'.repeat(256), 'Project name must be at most 255 characters (got 256).'],
    ['x'.repeat(3060), 'Project name must be at most 255 characters (got 3060).'],
  ])('name of %#', (name, expected) => {
    expect(message(validateProjectName(name))).toBe(expected);
  });
});

describe('ports, slugs and the form', () => {
  it.each([
    [22, 22], ['8080', 8080], [' 2222 ', 2222], [65535, 65535], ['65535', 65535],
    [0, null], ['0', null], [65536, null], ['99999', null], [-1, null], ['-1', null], [22.5, null], ['22.5', null],
    ['0x10', null], ['1e3', null], ['2222abc', null], ['', null], ['  ', null], [null, null], [undefined, null], [NaN, null],
  ])('reads %j as the port %j', (value, port) => {
    expect(portNumber(value)).toBe(port);
  });

  const projects: Project[] = [
    { id: 'a', name: 'A', port: 8000, serverId: 's1' },
    { id: 'b', name: 'B', port: '8001', serverId: 's1' },
    { id: 'c', name: 'C', port: 8002, serverId: 's2' },
    { id: 'd', name: 'D', port: 9100, serverId: 's1' },
  ];

  it('next free port counts the chosen server only, skips the edited project and the range outside 8000-8999', () => {
    expect(nextFreeProjectPort(projects, 's1')).toBe(8002);
    expect(nextFreeProjectPort(projects, 's1', 'a')).toBe(8000);
    expect(nextFreeProjectPort(projects)).toBe(8003);
    expect(nextFreeProjectPort([])).toBe(8000);
    const full = Array.from({ length: 1000 }, (_, i) => ({ id: `p${i}`, port: 8000 + i }));
    expect(nextFreeProjectPort(full)).toBe(8000);
  });

  it('a port clash needs the same server when one is given, and ignores the excluded project', () => {
    expect(findProjectOnPort(projects, '8001', 's1')?.id).toBe('b');
    expect(findProjectOnPort(projects, '8002', 's1')).toBeUndefined();
    expect(findProjectOnPort(projects, '8002', '')?.id).toBe('c');
    expect(findProjectOnPort(projects, 8000, 's1', 'a')).toBeUndefined();
    expect(findProjectOnPort(projects, 'x', 's1')).toBeUndefined();
    expect(findProjectOnPort(projects, '0', 's1')).toBeUndefined();
  });

  it('service names: the stored one, else zom-<slug>, else zom-<dashed name>', () => {
    const list: Project[] = [
      { id: '1', slug: 'shop', name: 'Shop' },
      { id: '2', name: 'My Blog' },
      { id: '3', slug: 'x', name: 'X', deployConfig: { serviceName: ' Custom-Unit ' } },
    ];
    expect(findProjectByServiceName(list, 'ZOM-SHOP')?.id).toBe('1');
    expect(findProjectByServiceName(list, 'zom-my-blog')?.id).toBe('2');
    expect(findProjectByServiceName(list, 'custom-unit')?.id).toBe('3');
    expect(findProjectByServiceName(list, '  ')).toBeUndefined();
  });

  it.each([
    ['My App 2', 'my-app-2'],
    ['Café App', 'caf-app'],
    ['  Two   Spaces ', 'two-spaces'],
    ['Ops/Tools!', 'opstools'],
  ])('slug of %j is %j', (name, slug) => {
    expect(slugFromName(name)).toBe(slug);
  });

  it('in self-host mode the folder follows the name until it is typed by hand', () => {
    expect(followedFolder('', '', 'My App')).toBe('/opt/projects/my-app');
    expect(followedFolder('/opt/projects/my-app', 'My App', 'My App 2')).toBe('/opt/projects/my-app-2');
    expect(followedFolder('/opt/projects/', 'x', '!!')).toBe('');
    expect(followedFolder('/srv/custom', 'My App', 'Other')).toBeNull();
  });

  it('form from a project: port 0 is empty, a missing palette is an empty list, switches off', () => {
    const form = formFromProject({ id: 'p', name: 'N', port: 0, projectFolder: '/f', sourceMode: 'git_source' });
    expect(form).toMatchObject({ name: 'N', folder: '/f', port: '', colorPalette: [], sourceMode: 'git_source', initGit: false, initZom: false });
    expect(formFromProject({ id: 'p', port: 8010 }).port).toBe('8010');
  });

  describe('the details editor saves', () => {
    const stored: Project = {
      id: 'p', name: 'Shop', slug: 'shop', projectFolder: '/srv/shop', domain: 'shop.example.com', port: 8040, stack: 'React', icon: 'data:image/png;base64,AA',
      repoUrl: 'https://git.example.com/shop.git', figmaUrl: 'https://figma.example.com/f', serverId: 'c1', notes: 'kept',
    };

    it('the stored project unchanged: same slug, trimmed texts, keys the editor does not own kept', () => {
      const next = projectWithDetails(stored, { ...formFromProject(stored), description: '  About  ', serverLocation: ' Frankfurt ' });
      expect(next).toEqual({ ...stored, description: 'About', serverLocation: 'Frankfurt', thumbnail: '', colorPalette: [], sourceMode: 'direct_deploy' });
    });

    it('a new name takes a new slug; blank optional fields drop their keys', () => {
      const form = { ...formFromProject(stored), name: ' Harbor Shop ', domain: ' ', port: '', stack: '', icon: '', repoUrl: '  ', figmaUrl: '', serverId: '' };
      const next = projectWithDetails(stored, form)!;
      expect(next).toMatchObject({ name: 'Harbor Shop', slug: 'harbor-shop', notes: 'kept' });
      for (const key of ['domain', 'port', 'stack', 'icon', 'repoUrl', 'figmaUrl', 'serverId']) expect(key in next, key).toBe(false);
    });

    it('the slug follows the name the editor opened on; the port is parsed', () => {
      const renamed = { ...stored, name: 'Shop 2', slug: 'shop-2' };
      expect(projectWithDetails(renamed, { ...formFromProject(stored), port: '8050' }, stored)).toMatchObject({ name: 'Shop', slug: 'shop', port: 8050 });
    });

    it.each([
      [{ name: '  ' }],
      [{ folder: '' }],
    ])('a blank name or folder saves nothing (%j)', (blank) => {
      expect(projectWithDetails(stored, { ...formFromProject(stored), ...blank })).toBeNull();
    });
  });

  it('folder suggestions are the parents of the registered folders, once each, in first-seen order', () => {
    const list: Project[] = [
      { id: '1', projectFolder: '/home/u/apps/one' },
      { id: '2', projectFolder: '/home/u/apps/two' },
      { id: '3', projectFolder: '/srv/x' },
      { id: '4', projectFolder: 'relative' },
      { id: '5' },
      // Parents the backend refuses are never suggested.
      { id: '6', projectFolder: '~/Olvanor/Applications/Old' },
      { id: '7', projectFolder: '/Users/me/My Apps/shop' },
    ];
    expect(folderSuggestions(list)).toEqual(['/home/u/apps', '/srv']);
    expect(folderSuggestions([])).toEqual([]);
  });

  it('search matches the name or slug, trimmed and ignoring case', () => {
    const list: Project[] = [{ id: '1', name: 'Atlas CRM', slug: 'atlas' }, { id: '2', name: 'Harbor', slug: 'shop' }];
    expect(searchProjects(list, '  SHOP ').map((p) => p.id)).toEqual(['2']);
    expect(searchProjects(list, 'crm').map((p) => p.id)).toEqual(['1']);
    expect(searchProjects(list, '').length).toBe(2);
  });
});

describe('project export file', () => {
  const sealed = { __tessaryn_secret__: 'tessaryn.secret.v1', ciphertext: 'abc' };
  const record: Project = {
    id: 'id-1',
    slug: 'my-app',
    name: 'My App',
    serverId: 'conn_1',
    port: 8010,
    adminLogins: [{ user: 'root', pass: 'hunter2' }],
    apis: [{ name: 'maps', key: 'sk-live-123' }],
    deployConfig: { envVars: { API_KEY: 'plain-secret', DB: sealed }, teamServerToken: 'team-tok', serviceName: 'zom-my-app' },
    tasks: [{ id: 't1', title: 'x' }],
    commands: [{ id: 'c1', label: 'Build', cmd: 'npm run build' }],
    agentBriefing: 'rules',
    sourceMode: 'git_source',
    domainAliases: ['a.example.com'],
    gitEnabled: true,
    defaultBranch: 'main',
  };

  it('the file holds no secret, keeps the variable names and is named by slug and UTC date', () => {
    const when = new Date('2025-03-07T23:30:00Z');
    const file = buildExportFile(record, when);
    const text = JSON.stringify(file);
    for (const secret of ['hunter2', 'sk-live-123', 'plain-secret', 'team-tok', 'ciphertext']) expect(text).not.toContain(secret);
    expect(file).toMatchObject({ format: 'tessaryn-project', version: 1, exportedAt: '2025-03-07T23:30:00.000Z' });
    expect((file.project.deployConfig as Record<string, unknown>).envVars).toEqual({ API_KEY: '', DB: '' });
    expect(record.adminLogins).toEqual([{ user: 'root', pass: 'hunter2' }]);
    expect(exportFileName(record, when)).toBe('tessaryn-project-my-app-2025-03-07.json');
    expect(exportFileName({ id: 'x', name: 'Café & Co' }, when)).toBe('tessaryn-project-caf-co-2025-03-07.json');
    expect(exportFileName({ id: 'x', name: '!!!' }, when)).toBe('tessaryn-project-project-2025-03-07.json');
  });

  it('reading the written file gives a record without id, slug, Git facts or secrets, with the lists kept', () => {
    const result = readProjectExport(JSON.stringify(buildExportFile(record)), { conn_1: {} });
    expect(result.ok).toBe(true);
    if (!result.ok) return;
    const p = result.project;
    expect([p.id, p.slug, p.serverId, p.port]).toEqual(['', '', 'conn_1', 8010]);
    expect(p.tasks).toEqual(record.tasks);
    expect(p.commands).toEqual(record.commands);
    expect(p.prompts).toEqual([]);
    expect((p.deployConfig as Record<string, unknown>).envVars).toEqual({ API_KEY: '', DB: '' });
    expect((p.apis as Record<string, unknown>[])[0].key).toBe('');
    for (const key of ['gitEnabled', 'defaultBranch', 'agentBriefing', 'sourceMode', 'domainAliases']) expect(p, key).not.toHaveProperty(key);
  });

  it('a bare registry record is read the same way, and its secrets are cleared too', () => {
    const result = readProjectExport(JSON.stringify(record), {});
    expect(result.ok).toBe(true);
    if (!result.ok) return;
    expect(result.project).not.toHaveProperty('serverId');
    expect(JSON.stringify(result.project)).not.toContain('hunter2');
    expect(JSON.stringify(result.project)).not.toContain('plain-secret');
  });

  it.each([
    ['not json', 'Invalid JSON file.'],
    [JSON.stringify({ format: 'tessaryn-project', version: '1', project: { name: 'x' } }), 'Unsupported export version (1).'],
    [JSON.stringify({ format: 'tessaryn-project', version: 2, project: { name: 'x' } }), 'Unsupported export version (2).'],
    [JSON.stringify({ format: 'tessaryn-project', version: 0, project: { name: 'x' } }), 'Unsupported export version (0).'],
    [JSON.stringify([1, 2]), 'Unrecognized file: expected an Tessaryn project export.'],
    [JSON.stringify({ name: '   ' }), 'Unrecognized file: expected an Tessaryn project export.'],
    [JSON.stringify({ format: 'tessaryn-project', version: 1, project: [] }), 'Export is missing project data.'],
    [JSON.stringify({ format: 'tessaryn-project', version: 1, project: { name: '' } }), 'Export has no project name.'],
  ])('refuses %s', (text, error) => {
    expect(readProjectExport(text, {})).toEqual({ ok: false, error });
  });

  it.each([
    [{ port: 8021 }, 8021],
    [{ deployConfig: { zomPort: 8021 } }, 8021],
    [{ port: 0, deployConfig: { zomPort: 8021 } }, 8021],
    [{ port: '8030abc' }, 8030],
    [{ port: 8040.9 }, 8040],
    [{ port: -3 }, undefined],
    [{ port: 'x', deployConfig: { zomPort: '0' } }, undefined],
  ])('port of %j is %j', (fields, port) => {
    const result = readProjectExport(JSON.stringify({ name: 'P', ...fields }), {});
    expect(result.ok).toBe(true);
    if (result.ok) expect(result.project.port).toBe(port);
  });
});

describe('saving a project: cleared keys are sent empty', () => {
  const before: Project = {
    id: 'p', name: 'P', domain: 'a.example.com', stack: 'React', repoUrl: 'https://x', domainAliases: ['b.example.com'],
    appType: 'React', defaultBranch: 'main', icon: 'data:image/png;base64,AA', description: 'd',
    deployConfig: { teamServerUrl: 'https://team', teamServerToken: 't', lastKnownServerCommit: 'abc', routePrefix: '/p' },
  };

  it('unmanaged keys left out go as "" (text) or null; managed keys stay left out', () => {
    const after: Project = { id: 'p', name: 'P', description: 'd', deployConfig: {} };
    const sent = withClearedKeys(before, after);
    expect(sent).toMatchObject({ domain: '', stack: '', repoUrl: '', appType: '', defaultBranch: '', domainAliases: null });
    expect(sent).not.toHaveProperty('icon');
    expect(sent.deployConfig).toEqual({ teamServerUrl: '', teamServerToken: '', lastKnownServerCommit: '' });
  });

  it('keys that stay, and a record without a stored copy, are sent as they are', () => {
    expect(withClearedKeys(before, { ...before })).toEqual(before);
    const fresh: Project = { id: 'n', name: 'N' };
    expect(withClearedKeys(undefined, fresh)).toBe(fresh);
  });
});

describe('deploy form values of a project', () => {
  it('a project without slug, domain or settings gets the derived defaults', () => {
    const d = deployDefaultsForProject({ id: 'p', name: 'My App' });
    expect(d).toMatchObject({
      projectFolder: '', remoteAppRoot: '/opt/my-app', webRoot: '/var/www/my-app', serviceName: 'zom-my-app',
      routePrefix: '/my-app', namespace: 'My App', zomPort: 8020, deployFrontend: true, deployBackend: false, rebuildFrontend: true,
      runMigrations: false, autoRollback: false, deployPreview: false, requireCleanTree: true, autoLocalSync: false, envVarRows: [],
    });
    expect(deployDefaultsForProject({ id: 'p', name: 'My App', domain: 'My-App.example.com' }).routePrefix).toBe('/');
    expect(deployDefaultsForProject({ id: 'p', name: 'My App', domain: 'my-app:8080' }).routePrefix).toBe('/');
  });

  it.each([
    ['/Users/x/Code/my_app', '/Users/x/Code/my_app'],
    ['/Users/x/Code/My App/', '/Users/x/Code/My App'],
    // The project's folder is used whatever its last component is.
    ['/home/me/code/shop', '/home/me/code/shop'],
    // No folder: none is made up (a "~" path is one the backend refuses).
    ['  ', ''],
    ['', ''],
  ])('record folder %j gives %j', (folder, expected) => {
    expect(deployDefaultsForProject({ id: 'p', name: 'My App', projectFolder: folder }).projectFolder).toBe(expected);
  });

  it('the folder typed last wins; only absolute folders are kept in browser storage', () => {
    expect(deployDefaultsForProject({ id: 'p', name: 'My App', projectFolder: '/a/my-app' }, '/typed/here').projectFolder).toBe('/typed/here');
    expect(projectFolderStorageKey({ id: 'p1', slug: 'shop' })).toBe('tessaryn:shop:projectFolder');
    expect(projectFolderStorageKey({ id: 'p1' })).toBe('tessaryn:p1:projectFolder');
    expect([storesProjectFolder('~/Code/app'), storesProjectFolder('/Users/x/app'), storesProjectFolder('')]).toEqual([false, true, false]);
  });

  it('stored settings win, and sealed secrets become rows without a value', () => {
    const sealed = { __tessaryn_secret__: 'tessaryn.secret.v1', ciphertext: 'zz' };
    const d = deployDefaultsForProject({
      id: 'p', slug: 'shop', name: 'Shop', port: '8044', domainAliases: ['a.example.com', 'b.example.com'],
      deployConfig: { remoteAppRoot: '/srv/shop', serviceName: '  ', deployBackend: true, requireCleanTree: false, envVars: { API_KEY: sealed, MODE: 'prod' } },
    });
    expect(d).toMatchObject({ remoteAppRoot: '/srv/shop', serviceName: 'zom-shop', zomPort: 8044, deployBackend: true, requireCleanTree: false });
    expect(d.domainAliasesText).toBe('a.example.com, b.example.com');
    expect(d.envVarRows).toEqual([
      { id: 'API_KEY-0', key: 'API_KEY', value: '', encryptedValue: sealed },
      { id: 'MODE-1', key: 'MODE', value: 'prod' },
    ]);
  });
});
