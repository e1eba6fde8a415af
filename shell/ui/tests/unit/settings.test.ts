import { describe, expect, it } from 'vitest';
import { guideBase } from '../../src/screens/guides/IdeAgentsGuide';
import { PORT_RULE, connectionMapWithEdit, connectionMapWithout, newConnectionEdit, portProblem } from '../../src/screens/servers/rules';
import {
  UPDATE_DONE_TEXT, backendAddressToStore, backupText, countText, defaultRolesText, evaluationContext, exportFileName, importMessage, integrityText,
  isAdministratorView, isRestartFailure, lostUpdateOutcome, migrationTone, readVersionMark, sizeText, toolRowsOf, transferFailureText,
} from '../../src/screens/settings/rules';

describe('settings: general and agents', () => {
  it.each([
    [' http://127.0.0.1:8123/// ', 'http://127.0.0.1:8123'],
    ['https://tessaryn.example.com/', 'https://tessaryn.example.com'],
    ['ftp://127.0.0.1:8000', null],
    ['localhost:8000', null],
    ['', null],
  ])('the backend address %j is stored as %j', (typed, stored) => {
    expect(backendAddressToStore(typed)).toBe(stored);
  });

  it.each([
    ['local', null, true],
    [null, null, true],
    ['self-host', { role: 'admin' }, true],
    ['self-host', { role: 'owner', is_admin: true }, true],
    ['self-host', { role: 'standard', is_admin: false }, false],
    ['self-host', null, false],
  ])('mode %s with user %j: administrator view %s', (mode, user, view) => {
    expect(isAdministratorView(mode, user)).toBe(view);
  });

  it('the evaluation context: connection flags follow the saved connections, the rest the mode, user and projects', () => {
    expect(evaluationContext(false, undefined, 0, 0)).toEqual({
      runtime_mode: 'local', is_admin: false, has_server_connection: false, has_ssh_credentials: false, has_install_context: false, has_project: false,
    });
    expect(evaluationContext(true, true, 2, 1)).toEqual({
      runtime_mode: 'self_host', is_admin: true, has_server_connection: true, has_ssh_credentials: true, has_install_context: true, has_project: true,
    });
  });

  it.each([
    [['a', 'b'], 'a, b'],
    [['a', 'b', 'c'], 'a, b, c'],
    [['a', 'b', 'c', 'd'], 'a, b, c…'],
    [undefined, ''],
  ])('default roles %j read %j', (roles, text) => {
    expect(defaultRolesText(roles)).toBe(text);
  });

  it('registry rows come only from an "ok" answer with a list, and keep only rows with a tool id', () => {
    expect(toolRowsOf({ status: 'error', tools: [] })).toBeNull();
    expect(toolRowsOf({ status: 'ok' })).toBeNull();
    expect(toolRowsOf({ status: 'ok', tools: [{ tool_id: 'a' }, { label: 'no id' }, null] })).toEqual([{ tool_id: 'a' }]);
  });

  it('a guide base loses every trailing slash, so the MCP address has one "/" before "mcp"', () => {
    expect(`${guideBase('http://127.0.0.1:4000//')}/mcp`).toBe('http://127.0.0.1:4000/mcp');
    expect(guideBase('http://127.0.0.1:4000')).toBe('http://127.0.0.1:4000');
  });
});

describe('settings: servers tab', () => {
  it('a connection without any credential or with a blank name is not saved; a new one goes under the empty key', () => {
    const edit = newConnectionEdit();
    edit.form = { ...edit.form, name: 'Box', host: '10.0.0.1' };
    expect(connectionMapWithEdit({}, edit)).toBeNull();
    expect(connectionMapWithEdit({}, { ...edit, form: { ...edit.form, name: ' ', password: 'pw' } })).toBeNull();
    expect(connectionMapWithEdit({}, { ...edit, form: { ...edit.form, password: ' pw ' } })).toEqual({
      '': { name: 'Box', host: '10.0.0.1', port: 22, username: 'root', provider: 'hetzner', password: 'pw' },
    });
  });

  it.each([
    [22, ''],
    [1, ''],
    [65535, ''],
    [65536, PORT_RULE],
    [70000, PORT_RULE],
    [0, PORT_RULE],
    [22.5, PORT_RULE],
  ])('port %j: the backend\'s rule says %j, and a port it refuses is not saved', (port, message) => {
    expect(portProblem(port)).toBe(message);
    const edit = newConnectionEdit();
    edit.form = { ...edit.form, name: 'Box', host: '10.0.0.1', password: 'pw', port };
    expect(connectionMapWithEdit({}, edit) === null).toBe(message !== '');
  });

  it('an edit keeps the stored secret (no secret sent) and replaces the record; a removal drops only its id', () => {
    const stored = { a: { id: 'a', name: 'A', host: 'h', port: 22, username: 'u', hasPassword: true }, b: { id: 'b', name: 'B' } };
    const next = connectionMapWithEdit(stored, { id: 'a', form: { name: 'A2', host: 'h', port: 2222, username: 'u', password: '', privateKey: '', provider: 'aws' }, hasPassword: true, hasPrivateKey: false });
    expect(next?.a).toEqual({ id: 'a', name: 'A2', host: 'h', port: 2222, username: 'u', provider: 'aws' });
    expect(next?.b).toBe(stored.b);
    expect(Object.keys(connectionMapWithout(stored, 'a'))).toEqual(['b']);
  });
});

