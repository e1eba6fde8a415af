// Typed routes: addresses and requests at run time, and (checked by tsc in the build) that the
// generated document's paths, parameters and bodies are enforced.
import { afterEach, beforeEach, describe, expect, expectTypeOf, it, vi } from 'vitest';
import { getAppMode, type AppModeAnswer } from '../../src/api/app';
import { revokeAgentKey } from '../../src/api/agentKeys';
import { login } from '../../src/api/auth';
import { fillPath, route, type RequestBody } from '../../src/api/openapi';

const BASE = 'http://localhost:8000';

describe('route addresses', () => {
  it('fills path parameters, each encoded as one segment', () => {
    expect(route('/api/agent-keys/{key_id}').url({ path: { key_id: 'a b/c' } })).toBe(`${BASE}/api/agent-keys/a%20b%2Fc`);
    expect(route('/api/vector/{collection}/{record_id}').url({ path: { collection: 'docs', record_id: '7' } })).toBe(`${BASE}/api/vector/docs/7`);
    expect(route('/health').url()).toBe(`${BASE}/health`);
  });
  it('appends the query', () => {
    expect(route('/api/events/stream').url({ query: { topics: 'deploy,vek' } })).toBe(`${BASE}/api/events/stream?topics=deploy%2Cvek`);
  });
  it('a missing path parameter is an error, not an address with a hole', () => {
    expect(() => fillPath('/api/agent-keys/{key_id}', {})).toThrow('Missing path parameter "key_id"');
  });
});

describe('route calls', () => {
  let calls: Array<{ url: string; init: RequestInit }>;
  let answer: () => Response;
  beforeEach(() => {
    localStorage.clear();
    calls = [];
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      calls.push({ url, init });
      return answer();
    });
  });
  afterEach(() => vi.unstubAllGlobals());

  const json = (body: unknown) => new Response(JSON.stringify(body), { status: 200, headers: { 'Content-Type': 'application/json' } });

  it('send the method, the address and the JSON body through the request helper', async () => {
    answer = () => json({ success: true });
    await login(' ada@example.com ', 'pw');
    await route('/api/app/mode').put({ body: { mode: 'local' } });
    expect(calls.map((c) => [c.init.method, c.url, c.init.body])).toEqual([
      ['POST', `${BASE}/auth/login`, '{"identifier":"ada@example.com","password":"pw"}'],
      ['PUT', `${BASE}/api/app/mode`, '{"mode":"local"}'],
    ]);
    answer = () => json({ mode: 'local' });
    expect(await getAppMode()).toEqual({ mode: 'local' });
    expect(calls[2].init.method).toBe('GET');
    expect(calls[2].init.body).toBeUndefined();
  });

  it('an answer without content (204) resolves to null', async () => {
    answer = () => new Response(null, { status: 204 });
    expect(await revokeAgentKey('k1')).toBeNull();
    expect([calls[0].init.method, calls[0].url]).toEqual(['DELETE', `${BASE}/api/agent-keys/k1`]);
  });
});

describe('types from the backend document', () => {
  it('hand-written answer types stand in where the document declares none', () => {
    expectTypeOf(getAppMode).returns.resolves.toEqualTypeOf<AppModeAnswer>();
    expectTypeOf<RequestBody<'/auth/login', 'post'>>().toHaveProperty('identifier');
    expectTypeOf<RequestBody<'/api/app/mode', 'put'>>().toEqualTypeOf<{ mode: string }>();
  });

  it('paths, methods, parameters and bodies outside the document do not type-check', () => {
    // Never called: tsc checks that each line below is an error.
    const wrong = () => {
      // @ts-expect-error: no such route in the backend
      route('/api/no-such-route');
      // @ts-expect-error: /api/app/mode has no POST
      void route('/api/app/mode').post;
      // @ts-expect-error: the field of the body is "mode"
      void route('/api/app/mode').put({ body: { state: 'local' } });
      // @ts-expect-error: the body is required
      void route('/api/app/mode').put();
      // @ts-expect-error: the path parameter is required
      void route('/api/agent-keys/{key_id}').delete();
      // @ts-expect-error: the query needs its topics
      void route('/api/events/stream').url({ query: {} });
      // @ts-expect-error: a body of the wrong type
      void route('/api/agent-keys').post({ body: { name: 'k', scopes: 'read' } });
    };
    expect(typeof wrong).toBe('function');
  });
});
