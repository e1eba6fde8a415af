// Rules of the Commands screen: which commands a tab shows under its filters and search, the filter
// lists, the count line, and the form that creates or changes a command.

import { splitList } from '../../widgets/util';

export type CommandContext = 'local' | 'server' | 'both';
export type CommandTab = 'pinned' | 'factory' | 'user';

export interface Command {
  id: string;
  title: string;
  command: string;
  description: string;
  context: string;
  category: string;
  requires: string[];
  dangerous: boolean;
  source: string;
  tags: string[];
  notes: string;
  created_at?: string;
  updated_at?: string;
}

export interface CommandFilters {
  tab: CommandTab;
  pinned: string[];
  /** "all" or one category, matched exactly. */
  category: string;
  /** "all" or one context, matched exactly. */
  context: string;
  search: string;
}

export interface CommandForm {
  title: string;
  command: string;
  description: string;
  context: CommandContext;
  category: string;
  requires: string;
  tags: string;
  dangerous: boolean;
  notes: string;
}

export const BLANK_FORM: CommandForm = {
  title: '',
  command: '',
  description: '',
  context: 'local',
  category: 'general',
  requires: '',
  tags: '',
  dangerous: false,
  notes: '',
};

export const CONTEXTS: Array<{ value: CommandContext; label: string }> = [
  { value: 'local', label: 'Local' },
  { value: 'server', label: 'Server' },
  { value: 'both', label: 'Both' },
];

const text = (v: unknown, fallback = '') => (typeof v === 'string' ? v : fallback);
const texts = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

/** A command of the list answer with the backend's defaults filled in; null for an entry without an id. */
export function readCommand(value: unknown): Command | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== 'string' || !v.id) return null;
  return {
    id: v.id,
    title: text(v.title),
    command: text(v.command),
    description: text(v.description),
    context: text(v.context, 'local') || 'local',
    category: text(v.category, 'general') || 'general',
    requires: texts(v.requires),
    dangerous: v.dangerous === true,
    source: text(v.source, 'user') || 'user',
    tags: texts(v.tags),
    notes: text(v.notes),
    created_at: typeof v.created_at === 'string' ? v.created_at : undefined,
    updated_at: typeof v.updated_at === 'string' ? v.updated_at : undefined,
  };
}

export function readCommands(value: unknown): Command[] {
  return Array.isArray(value) ? value.map(readCommand).filter((c): c is Command => c !== null) : [];
}

/** The commands of a tab before filters: the pinned ones (any source) or those of the tab's source. */
export function tabCommands(commands: Command[], tab: CommandTab, pinned: string[]): Command[] {
  if (tab === 'pinned') {
    const ids = new Set(pinned);
    return commands.filter((c) => ids.has(c.id));
  }
  return commands.filter((c) => c.source === tab);
}

/** Whether the lowercased search occurs in the title, command, description, category or a tag. */
export function matchesSearch(command: Command, search: string): boolean {
  const q = search.toLowerCase();
  if (!q) return true;
  return [command.title, command.command, command.description, command.category, ...command.tags].some((field) => field.toLowerCase().includes(q));
}

export function visibleCommands(commands: Command[], f: CommandFilters): Command[] {
  return tabCommands(commands, f.tab, f.pinned).filter(
    (c) => (f.category === 'all' || c.category === f.category) && (f.context === 'all' || c.context === f.context) && matchesSearch(c, f.search),
  );
}

/** "all", then the distinct categories of the tab's commands, sorted; letter case tells categories apart. */
export function categoryOptions(commands: Command[], tab: CommandTab, pinned: string[]): string[] {
  const distinct = [...new Set(tabCommands(commands, tab, pinned).map((c) => c.category))];
  distinct.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return ['all', ...distinct];
}

export const capitalised = (value: string) => (value ? value.charAt(0).toUpperCase() + value.slice(1) : value);

/** The Pinned tab's label: the stored pins are counted, listed or not. */
export function pinnedTabLabel(pinned: string[]): string {
  return pinned.length > 0 ? `Pinned (${pinned.length})` : 'Pinned';
}

export function countLine(count: number, f: Pick<CommandFilters, 'category' | 'context' | 'search'>): string {
  const base = `${count} ${count === 1 ? 'command' : 'commands'}`;
  const filtered = f.search !== '' || f.category !== 'all' || f.context !== 'all';
  return filtered ? `${base} matching filters` : base;
}

export function emptyText(tab: CommandTab): string {
  if (tab === 'pinned') return 'No pinned commands yet. Click the pin icon on any command to pin it here.';
  if (tab === 'user') return 'No commands yet. Create one above.';
  return 'No commands match the current filters.';
}

/** Create and edit need a title and a command line that are not blank. */
export function formReady(form: CommandForm): boolean {
  return form.title.trim() !== '' && form.command.trim() !== '';
}

/** The body of a create or edit request. */
export function formBody(form: CommandForm) {
  return {
    title: form.title.trim(),
    command: form.command.trim(),
    description: form.description.trim(),
    context: form.context,
    category: form.category.trim() || 'general',
    requires: splitList(form.requires),
    dangerous: form.dangerous,
    tags: splitList(form.tags),
    notes: form.notes,
  };
}

/** The edit form of a stored command. */
export function formOf(command: Command): CommandForm {
  const context = CONTEXTS.some((c) => c.value === command.context) ? (command.context as CommandContext) : 'local';
  return {
    title: command.title,
    command: command.command,
    description: command.description,
    context,
    category: command.category,
    requires: command.requires.join(', '),
    tags: command.tags.join(', '),
    dangerous: command.dangerous,
    notes: command.notes,
  };
}
