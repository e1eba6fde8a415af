// The Chunks catalogue: the user's and the shipped implementation patterns, each with its
// extensions, photos and the projects it was exported to; new, edit and fork, and the export of a
// chunk with its extensions into a project's chunk file.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Box, Check, Code2, Copy, Factory, GitFork, Pencil, Plus, Trash2, Upload } from 'lucide-react';
import {
  chunkAttachmentUrl,
  createChunk,
  deleteChunkAttachment,
  exportChunks,
  forkChunk,
  getChunk,
  getChunksDataLocation,
  listChunks,
  revealChunks,
  updateChunk,
  uploadChunkAttachment,
} from '../../api/chunks';
import { ApiError, errorText, rawFetch } from '../../api/request';
import { readAsDataUrl } from '../../files/fileKinds';
import { MarkdownPreview } from '../../markdown/MarkdownPreview';
import { useProjects } from '../../state/projects';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { DataLocationPanel, useUserDataLocation } from '../../widgets/DataLocationPanel';
import { DialogActions } from '../../widgets/DialogActions';
import { ErrorLine } from '../../widgets/ErrorLine';
import { ExportToProjectDialog } from '../../widgets/ExportToProjectDialog';
import { FileDropZone } from '../../widgets/FileDropZone';
import { FileViewer } from '../../widgets/FileViewer';
import { Modal } from '../../widgets/Modal';
import { PageHeader } from '../../widgets/PageHeader';
import { SegmentedSwitch } from '../../widgets/SegmentedSwitch';
import { TextArea, TextField, inputClass } from '../../widgets/TextField';
import { useCopyMark } from '../../widgets/useBriefMark';
import { VirtualRows, rowOutOfViewStyle } from '../../widgets/VirtualRows';
import { splitList } from '../../widgets/util';
import {
  chunkList,
  chunkSource,
  chunkSummary,
  copyRefText,
  displayTitle,
  exportDescription,
  extensionsLabel,
  extensionsOf,
  filterChunks,
  lastSegments,
  refOf,
  rootChunks,
  tagChips,
  visibleTags,
  type Chunk,
  type ChunkAttachment,
  type ChunkSource,
} from './rules';
import { useNodeList, useVekConnected } from '../../state/vekState';
import { NodeOfflineBanner } from '../../widgets/NodeOfflineBanner';

const INTRO =
  'Reusable frontend + backend patterns. Factory chunks ship with Tessaryn; your chunks are personal. Export to a project so agents can reference them from .tessaryn/chunks.md.';
const PHOTO_TYPES = 'image/jpeg,image/png,image/webp,image/gif';
const NEW_CONTENT_PLACEHOLDER = '## Summary\n\n## Implementation\n\n```css\n/* ... */\n```';

function fieldErrorsOf(error: unknown): Record<string, string[]> {
  return error instanceof ApiError ? error.fieldErrors : {};
}

const NO_CHUNKS: Chunk[] = [];

