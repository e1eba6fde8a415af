import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { PRODUCT_VERSION } from '../../src/config';
import { interpretModeAnswer, loginAnswerOutcome, loginErrorOutcome, providerLabel, serverBadgeText } from '../../src/auth/mode';
import { signUpInputError } from '../../src/auth/SignUpScreen';
import { shownPercent } from '../../src/bubble/DeployBubblePage';
import { BubbleTracker } from '../../src/shell/activeDeploy';
import { isItemActive, isKnowledgeHop } from '../../src/shell/navigation';
import { findProjectBySlug } from '../../src/shell/ProjectLayout';
import { runVekCheck } from '../../src/shell/vekStatus';
import { progressTarget, rowText, runStartupChecks, STARTUP_TIMING, type RowStatus } from '../../src/startup/checks';
import { legacyProfilePatch } from '../../src/state/legacyImport';
import { nextReachability } from '../../src/state/reachability';
import { darkModeFromStored } from '../../src/state/theme';
import { isBackdropClick } from '../../src/widgets/Modal';
import { matchingSuggestions } from '../../src/widgets/FolderPathInput';
import { placeSelectList } from '../../src/widgets/SelectMenu';
import { connectionCredentials, connectionHasCredentials, formatUuid, monthlyAccountCost, newUuid, shrunkSize, sortProjectsByName, validQuickLinks } from '../../src/widgets/util';

describe('instance mode', () => {
  it.each([
    [{ mode: 'self-host' }, { appMode: 'self-host', authRequired: true, selfHost: true, canRevertToLocal: false }],
    [{ mode: 'local' }, { appMode: 'local', authRequired: false, selfHost: false, canRevertToLocal: false }],
    [{ mode: 'local', auth_required: true }, { appMode: 'local', authRequired: true, selfHost: false, canRevertToLocal: false }],
    [{ mode: 'self-host', auth_required: true, can_revert_to_local: true }, { appMode: 'self-host', authRequired: true, selfHost: true, canRevertToLocal: true }],
    [null, { appMode: 'local', authRequired: false, selfHost: false, canRevertToLocal: false }],
  ])('%j', (answer, state) => expect(interpretModeAnswer(answer)).toEqual(state));

  it.each([
    [{ success: true, user: { username: 'a' }, access_token: 't' }, { ok: true, user: { username: 'a' }, token: 't' }],
    [{ success: true, user: { username: 'a' } }, { ok: true, user: { username: 'a' }, token: undefined }],
    [{ success: true }, { ok: false, error: 'Login failed' }],
    [{ success: false, detail: { why: 1 } }, { ok: false, error: '{"why":1}' }],
    [{ success: false, message: 'Nope' }, { ok: false, error: 'Nope' }],
  ])('sign-in answer %j', (answer, out) => expect(loginAnswerOutcome(answer)).toEqual(out));

  it('a failed sign-in request reports its message, else its detail, else a default', () => {
    expect(loginErrorOutcome(new Error('Invalid credentials'))).toEqual({ ok: false, error: 'Invalid credentials' });
    expect(loginErrorOutcome({ detail: 'x' })).toEqual({ ok: false, error: 'x' });
    expect(loginErrorOutcome(null)).toEqual({ ok: false, error: 'Login failed' });
  });

  it.each([
    ['', 'pw', 'Email and password are required.'],
    ['a@b.c', '', 'Email and password are required.'],
    ['a@b.c', 'x', 'Password must be at least 6 characters.'],
    ['a@b.c', 'secret', null],
  ])('sign-up input %j/%j', (email, pw, out) => expect(signUpInputError(email, pw)).toBe(out));

  it.each([
    [{ hostname: 'cp.example', port: '8443', protocol: 'https:' }, 'cp.example:8443', 'Server · cp.example (cp.example:8443)'],
    [{ hostname: 'cp.example', port: '443', protocol: 'https:' }, null, 'Server · cp.example'],
    [{ hostname: 'cp.example', port: '', protocol: 'https:' }, null, 'Server · cp.example'],
    [{ hostname: 'cp.example', port: '80', protocol: 'http:' }, null, 'Server · cp.example'],
  ])('server badge for %j', (loc, withPort, tooltip) => {
    const text = serverBadgeText(loc, '3.2.19', {});
    expect(text.hostWithPort).toBe(withPort);
    expect(text.tooltip).toBe(tooltip);
    expect(text.title).toBe('Server · v3.2.19');
  });
  it('the provider suffix comes from the first connection on the page host', () => {
    const conns = { a: { host: 'other', provider: 'aws' }, b: { host: 'cp.example', provider: 'hetzner' } };
    expect(serverBadgeText({ hostname: 'cp.example', port: '', protocol: 'https:' }, '1', conns).title).toBe('Server (Hetzner) · v1');
    expect([providerLabel('gcp'), providerLabel('digitalocean'), providerLabel('custom'), providerLabel('linode')]).toEqual(['GCP', 'DigitalOcean', '', 'linode']);
  });
});

