import { describe, expect, it } from 'vitest';
import {
  diskColour, diskPercent, formOfConnection, hostHistory, keyscanCommandIn, keyscanHint, providerColour, readPort, reconcileStatusLabel,
  serviceStatusTitle, sortServices, utcTimeText,
} from '../../src/screens/servers/rules';

describe('servers', () => {
  it('orders services by port as a number, those without one last, equal ports by name', () => {
    const rows = [{ name: 'c', zom_port: '8021' }, { name: 'z' }, { name: 'b', zom_port: '8003' }, { name: 'a', zom_port: '8003' }, { name: 'y', zom_port: '' }];
    expect(sortServices(rows).map((r) => r.name)).toEqual(['a', 'b', 'c', 'y', 'z']);
  });

  it.each([
    ['91%', 91, 'red'],
    ['71%', 71, 'amber'],
    ['70%', 70, 'green'],
    ['n/a', 0, 'green'],
  ])('disk %s is %d%% and %s', (pcent, percent, colour) => {
    expect(diskPercent(pcent)).toBe(percent);
    expect(diskColour(diskPercent(pcent))).toBe(colour);
  });

  it.each([
    ['', 22], ['abc', 22], ['2222', 2222], ['0', 22],
  ])('port %j reads %d', (text, port) => expect(readPort(text)).toBe(port));

  it('names the port in the keyscan hint only when it is not 22', () => {
    expect(keyscanHint(' h.test ', 22)).toBe('ssh-keyscan -H h.test >> ~/.ssh/known_hosts');
    expect(keyscanHint('h.test', 2222)).toBe('ssh-keyscan -H h.test -p 2222 >> ~/.ssh/known_hosts');
  });

  it('finds the keyscan command inside an error text', () => {
    const text = 'Host key of 127.0.0.1 is not trusted.\nRun: ssh-keyscan -H -p 2222 127.0.0.1 >> ~/.ssh/known_hosts\nthen retry';
    expect(keyscanCommandIn(text)).toBe('ssh-keyscan -H -p 2222 127.0.0.1 >> ~/.ssh/known_hosts');
    expect(keyscanCommandIn('try ssh-keyscan first')).toBe('try ssh-keyscan first');
    expect(keyscanCommandIn('nothing here')).toBeNull();
  });

  it.each([
    [{ name: 'a', active: 'active', health: 'healthy' }, 'Active and healthy'],
    [{ name: 'a', active: 'active', health: 'unhealthy' }, 'Active, but health check failed'],
    [{ name: 'a', active: 'active', health: 'unknown' }, 'Active; health check unavailable'],
    [{ name: 'a', active: 'failed', health: 'healthy' }, 'Inactive'],
  ])('service %j is "%s"', (row, title) => expect(serviceStatusTitle(row)).toBe(title));

  it.each([
    ['in_sync', 'In sync'], ['drift_detected', 'Drift detected'], ['partial_unknown', 'Partially unknown'], ['unreachable', 'Unreachable'],
    ['scan_failed', 'Scan failed'], ['odd', 'odd'], [undefined, '—'],
  ])('reconcile status %s reads %s', (status, label) => expect(reconcileStatusLabel(status)).toBe(label));

  it('keeps only this host, at most ten records', () => {
    const history = [...Array.from({ length: 11 }, (_, i) => ({ host: 'a', job_id: String(i) })), { host: 'b' }];
    const mine = hostHistory(history, 'a');
    expect(mine).toHaveLength(10);
    expect(mine.every((r) => r.host === 'a')).toBe(true);
  });

  it('reads a stored time without a zone as UTC', () => {
    expect(utcTimeText('2025-03-07T23:30:00')).toBe(new Date('2025-03-07T23:30:00Z').toLocaleString());
    expect(utcTimeText(undefined)).toBe('—');
  });

  it('opens a saved connection with empty secrets and "custom" for a missing provider', () => {
    expect(formOfConnection({ id: 'c', name: 'n', host: 'h', port: '2222', username: 'u', password: 'x' })).toEqual({
      name: 'n', host: 'h', port: 2222, username: 'u', password: '', privateKey: '', provider: 'custom',
    });
    expect(providerColour('nope')).toBe('#6366f1');
    expect(providerColour('aws')).toBe('#ff9900');
  });
});
