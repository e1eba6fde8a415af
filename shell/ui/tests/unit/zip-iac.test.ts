import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { unzipSync, strFromU8 } from 'fflate';
import { describe, expect, it } from 'vitest';
import { iacRequest, iacResult, type IacChoices } from '../../src/deploy/iac';
import { workerCount, zipFiles, zipNameProblem } from '../../src/files/zip';
import { crc32, looksCompressed, storedAsIs } from '../../src/files/zipPack';

const bytesOf = async (blob: Blob) => new Uint8Array(await blob.arrayBuffer());

/** The archive's central directory: each entry's name, method, CRC, sizes and UTF-8 flag, in order. */
function directory(zip: Uint8Array) {
  const view = new DataView(zip.buffer, zip.byteOffset, zip.byteLength);
  let end = zip.length - 22;
  while (view.getUint32(end, true) !== 0x06054b50) end -= 1;
  const count = view.getUint16(end + 10, true);
  let at = view.getUint32(end + 16, true);
  const out = [];
  for (let i = 0; i < count; i += 1) {
    expect(view.getUint32(at, true)).toBe(0x02014b50);
    const nameLength = view.getUint16(at + 28, true);
    const local = view.getUint32(at + 42, true);
    expect(view.getUint32(local, true)).toBe(0x04034b50);
    out.push({
      name: new TextDecoder().decode(zip.subarray(at + 46, at + 46 + nameLength)),
      method: view.getUint16(at + 10, true),
      crc: view.getUint32(at + 16, true),
      packed: view.getUint32(at + 20, true),
      size: view.getUint32(at + 24, true),
      utf8: (view.getUint16(at + 8, true) & 0x800) !== 0,
    });
    at += 46 + nameLength + view.getUint16(at + 30, true) + view.getUint16(at + 32, true);
  }
  return out;
}

describe('the zip writer', () => {
  it('holds every entry under its name, text, bytes or a file, in the given order', async () => {
    const archive = await bytesOf(
      await zipFiles([
        { name: 'docker-compose.yml', data: 'services: {}\n' },
        { name: '.env.template', data: 'A=\n' },
        { name: 'src/./deep/b.bin', data: new Uint8Array([0, 1, 2, 255]) },
        { name: 'empty.txt', data: new File([], 'empty.txt') },
        { name: 'grüße/ファイル.txt', data: new File(['hallo '.repeat(100)], 'x') },
      ]),
    );
    const back = unzipSync(archive);
    expect(Object.keys(back)).toEqual(['docker-compose.yml', '.env.template', 'src/deep/b.bin', 'empty.txt', 'grüße/ファイル.txt']);
    expect(strFromU8(back['docker-compose.yml'])).toBe('services: {}\n');
    expect([...back['src/deep/b.bin']]).toEqual([0, 1, 2, 255]);
    expect(back['empty.txt'].length).toBe(0);
    expect(strFromU8(back['grüße/ファイル.txt'])).toBe('hallo '.repeat(100));
    const listed = directory(archive);
    expect(listed.map((e) => [e.name, e.size, e.utf8])).toEqual([
      ['docker-compose.yml', 13, false], ['.env.template', 3, false], ['src/deep/b.bin', 4, false], ['empty.txt', 0, false], ['grüße/ファイル.txt', 600, true],
    ]);
    expect(listed.map((e) => e.crc)).toEqual(listed.map((e) => crc32(back[e.name])));
    // Info-ZIP's own reader checks every CRC and size.
    const dir = mkdtempSync(join(tmpdir(), 'zip-'));
    writeFileSync(join(dir, 'a.zip'), archive);
    expect(execFileSync('unzip', ['-tq', join(dir, 'a.zip')], { encoding: 'utf8' })).toContain('No errors detected');
    rmSync(dir, { recursive: true });
  });

  it('deflates what shrinks; stores compressed types and what deflate would grow', async () => {
    let seed = 1;
    const noise = Uint8Array.from({ length: 3000 }, () => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) >>> 24);
    const text = 'const value = props.state;\n'.repeat(200);
    const archive = await bytesOf(
      await zipFiles([
        { name: 'a.js', data: text },
        { name: 'logo.PNG', data: text },
        { name: 'noise.bin', data: noise },
      ]),
    );
    const [js, png, bin] = directory(archive);
    expect([js.method, png.method, bin.method]).toEqual([8, 0, 0]);
    expect(js.packed).toBeLessThan(js.size / 4);
    expect([png.packed, bin.packed]).toEqual([text.length, 3000]);
    expect([...unzipSync(archive)['noise.bin']]).toEqual([...noise]);
  });

  it('an empty list is an empty archive', async () => {
    expect(Object.keys(unzipSync(await bytesOf(await zipFiles([]))))).toEqual([]);
  });

  it('bytes that look compressed already: random ones, not text, programs or short files', () => {
    let seed = 3;
    const noise = (n: number) => Uint8Array.from({ length: n }, () => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) >>> 24);
    const text = new TextEncoder().encode('export const value = props.state ?? 0;\n'.repeat(500));
    const mixed = Uint8Array.from({ length: 20000 }, (_, i) => (i % 3 === 0 ? (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) >>> 24 : i % 64));
    expect([noise(20000), noise(4096), noise(4000), text, mixed, new Uint8Array(20000)].map(looksCompressed)).toEqual([true, true, false, false, false, false]);
  });

  it('CRC-32 and the stored types', () => {
    expect(crc32(new TextEncoder().encode('123456789'))).toBe(0xcbf43926);
    expect(crc32(new Uint8Array())).toBe(0);
    expect(['a/b.woff2', 'x.tar.gz', 'P.JPG'].map(storedAsIs)).toEqual([true, true, true]);
    expect(['png', 'a.png/readme', 'src/zip.ts', 'Makefile'].map(storedAsIs)).toEqual([false, false, false, false]);
  });

  it('workers: one core left to the page, at most eight, never more than the entries', () => {
    expect([workerCount(16, 2000), workerCount(4, 2000), workerCount(1, 10), workerCount(undefined, 10), workerCount(16, 3), workerCount(16, 0)]).toEqual([8, 3, 1, 1, 3, 1]);
  });

  it.each([
    ['/etc/passwd', 'Absolute'],
    ['C:/x', 'Absolute'],
    ['a/../../b', '".."'],
    ['..', '".."'],
    ['a\\b', 'Backslash'],
    ['', 'Empty'],
    ['./', 'Empty'],
  ])('refuses %j', async (name, word) => {
    expect(zipNameProblem(name)).toContain(word);
    await expect(zipFiles([{ name: 'fine.txt', data: 'x' }, { name, data: 'x' }])).rejects.toThrow(word);
  });

  it('accepts dotted names that are not ".." and refuses one name twice', async () => {
    expect(zipNameProblem('a/..b/c..')).toBe('');
    await expect(zipFiles([{ name: 'a', data: '1' }, { name: './a', data: '2' }])).rejects.toThrow('twice');
  });

  it('an entry that cannot be read fails the archive', async () => {
    const broken = new File(['x'], 'x');
    Object.defineProperty(broken, 'arrayBuffer', { value: () => Promise.reject(new Error('NotReadableError: gone')) });
    await expect(zipFiles([{ name: 'a.txt', data: 'a' }, { name: 'b.txt', data: broken }])).rejects.toThrow('gone');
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