export function ChunksScreen() {
  const { projects } = useProjects();
  const { rows: chunks, offline, loaded, load: loadList } = useNodeList(listChunks, (answer) => chunkList(answer.chunks), NO_CHUNKS);
  const [tab, setTab] = useState<ChunkSource>('user');
  const [search, setSearch] = useState('');
  const [tag, setTag] = useState<string | null>(null);
  const location = useUserDataLocation(getChunksDataLocation);

  const [openId, setOpenId] = useState<string | null>(null);
  const [open, setOpen] = useState<Chunk | null>(null);
  const [openError, setOpenError] = useState('');
  const [exportOpen, setExportOpen] = useState(false);
  const [newOpen, setNewOpen] = useState(false);
  const [editOpen, setEditOpen] = useState(false);
  const opening = useRef<string | null>(null);

  const loadChunk = useCallback(async (id: string) => {
    opening.current = id;
    try {
      const answer = await getChunk(id);
      if (opening.current !== id) return;
      const chunk = answer.status === 'ok' ? (answer.chunk as Chunk | undefined) : undefined;
      if (chunk && typeof chunk.id === 'string') {
        setOpen(chunk);
        setOpenError('');
      } else setOpenError('Chunk not found');
    } catch (error) {
      if (opening.current === id) setOpenError(errorText(error) || 'Could not load the chunk.');
    }
  }, []);

  useEffect(() => {
    void loadList();
  }, [loadList]);
  useVekConnected(() => void loadList());

  const choose = useCallback(
    (id: string | null) => {
      setOpen(null);
      setOpenError('');
      setOpenId(id);
      opening.current = id;
      if (id) void loadChunk(id);
    },
    [loadChunk],
  );
  const toggle = useCallback((id: string) => choose(openId === id ? null : id), [choose, openId]);

  const chooseTab = (next: ChunkSource) => {
    setTab(next);
    setSearch('');
    setTag(null);
    choose(null);
  };

  const roots = useMemo(() => rootChunks(chunks, tab), [chunks, tab]);
  const chips = useMemo(() => tagChips(roots), [roots]);
  const counts = useMemo(() => {
    const out = new Map<string, number>();
    for (const chunk of chunks) if (chunk.extends) out.set(chunk.extends, (out.get(chunk.extends) ?? 0) + 1);
    return out;
  }, [chunks]);
  const shown = useMemo(() => filterChunks(roots, search, tag), [roots, search, tag]);
  const listed = open ? chunks.find((c) => c.id === open.id) : undefined;
  // The list's record holds the reference the list numbered, which its extensions name.
  const extensions = useMemo(() => (open ? extensionsOf(chunks, listed ?? open) : []), [chunks, open, listed]);

  return (
    <div data-testid="chunks-screen">
      <PageHeader
        title="Chunks"
        icon={<Code2 size={26} className="text-[#22c55e]" aria-hidden />}
        subtitle={INTRO}
        actions={
          tab === 'user' && (
            <Button onClick={() => setNewOpen(true)} disabled={!!offline} title={offline || undefined}>
              <Plus size={16} aria-hidden /> New chunk
            </Button>
          )
        }
      />
      <NodeOfflineBanner text={offline} />
      {!loaded ? (
        <p className="text-sm text-[var(--pallox-muted)]">Loading chunks…</p>
      ) : (
        <div className="grid gap-6 lg:grid-cols-[minmax(260px,360px)_1fr]">
          <div className="flex min-w-0 flex-col gap-4">
            <SegmentedSwitch<ChunkSource> label="Source" options={[['user', 'My Chunks'], ['factory', 'Tessaryn Factory']]} value={tab} onChange={chooseTab} />
            <input
              type="search"
              aria-label="Search chunks"
              placeholder="Search chunks…"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              className={inputClass}
            />
            {chips.length > 0 && (
              <div role="group" aria-label="Tags" className="flex flex-wrap gap-1.5 text-xs">
                <TagChip label="All" active={tag === null} onClick={() => setTag(null)} />
                {chips.map((t) => (
                  <TagChip key={t} label={`#${t}`} active={tag === t} onClick={() => setTag(tag === t ? null : t)} />
                ))}
              </div>
            )}
            <ChunkList
              chunks={shown}
              empty={roots.length === 0 ? 'No chunks yet' : 'No matches'}
              counts={counts}
              openId={openId}
              onToggle={toggle}
              resetKey={`${tab} ${tag ?? ''} ${search}`}
            />
            {tab === 'user' && location && <DataLocationPanel heading="My Chunks folder" location={location} onReveal={() => revealChunks().catch(() => null)} />}
          </div>
          <div className="min-w-0">
            {!openId ? (
              <Card className="p-10 text-center" data-testid="chunk-empty">
                <p className="font-semibold">Select a chunk</p>
                <p className="mt-2 text-sm text-[var(--pallox-muted)]">
                  Chunks are reusable component patterns. Select one to view the implementation, export to a project, or copy the chunk ID for an agent prompt.
                </p>
              </Card>
            ) : openError ? (
              <Card className="p-10 text-center">
                <p role="alert" className="text-sm text-red-600 dark:text-red-400">
                  {openError}
                </p>
              </Card>
            ) : !open ? (
              <Card className="p-10 text-center text-sm text-[var(--pallox-muted)]">Loading chunk…</Card>
            ) : (
              <ChunkDetail
                key={open.id}
                chunk={open}
                listed={listed}
                extensions={extensions}
                onEdit={() => setEditOpen(true)}
                onExport={() => setExportOpen(true)}
                onForked={async (id) => {
                  await loadList();
                  choose(id);
                }}
                onChanged={async () => {
                  await Promise.all([loadChunk(open.id), loadList()]);
                }}
              />
            )}
          </div>
        </div>
      )}
      {open && (
        <ExportToProjectDialog
          open={exportOpen}
          onClose={() => setExportOpen(false)}
          title="Export chunk to project"
          description={exportDescription(displayTitle(open.title), extensions.length)}
          projects={projects}
          onExport={(projectId) => exportChunks([open.id, ...extensions.map((e) => e.id)], projectId)}
          onExported={() => void loadList()}
        />
      )}
      <NewChunkDialog
        open={newOpen}
        onClose={() => setNewOpen(false)}
        onCreated={async (id) => {
          setNewOpen(false);
          await loadList();
          choose(id);
        }}
      />
      {open && (
        <EditChunkDialog
          open={editOpen}
          chunk={open}
          onClose={() => setEditOpen(false)}
          onSaved={async () => {
            setEditOpen(false);
            await Promise.all([loadChunk(open.id), loadList()]);
          }}
        />
      )}
    </div>
  );
}