describe('start-up checks', () => {
  it('the bar starts at 4 %, grows linearly and is capped at 92 %', () => {
    expect(progressTarget(0)).toBe(4);
    expect(progressTarget(1400)).toBeCloseTo(48);
    expect(progressTarget(2800)).toBe(92);
    expect(progressTarget(60000)).toBe(92);
  });
  it.each([
    ['online', false, 'Ready'], ['checking', true, 'Starting…'], ['offline', true, 'Not running (optional)'],
    ['offline', false, 'Unreachable'], ['pending', true, 'Waiting…'],
  ] as Array<[RowStatus, boolean, string]>)('%s (optional %s) reads %s', (s, o, t) => expect(rowText(s, o)).toBe(t));

  function fakeClock() {
    let now = 0;
    return { now: () => now, sleep: async (ms: number) => { now += ms; } };
  }
  async function run(backend: (t: number) => boolean, vek: Array<string | Error>) {
    const clock = fakeClock();
    const log: string[] = [];
    let vekCalls = 0;
    let backendCalls = 0;
    await runStartupChecks(
      {
        checkBackend: async () => { backendCalls += 1; return backend(clock.now()); },
        vekState: async () => {
          const next = vek[Math.min(vekCalls, vek.length - 1)];
          vekCalls += 1;
          if (next instanceof Error) throw next;
          return next;
        },
        now: clock.now,
        sleep: clock.sleep,
        onBackend: (s) => log.push(`backend:${s}@${clock.now()}`),
        onVek: (s) => log.push(`vek:${s}@${clock.now()}`),
        alive: () => true,
      },
      0,
    );
    return { log, end: clock.now(), vekCalls, backendCalls };
  }
  it('instant answers still hold the screen for the minimum time', async () => {
    const r = await run(() => true, ['connected']);
    expect(r.log).toEqual(['backend:checking@0', 'backend:online@0', 'vek:checking@0', 'vek:online@0']);
    expect(r.end).toBe(STARTUP_TIMING.minimumMs);
  });
  it('a backend that answers after 5 s ends the phase on the next probe', async () => {
    const r = await run((t) => t >= 5000, ['connected']);
    expect(r.log[1]).toBe('backend:online@5200');
  });
  it('a backend that never answers is unreachable after 20 s and VEK fails at once', async () => {
    const r = await run(() => false, [new Error('down')]);
    expect(r.log).toContain('backend:offline@20000');
    expect(r.log).toContain('vek:offline@20000');
  });
  it('"starting" then "connected" shows VEK ready; "conflict" ends the phase at once', async () => {
    const a = await run(() => true, ['starting', 'starting', 'starting', 'starting', 'connected']);
    expect(a.log).toContain('vek:online@2000');
    const b = await run(() => true, ['conflict']);
    expect(b.log).toContain('vek:offline@0');
    expect(b.vekCalls).toBe(1);
  });
  it('a VEK node that keeps starting is offline after 6 s', async () => {
    const r = await run(() => true, ['starting']);
    expect(r.log).toContain('vek:offline@6000');
  });
});

