import { describe, expect, it } from 'vitest';
import { pollIntervalOf, triggerMappingBody, triggersOfProject } from '../../src/deploy/triggers';
import { deployDefaultsForProject } from '../../src/projects/deployDefaults';
import type { DeployForm } from '../../src/deploy/form';

describe('trigger mappings of the project on screen', () => {
  const listed = [
    { id: 1, repo: 'acme/shop', branch: 'main', project_folder: '/w/shop', project_id: 'p-other' },
    { id: 'm2', repo: 'acme/shop2', project_folder: '/elsewhere', project_id: 'p-shop', poll_interval_seconds: 300, last_sha: 'abcdef1234', last_poll_at: '2025-03-07T10:00:00' },
    { id: 'm3', repo: 'acme/none', project_folder: '/elsewhere', project_id: 'p-x' },
    null,
  ];
  it('by folder or by project id, another folder of the same project included', () => {
    expect(triggersOfProject(listed, '/w/shop', 'p-shop').map((m) => m.id)).toEqual(['1', 'm2']);
    expect(triggersOfProject(listed, '', 'p-shop')[0]).toEqual({
      id: 'm2', repo: 'acme/shop2', branch: 'main', interval: 300, lastSha: 'abcdef1234', lastPollAt: '2025-03-07T10:00:00', lastError: '',
    });
    expect(triggersOfProject(undefined, '/w/shop', 'p-shop')).toEqual([]);
  });

  it('the stored body copies the deploy form; a blank branch is "main"', () => {
    const project = { id: 'p-shop', name: 'Shop', slug: 'shop', domain: 'shop.example.com', port: 8040 };
    const form = { ...deployDefaultsForProject(project), sourceMode: 'direct_deploy', selectedConnId: 'c1', projectFolder: ' /w/shop ', domain: 'shop.example.com ' } as DeployForm;
    const body = triggerMappingBody(project, form, 'zom-shop', ' acme/shop ', ' ');
    expect(body).toMatchObject({ repo: 'acme/shop', branch: 'main', connection_id: 'c1', project_folder: '/w/shop', domain: 'shop.example.com', service_name: 'zom-shop', project_id: 'p-shop', zom_port: form.zomPort });
    expect(Object.keys(body).sort()).toEqual(
      ['branch', 'connection_id', 'deploy_backend', 'deploy_frontend', 'domain', 'namespace', 'project_folder', 'project_id', 'rebuild_frontend', 'remote_app_root', 'repo', 'route_prefix', 'run_migrations', 'service_name', 'web_root', 'zom_port'],
    );
  });

  it.each([
    ['120', 120],
    ['30', 30],
    [' 600 ', 600],
    ['', 120],
    ['abc', 120],
  ])('interval %j → %d', (typed, want) => expect(pollIntervalOf(typed)).toBe(want));
});
