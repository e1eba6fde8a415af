// The dashboard's rules: quick-link addresses, the project infrastructure total, activity badges.
import type { Project } from '../state/projects';
import type { QuickLink } from '../widgets/util';

/** A link address as stored: trimmed, with "https://" in front unless it starts with http:// or https://. */
export function normalizeLinkUrl(url: string): string {
  const text = url.trim();
  return /^https?:\/\//i.test(text) ? text : `https://${text}`;
}

/** The sum of the monthly amounts of every project's infrastructure cost items. */
export function projectInfraTotal(projects: Project[]): number {
  let total = 0;
  for (const project of projects) {
    const cost = project.cost as { infra?: unknown } | undefined;
    if (!cost || !Array.isArray(cost.infra)) continue;
    for (const item of cost.infra) {
      const amount = Number((item as { amountMonthly?: unknown })?.amountMonthly);
      if (Number.isFinite(amount)) total += amount;
    }
  }
  return total;
}

export function sortLinks(links: QuickLink[]): QuickLink[] {
  return [...links].sort((a, b) => a.label.toLowerCase().localeCompare(b.label.toLowerCase()));
}

export type BadgeTone = 'green' | 'amber' | 'red' | 'grey';

export function activityTone(status: unknown): BadgeTone {
  if (status === 'healthy' || status === 'running' || status === 'completed') return 'green';
  if (status === 'warning') return 'amber';
  if (status === 'error') return 'red';
  return 'grey';
}

/** A progress value clamped to 0-100 for the bar. */
export function barPercent(progress: number): number {
  return Math.max(0, Math.min(100, progress));
}

export function projectCountText(count: number): string {
  return count === 1 ? '1 project' : `${count} projects`;
}
