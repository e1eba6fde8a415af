// The server port check of the Deploy tab: what an answer of `POST /api/deploy/check-zom-port` shows
// in the target card's banner, the free port it selects, and whether it stops a confirmed deploy.
import { findProjectByServiceName } from '../projects/rules';
import type { Project } from '../state/projects';
import { portConflictText } from './run';

type Rec = Record<string, unknown>;
const isMap = (value: unknown): value is Rec => !!value && typeof value === 'object' && !Array.isArray(value);
const text = (value: unknown): string => (typeof value === 'string' ? value : '');

export type BannerKind = 'ok' | 'info' | 'warn' | 'err';
export interface PortBanner {
  kind: BannerKind;
  text: string;
}

/** The conflict text of an answer, naming the project whose service holds the port when it is one of `projects`. */
export function portConflict(answer: Rec, projects: Project[]): string {
  const units = Array.isArray(answer.conflicting_units) ? answer.conflicting_units : [];
  const first = units[0];
  const unit = typeof first === 'string' ? first : isMap(first) ? text(first.unit) || text(first.name) : '';
  const owner = unit ? findProjectByServiceName(projects, unit.replace(/\.service$/, '')) : undefined;
  return portConflictText(answer, owner ? text(owner.name) : undefined);
}

/** What the "Check" button shows, and the port it selects when the one typed (`zomPort`) is taken. */
export function probeResult(answer: Rec, zomPort: number, projects: Project[]): { banner: PortBanner; zomPort?: number } {
  if (answer.status === 'error') return { banner: { kind: 'err', text: text(answer.error) || 'Port check failed' } };
  if (answer.same_service_redeploy === true) return { banner: { kind: 'info', text: text(answer.message) } };
  if (answer.port_changed === true && typeof answer.suggested_port === 'number' && answer.suggested_port !== zomPort) {
    return { banner: { kind: 'warn', text: portConflict(answer, projects) }, zomPort: answer.suggested_port };
  }
  return { banner: { kind: 'ok', text: text(answer.message) } };
}

/**
 * The check a confirmed deploy runs: the banner, and the message that stops the deploy ('' lets it
 * go on and the verification is stored). A taken port is never changed here: the user chooses one.
 */
export function preflightResult(answer: Rec, zomPort: number, projects: Project[]): { banner: PortBanner; stop: string } {
  if (answer.status === 'error') {
    return { banner: { kind: 'err', text: text(answer.error) || 'Port verification failed.' }, stop: text(answer.error) || 'Could not verify the server port before deployment.' };
  }
  if (answer.port_changed === true && answer.suggested_port !== undefined && answer.suggested_port !== zomPort) {
    const message = `${portConflict(answer, projects)} Choose a free port in Deploy settings and save before retrying.`;
    return { banner: { kind: 'err', text: message }, stop: message };
  }
  return { banner: { kind: answer.same_service_redeploy === true ? 'info' : 'ok', text: text(answer.message) }, stop: '' };
}
