// Rules of the notification channel editor: kinds, labels, the form check and the request body.

export type ChannelType = 'slack' | 'discord' | 'webhook';
export type EventKind = 'deploy_success' | 'deploy_failure' | 'health_unhealthy';

export interface Channel {
  id: string;
  project_id: string | null;
  type: ChannelType;
  label: string;
  enabled: boolean;
  events: EventKind[];
  hasTargetUrl?: boolean;
  targetUrlPreview?: string;
}

export const EVENTS: Array<[EventKind, string]> = [
  ['deploy_success', 'Deploy succeeded'],
  ['deploy_failure', 'Deploy failed'],
  ['health_unhealthy', 'Server health degraded'],
];
export const TYPES: Array<[ChannelType, string]> = [
  ['slack', 'Slack'],
  ['discord', 'Discord'],
  ['webhook', 'Generic webhook'],
];

export const typeLabel = (type: string) => TYPES.find(([t]) => t === type)?.[1] ?? type;
export const eventsText = (events: string[]) => events.map((e) => EVENTS.find(([k]) => k === e)?.[1] ?? e).join(' · ');

export interface ChannelForm {
  type: ChannelType;
  label: string;
  targetUrl: string;
  events: EventKind[];
  enabled: boolean;
}

export const blankChannelForm = (): ChannelForm => ({ type: 'slack', label: '', targetUrl: '', events: EVENTS.map(([k]) => k), enabled: true });

export function formOfChannel(c: Channel): ChannelForm {
  return { type: c.type, label: c.label, targetUrl: '', events: c.events?.length ? [...c.events] : EVENTS.map(([k]) => k), enabled: c.enabled !== false };
}

/** Why the form cannot be saved, or null. */
export function channelFormError(form: ChannelForm, adding: boolean): string | null {
  if (!form.label.trim()) return 'Label is required.';
  if (adding && !form.targetUrl.trim()) return 'Webhook URL is required.';
  if (form.events.length === 0) return 'Select at least one event to notify on.';
  return null;
}

/** The body of a create or update: the address only when one was typed. */
export function channelBody(form: ChannelForm, projectId: string | null): Record<string, unknown> {
  const body: Record<string, unknown> = { project_id: projectId, type: form.type, label: form.label.trim(), enabled: form.enabled, events: form.events };
  if (form.targetUrl.trim()) body.target_url = form.targetUrl.trim();
  return body;
}

/**
 * On a project's page, a channel listed without the project's id is an inherited default: shown,
 * but edited only in Settings (saving it here would move it into this project).
 */
export const isInheritedDefault = (c: Channel, projectId: string | null) => !!projectId && c.project_id !== projectId;
