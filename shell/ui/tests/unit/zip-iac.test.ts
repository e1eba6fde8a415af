import { unzipSync, strFromU8 } from 'fflate';
import { describe, expect, it } from 'vitest';
import { iacRequest, iacResult, type IacChoices } from '../../src/deploy/iac';
import { zipFiles, zipNameProblem } from '../../src/files/zip';

describe('the zip writer', () => {
  it('holds every entry under its name, text or bytes', () => {
    const archive = zipFiles([
      { name: 'docker-compose.yml', data: 'services: {}\n' },
      { name: '.env.template', data: 'A=\n' },
      { name: 'src/./deep/b.bin', data: new Uint8Array([0, 1, 2, 255]) },
    ]);
    const back = unzipSync(archive);
    expect(Object.keys(back).sort()).toEqual(['.env.template', 'docker-compose.yml', 'src/deep/b.bin']);
    expect(strFromU8(back['docker-compose.yml'])).toBe('services: {}\n');
    expect([...back['src/deep/b.bin']]).toEqual([0, 1, 2, 255]);
  });

  it.each([
    ['/etc/passwd', 'Absolute'],
    ['C:/x', 'Absolute'],
    ['a/../../b', '".."'],
    ['..', '".."'],
    ['a\\b', 'Backslash'],
    ['', 'Empty'],
    ['./', 'Empty'],
  ])('refuses %j', (name, word) => {
    expect(zipNameProblem(name)).toContain(word);
    expect(() => zipFiles([{ name, data: 'x' }])).toThrow(word);
  });

  it('accepts dotted names that are not ".." and refuses one name twice', () => {
    expect(zipNameProblem('a/..b/c..')).toBe('');
    expect(() => zipFiles([{ name: 'a', data: '1' }, { name: './a', data: '2' }])).toThrow('twice');
  });
});

describe('the infrastructure export request and answer', () => {
  const base: IacChoices = { target: 'bootstrap', environment: 'staging', includeEnvTemplate: true, appType: '', runCommand: '  ', internalPort: '8000', systemUser: '' };
  it('leaves out empty app type, command and user; the port is a number', () => {
    expect(iacRequest('p1', base)).toEqual({ project_id: 'p1', target: 'bootstrap', environment: 'staging', include_env_template: true, internal_port: 8000 });
    expect(iacRequest('p1', { ...base, appType: 'node', runCommand: 'npm start', systemUser: 'web', internalPort: '' })).toEqual({
      project_id: 'p1', target: 'bootstrap', environment: 'staging', include_env_template: true, app_type: 'node', run_command: 'npm start', system_user: 'web',
    });
  });
  it('reads files and warnings of an ok answer, else the error', () => {
    expect(iacResult({ status: 'ok', target: 'systemd', files: [{ name: 'a.service', content: 'x', path_hint: '/etc/systemd/system/a.service' }, { bad: 1 }], warnings: ['w', 3] })).toEqual({
      target: 'systemd', files: [{ name: 'a.service', content: 'x', path_hint: '/etc/systemd/system/a.service' }], warnings: ['w'],
    });
    expect(iacResult({ status: 'error', error: 'Project not found: p9.' })).toBe('Project not found: p9.');
    expect(iacResult({})).toBe('Export failed.');
  });
});
