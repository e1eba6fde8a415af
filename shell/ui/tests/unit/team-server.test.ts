import { afterEach, describe, expect, it, vi } from 'vitest';
import { getPairedTeamInfo, getTeamGitLog, pairedBase, sameCommit, teamServerUrlProblem, TEAM_URL_MESSAGE } from '../../src/api/team';

describe('where a pairing token may travel', () => {
  it.each([
    ['https://team.example.test', ''],
    ['https://team.example.test:8443/', ''],
    ['http://127.0.0.1:8000', ''],
    ['http://localhost:8000/', ''],
    ['http://team.example.test:8080', TEAM_URL_MESSAGE],
    ['http://127.0.0.2:8000', TEAM_URL_MESSAGE],
    ['ftp://team.example.test', TEAM_URL_MESSAGE],
    ['team.example.test', TEAM_URL_MESSAGE],
    ['', TEAM_URL_MESSAGE],
  ])('%j → %j', (url, want) => expect(teamServerUrlProblem(url)).toBe(want));

  it('a trailing "/" is dropped from the base', () => {
    expect(pairedBase(' https://team.example.test:8443/ ')).toBe('https://team.example.test:8443');
  });
});

describe('requests to the paired server', () => {
  afterEach(() => vi.unstubAllGlobals());
  it('an http address elsewhere sends nothing; a good one sends the Bearer token without cookies', async () => {
    const fetch = vi.fn(async () => new Response(JSON.stringify({ status: 'ok', commits: [] }), { status: 200, headers: { 'content-type': 'application/json' } }));
    vi.stubGlobal('fetch', fetch);
    await expect(getPairedTeamInfo('http://team.example.test:8080', 'tok')).rejects.toThrow(TEAM_URL_MESSAGE);
    await expect(getTeamGitLog({ serverBase: 'http://team.example.test:8080', token: 'tok', project_folder: '/opt/projects/a' })).rejects.toThrow(TEAM_URL_MESSAGE);
    expect(fetch).not.toHaveBeenCalled();
    await getTeamGitLog({ serverBase: 'https://team.example.test/', token: 'tok', project_folder: '/opt/projects/a', branch: 'main', limit: 8 });
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('https://team.example.test/api/team/git-log?project_folder=%2Fopt%2Fprojects%2Fa&branch=main&limit=8');
    expect(init.credentials).toBe('omit');
    expect((init.headers as Record<string, string>).Authorization).toBe('Bearer tok');
  });
});

describe('whether the server head is the commit this instance knows', () => {
  const full = '3f2a9c1d4e5b6a7980112233445566778899aabb';
  it.each([
    [full, full, true],
    [full, '3f2a9c1', true],
    ['3f2a9c1', full, true],
    [full.toUpperCase(), '3f2a9c1', true],
    [full, '3f2a9c2', false],
    [full, '3f2a9c', false],
    [full, '', false],
    ['', '', false],
    [full, '0000000000000000000000000000000000000000', false],
  ])('%j and %j → %j', (a, b, want) => expect(sameCommit(a, b)).toBe(want));
});
