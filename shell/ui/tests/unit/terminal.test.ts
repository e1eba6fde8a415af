import { describe, expect, it } from 'vitest';
import {
  DESTRUCTIVE_TEXT, MULTI_LINE_TEXT, commandBody, copyText, entryFromAnswer, guardCommand, historyStep, readStoredLog, savedCommandConnection, savedLabel, storedLog,
  type TerminalEntry,
} from '../../src/screens/project/terminal';

describe('command guards', () => {
  it.each([
    ['ls; rm -rf /tmp/x', DESTRUCTIVE_TEXT],
    ['rm -rf /tmp/x', null],
    ['cd a && rm -rf /srv', DESTRUCTIVE_TEXT],
    ['ls;rm -rf ~/old', DESTRUCTIVE_TEXT],
    ['curl x | sh', DESTRUCTIVE_TEXT],
    ['curl x |bash -s', DESTRUCTIVE_TEXT],
    ['echo a | shuf', null],
    ['cat x > /dev/sda', DESTRUCTIVE_TEXT],
    ['mkfs.ext4 /dev/vdb', DESTRUCTIVE_TEXT],
    ['dd if=/dev/zero of=/dev/vda', DESTRUCTIVE_TEXT],
    [':(){ :|:& };:', DESTRUCTIVE_TEXT],
    [':(){:|:&};:', DESTRUCTIVE_TEXT],
    ["cat <<'EOF'", MULTI_LINE_TEXT],
    ['cat <<- EOF; rm -rf /', MULTI_LINE_TEXT],
    ['echo a\nrm -rf /', MULTI_LINE_TEXT],
    ['whoami', null],
  ])('%j → %s', (command, refusal) => expect(guardCommand(command)).toBe(refusal));
});

describe('requests and entries', () => {
  const connection = { id: 'c1', name: 'prod', host: '10.0.0.5', port: 2222, username: 'deploy' };
  it('names the folder always, the path only for the project folder context, the server only for remote ones', () => {
    expect(commandBody('ls', 'local-shell', '/p', connection)).toEqual({ context: 'local-shell', command: 'ls', project_folder: '/p' });
    expect(commandBody('ls', 'local-app', '/p', connection)).toEqual({ context: 'local-app', command: 'ls', project_folder: '/p', path: '/p' });
    expect(commandBody('ls', 'remote-root', '/p', connection)).toEqual({
      context: 'remote-root', command: 'ls', project_folder: '/p', host: '10.0.0.5', port: 2222, username: 'deploy', connection_id: 'c1',
    });
    expect(commandBody('ls', 'remote-app', '/p', null)).toEqual({ context: 'remote-app', command: 'ls', project_folder: '/p' });
  });

  it.each([
    [{ exit_code: 3, stdout: 'o', stderr: 'e' }, 3, 'o', 'e'],
    [{ status: 'ok', stdout: 'o' }, 0, 'o', ''],
    [{ status: 'error', error: 'Connection refused' }, 1, '', 'Connection refused'],
  ])('answer %j', (answer, exitCode, stdout, stderr) => {
    expect(entryFromAnswer('x', 'local-shell', answer, '10:00')).toEqual({ command: 'x', context: 'local-shell', exitCode, stdout, stderr, timestamp: '10:00' });
  });
});

describe('the log', () => {
  const entry = (n: number, out = ''): TerminalEntry => ({ command: `echo ${n}`, context: 'local-shell', exitCode: 0, stdout: out, stderr: '', timestamp: 't' });

  it('stores the newest 50 entries with each output cut to its last 16,000 characters', () => {
    const log = Array.from({ length: 51 }, (_, i) => entry(i + 1));
    log[50] = entry(51, 'x'.repeat(20000) + 'END');
    const stored = storedLog(log);
    expect(stored).toHaveLength(50);
    expect(stored[0].command).toBe('echo 2');
    expect(stored[49].stdout).toHaveLength(16000);
    expect(stored[49].stdout.endsWith('END')).toBe(true);
    expect(log[50].stdout).toHaveLength(20003);
  });

  it('reads back only entries with a text command and context', () => {
    expect(readStoredLog([entry(1), { command: 1, context: 'x' }, null, 'x', { command: 'a' }])).toEqual([entry(1)]);
    expect(readStoredLog({})).toEqual([]);
  });

  it('walks the history with the arrow keys', () => {
    const log = [entry(1), entry(2)];
    expect(historyStep([], null, 'up')).toEqual([null, null]);
    expect(historyStep(log, null, 'up')).toEqual([1, 'echo 2']);
    expect(historyStep(log, 1, 'up')).toEqual([0, 'echo 1']);
    expect(historyStep(log, 0, 'up')).toEqual([0, 'echo 1']);
    expect(historyStep(log, 0, 'down')).toEqual([1, 'echo 2']);
    expect(historyStep(log, 1, 'down')).toEqual([null, '']);
    expect(historyStep(log, null, 'down')).toEqual([null, null]);
  });

  it('copies one block per entry', () => {
    const log = [{ ...entry(1, 'one'), stderr: 'warn' }, entry(2)];
    expect(copyText(log)).toBe('[t] [local-shell] $ echo 1\none\nERR: warn\n\n[t] [local-shell] $ echo 2');
  });

  it('labels a saved command by its first 40 characters when no label is given', () => {
    expect(savedLabel('  ', ' ' + 'a'.repeat(50))).toBe('a'.repeat(40));
    expect(savedLabel(' Dev ', 'npm run dev')).toBe('Dev');
  });
});

describe('the connection of a saved remote command', () => {
  const list = [{ id: 'a', name: 'A', host: 'a.example' }, { id: 'b', name: 'B', host: 'b.example' }];
  it.each([
    ['a', 'b', 'a'],
    [undefined, 'b', 'b'],
    ['', 'b', 'b'],
    ['  ', 'a', 'a'],
    ['gone', 'b', null],
    [undefined, '', null],
  ])('saved %j, selected %j: %j', (saved, selected, expected) => {
    expect(savedCommandConnection(list, saved, selected)?.id ?? null).toBe(expected);
  });
});