describe('header loops', () => {
  const deps = (answers: Array<{ state?: string; detail?: string } | Error>) => {
    let i = 0;
    const sleeps: number[] = [];
    return {
      sleeps,
      calls: () => i,
      fetchState: async () => {
        const a = answers[Math.min(i, answers.length - 1)];
        i += 1;
        if (a instanceof Error) throw a;
        return a;
      },
      sleep: async (ms: number) => { sleeps.push(ms); },
    };
  };
  it('one offline answer in the background changes nothing; two in a row show offline', async () => {
    const memory = { badChecks: 0 };
    expect((await runVekCheck(false, memory, deps([{ state: 'offline' }]))).show).toBeNull();
    expect((await runVekCheck(false, memory, deps([{ state: 'offline', detail: 'd' }]))).show).toEqual({ state: 'offline', detail: 'd' });
    expect((await runVekCheck(false, memory, deps([{ state: 'connected' }]))).show).toEqual({ state: 'connected', detail: '' });
    expect(memory.badChecks).toBe(0);
  });
  it('a forced check retries offline answers and errors 750 ms apart, up to three times', async () => {
    const d = deps([{ state: 'offline' }, new Error('net'), { state: 'connected', detail: 'VEK local node is healthy' }]);
    const r = await runVekCheck(true, { badChecks: 0 }, d);
    expect(r.show).toEqual({ state: 'connected', detail: 'VEK local node is healthy' });
    expect(d.sleeps).toEqual([750, 750]);
    const e = deps([new Error('a'), new Error('b'), new Error('c')]);
    expect((await runVekCheck(true, { badChecks: 0 }, e)).show).toEqual({ state: 'offline', detail: 'c' });
  });
  it('a background error needs a second one before the chip shows it', async () => {
    const memory = { badChecks: 0 };
    expect((await runVekCheck(false, memory, deps([new Error('x')]))).show).toBeNull();
    expect((await runVekCheck(false, memory, deps([Object.assign(new Error(''), {})]))).show).toEqual({ state: 'offline', detail: 'VEK status unavailable' });
  });
  it('an active deploy shows the bubble once and hides it once', async () => {
    const calls: string[] = [];
    const tracker = new BubbleTracker({ show: async () => { calls.push('show'); }, hide: async () => { calls.push('hide'); } });
    for (const active of [false, true, true, true, false, false]) await tracker.update(active);
    expect(calls).toEqual(['show', 'hide']);
  });
  it('a failed show is tried again on the next pass', async () => {
    let fail = true;
    const calls: string[] = [];
    const tracker = new BubbleTracker({
      show: async () => { calls.push('show'); if (fail) throw new Error('no window'); },
      hide: async () => { calls.push('hide'); },
    });
    await tracker.update(true);
    fail = false;
    await tracker.update(true);
    await tracker.update(true);
    expect(calls).toEqual(['show', 'show']);
  });
  it.each([
    [0, true], [1, false],
  ])('one more failure after %i failures leaves online=%s', (failures, stillOnline) => {
    expect(nextReachability({ online: true, failures }, false).online).toBe(stillOnline);
  });
  it('a success between failures resets the count', () => {
    let s = { online: false, failures: 0 };
    s = nextReachability(s, true);
    s = nextReachability(s, false);
    expect(s.online).toBe(true);
    s = nextReachability(s, true);
    s = nextReachability(s, false);
    expect(s.online).toBe(true);
    s = nextReachability(s, false);
    expect(s.online).toBe(false);
  });
});

describe('navigation', () => {
  it.each([
    ['/', '/', true], ['/', '/projects', false], ['/settings', '/settings/users', true], ['/settings', '/settings/agent-roles', true],
    ['/projects', '/projects/a/deploy', true], ['/knowledge', '/chunks', false],
    ['/services', '/services-compare', false], ['/services', '/services', true], ['/knowledge', '/knowledge/k1', true],
  ])('item %s on %s active=%s', (item, path, out) => expect(isItemActive(item, path)).toBe(out));
  it('knowledge hops skip the exit animation', () => {
    expect(isKnowledgeHop('/knowledge', '/knowledge/abc')).toBe(true);
    expect(isKnowledgeHop('/', '/projects')).toBe(false);
  });
  it('project slugs match ignoring case', () => {
    const projects = [{ id: '1', slug: 'myapp', name: 'My App' }, { id: '2', name: 'No slug' }];
    expect(findProjectBySlug(projects, 'MyApp')?.id).toBe('1');
    expect(findProjectBySlug(projects, 'nope')).toBeNull();
    expect(findProjectBySlug(projects, undefined)?.id).toBe('2');
  });
  it.each([[130, 100], [-5, 0], [42.4, 42], [undefined, 0], ['7', 0]])('bubble shows %j as %i %', (p, out) => expect(shownPercent(p)).toBe(out));
});

