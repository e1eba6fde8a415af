import { describe, expect, it } from 'vitest';
import { chooseBackendBase, isDesktopShellOrigin, isHttpUrl, isPrivateHost, normalizeBaseUrl, webhooksReachableFor } from '../../src/api/address';
import { isBackendHealthAnswer, probeCandidates } from '../../src/api/system';

describe('backend base', () => {
  const desktop = 'tessaryn://localhost';
  const cases: Array<[string, Parameters<typeof chooseBackendBase>[0], string, boolean]> = [
    ['desktop window with injected port', { pageOrigin: desktop, injectedPort: 51234, override: null, buildBackendUrl: 'http://localhost:8000' }, 'http://127.0.0.1:51234', false],
    ['desktop window served on the shell host', { pageOrigin: 'http://tessaryn.localhost', injectedPort: 51234, override: null, buildBackendUrl: '' }, 'http://127.0.0.1:51234', false],
    ['injected port as text', { pageOrigin: desktop, injectedPort: '40001', override: null, buildBackendUrl: '' }, 'http://127.0.0.1:40001', false],
    ['port 0 takes the build-time address', { pageOrigin: desktop, injectedPort: 0, override: null, buildBackendUrl: 'http://localhost:8000/' }, 'http://localhost:8000', false],
    ['port 0 without build-time address', { pageOrigin: desktop, injectedPort: 0, override: null, buildBackendUrl: '' }, 'http://127.0.0.1:8000', false],
    ['no port injected at all', { pageOrigin: desktop, injectedPort: undefined, override: null, buildBackendUrl: '' }, 'http://127.0.0.1:8000', false],
    ['override is ignored in the desktop window', { pageOrigin: desktop, injectedPort: 51234, override: 'https://remote.example', buildBackendUrl: '' }, 'http://127.0.0.1:51234', false],
    ['browser with override', { pageOrigin: 'https://app.example', injectedPort: undefined, override: 'https://api.example', buildBackendUrl: '' }, 'https://api.example', false],
    ['browser override wins over build-time address', { pageOrigin: 'https://app.example', injectedPort: undefined, override: 'https://api.example', buildBackendUrl: 'http://localhost:8000' }, 'https://api.example', false],
    ['localhost override on a remote page is dropped', { pageOrigin: 'https://app.example', injectedPort: undefined, override: 'http://localhost:8000', buildBackendUrl: '' }, 'https://app.example', true],
    ['127.0.0.1 override on a remote page is dropped', { pageOrigin: 'https://app.example', injectedPort: undefined, override: 'http://127.0.0.1:9000', buildBackendUrl: '' }, 'https://app.example', true],
    ['localhost override on a localhost page stays', { pageOrigin: 'http://localhost:3000', injectedPort: undefined, override: 'http://127.0.0.1:9000', buildBackendUrl: '' }, 'http://127.0.0.1:9000', false],
    ['localhost override kept when a build-time address is set', { pageOrigin: 'https://app.example', injectedPort: undefined, override: 'http://localhost:9000', buildBackendUrl: 'http://localhost:8000' }, 'http://localhost:9000', false],
    ['browser without override uses build-time address', { pageOrigin: 'https://app.example', injectedPort: undefined, override: null, buildBackendUrl: 'http://localhost:8000' }, 'http://localhost:8000', false],
    ['browser without anything uses the page origin', { pageOrigin: 'https://app.example', injectedPort: 51234, override: null, buildBackendUrl: '' }, 'https://app.example', false],
  ];
  it.each(cases)('%s', (_name, inputs, base, drop) => {
    expect(chooseBackendBase(inputs)).toEqual({ base, dropOverride: drop });
  });
});