describe('settings: system tab', () => {
  it.each([
    [undefined, '—'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1572864, '1.5 MB'],
    [1024 ** 3 * 2.25, '2.3 GB'],
  ])('size %s reads %s', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it.each([
    [{ status: 'ok' }, 'OK'],
    [{ status: 'ok', foreign_key_check: [{}, {}] }, 'OK · 2 foreign key issue(s)'],
    [{ status: 'unsupported', message: 'Integrity check is only available for SQLite' }, 'Integrity check is only available for SQLite'],
    [{ status: 'error', integrity_check: ['row 3 missing', 'page 7'] }, 'row 3 missing, page 7'],
    [{ status: 'error' }, 'Issues detected'],
  ])('integrity %j reads %j', (result, text) => {
    expect(integrityText(result)).toBe(text);
  });

  it.each([
    [{ status: 'ok', path: '/b/main.db.bak', size_bytes: 2048 }, '/b/main.db.bak (2.0 KB)'],
    [{ status: 'unsupported', message: 'Backups are only available for SQLite' }, 'Backups are only available for SQLite'],
    [{ status: 'unsupported' }, 'Backup is unsupported for this database'],
  ])('backup %j reads %j', (result, text) => {
    expect(backupText(result)).toBe(text);
  });

  it('counts and migration colours', () => {
    expect(countText(-1)).toBe('—');
    expect(countText(undefined)).toBe('—');
    expect(countText(0)).toBe('0');
    expect(['ok', 'failed', 'plugin_errors', 'pending'].map(migrationTone)).toEqual(['green', 'red', 'red', 'plain']);
  });

  it.each([
    [Object.assign(new Error('x'), { name: 'AbortError' }), true],
    [new TypeError('Failed to fetch'), true],
    [new TypeError('NetworkError when attempting to fetch resource.'), true],
    [new Error('Load failed'), true],
    [new Error('Invalid or expired token'), false],
    [new Error('master_server_url must use https'), false],
  ])('a failure %s means a restart: %s', (error, restart) => {
    expect(isRestartFailure(error)).toBe(restart);
  });

  it('a lost self-update: a changed version or build id is done, the same one did not complete', () => {
    expect(lostUpdateOutcome({ version: '3.2.0', build_id: 'a' }, { version: '3.2.1', build_id: 'b' })).toEqual({ state: 'success', message: UPDATE_DONE_TEXT });
    expect(lostUpdateOutcome({ version: '3.2.0', build_id: 'a' }, { version: '3.2.0', build_id: 'b' }).state).toBe('success');
    expect(lostUpdateOutcome({ version: '3.2.0', build_id: 'a' }, { version: '3.2.0', build_id: 'a' })).toEqual({
      state: 'error',
      message: 'The update did not complete (still v3.2.0). Check the backend log.',
    });
    expect(lostUpdateOutcome({ version: '3.2.0' }, { version: '3.2.0', build_id: null }).state).toBe('error');
    expect(lostUpdateOutcome(null, { version: '3.2.0' }).state).toBe('success');
    expect(readVersionMark('not json')).toBeNull();
    expect(readVersionMark('{"version":"1.0","build_id":7}')).toEqual({ version: '1.0', build_id: 7 });
  });

  it('the export file is named by the UTC date', () => {
    expect(exportFileName(new Date('2026-03-01T23:30:00-05:00'))).toBe('tessaryn-data-export-2026-03-02.json');
  });

  it.each([
    [{ knowledge: { created: 2, failed: 0 }, chunks: { created: 1 }, agent_roles: { created: 1, failed: 0 } }, 'Imported: 2 knowledge, 1 chunks, 1 agent roles.', false],
    [{ knowledge: { created: 1, failed: 1 }, chunks: { created: 0, failed: 2 }, agent_roles: {} }, 'Imported: 1 knowledge, 0 chunks, 0 agent roles — 3 item(s) failed (see logs).', true],
    [undefined, 'Imported: 0 knowledge, 0 chunks, 0 agent roles.', false],
  ])('import result %j reads %j', (result, text, error) => {
    expect(importMessage(result)).toEqual({ text, error });
  });

  it('transfer failures', () => {
    let parse: unknown;
    try {
      JSON.parse('not json');
    } catch (e) {
      parse = e;
    }
    expect(transferFailureText('Import', parse)).toBe(`Import failed: ${(parse as Error).message}`);
    expect(transferFailureText('Import', new Error(''))).toBe('Import failed — is the file a valid export?');
    expect(transferFailureText('Export', null)).toBe('Export failed.');
    expect(transferFailureText('Export', new Error('Request failed (502)'))).toBe('Export failed: Request failed (502)');
  });
});