function TagChip({ label, active, onClick }: { label: string; active: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      aria-pressed={active}
      onClick={onClick}
      className={`rounded-full border px-2.5 py-0.5 ${
        active ? 'border-[#22c55e]/50 bg-[#22c55e]/15 text-[#15803d] dark:text-[#4ade80]' : 'border-[var(--pallox-border)] text-[var(--pallox-muted)] hover:text-inherit'
      }`}
    >
      {label}
    </button>
  );
}

// Cards below the fold are laid out only when scrolled to.
// A long list creates only the cards near the view.
const ROW_ESTIMATE_PX = 60;
const chunkKey = (chunk: Chunk) => chunk.id;

interface ChunkListProps {
  chunks: Chunk[];
  empty: string;
  counts: Map<string, number>;
  openId: string | null;
  onToggle: (id: string) => void;
  /** Changes with the tab, the tag and the search: the list scrolls back to its top. */
  resetKey: string;
}

const ChunkList = memo(function ChunkList({ chunks, empty, counts, openId, onToggle, resetKey }: ChunkListProps) {
  if (chunks.length === 0) return <p className="text-sm text-[var(--pallox-muted)]">{empty}</p>;
  return (
    <VirtualRows
      as="ul"
      className="flex flex-col gap-1.5"
      aria-label="Chunks"
      items={chunks}
      rowKey={chunkKey}
      estimate={ROW_ESTIMATE_PX}
      resetKey={resetKey}
      renderRow={(chunk) => <ChunkCard chunk={chunk} count={counts.get(chunk.id) ?? 0} active={chunk.id === openId} onToggle={onToggle} />}
    />
  );
});

const ChunkCard = memo(function ChunkCard({ chunk, count, active, onToggle }: { chunk: Chunk; count: number; active: boolean; onToggle: (id: string) => void }) {
  const factory = chunkSource(chunk) === 'factory';
  const Icon = factory ? Factory : Box;
  return (
    <li style={rowOutOfViewStyle(ROW_ESTIMATE_PX)}>
      <button
        type="button"
        data-testid="chunk-card"
        aria-expanded={active}
        onClick={() => onToggle(chunk.id)}
        className={`flex w-full items-start gap-2.5 rounded-lg border px-3 py-2 text-left transition-colors ${
          active ? 'border-[#22c55e]/50 bg-[#22c55e]/10' : 'border-[var(--pallox-border)] bg-[var(--pallox-panel)] hover:bg-[var(--pallox-panel-hover)]'
        }`}
      >
        <Icon size={16} className="mt-0.5 shrink-0 text-[var(--pallox-muted)]" aria-hidden />
        <span className="min-w-0 flex-1">
          <span className="flex items-center gap-2">
            <span className="truncate text-sm font-semibold">{displayTitle(chunk.title) || refOf(chunk)}</span>
            {factory && <span className="rounded bg-indigo-500/15 px-1.5 text-[10px] font-semibold uppercase text-indigo-700 dark:text-indigo-300">factory</span>}
          </span>
          <span className="mt-1 flex flex-wrap gap-x-2 text-[11px] text-[var(--pallox-muted)]">
            {visibleTags(chunk.tags)
              .slice(0, 3)
              .map((t) => (
                <span key={t}>#{t}</span>
              ))}
            {count > 0 && <span data-testid="chunk-extension-count">{extensionsLabel(count)}</span>}
          </span>
        </span>
      </button>
    </li>
  );
});