describe('address helpers', () => {
  it.each([
    ['  http://a.example/// ', 'http://a.example'],
    [undefined, ''],
    ['https://b.example/x/', 'https://b.example/x'],
  ])('normalizeBaseUrl(%s)', (input, out) => expect(normalizeBaseUrl(input as string | undefined)).toBe(out));

  it.each([
    ['http://x.example', true],
    ['https://x.example:8443/a', true],
    ['ftp://x.example', false],
    ['x.example', false],
    ['', false],
    ['javascript:alert(1)', false],
  ])('isHttpUrl(%s) = %s', (input, out) => expect(isHttpUrl(input)).toBe(out));

  it.each([
    ['tessaryn://localhost', true],
    ['http://tessaryn.localhost', true],
    ['https://tessaryn.localhost', true],
    ['http://127.0.0.1:3000', false],
    ['https://app.example', false],
    ['not a url', false],
    ['', false],
  ])('isDesktopShellOrigin(%s) = %s', (input, out) => expect(isDesktopShellOrigin(input)).toBe(out));

  it.each([
    ['localhost', true], ['127.0.0.1', true], ['[::1]', true], ['printer.local', true], ['10.1.2.3', true],
    ['192.168.0.4', true], ['172.16.0.1', true], ['172.31.9.9', true], ['172.32.0.1', false], ['172.15.0.1', false],
    ['deploy.example.com', false],
  ])('isPrivateHost(%s) = %s', (host, out) => expect(isPrivateHost(host)).toBe(out));

  it.each([
    ['', 'http://localhost:8000', false],
    ['', 'https://cp.example.com', true],
    ['https://hooks.example.com', 'http://127.0.0.1:8000', true],
    ['', 'garbage', false],
  ])('webhooks reachable with public base %j and backend %s', (pub, base, out) => expect(webhooksReachableFor(pub, base)).toBe(out));

  it('probe candidates drop repeats and invalid addresses, keeping order', () => {
    expect(probeCandidates('http://a:1', 'http://a:1/', 'http://b:2')).toEqual(['http://a:1', 'http://b:2']);
    expect(probeCandidates('http://a:1', 'tessaryn://localhost', 'http://a:1')).toEqual(['http://a:1']);
    expect(probeCandidates('http://localhost:8000', 'http://tessaryn.localhost:4000', 'http://localhost:8000')).toEqual([
      'http://localhost:8000',
    ]);
    expect(probeCandidates('https://api.example', 'https://app.example', 'http://localhost:8000')).toEqual([
      'https://api.example',
      'https://app.example',
      'http://localhost:8000',
    ]);
  });

  // In the desktop window the shell's port names the one backend of this window; the default address
  // is asked only where no port was injected.
  it.each([
    ['tessaryn://localhost', 5, ['http://127.0.0.1:5']],
    ['http://tessaryn.localhost:4000', '5', ['http://127.0.0.1:5']],
    ['tessaryn://localhost', 0, ['http://127.0.0.1:5', 'http://localhost:8000']],
    ['tessaryn://localhost', undefined, ['http://127.0.0.1:5', 'http://localhost:8000']],
    ['http://127.0.0.1:3000', 5, ['http://127.0.0.1:5', 'http://127.0.0.1:3000', 'http://localhost:8000']],
  ])('probe candidates from page %s with injected port %j', (origin, port, out) =>
    expect(probeCandidates('http://127.0.0.1:5', origin, 'http://localhost:8000', port)).toEqual(out));

  // A backend address chosen in the page is the one address the probe asks: the page's own origin
  // (a development server answers every path) or the default one would show a stopped backend online.
  it('a chosen backend address is the only probe candidate', () =>
    expect(probeCandidates('http://127.0.0.1:9100', 'http://localhost:3000', 'http://localhost:8000', undefined, true)).toEqual([
      'http://127.0.0.1:9100',
    ]));

  it.each([
    ['a JSON health answer', new Response('{"status":"ok"}', { status: 200, headers: { 'Content-Type': 'application/json' } }), true],
    ['a page answered for every path', new Response('<!doctype html>', { status: 200, headers: { 'Content-Type': 'text/html' } }), false],
    ['an error status', new Response('{"status":"down"}', { status: 503, headers: { 'Content-Type': 'application/json' } }), false],
    ['JSON that is no object', new Response('[]', { status: 200, headers: { 'Content-Type': 'application/json' } }), false],
  ])('%s counts as a backend: %s', async (_what, response, out) => expect(await isBackendHealthAnswer(response)).toBe(out));
});
