// The backup commands run for real in a shell on folders whose names hold rsync wildcards and quotes.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import {
  backupDate, backupName, backupsFolder, commandResult, createBackupCommand, deleteBackupCommand, folderName, isSafeBackupPath,
  restoreBackupCommand, rootPattern,
} from '../../src/screens/project/backups';

const sh = (command: string) => execFileSync('/bin/sh', ['-c', command], { encoding: 'utf8' });

describe('backup names and paths', () => {
  it.each([
    ['/home/me/shop', 'shop', '/home/me/shop/shop Backups'],
    ['/home/me/shop/', 'shop', '/home/me/shop/shop Backups'],
    ['/', 'App', '/App Backups'],
  ])('%s', (folder, name, backups) => {
    expect(folderName(folder)).toBe(name);
    expect(backupsFolder(folder)).toBe(backups);
  });

  it('names a backup after the local time and reads the date back', () => {
    const at = new Date(2025, 2, 7, 9, 5, 30);
    const name = backupName('/x/shop', at);
    expect(name).toBe('shop_backup_2025-03-07T09-05-30');
    expect(backupDate(name)?.getTime()).toBe(at.getTime());
    expect(backupDate('shop_manual')).toBeNull();
    expect(backupDate('shop_backup_2025-02-30T00-00-00')).toBeNull();
  });

  it.each([
    ['/a/$HOME', false], ['/a/b;c', false], ['/a/b|c', false], ['/a/b&c', false], ['/a/`x`', false], ['/a/b\\c', false],
    ['/a/b!', false], ['/a/<b>', false], ["/a/bob's", true], ['/a/shop[1]', true], ['', false],
  ])('path %s may be used: %s', (path, ok) => expect(isSafeBackupPath(path)).toBe(ok));

  it('escapes rsync wildcards and anchors the pattern', () => {
    expect(rootPattern('shop[1] Backups')).toBe('/shop\\[1] Backups');
    expect(rootPattern('a*b?c\\d')).toBe('/a\\*b\\?c\\\\d');
  });

  it('reads the result of a finished, failed and still running command', () => {
    const texts = { ok: 'Restored from b', failed: 'Restore failed', errorFirst: 'stderr' as const };
    expect(commandResult({ exit_code: 0, stdout: 'x' }, texts)).toEqual({ status: 'ok', message: 'Restored from b' });
    expect(commandResult({ exit_code: 23, stdout: 'out', stderr: 'rsync: error' }, texts)).toEqual({ status: 'error', message: 'rsync: error' });
    expect(commandResult({ exit_code: 1 }, texts)).toEqual({ status: 'error', message: 'Restore failed' });
    expect(commandResult({ exit_code: 0, background: true, pid: 4242 }, texts)).toEqual({ status: 'running', message: 'Still running in the background (PID 4242)' });
  });
});

describe('backup commands in a real shell', () => {
  let root = '';
  afterEach(() => {
    if (root) {
      sh(`chmod -R u+w '${root}' 2>/dev/null || true`);
      rmSync(root, { recursive: true, force: true });
    }
  });

  it.each(['shop[1]', "bob's shop", 'a*b?'])('create, restore and delete keep the backups of %s', (name) => {
    root = mkdtempSync(join(tmpdir(), 'backups-'));
    const project = join(root, name);
    mkdirSync(join(project, 'src'), { recursive: true });
    writeFileSync(join(project, 'src', 'app.js'), 'v1');
    const first = backupName(project, new Date(2025, 0, 1, 10, 0, 0));
    expect(sh(createBackupCommand(project, first))).toBe(`Backup created: ${first}\n`);

    writeFileSync(join(project, 'src', 'app.js'), 'v2');
    writeFileSync(join(project, 'added-later.txt'), 'x');
    const second = backupName(project, new Date(2025, 0, 1, 11, 0, 0));
    sh(createBackupCommand(project, second));
    const backups = backupsFolder(project);
    // Neither backup holds the backups folder itself.
    expect(existsSync(join(backups, second, `${folderName(project)} Backups`))).toBe(false);
    expect(readdirSync(backups).sort()).toEqual([first, second]);

    expect(sh(restoreBackupCommand(project, join(backups, first), first))).toBe(`Restored from ${first}\n`);
    expect(readFileSync(join(project, 'src', 'app.js'), 'utf8')).toBe('v1');
    expect(existsSync(join(project, 'added-later.txt'))).toBe(false);
    expect(readdirSync(backups).sort()).toEqual([first, second]);

    sh(`chmod -R a-w '${join(backups, second).replace(/'/g, `'\\''`)}'`);
    expect(sh(deleteBackupCommand(join(backups, second), second))).toBe(`Deleted ${second}\n`);
    expect(readdirSync(backups)).toEqual([first]);
  });
});
