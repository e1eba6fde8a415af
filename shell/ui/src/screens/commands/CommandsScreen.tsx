// Commands: a reference of terminal commands (the shipped pack and the user's own), where each runs,
// what it needs, with pins, copying, and the user's own commands created, changed and deleted.
import { memo, useCallback, useEffect, useMemo, useState } from 'react';
import { Check, ChevronDown, ChevronRight, Copy, Laptop, Layers, Pencil, Pin, PinOff, Plus, Server, Terminal, Trash2 } from 'lucide-react';
import {
  createCommand, deleteCommand, getCommandPins, getCommandsDataLocation, listCommands, pinCommand, revealFactoryCommands, unpinCommand, updateCommand,
} from '../../api/commands';
import { errorText } from '../../api/request';
import { MarkdownPreview } from '../../markdown/MarkdownPreview';
import { Button } from '../../widgets/Button';
import { DataLocationPanel, readDataLocation, type DataLocation } from '../../widgets/DataLocationPanel';
import { PageHeader } from '../../widgets/PageHeader';
import { SearchField } from '../../widgets/SearchField';
import { TabStrip } from '../../widgets/TabStrip';
import { useBriefMark } from '../../widgets/useBriefMark';
import { VirtualRows, rowOutOfViewStyle } from '../../widgets/VirtualRows';
import { copyToClipboard } from '../../widgets/util';
import { CommandDialog } from './CommandDialog';
import {
  BLANK_FORM, CONTEXTS, capitalised, categoryOptions, countLine, emptyText, formBody, formOf, pinnedTabLabel, readCommands, visibleCommands,
  type Command, type CommandForm, type CommandTab,
} from './rules';
import { useNodeList, useVekConnected } from '../../state/vekState';
import { NodeOfflineBanner } from '../../widgets/NodeOfflineBanner';

const COPIED_MS = 1800;
const TABS: Array<{ id: CommandTab; label: string }> = [
  { id: 'pinned', label: 'Pinned' },
  { id: 'factory', label: 'Tessaryn Pack' },
  { id: 'user', label: 'My Commands' },
];
const CONTEXT_ICONS: Record<string, typeof Laptop> = { local: Laptop, server: Server, both: Layers };

const ROW_ESTIMATE_PX = 96;
const commandKey = (c: Command) => c.id;


interface Locations {
  user: DataLocation;
  factory: DataLocation;
}

const NO_COMMANDS: Command[] = [];

