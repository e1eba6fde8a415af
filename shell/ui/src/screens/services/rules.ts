// The services catalogue's rules, apart from the screen: what a loaded catalogue keeps, the counts,
// what the main area shows, links, categories and the icon's size.
import { fittedSize } from '../../widgets/pictures';

export interface ServiceRecord {
  id: string;
  name: string;
  company: string;
  link: string;
  description: string;
  notes: string;
  category: string;
  pinned: boolean;
  createdAt: string;
  icon?: string;
  [key: string]: unknown;
}

export interface Catalog {
  services: ServiceRecord[];
  categories: string[];
}

export const DEFAULT_CATEGORIES = ['AI Agents', 'Vidcoding', 'Database', 'Servers', 'Hosting', 'Auth', 'API', 'Design', 'Other'];

/** Longest side of a stored icon, in pixels, and its JPEG quality. */
export const ICON_MAX_SIDE = 128;
export const ICON_QUALITY = 0.6;

/** The stored size of an icon picture of this size. */
export const iconSize = (width: number, height: number) => fittedSize(width, height, ICON_MAX_SIDE);

const text = (value: unknown) => (typeof value === 'string' ? value : '');

/** The services of a loaded catalogue: only objects with a text `id`, their other keys kept. */
export function loadedServices(value: unknown): ServiceRecord[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((s): s is Record<string, unknown> => !!s && typeof s === 'object' && !Array.isArray(s) && typeof (s as { id?: unknown }).id === 'string')
    .map((s) => ({
      ...s,
      id: s.id as string,
      name: text(s.name),
      company: text(s.company),
      link: text(s.link),
      description: text(s.description),
      notes: text(s.notes),
      category: text(s.category),
      pinned: s.pinned === true,
      createdAt: text(s.createdAt),
    }));
}

/** The categories of a loaded catalogue: its non-blank texts, else the default list. */
export function loadedCategories(value: unknown): string[] {
  const names = Array.isArray(value) ? value.filter((c): c is string => typeof c === 'string' && c.trim() !== '') : [];
  return names.length ? names : [...DEFAULT_CATEGORIES];
}

/** Services whose trimmed category is `category`. */
export const countIn = (services: ServiceRecord[], category: string) => services.filter((s) => s.category.trim() === category).length;

const byName = (a: ServiceRecord, b: ServiceRecord) => a.name.localeCompare(b.name, undefined, { sensitivity: 'base' });

/** What the main area shows for the selected category (null: all): the pinned strip, then the grid. */
export function servicesInView(services: ServiceRecord[], selected: string | null): { pinned: ServiceRecord[]; rest: ServiceRecord[] } {
  const shown = selected === null ? services : services.filter((s) => s.category.trim() === selected);
  return { pinned: shown.filter((s) => s.pinned), rest: shown.filter((s) => !s.pinned).sort(byName) };
}

/** A link as stored: trimmed, with "https://" in front when it has no "http" start. */
export function normalizeLink(link: string): string {
  const trimmed = link.trim();
  return trimmed && !trimmed.startsWith('http') ? `https://${trimmed}` : trimmed;
}

/** Whether `name` may be added to the categories: not blank and not already there. */
export const canAddCategory = (categories: string[], name: string) => name.trim() !== '' && !categories.includes(name.trim());

/** The categories with `name` added, sorted in the browser's order. */
export const withCategory = (categories: string[], name: string) => [...categories, name.trim()].sort((a, b) => a.localeCompare(b));

/** The record the dialog saves: texts trimmed, the link normalised. */
export function finishedRecord(form: ServiceRecord): ServiceRecord {
  return {
    ...form,
    name: form.name.trim(),
    link: normalizeLink(form.link),
    company: form.company.trim(),
    description: form.description.trim(),
    notes: form.notes.trim(),
  };
}

/** The services with `record` in place of the one with its id, or added at the end. */
export function withService(services: ServiceRecord[], record: ServiceRecord): ServiceRecord[] {
  return services.some((s) => s.id === record.id) ? services.map((s) => (s.id === record.id ? record : s)) : [...services, record];
}
