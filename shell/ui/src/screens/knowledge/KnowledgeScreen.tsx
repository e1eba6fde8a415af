// The Knowledge Base: the user's own entries and those that ship with the product, search, the entry
// editor with its autosave, deletion, the folder of the user's entries and the export of a chunk
// entry into a project. The entry id in the address is the only selection.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type FormEvent, type InputHTMLAttributes, type ReactNode } from 'react';
import { useNavigate, useParams } from 'react-router';
import { Brain, Plus, Search, Trash2, Upload } from 'lucide-react';
import {
  createKnowledgeEntry,
  deleteKnowledgeEntry,
  exportKnowledgeToProject,
  getKnowledgeDataLocation,
  getKnowledgeEntry,
  listKnowledge,
  revealKnowledge,
  searchKnowledge,
  updateKnowledgeEntry,
} from '../../api/knowledge';
import { ApiError, errorText } from '../../api/request';
import { MarkdownEditor } from '../../markdown/MarkdownEditor';
import { useAutosave } from '../../state/autosave';
import { useProjects } from '../../state/projects';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { DataLocationPanel, useUserDataLocation } from '../../widgets/DataLocationPanel';
import { ErrorLine } from '../../widgets/ErrorLine';
import { ExportToProjectDialog } from '../../widgets/ExportToProjectDialog';
import { ConfirmRemoveDialog } from '../../widgets/ConfirmRemoveDialog';
import { PageHeader } from '../../widgets/PageHeader';
import { SegmentedSwitch } from '../../widgets/SegmentedSwitch';
import { FieldLabel, SelectField, inputClass } from '../../widgets/TextField';
import { localDateTime, numericDate } from '../../widgets/time';
import { VirtualRows, rowOutOfViewStyle } from '../../widgets/VirtualRows';
import {
  CHUNK_CATEGORY,
  KB_CATEGORIES,
  KB_STATUSES,
  entriesOfTab,
  fieldsOf,
  isFactoryEntry,
  listableEntries,
  saveBody,
  statusLabel,
  statusOf,
  type KbEntry,
  type KbFields,
  type KbSource,
} from './rules';
import { nodeOfflineText, useVekConnected } from '../../state/vekState';
import { useAuth } from '../../auth/AuthProvider';

/** Quiet time after the last change before an entry is saved. */
export const KB_AUTOSAVE_MS = 800;

/** Where the entries are kept: a self-hosted server's, else this machine's Library. */
export const kbIntro = (selfHost: boolean) =>
  `Reusable troubleshooting, runbooks, and operational notes—separate from personal Notepad. Single source of truth; entries are markdown files ${
    selfHost ? 'on the server' : 'in your Library on this machine'
  }.`;

const TONES: Record<string, string> = {
  grey: 'bg-zinc-500/15 text-zinc-600 dark:text-zinc-300',
  amber: 'bg-amber-500/15 text-amber-700 dark:text-amber-300',
  green: 'bg-[#22c55e]/15 text-[#15803d] dark:text-[#4ade80]',
};

export function StatusBadge({ status }: { status?: string }) {
  const tone = KB_STATUSES.find((s) => s.value === statusOf(status))?.tone ?? 'grey';
  return <span className={`rounded-full px-2 py-0.5 text-[11px] font-semibold ${TONES[tone]}`}>{statusLabel(status)}</span>;
}

/** The rule a refused save named for a field, under that field. */
function FieldRule({ texts }: { texts?: string[] }) {
  return texts?.length ? <p className="mt-1 text-xs text-amber-600 dark:text-amber-400">{texts.join(' ')}</p> : null;
}

/** A one-line field of the open entry: its label, the input (read-only for a factory entry) and what its rule says. */
function EntryInput({
  id,
  label,
  rule,
  onText,
  className = '',
  children,
  ...input
}: { id: string; label: string; rule?: string[]; onText: (text: string) => void; className?: string; children?: ReactNode } & Pick<InputHTMLAttributes<HTMLInputElement>, 'value' | 'readOnly' | 'placeholder'>) {
  return (
    <div>
      <FieldLabel htmlFor={id}>{label}</FieldLabel>
      <input
        id={id}
        {...input}
        onChange={(e) => onText(e.target.value)}
        aria-invalid={rule ? true : undefined}
        className={`${inputClass}${className ? ` ${className}` : ''}`}
      />
      <FieldRule texts={rule} />
      {children}
    </div>
  );
}