export function CommandsScreen() {
  const { rows: commands, offline, loaded, load: loadList } = useNodeList(listCommands, (answer) => readCommands(answer.commands), NO_COMMANDS);
  const loading = !loaded;
  const [tab, setTab] = useState<CommandTab>('pinned');
  const [pinned, setPinned] = useState<string[]>([]);
  const [category, setCategory] = useState('all');
  const [context, setContext] = useState('all');
  const [search, setSearch] = useState('');
  const [expanded, setExpanded] = useState<string | null>(null);
  const [locations, setLocations] = useState<Locations | null>(null);
  const [copiedId, setCopiedId] = useBriefMark<string | null>(null, COPIED_MS);
  const [error, setError] = useState('');
  /** The command dialog: a new command (`id` null) or the command of `id` being changed. */
  const [dialog, setDialog] = useState<{ id: string | null; form: CommandForm; busy: boolean; error: string } | null>(null);

  useVekConnected(() => void loadList());
  useEffect(() => {
    void loadList();
    getCommandPins()
      .then((a) => a.status === 'ok' && Array.isArray(a.pinned) && setPinned(a.pinned.filter((id): id is string => typeof id === 'string')))
      .catch(() => {});
    getCommandsDataLocation()
      .then((a) => {
        const user = readDataLocation(a.user);
        const factory = readDataLocation(a.factory);
        if (user && factory) setLocations({ user, factory });
      })
      .catch(() => {});
  }, [loadList]);

  const chooseTab = (next: CommandTab) => {
    setTab(next);
    setCategory('all');
    setContext('all');
    setSearch('');
  };

  const filters = { tab, pinned, category, context, search };
  const visible = useMemo(() => visibleCommands(commands, { tab, pinned, category, context, search }), [commands, tab, pinned, category, context, search]);
  const categories = useMemo(() => categoryOptions(commands, tab, pinned), [commands, tab, pinned]);
  const pinnedSet = useMemo(() => new Set(pinned), [pinned]);

  const togglePin = useCallback(async (id: string, isPinned: boolean) => {
    setError('');
    try {
      const answer = isPinned ? await unpinCommand(id) : await pinCommand(id);
      if (answer.status === 'ok' && Array.isArray(answer.pinned)) setPinned(answer.pinned.filter((p): p is string => typeof p === 'string'));
    } catch (e) {
      setError(errorText(e, 'Could not change the pin.'));
    }
  }, []);

  const copy = useCallback(
    async (command: Command) => {
      try {
        await copyToClipboard(command.command);
        setCopiedId(command.id);
      } catch (e) {
        setError(errorText(e, 'Could not copy the command.'));
      }
    },
    [setCopiedId],
  );

  const remove = useCallback(
    async (id: string) => {
      if (!window.confirm('Delete this command?')) return;
      setError('');
      try {
        await deleteCommand(id);
        await loadList();
      } catch (e) {
        setError(errorText(e, 'Could not delete the command.'));
      }
    },
    [loadList],
  );

  const edit = useCallback((command: Command) => setDialog({ id: command.id, form: formOf(command), busy: false, error: '' }), []);
  const toggle = useCallback((id: string) => setExpanded((current) => (current === id ? null : id)), []);

  const save = async () => {
    if (!dialog) return;
    const { id, form } = dialog;
    setDialog({ ...dialog, busy: true, error: '' });
    try {
      if (id === null) await createCommand(formBody(form));
      else await updateCommand(id, formBody(form));
      setDialog(null);
      await loadList();
    } catch (e) {
      const error = id === null ? `Failed to create command: ${errorText(e, 'the backend refused it')}` : errorText(e, 'Not saved');
      setDialog((d) => (d ? { ...d, busy: false, error } : d));
    }
  };
  const creating = dialog !== null && dialog.id === null;

  const location = tab === 'factory' ? locations?.factory : tab === 'user' ? locations?.user : undefined;

  return (
    <div data-testid="commands-screen">
      <PageHeader
        title="Commands"
        icon={<Terminal size={26} aria-hidden />}
        subtitle="Terminal command reference — copy, understand context, know where to run."
        actions={
          tab !== 'factory' && (
            <Button onClick={() => setDialog({ id: null, form: { ...BLANK_FORM }, busy: false, error: '' })} disabled={!!offline} title={offline || undefined}>
              <Plus size={16} aria-hidden /> New command
            </Button>
          )
        }
      />
      <NodeOfflineBanner text={offline} />

      <TabStrip
        label="Command sources"
        tabs={TABS.map((t) => ({
          id: t.id,
          label:
            t.id === 'pinned' ? (
              <span className="inline-flex items-center gap-1.5">
                <Pin size={14} aria-hidden />
                {pinnedTabLabel(pinned)}
              </span>
            ) : (
              t.label
            ),
        }))}
        active={tab}
        onChoose={chooseTab}
        focusIds="commands"
        spacing="mb-4"
      />

      {location && (
        <div className="mb-4">
          {/* The user folder lives in the VEK node: no route opens it, so only its factory neighbour has a button. */}
          <DataLocationPanel location={location} copiedMs={COPIED_MS} onReveal={tab === 'factory' ? () => revealFactoryCommands() : undefined} />
        </div>
      )}

      <div role="tabpanel" aria-labelledby={`commands-tab-${tab}`} className="grid gap-6 md:grid-cols-[12rem_1fr]">
        <aside className="flex flex-col gap-5 text-sm">
          <FilterList
            heading="Category"
            options={categories.map((c) => ({ value: c, label: c === 'all' ? 'All' : capitalised(c) }))}
            value={category}
            onChange={setCategory}
          />
          <FilterList
            heading="Runs on"
            options={[{ value: 'all', label: 'All' }, ...CONTEXTS]}
            value={context}
            onChange={setContext}
            icons
          />
        </aside>

        <section aria-label="Commands" className="min-w-0">
          <SearchField label="Search commands" value={search} onChange={setSearch} placeholder="Search commands..." className="mb-3" testId="commands-search" />
          {error && (
            <p role="alert" className="mb-3 rounded-lg border border-red-500/30 bg-red-500/10 px-3 py-2 text-sm text-red-600 dark:text-red-300">
              {error}
            </p>
          )}
          {loading ? (
            <p className="text-sm text-[var(--pallox-muted)]">Loading…</p>
          ) : (
            <>
              <p data-testid="commands-count" className="mb-2 text-xs text-[var(--pallox-muted)]">
                {countLine(visible.length, filters)}
              </p>
              {visible.length === 0 && (
                <p data-testid="commands-empty" className="rounded-xl border border-dashed border-[var(--pallox-border)] p-8 text-center text-sm text-[var(--pallox-muted)]">
                  {emptyText(tab)}
                </p>
              )}
              {visible.length > 0 && (
                <VirtualRows
                  as="ul"
                  className="flex flex-col gap-2"
                  items={visible}
                  rowKey={commandKey}
                  estimate={ROW_ESTIMATE_PX}
                  resetKey={`${tab} ${category} ${context} ${search}`}
                  renderRow={(c) => (
                    <CommandRow
                      command={c}
                      tab={tab}
                      isPinned={pinnedSet.has(c.id)}
                      expanded={expanded === c.id}
                      copied={copiedId === c.id}
                      onToggle={toggle}
                      onPin={togglePin}
                      onCopy={copy}
                      onEdit={edit}
                      onDelete={remove}
                    />
                  )}
                />
              )}
            </>
          )}
        </section>
      </div>

      <CommandDialog
        open={dialog !== null}
        title={creating ? 'New Command' : 'Edit Command'}
        form={dialog?.form ?? BLANK_FORM}
        onForm={(form) => setDialog((d) => (d ? { ...d, form } : d))}
        busy={dialog?.busy ?? false}
        error={dialog?.error ?? ''}
        submitLabel={creating ? 'Create' : 'Save'}
        busyLabel={creating ? 'Creating…' : 'Saving…'}
        placeholders={creating}
        onSubmit={() => void save()}
        onClose={() => !dialog?.busy && setDialog(null)}
      />
    </div>
  );
}