interface ChunkDetailProps {
  chunk: Chunk;
  listed: Chunk | undefined;
  extensions: Chunk[];
  onEdit: () => void;
  onExport: () => void;
  onForked: (id: string) => Promise<void>;
  onChanged: () => Promise<void>;
}

function ChunkDetail({ chunk, listed, extensions, onEdit, onExport, onForked, onChanged }: ChunkDetailProps) {
  const factory = chunkSource(chunk) === 'factory';
  const [copied, copy] = useCopyMark();
  const [forking, setForking] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const summary = chunkSummary(chunk.content);
  const tags = visibleTags(chunk.tags);
  const exportedTo = listed?.exported_to ?? chunk.exported_to ?? [];

  const fork = async () => {
    setForking(true);
    try {
      const answer = await forkChunk(chunk.id);
      const id = answer.status === 'ok' ? (answer.chunk as Chunk | undefined)?.id : undefined;
      if (id) await onForked(id);
    } catch {
      // The chunk stays open as it was.
    } finally {
      setForking(false);
    }
  };

  return (
    <div className="flex flex-col gap-4" data-testid="chunk-detail">
      <Card className="p-5">
        <div className="flex flex-wrap items-center gap-2 text-xs">
          <span
            className={`rounded-full px-2 py-0.5 font-semibold ${factory ? 'bg-indigo-500/15 text-indigo-700 dark:text-indigo-300' : 'bg-[#22c55e]/15 text-[#15803d] dark:text-[#4ade80]'}`}
          >
            {factory ? 'Factory' : 'My Chunk'}
          </span>
          {chunk.forked_from && <span className="rounded-full bg-zinc-500/15 px-2 py-0.5 font-semibold">forked</span>}
          {extensions.length > 0 && <span className="rounded-full bg-zinc-500/15 px-2 py-0.5 font-semibold">{extensionsLabel(extensions.length)}</span>}
        </div>
        <h2 className="mt-2 text-xl font-bold">{displayTitle(chunk.title) || refOf(chunk)}</h2>
        {tags.length > 0 && (
          <p className="mt-1 flex flex-wrap gap-2 text-xs text-[var(--pallox-muted)]">
            {tags.map((t) => (
              <span key={t}>#{t}</span>
            ))}
          </p>
        )}
        <p className="mt-2 flex flex-wrap gap-x-4 font-mono text-xs text-[var(--pallox-muted)]">
          <span data-testid="chunk-ref">ref: {refOf(chunk)}</span>
          <span>id: {chunk.id}</span>
        </p>
        <div className="mt-4 flex flex-wrap gap-2">
          <Button variant="secondary" onClick={() => void copy(copyRefText(chunk, extensions))}>
            {copied ? <Check size={16} aria-hidden /> : <Copy size={16} aria-hidden />} {copied ? 'Copied!' : 'Copy ref'}
          </Button>
          {factory && (
            <Button variant="secondary" onClick={() => void fork()} disabled={forking}>
              <GitFork size={16} aria-hidden /> {forking ? 'Forking…' : 'Fork'}
            </Button>
          )}
          {!factory && (
            <Button variant="secondary" onClick={onEdit}>
              <Pencil size={16} aria-hidden /> Edit
            </Button>
          )}
          <Button variant="secondary" onClick={onExport}>
            <Upload size={16} aria-hidden /> Export
          </Button>
        </div>
        {factory && <p className="mt-3 text-xs text-[var(--pallox-muted)]">Factory chunks are read-only. Fork to create an editable personal copy.</p>}
      </Card>

      <Card className="p-5">
        {summary && (
          <>
            <h3 className="text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">Summary</h3>
            <p className="mt-1 whitespace-pre-line text-sm" data-testid="chunk-summary">
              {summary}
            </p>
          </>
        )}
        <button type="button" aria-expanded={expanded} onClick={() => setExpanded(!expanded)} className="mt-3 text-sm font-semibold text-[#16a34a] hover:underline dark:text-[#4ade80]">
          {expanded ? 'Collapse content' : 'Full content'}
        </button>
        {expanded && (
          <div className="mt-3" data-testid="chunk-content">
            <MarkdownPreview content={chunk.content ?? ''} />
          </div>
        )}
      </Card>

      <PhotosCard chunk={chunk} factory={factory} onChanged={onChanged} />

      {extensions.length > 0 && <ExtensionsCard extensions={extensions} />}

      {exportedTo.length > 0 && (
        <Card className="p-5">
          <h3 className="text-sm font-bold">Exported to</h3>
          <ul className="mt-2 flex flex-col gap-1 text-sm" data-testid="chunk-exported-to">
            {exportedTo.map((record, index) => (
              <li key={`${record.project_id ?? ''}-${index}`} className="flex flex-wrap gap-2">
                <span className="font-semibold">{record.project_name || record.project_id}</span>
                <span className="font-mono text-xs text-[var(--pallox-muted)]" title={record.dest}>
                  {lastSegments(record.dest, 3)}
                </span>
              </li>
            ))}
          </ul>
        </Card>
      )}
    </div>
  );
}