describe('widgets and helpers', () => {
  it.each([
    [{ top: 700, bottom: 736, left: 10, width: 200 }, 836, { upwards: true, maxHeight: 320, top: 376 }],
    [{ top: 100, bottom: 136, left: 10, width: 200 }, 800, { upwards: false, maxHeight: 320, top: 140 }],
    [{ top: 200, bottom: 236, left: 0, width: 50 }, 336, { upwards: true, maxHeight: 188, top: 8 }],
    [{ top: 10, bottom: 40, left: 0, width: 50 }, 42, { upwards: true, maxHeight: 1, top: 8 }],
  ])('select list for %j in a %i px window', (rect, vh, want) => {
    const p = placeSelectList(rect, vh);
    expect({ upwards: p.upwards, maxHeight: p.maxHeight, top: p.top }).toEqual(want);
    expect([p.left, p.width]).toEqual([rect.left, rect.width]);
  });
  it('folder suggestions match the value ignoring case and skip the value itself', () => {
    expect(matchingSuggestions('proj', ['~/a/proj', '~/b', 'proj', ''])).toEqual(['~/a/proj']);
    expect(matchingSuggestions('', ['~/a', '', '~/b'])).toEqual(['~/a', '~/b']);
    expect(matchingSuggestions('PROJ', ['~/a/proj'])).toEqual(['~/a/proj']);
  });
  it('backdrop clicks close, keyboard activation at 0,0 does not', () => {
    const box = { left: 100, right: 500, top: 100, bottom: 400 };
    expect(isBackdropClick(50, 50, box)).toBe(true);
    expect(isBackdropClick(200, 200, box)).toBe(false);
    expect(isBackdropClick(0, 0, box)).toBe(false);
  });
  it('UUIDs are version 4 and the fallback sets the version and variant bits', () => {
    expect(newUuid()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(formatUuid(new Uint8Array(16).fill(0xff))).toBe('ffffffff-ffff-4fff-bfff-ffffffffffff');
    expect(formatUuid(new Uint8Array(16))).toBe('00000000-0000-4000-8000-000000000000');
  });
  it('projects sort by name ignoring case and accents', () => {
    const sorted = sortProjectsByName([{ name: 'gamma' }, { name: 'Alpha' }, { name: 'beta' }, { name: 'Éclair' }, {}]);
    expect(sorted.map((p) => p.name ?? '')).toEqual(['', 'Alpha', 'beta', 'Éclair', 'gamma']);
  });
  it('connection credentials', () => {
    expect(connectionHasCredentials(null)).toBe(false);
    expect(connectionHasCredentials({ hasPassword: true })).toBe(true);
    expect(connectionHasCredentials({ password: '   ' })).toBe(false);
    expect(connectionHasCredentials({ privateKey: 'k' })).toBe(true);
    expect(connectionCredentials({ id: 'c', host: 'h', password: ' pw ', privateKey: ' ', extra: 1 })).toEqual({
      id: 'c', name: undefined, host: 'h', port: undefined, username: undefined, provider: undefined, password: 'pw',
    });
  });
  it('dashboard values', () => {
    expect(validQuickLinks([{ id: '1', label: 'a', url: 'u' }, { id: 2, label: 'b', url: 'u' }, null])).toEqual([{ id: '1', label: 'a', url: 'u' }]);
    expect(validQuickLinks('x')).toEqual([]);
    expect(monthlyAccountCost([{ costMonthly: 5 }, {}, { costMonthly: 2.5 }])).toBe(7.5);
    expect(monthlyAccountCost(null)).toBe(0);
  });
  it.each([[1800, 1200, 900, 600], [600, 400, 600, 400], [1000, 333, 500, 167]])('shrink %ix%i', (w, h, ow, oh) => {
    expect(shrunkSize(w, h, w === 1000 ? 500 : 900)).toEqual({ width: ow, height: oh });
  });
  it.each([[null, true], ['1', true], ['0', false], ['yes', false]])('theme key %j dark=%s', (v, dark) => expect(darkModeFromStored(v)).toBe(dark));
});

describe('legacy browser import', () => {
  function storage(values: Record<string, string>): Storage {
    localStorage.clear();
    for (const [k, v] of Object.entries(values)) localStorage.setItem(k, v);
    return localStorage;
  }
  it('takes legacy lists only where the backend has none and merges terminal histories', async () => {
    const s = storage({
      tessaryn_quick_links: JSON.stringify([{ id: '1' }]),
      tessaryn_accounts: JSON.stringify([{ a: 1 }]),
      tessaryn_services: '[]',
      tessaryn_service_comparison: 'not json',
      tessaryn_profile: JSON.stringify({ displayName: 'Ann' }),
      tessaryn_terminal_p1: JSON.stringify(['ls']),
      tessaryn_terminal_p2: JSON.stringify(['pwd']),
      tessaryn_dash_image: 'data:image/png;base64,AAA',
    });
    const patch = await legacyProfilePatch(
      s,
      { quick_links: [], accounts: [{ b: 2 }], user: { company: '' }, terminal_history: { p2: ['old'] } },
      async () => undefined,
    );
    expect(patch).toEqual({
      quick_links: [{ id: '1' }],
      user: { company: '', displayName: 'Ann' },
      dash_image: 'data:image/png;base64,AAA',
      terminal_history: { p1: ['ls'], p2: ['old'] },
    });
  });
  it('a filled backend profile and picture win; the old picture database is asked when no stored picture exists', async () => {
    const s = storage({ tessaryn_profile: JSON.stringify({ displayName: 'Ann' }) });
    expect(await legacyProfilePatch(s, { user: { email: 'x@y' }, dash_image: 'data:image/png;base64,B' }, async () => 'data:x')).toEqual({});
    expect(await legacyProfilePatch(storage({}), {}, async () => 'data:image/gif;base64,C')).toEqual({ dash_image: 'data:image/gif;base64,C' });
  });
});

describe('product version', () => {
  it('is the first line of the repository VERSION file, the one the backend and the desktop program take', () => {
    const file = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), '../../../../VERSION'), 'utf8').split('\n')[0].trim();
    expect(file).toMatch(/^\d+\.\d+\.\d+/);
    expect(PRODUCT_VERSION).toBe(file);
  });
});
