// The Deploy tab's port check: the banner and port of the "Check" button, and the check before a deploy.
import { describe, expect, it } from 'vitest';
import { portConflict, preflightResult, probeResult } from '../../src/deploy/port';
import type { Project } from '../../src/state/projects';

const projects: Project[] = [
  { id: 'b', slug: 'blog', name: 'Blog' },
  { id: 'w', slug: 'wiki', name: 'Wiki', deployConfig: { serviceName: 'docs-api' } },
];
const taken = { status: 'ok', port_changed: true, requested_port: 8050, suggested_port: 8051, message: 'Port 8050 is in use.' };

describe('the port conflict text', () => {
  it.each([
    [['zom-blog.service'], 'Blog'],
    [[{ unit: 'docs-api.service' }], 'Wiki'],
    [[{ name: 'ZOM-BLOG' }], 'Blog'],
  ])('a unit %j of one of our projects names it', (units, owner) => {
    expect(portConflict({ ...taken, conflicting_units: units }, projects)).toBe(
      `Port 8050 is already used by ${owner}’s deployed service. The next available port is 8051 — it has been selected.`,
    );
  });

  it.each([[undefined], [[]], [['nginx.service']], [[{ pid: 7 }]]])('units %j quote the server', (units) => {
    expect(portConflict({ ...taken, conflicting_units: units }, projects)).toBe('Port 8050 is in use.');
  });
});

describe('the "Check" button', () => {
  it.each([
    [{ status: 'error', error: 'ssh: timeout' }, { kind: 'err', text: 'ssh: timeout' }],
    [{ status: 'error' }, { kind: 'err', text: 'Port check failed' }],
    // The service's own redeploy wins over a changed port.
    [{ ...taken, same_service_redeploy: true, message: 'zom-shop already listens on 8050' }, { kind: 'info', text: 'zom-shop already listens on 8050' }],
    [{ status: 'ok', port_changed: false, message: 'Port 8050 is free' }, { kind: 'ok', text: 'Port 8050 is free' }],
    // A suggestion equal to the typed port, or not a number, selects nothing.
    [{ ...taken, suggested_port: 8050 }, { kind: 'ok', text: 'Port 8050 is in use.' }],
    [{ ...taken, suggested_port: '8051' }, { kind: 'ok', text: 'Port 8050 is in use.' }],
  ])('%j shows %j and keeps the port', (answer, banner) => {
    expect(probeResult(answer, 8050, projects)).toEqual({ banner });
  });

  it('a taken port selects the suggested one and warns with the owner', () => {
    expect(probeResult({ ...taken, conflicting_units: ['zom-blog'] }, 8050, projects)).toEqual({
      banner: { kind: 'warn', text: 'Port 8050 is already used by Blog’s deployed service. The next available port is 8051 — it has been selected.' },
      zomPort: 8051,
    });
  });
});

describe('the port check before a deploy', () => {
  it.each([
    [{ status: 'error', error: 'ssh: timeout' }, { kind: 'err', text: 'ssh: timeout' }, 'ssh: timeout'],
    [{ status: 'error' }, { kind: 'err', text: 'Port verification failed.' }, 'Could not verify the server port before deployment.'],
    [{ status: 'ok', same_service_redeploy: true, message: 'redeploy' }, { kind: 'info', text: 'redeploy' }, ''],
    [{ status: 'ok', message: 'free' }, { kind: 'ok', text: 'free' }, ''],
    [{ ...taken, suggested_port: 8050 }, { kind: 'ok', text: 'Port 8050 is in use.' }, ''],
  ])('%j shows %j and stops with %j', (answer, banner, stop) => {
    expect(preflightResult(answer, 8050, projects)).toEqual({ banner, stop });
  });

  it('a taken port stops the deploy and asks for a free one: it is never changed here', () => {
    const message = 'Port 8050 is in use. Choose a free port in Deploy settings and save before retrying.';
    expect(preflightResult(taken, 8050, projects)).toEqual({ banner: { kind: 'err', text: message }, stop: message });
    // Any suggestion counts here, a text too.
    expect(preflightResult({ ...taken, suggested_port: '8051' }, 8050, projects).stop).toBe(message);
  });
});
