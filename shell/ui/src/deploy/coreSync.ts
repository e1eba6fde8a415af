// The framework core sync screen's rules: where a project's core stands against the golden core,
// what a compatibility answer says, when a sync may be pressed, and which projects "Sync All" takes.
import { compareVersionTexts } from './versions';

type Rec = Record<string, unknown>;
const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : []);

export type Drift = 'synced' | 'behind' | 'newer' | 'unknown';
export type Risk = 'safe' | 'warn' | 'block';

/** "synced" for the same text, "newer" when the project's core is higher than the golden one, else "behind". */
export function driftOf(version: string | undefined, golden: string | undefined): Drift {
  if (!version || !golden) return 'unknown';
  if (version === golden) return 'synced';
  const order = compareVersionTexts(version, golden);
  return order !== null && order > 0 ? 'newer' : 'behind';
}

export const BADGE: Record<Drift, string> = { synced: 'In Sync', behind: 'Update Available', newer: 'Newer than golden', unknown: 'Unknown' };
export const RISK_LABEL: Record<Risk, string> = { safe: 'Safe to Sync', warn: 'Proceed with Care', block: 'Blocked' };

export interface Compat {
  risk: Risk;
  reasons: string[];
  versionLine: string;
  replace: string[];
  add: string[];
  remove: string[];
  reqAdded: string[];
  reqRemoved: string[];
}

/** A compatibility answer; an unknown risk level counts as "block". */
export function readCompat(answer: Rec): Compat {
  const level = text(answer.risk_level);
  const risk: Risk = level === 'safe' || level === 'warn' ? level : 'block';
  const change = (answer.version_change ?? {}) as Rec;
  const mode = (answer.migration_mode ?? {}) as Rec;
  const delta = (answer.requirements_delta ?? {}) as Rec;
  return {
    risk,
    reasons: texts(answer.reasons),
    versionLine: `${text(change.from) || '?'} → ${text(change.to) || '?'} · Migration: ${text(mode.target) || '?'} → ${text(mode.golden) || '?'}`,
    replace: texts(answer.will_replace),
    add: texts(answer.will_add),
    remove: texts(answer.will_delete),
    reqAdded: texts(delta.added),
    reqRemoved: texts(delta.removed),
  };
}

/**
 * Whether "Sync Now" may be pressed: "safe" always, "warn" once reviewed, "block" with both ticks. A
 * project newer than the golden core (a sync would take it back) needs both ticks whatever the risk.
 */
export function syncAllowed(risk: Risk, reviewed: boolean, forced: boolean, newer: boolean): boolean {
  if (risk === 'block' || newer) return reviewed && forced;
  if (risk === 'warn') return reviewed;
  return true;
}

export interface SyncAllPlan {
  /** The projects "Sync All" will sync, each with its risk. */
  take: { id: string; name: string; risk: Risk }[];
  /** The projects it leaves alone and why. */
  skip: { id: string; name: string; why: string }[];
}

/** Of the projects behind (or newer), those whose check is "block" or that are newer stay untouched. */
export function syncAllPlan(items: { id: string; name: string; drift: Drift; compat: Compat | string }[]): SyncAllPlan {
  const plan: SyncAllPlan = { take: [], skip: [] };
  for (const item of items) {
    if (item.drift === 'newer') plan.skip.push({ id: item.id, name: item.name, why: 'newer than the golden core' });
    else if (typeof item.compat === 'string') plan.skip.push({ id: item.id, name: item.name, why: `check failed: ${item.compat}` });
    else if (item.compat.risk === 'block') plan.skip.push({ id: item.id, name: item.name, why: 'blocked' });
    else plan.take.push({ id: item.id, name: item.name, risk: item.compat.risk });
  }
  return plan;
}

/** The one confirmation of "Sync All". */
export function syncAllConfirmText(plan: SyncAllPlan): string {
  const lines = ['Sync the golden ZOM core into these projects?', '', ...plan.take.map((t) => `• ${t.name} — ${RISK_LABEL[t.risk]}`)];
  if (plan.skip.length > 0) lines.push('', 'Left untouched:', ...plan.skip.map((s) => `• ${s.name} (${s.why})`));
  return lines.join('\n');
}