type Opened =
  | { id: string; state: 'loading' }
  | { id: string; state: 'error'; message: string }
  | { id: string; state: 'ready'; entry: KbEntry };

export function KnowledgeScreen() {
  const { entryId } = useParams<{ entryId?: string }>();
  const navigate = useNavigate();
  const { projects } = useProjects();

  const [entries, setEntries] = useState<KbEntry[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [listError, setListError] = useState('');
  const auth = useAuth();
  const [warning, setWarning] = useState('');
  // While the node is out of reach, the reason new entries cannot be made.
  const [offline, setOffline] = useState('');
  const [tab, setTab] = useState<KbSource>('user');
  const [search, setSearch] = useState('');
  const [searchRuns, setSearchRuns] = useState(0);
  const [searching, setSearching] = useState(false);
  const location = useUserDataLocation(getKnowledgeDataLocation);

  const [opened, setOpened] = useState<Opened | null>(null);
  const [fields, setFields] = useState<KbFields | null>(null);
  const [fieldErrors, setFieldErrors] = useState<Record<string, string[]>>({});
  const [lastSaved, setLastSaved] = useState<{ id: string; at: string } | null>(null);
  const [statusDoc, setStatusDoc] = useState('');
  const [deleteOpen, setDeleteOpen] = useState(false);
  const [deleteError, setDeleteError] = useState('');
  const [exportOpen, setExportOpen] = useState(false);

  // The newest text of the open entry that has not been saved yet (a pending or failed save).
  const unsaved = useRef<{ id: string; fields: KbFields } | null>(null);

  const loadList = useCallback(async () => {
    try {
      const answer = await listKnowledge();
      if (answer.status !== 'ok') return;
      setEntries(listableEntries(answer.entries));
      setListError('');
      setWarning(typeof answer.warning === 'string' ? answer.warning : '');
      setOffline(nodeOfflineText(answer));
    } catch (error) {
      setListError(errorText(error) || 'Could not load the Knowledge Base.');
    } finally {
      setLoaded(true);
    }
  }, []);

  const save = useCallback(
    async (id: string, next: KbFields) => {
      setStatusDoc(id);
      try {
        const answer = await updateKnowledgeEntry(id, saveBody(next));
        if (answer.status !== 'ok') throw new Error(typeof answer.message === 'string' ? answer.message : 'Save failed');
        const entry = answer.entry as KbEntry | undefined;
        setLastSaved({ id, at: entry?.updated_at ?? new Date().toISOString() });
        setFieldErrors({});
        if (unsaved.current?.id === id && unsaved.current.fields === next) unsaved.current = null;
      } catch (error) {
        setFieldErrors(error instanceof ApiError ? error.fieldErrors : {});
        throw error;
      }
      void loadList();
    },
    [loadList],
  );
  const { status, saver } = useAutosave<KbFields>(KB_AUTOSAVE_MS, save);

  useEffect(() => {
    void loadList();
  }, [loadList]);
  useVekConnected(() => void loadList());

  // The address names the open entry: load it whenever it changes.
  useEffect(() => {
    setDeleteError('');
    setFieldErrors({});
    setLastSaved(null);
    if (!entryId) {
      setOpened(null);
      setFields(null);
      return;
    }
    let current = true;
    setOpened({ id: entryId, state: 'loading' });
    setFields(null);
    getKnowledgeEntry(entryId)
      .then((answer) => {
        if (!current) return;
        const entry = answer.status === 'ok' ? (answer.entry as KbEntry | undefined) : undefined;
        if (!entry || typeof entry !== 'object') {
          setOpened({ id: entryId, state: 'error', message: 'Entry not found.' });
          return;
        }
        const id = typeof entry.id === 'string' && entry.id ? entry.id : entryId;
        setOpened({ id: entryId, state: 'ready', entry: { ...entry, id } });
        setFields(fieldsOf(entry));
      })
      .catch((error) => {
        if (current) setOpened({ id: entryId, state: 'error', message: errorText(error) || 'Could not load entry.' });
      });
    return () => {
      current = false;
    };
  }, [entryId]);

  /**
   * Goes to another address once the open entry's newest text is saved; a failed save keeps the entry
   * open (its text stays on screen with the failure).
   */
  const leaveTo = useCallback(
    async (path: string) => {
      const waiting = unsaved.current;
      if (waiting) {
        saver.schedule(waiting.id, waiting.fields);
        if (!(await saver.flush())) return;
      }
      void navigate(path);
    },
    [navigate, saver],
  );

  const openEntry = useCallback((id: string) => void leaveTo(`/knowledge/${encodeURIComponent(id)}`), [leaveTo]);

  const entry = opened?.state === 'ready' ? opened.entry : null;
  const factory = entry ? isFactoryEntry(entry) : false;

  const change = <K extends keyof KbFields>(key: K, value: KbFields[K]) => {
    if (!entry || !fields || factory) return;
    const next = { ...fields, [key]: value };
    setFields(next);
    unsaved.current = { id: entry.id, fields: next };
    saver.schedule(entry.id, next);
  };

  const chooseTab = (next: KbSource) => {
    setTab(next);
    void leaveTo('/knowledge');
  };

  const runSearch = async (event?: FormEvent) => {
    event?.preventDefault();
    setSearchRuns((n) => n + 1);
    const q = search.trim();
    if (!q) {
      await loadList();
      return;
    }
    setSearching(true);
    try {
      const answer = await searchKnowledge(q);
      if (answer.status === 'ok') {
        setEntries(
          listableEntries(answer.results).map((r) => ({
            id: r.id, title: r.title, category: r.category, tags: r.tags, updated_at: r.updated_at, status: r.status, source: r.source,
          })),
        );
        setListError('');
      }
    } catch (error) {
      setListError(errorText(error) || 'Could not search the Knowledge Base.');
    } finally {
      setSearching(false);
    }
  };

  const newEntry = async () => {
    try {
      const answer = await createKnowledgeEntry({ title: 'Untitled entry', category: 'Troubleshooting', tags: [], content: '' });
      const id = answer.status === 'ok' ? (answer.entry as KbEntry | undefined)?.id : undefined;
      if (!id) {
        window.alert('Could not create entry.');
        return;
      }
      await loadList();
      await leaveTo(`/knowledge/${encodeURIComponent(id)}`);
    } catch (error) {
      window.alert(errorText(error) || 'Could not create entry.');
    }
  };

  const confirmDelete = async () => {
    if (!entry) return;
    setDeleteOpen(false);
    setDeleteError('');
    try {
      await deleteKnowledgeEntry(entry.id);
    } catch (error) {
      setDeleteError(errorText(error) || 'Could not delete entry.');
      return;
    }
    saver.discard();
    unsaved.current = null;
    void navigate('/knowledge');
    void loadList();
  };

  const shown = useMemo(() => entriesOfTab(entries, tab), [entries, tab]);
  const statusShown = entry && statusDoc === entry.id ? status : { kind: 'idle' as const };
  const statusText =
    statusShown.kind === 'saving'
      ? 'Saving…'
      : statusShown.kind === 'saved'
        ? 'Saved'
        : statusShown.kind === 'failed'
          ? statusShown.message
          : entry && lastSaved?.id === entry.id
            ? `Updated ${localDateTime(lastSaved.at)}`
            : '';

  return (
    <div data-testid="knowledge-screen">
      <PageHeader
        title="Knowledge Base"
        icon={<Brain size={26} className="text-[#22c55e]" aria-hidden />}
        subtitle={kbIntro(auth.appMode === 'self-host')}
        actions={
          tab === 'user' && (
            <Button onClick={() => void newEntry()} disabled={!!offline} title={offline || undefined}>
              <Plus size={16} aria-hidden /> New entry
            </Button>
          )
        }
      />
      {listError && (
        <p role="alert" data-testid="kb-error" className="mb-4 rounded-lg border border-red-500/30 bg-red-500/10 px-3 py-2 text-sm text-red-700 dark:text-red-300">
          {listError}
        </p>
      )}
      {!listError && warning && (
        <p role="status" data-testid="kb-warning" className="mb-4 rounded-lg border border-amber-500/30 bg-amber-500/10 px-3 py-2 text-sm text-amber-800 dark:text-amber-200">
          {warning}
        </p>
      )}
      {!loaded ? (
        <p className="text-sm text-[var(--pallox-muted)]">Loading Knowledge Base…</p>
      ) : (
        <div className="grid gap-6 lg:grid-cols-[minmax(260px,340px)_1fr]">
          <div className="flex min-w-0 flex-col gap-4">
            <SegmentedSwitch<KbSource> label="Source" options={[['user', 'My KB'], ['factory', 'Tessaryn KB']]} value={tab} onChange={chooseTab} />
            <form onSubmit={(e) => void runSearch(e)} className="flex gap-2">
              <input
                type="search"
                aria-label="Search Knowledge Base"
                placeholder="Search Knowledge Base…"
                value={search}
                onChange={(e) => setSearch(e.target.value)}
                className={inputClass}
              />
              <Button type="submit" variant="secondary" disabled={searching} aria-label="Search" className="px-3">
                <Search size={16} aria-hidden />
              </Button>
            </form>
            <EntryList entries={shown} tab={tab} openId={entryId ?? null} onOpen={openEntry} resetKey={searchRuns} />
            {tab === 'user' && location && (
              <DataLocationPanel heading="My KB folder" location={location} onReveal={() => revealKnowledge('user').catch(() => null)} />
            )}
          </div>
          <div className="min-w-0">
            {!entryId || !opened ? (
              <Card className="p-10 text-center" data-testid="kb-empty">
                <p className="font-semibold">Select or create a Knowledge Base entry</p>
                <p className="mt-2 text-sm text-[var(--pallox-muted)]">
                  Promote a note from Notepad with <strong>Promote to Knowledge Base</strong>, or add an entry here.
                </p>
              </Card>
            ) : opened.state === 'loading' ? (
              <Card className="p-10 text-center text-sm text-[var(--pallox-muted)]">Loading entry…</Card>
            ) : opened.state === 'error' ? (
              <Card className="p-10 text-center">
                <p role="alert" className="mb-4 text-sm text-red-600 dark:text-red-400">
                  {opened.message}
                </p>
                <Button variant="secondary" onClick={() => void navigate('/knowledge')}>
                  Back to Knowledge Base
                </Button>
              </Card>
            ) : (
              entry &&
              fields && (
                <Card className="p-5" data-testid="kb-editor">
                  <div className="flex flex-col gap-4">
                    <div className="flex flex-wrap items-center justify-between gap-2">
                      {factory ? (
                        <span className="rounded-full bg-indigo-500/15 px-2.5 py-0.5 text-xs font-semibold text-indigo-700 dark:text-indigo-300">
                          Ships with Tessaryn — read-only
                        </span>
                      ) : (
                        <span />
                      )}
                      <div className="flex gap-2">
                        {fields.category === CHUNK_CATEGORY && (
                          <Button variant="secondary" onClick={() => setExportOpen(true)}>
                            <Upload size={16} aria-hidden /> Export to project
                          </Button>
                        )}
                        {!factory && (
                          <Button variant="danger" onClick={() => setDeleteOpen(true)}>
                            <Trash2 size={16} aria-hidden /> Delete entry
                          </Button>
                        )}
                      </div>
                    </div>
                    <ErrorLine text={deleteError} className="text-sm text-red-600 dark:text-red-400" testId="kb-delete-error" />
                    <EntryInput id="kb-title" label="Title" value={fields.title} readOnly={factory} onText={(text) => change('title', text)} rule={fieldErrors.title} className="text-base font-semibold" />
                    <div className="grid gap-4 sm:grid-cols-2">
                      <SelectField
                        id="kb-category"
                        label="Category"
                        value={fields.category}
                        disabled={factory}
                        onChange={(category) => change('category', category)}
                        options={(KB_CATEGORIES as readonly string[]).includes(fields.category) ? KB_CATEGORIES : [fields.category, ...KB_CATEGORIES]}
                        className="bg-[var(--pallox-panel)]"
                      />
                      {factory ? (
                        <div>
                          <FieldLabel htmlFor="kb-status">Status</FieldLabel>
                          <div className="py-2">
                            <StatusBadge status={fields.status} />
                          </div>
                        </div>
                      ) : (
                        <SelectField
                          id="kb-status"
                          label="Status"
                          value={fields.status}
                          onChange={(status) => change('status', statusOf(status))}
                          options={KB_STATUSES}
                          className="bg-[var(--pallox-panel)]"
                        />
                      )}
                    </div>
                    <EntryInput
                      id="kb-tags"
                      label="Tags"
                      value={fields.tags}
                      readOnly={factory}
                      placeholder="comma, separated, tags"
                      onText={(text) => change('tags', text)}
                      rule={fieldErrors.tags}
                    >
                      <p
                        role="status"
                        aria-live="polite"
                        data-testid="kb-save-status"
                        className={`mt-1 text-xs ${statusShown.kind === 'failed' ? 'text-red-600 dark:text-red-400' : 'text-[var(--pallox-muted)]'}`}
                      >
                        <span className="font-mono">id: {entry.id}</span>
                        {statusText && <span> · {statusText}</span>}
                      </p>
                    </EntryInput>
                    <div>
                      <MarkdownEditor
                        value={fields.content}
                        readOnly={factory}
                        onChange={(value) => change('content', value)}
                        placeholder="Write operational knowledge…"
                        label="Content"
                      />
                      <FieldRule texts={fieldErrors.content} />
                    </div>
                  </div>
                </Card>
              )
            )}
          </div>
        </div>
      )}
      <ConfirmRemoveDialog
        open={deleteOpen}
        title="Delete Knowledge Base entry"
        confirmLabel="Delete"
        onCancel={() => setDeleteOpen(false)}
        onConfirm={() => void confirmDelete()}
      >
        <p className="text-sm">Delete {fields?.title || entry?.title || 'this entry'}? This cannot be undone.</p>
      </ConfirmRemoveDialog>
      {entry && (
        <ExportToProjectDialog
          open={exportOpen}
          onClose={() => setExportOpen(false)}
          title="Export chunk to project"
          description={`Writes ${fields?.title || entry.title || entry.id} into .tessaryn/chunks.md in the selected project. Existing entry is replaced; other chunks are preserved.`}
          projects={projects}
          onExport={(projectId) => exportKnowledgeToProject([entry.id], projectId)}
        />
      )}
    </div>
  );
}

// Rows below the fold are laid out only when scrolled to.
// A long list creates only the rows near the view.
const ROW_ESTIMATE_PX = 76;
const entryKey = (entry: KbEntry) => entry.id;

interface EntryListProps {
  entries: KbEntry[];
  tab: KbSource;
  openId: string | null;
  onOpen: (id: string) => void;
  /** Counts the searches run: each scrolls the list back to its top. */
  resetKey: number;
}

/** The entries of the tab; unchanged props skip it while the search text is typed. */
const EntryList = memo(function EntryList({ entries, tab, openId, onOpen, resetKey }: EntryListProps) {
  return (
    <section aria-label={tab === 'user' ? 'My Entries' : 'Tessaryn Entries'}>
      <h2 className="mb-2 text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">{tab === 'user' ? 'My Entries' : 'Tessaryn Entries'}</h2>
      {entries.length === 0 ? (
        <p className="text-sm text-[var(--pallox-muted)]">{tab === 'user' ? 'No entries yet' : 'No Tessaryn KB entries'}</p>
      ) : (
        <VirtualRows
          as="ul"
          className="flex flex-col gap-1.5"
          items={entries}
          rowKey={entryKey}
          estimate={ROW_ESTIMATE_PX}
          resetKey={`${tab} ${resetKey}`}
          renderRow={(entry) => (
            <li style={rowOutOfViewStyle(ROW_ESTIMATE_PX)}>
              <button
                type="button"
                data-testid="kb-entry"
                aria-current={entry.id === openId ? 'true' : undefined}
                onClick={() => onOpen(entry.id)}
                className={`w-full rounded-lg border px-3 py-2 text-left transition-colors ${
                  entry.id === openId
                    ? 'border-[#22c55e]/50 bg-[#22c55e]/10'
                    : 'border-[var(--pallox-border)] bg-[var(--pallox-panel)] hover:bg-[var(--pallox-panel-hover)]'
                }`}
              >
                <span className="block truncate text-sm font-semibold">{entry.title || 'Untitled'}</span>
                <span className="mt-1 flex flex-wrap items-center gap-1.5 text-xs text-[var(--pallox-muted)]">
                  <span>{entry.category || 'Uncategorized'}</span>
                  <StatusBadge status={entry.status} />
                  {entry.updated_at && <span>{numericDate(entry.updated_at)}</span>}
                </span>
                {(entry.tags ?? []).length > 0 && (
                  <span className="mt-1 flex flex-wrap gap-1 text-[11px] text-[var(--pallox-muted)]">
                    {(entry.tags ?? []).slice(0, 4).map((tag) => (
                      <span key={tag}>#{tag}</span>
                    ))}
                  </span>
                )}
              </button>
            </li>
          )}
        />
      )}
    </section>
  );
});