function FilterList({
  heading, options, value, onChange, icons,
}: { heading: string; options: Array<{ value: string; label: string }>; value: string; onChange: (v: string) => void; icons?: boolean }) {
  return (
    <div role="group" aria-label={heading}>
      <h3 className="mb-1.5 text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">{heading}</h3>
      <ul className="flex flex-col gap-0.5">
        {options.map((o) => {
          const Icon = icons ? CONTEXT_ICONS[o.value] : undefined;
          return (
            <li key={o.value}>
              <button
                type="button"
                aria-pressed={value === o.value}
                onClick={() => onChange(o.value)}
                className={`flex w-full items-center gap-2 rounded-md px-2 py-1 text-left ${value === o.value ? 'bg-[#22c55e]/15 font-semibold text-[#16a34a] dark:text-[#22c55e]' : 'text-[var(--pallox-muted)] hover:bg-zinc-900/5 hover:text-[var(--pallox-text)] dark:hover:bg-white/[.06]'}`}
              >
                {Icon && <Icon size={14} aria-hidden />}
                {o.label}
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

interface RowProps {
  command: Command;
  tab: CommandTab;
  isPinned: boolean;
  expanded: boolean;
  copied: boolean;
  onToggle: (id: string) => void;
  onPin: (id: string, isPinned: boolean) => void;
  onCopy: (command: Command) => void;
  onEdit: (command: Command) => void;
  onDelete: (id: string) => void;
}

const iconButton =
  'rounded-md p-1.5 text-[var(--pallox-muted)] hover:bg-zinc-900/5 hover:text-[var(--pallox-text)] dark:hover:bg-white/[.06] focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-[#22c55e]/50';

// One row; rows whose command and marks are unchanged are not rendered again while the list changes.
const CommandRow = memo(function CommandRow(props: RowProps) {
  return (
    <li
      data-testid="command-row"
      data-command-id={props.command.id}
      onClick={() => props.onToggle(props.command.id)}
      // Rows below the fold are neither laid out nor painted until they scroll into view.
      style={rowOutOfViewStyle(ROW_ESTIMATE_PX)}
      className="cursor-pointer rounded-xl border border-[var(--pallox-border)] bg-[var(--pallox-panel)] px-4 py-3 hover:bg-[var(--pallox-panel-hover)]"
    >
      <RowContent {...props} />
    </li>
  );
});

const RowContent = memo(function RowContent({ command: c, tab, isPinned, expanded, copied, onToggle, onPin, onCopy, onEdit, onDelete }: RowProps) {
  const ContextIcon = CONTEXT_ICONS[c.context] ?? Laptop;
  const editable = c.source === 'user' && tab !== 'pinned';
  return (
    <>
      <div className="flex items-start gap-3">
        <button
          type="button"
          aria-expanded={expanded}
          onClick={(e) => {
            e.stopPropagation();
            onToggle(c.id);
          }}
          className="flex min-w-0 flex-1 items-start gap-2 text-left focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-[#22c55e]/50 rounded-md"
        >
          <span className="mt-0.5 text-[var(--pallox-muted)]">{expanded ? <ChevronDown size={16} aria-hidden /> : <ChevronRight size={16} aria-hidden />}</span>
          <span className="min-w-0 flex-1">
            <span className="flex flex-wrap items-center gap-2">
              <span className="font-semibold" data-testid="command-title">{c.title}</span>
              {c.dangerous && <span className="rounded bg-red-500/15 px-1.5 py-0.5 text-[10px] font-bold uppercase text-red-600 dark:text-red-300">Destructive</span>}
              <span className="inline-flex items-center gap-1 rounded bg-zinc-900/[.06] px-1.5 py-0.5 text-[11px] text-[var(--pallox-muted)] dark:bg-white/[.07]">
                <ContextIcon size={12} aria-hidden />
                {c.context}
              </span>
              <span className="text-xs text-[var(--pallox-muted)]">{c.category}</span>
            </span>
            <code className="mt-1 block break-all font-mono text-xs text-[#16a34a] dark:text-[#4ade80]">{c.command}</code>
            {c.description && <span className="mt-1 block text-sm text-[var(--pallox-muted)]">{c.description}</span>}
          </span>
        </button>
        <div className="flex shrink-0 items-center gap-1" onClick={(e) => e.stopPropagation()}>
          {c.requires.length > 0 && (
            <span className="hidden gap-1 lg:flex">
              {c.requires.map((r) => (
                <span key={r} className="rounded bg-zinc-900/[.06] px-1.5 py-0.5 text-[10px] text-[var(--pallox-muted)] dark:bg-white/[.07]">
                  {r}
                </span>
              ))}
            </span>
          )}
          {tab === 'pinned' && (
            <span data-testid="command-source" className="px-1 text-[11px] text-[var(--pallox-muted)]">
              {c.source}
            </span>
          )}
          <button type="button" className={iconButton} aria-label={isPinned ? 'Unpin' : 'Pin'} title={isPinned ? 'Unpin' : 'Pin'} onClick={() => onPin(c.id, isPinned)}>
            {isPinned ? <PinOff size={15} aria-hidden /> : <Pin size={15} aria-hidden />}
          </button>
          <button type="button" className={iconButton} aria-label="Copy command" title="Copy command" onClick={() => onCopy(c)}>
            {copied ? <Check size={15} aria-hidden className="text-[#22c55e]" data-testid="copied-mark" /> : <Copy size={15} aria-hidden />}
          </button>
          {editable && (
            <>
              <button type="button" className={iconButton} aria-label="Edit" title="Edit" onClick={() => onEdit(c)}>
                <Pencil size={15} aria-hidden />
              </button>
              <button type="button" className={`${iconButton} hover:text-red-500`} aria-label="Delete" title="Delete" onClick={() => onDelete(c.id)}>
                <Trash2 size={15} aria-hidden />
              </button>
            </>
          )}
        </div>
      </div>
      {expanded && c.notes.trim() !== '' && (
        <div className="mt-3 border-t border-[var(--pallox-border)] pt-3" data-testid="command-notes" onClick={(e) => e.stopPropagation()}>
          <MarkdownPreview content={c.notes} />
        </div>
      )}
    </>
  );
});