function PhotosCard({ chunk, factory, onChanged }: { chunk: Chunk; factory: boolean; onChanged: () => Promise<void> }) {
  const [uploading, setUploading] = useState(false);
  const [error, setError] = useState('');
  const [viewing, setViewing] = useState<{ name: string; dataUrl: string } | null>(null);
  const photos = chunk.attachments ?? [];

  const upload = async (files: File[]) => {
    setUploading(true);
    setError('');
    let failure = '';
    for (const file of files) {
      try {
        await uploadChunkAttachment(chunk.id, file);
      } catch (err) {
        failure ||= errorText(err) || 'Upload failed.';
      }
    }
    setError(failure);
    setUploading(false);
    await onChanged();
  };

  const remove = async (photo: ChunkAttachment) => {
    setError('');
    try {
      await deleteChunkAttachment(chunk.id, photo.id);
    } catch (err) {
      setError(errorText(err) || 'Delete failed.');
      return;
    }
    await onChanged();
  };

  const view = async (photo: ChunkAttachment) => {
    setError('');
    try {
      const response = await rawFetch(chunkAttachmentUrl(chunk.id, photo.id), { timeoutMs: 30000 });
      if (!response.ok) throw new Error(`Could not open the photo (${response.status})`);
      setViewing({ name: photo.filename || photo.id, dataUrl: await readAsDataUrl(await response.blob()) });
    } catch (err) {
      setError(errorText(err) || 'Could not open the photo.');
    }
  };

  return (
    <Card className="p-5">
      <h3 className="text-sm font-bold">Chunk photos</h3>
      <p className="text-xs text-[var(--pallox-muted)]">Capture screenshots or reference photos for this chunk.</p>
      <ErrorLine text={error} className="mt-2 text-sm text-red-600 dark:text-red-400" testId="chunk-photo-error" />
      {photos.length > 0 && (
        <ul className="mt-3 grid grid-cols-3 gap-2 sm:grid-cols-4" aria-label="Photos">
          {photos.map((photo) => (
            <li key={photo.id} className="group relative aspect-square overflow-hidden rounded-lg border border-[var(--pallox-border)]">
              <button type="button" onClick={() => void view(photo)} aria-label={`View ${photo.filename || photo.id}`} className="h-full w-full">
                <img src={chunkAttachmentUrl(chunk.id, photo.id)} alt={photo.filename || ''} className="h-full w-full object-cover" data-testid="chunk-photo" />
              </button>
              {!factory && (
                <button
                  type="button"
                  aria-label="Delete photo"
                  title="Delete photo"
                  onClick={() => void remove(photo)}
                  className="absolute right-1 top-1 rounded-full bg-black/60 p-1 text-white opacity-0 transition-opacity focus:opacity-100 group-hover:opacity-100 group-focus-within:opacity-100"
                >
                  <Trash2 size={14} aria-hidden />
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {factory ? (
        photos.length === 0 && <p className="mt-3 text-sm text-[var(--pallox-muted)]">No photos</p>
      ) : (
        <FileDropZone label="Add photos" accept={PHOTO_TYPES} capture="environment" onFiles={(files) => void upload(files)} className="mt-3 p-4">
          {uploading ? '...' : photos.length === 0 ? 'Add the first photo' : 'Add photos'}
        </FileDropZone>
      )}
      <FileViewer dataUrl={viewing?.dataUrl ?? null} name={viewing?.name ?? ''} onClose={() => setViewing(null)} />
    </Card>
  );
}

function ExtensionsCard({ extensions }: { extensions: Chunk[] }) {
  const [expanded, setExpanded] = useState<string | null>(null);
  const [cache, setCache] = useState<Record<string, Chunk>>({});
  const [loading, setLoading] = useState<string | null>(null);

  const toggle = async (id: string) => {
    if (expanded === id) {
      setExpanded(null);
      return;
    }
    setExpanded(id);
    if (cache[id]) return;
    setLoading(id);
    try {
      const answer = await getChunk(id);
      const full = answer.status === 'ok' ? (answer.chunk as Chunk | undefined) : undefined;
      if (full) setCache((c) => ({ ...c, [id]: full }));
    } catch {
      // The row stays without content.
    } finally {
      setLoading((current) => (current === id ? null : current));
    }
  };

  return (
    <Card className="p-5">
      <h3 className="text-sm font-bold">Extensions</h3>
      <ul className="mt-2 flex flex-col gap-2" data-testid="chunk-extensions">
        {extensions.map((ext) => (
          <li key={ext.id} className="rounded-lg border border-[var(--pallox-border)]">
            <button type="button" aria-expanded={expanded === ext.id} onClick={() => void toggle(ext.id)} className="flex w-full flex-wrap items-center gap-2 px-3 py-2 text-left text-sm">
              <span className="font-semibold">{displayTitle(ext.title) || refOf(ext)}</span>
              <span className="font-mono text-xs text-[var(--pallox-muted)]">{refOf(ext)}</span>
              {visibleTags(ext.tags)
                .slice(0, 3)
                .map((t) => (
                  <span key={t} className="text-xs text-[var(--pallox-muted)]">
                    #{t}
                  </span>
                ))}
              {loading === ext.id && <span className="text-xs text-[var(--pallox-muted)]">Loading…</span>}
            </button>
            {expanded === ext.id && cache[ext.id] && (
              <div className="border-t border-[var(--pallox-border)] px-3 py-2">
                <MarkdownPreview content={cache[ext.id].content ?? ''} />
              </div>
            )}
          </li>
        ))}
      </ul>
    </Card>
  );
}

interface ChunkFormText {
  title: string;
  tags: string;
  content: string;
}

interface ChunkFormProps {
  open: boolean;
  heading: string;
  wide?: boolean;
  /** The fields' first values each time the dialog opens. */
  initial: ChunkFormText;
  placeholders: ChunkFormText;
  contentLabel: string;
  rows: number;
  submitText: string;
  busyText: string;
  /** Sends the trimmed title, the split tags and the content; a rejection's text is turned into the shown message. */
  onSubmit: (title: string, tags: string[], content: string) => Promise<void>;
  failureText: (detail: string) => string;
  onClose: () => void;
}

/** The dialog of a new or changed chunk: title, tags and content, the failure with its fields, and the buttons. */
function ChunkFormDialog({ open, heading, wide, initial, placeholders, contentLabel, rows, submitText, busyText, onSubmit, failureText, onClose }: ChunkFormProps) {
  const [text, setText] = useState<ChunkFormText>(initial);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [fields, setFields] = useState<Record<string, string[]>>({});

  useEffect(() => {
    if (!open) return;
    setText(initial);
    setError('');
    setFields({});
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const submit = async () => {
    const title = text.title.trim();
    if (!title) {
      setError('Title is required.');
      return;
    }
    setBusy(true);
    setError('');
    setFields({});
    try {
      await onSubmit(title, splitList(text.tags), text.content);
    } catch (err) {
      setFields(fieldErrorsOf(err));
      setError(failureText(errorText(err)));
    } finally {
      setBusy(false);
    }
  };
  const set = (key: keyof ChunkFormText) => (event: { target: { value: string } }) => setText((t) => ({ ...t, [key]: event.target.value }));

  return (
    <Modal open={open} onClose={onClose} title={heading} wide={wide}>
      <div className="flex flex-col gap-4">
        <TextField label="Title" placeholder={placeholders.title} value={text.title} onChange={set('title')} error={fields.title?.join(' ')} />
        <TextField label="Tags (comma-separated)" placeholder={placeholders.tags} value={text.tags} onChange={set('tags')} error={fields.tags?.join(' ')} />
        <TextArea label={contentLabel} rows={rows} mono placeholder={placeholders.content} value={text.content} onChange={set('content')} error={fields.content?.join(' ')} />
        <ErrorLine text={error} className="text-sm text-red-600 dark:text-red-400" />
        <DialogActions onCancel={onClose}>
          <Button onClick={() => void submit()} disabled={busy || !text.title.trim()}>
            {busy ? busyText : submitText}
          </Button>
        </DialogActions>
      </div>
    </Modal>
  );
}

const EMPTY_FORM: ChunkFormText = { title: '', tags: '', content: '' };

function NewChunkDialog({ open, onClose, onCreated }: { open: boolean; onClose: () => void; onCreated: (id: string) => Promise<void> }) {
  return (
    <ChunkFormDialog
      open={open}
      heading="New chunk"
      initial={EMPTY_FORM}
      placeholders={{ title: 'e.g. Sharp container edges', tags: 'css, tailwind, ui', content: NEW_CONTENT_PLACEHOLDER }}
      contentLabel="Content"
      rows={10}
      submitText="Create"
      busyText="Creating…"
      onSubmit={async (title, tags, content) => {
        const answer = await createChunk({ title, tags, content, extends: null });
        const id = answer.status === 'ok' ? (answer.chunk as Chunk | undefined)?.id : undefined;
        if (!id) throw new Error('');
        await onCreated(id);
      }}
      failureText={(detail) => `✗ ${detail || 'Create failed.'}`}
      onClose={onClose}
    />
  );
}

function EditChunkDialog({ open, chunk, onClose, onSaved }: { open: boolean; chunk: Chunk; onClose: () => void; onSaved: () => Promise<void> }) {
  return (
    <ChunkFormDialog
      open={open}
      heading="Edit chunk"
      wide
      initial={{ title: displayTitle(chunk.title), tags: visibleTags(chunk.tags).join(', '), content: chunk.content ?? '' }}
      placeholders={{ title: 'Chunk title', tags: 'css, tailwind, ui…', content: '## Summary\n\nDescribe the chunk…' }}
      contentLabel="Content (markdown)"
      rows={18}
      submitText="Save"
      busyText="Saving…"
      onSubmit={async (title, tags, content) => {
        const answer = await updateChunk(chunk.id, { title, tags, content });
        if (answer.status !== 'ok') throw new Error('');
        await onSaved();
      }}
      failureText={(detail) => (detail ? `Failed to save. Please try again. (${detail})` : 'Failed to save. Please try again.')}
      onClose={onClose}
    />
  );
}
