// Notepad: Markdown notes in folders, each with links and attachments, saved while the user types,
// and promoted into the Knowledge Base.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { ArrowUpRight, Download, FilePlus2, Folder, FolderInput, FolderPlus, Link2, NotebookPen, Paperclip, Pencil, Plus, Trash2, Upload, X } from 'lucide-react';
import { promoteNoteToKnowledge } from '../../api/knowledge';
import { getLibrary } from '../../api/library';
import {
  createNote, createNoteFolder, deleteNote, deleteNoteAttachment, deleteNoteFolder, getNote, getNoteFolders, listNotes, moveNote,
  noteAttachmentUrl, renameNoteFolder, updateNote, uploadNoteAttachments,
} from '../../api/notes';
import { errorText } from '../../api/request';
import { MarkdownEditor } from '../../markdown/MarkdownEditor';
import { useAutosave } from '../../state/autosave';
import { Button } from '../../widgets/Button';
import { ExternalLink, safeInternalPath } from '../../widgets/ExternalLink';
import { FileDropZone } from '../../widgets/FileDropZone';
import { PageHeader } from '../../widgets/PageHeader';
import { NotepadDialogs, type DialogState } from './NotepadDialogs';
import {
  GENERAL, answerMessage, folderCounts, formatNoteDate, formatSize, noteChanged, noteKey, notesOf, promoteTitle, readFolders, readNote, readSummaries,
  type NoteEdit, type NoteLink, type NoteSummary, type OpenNote,
} from './rules';
import { useNodeList, useVekConnected } from '../../state/vekState';
import { NodeOfflineBanner } from '../../widgets/NodeOfflineBanner';

const SAVE_DELAY_MS = 800;

interface Target {
  folder: string;
  slug: string;
}

/** A direct write's answer: the body when its status is "ok", else an error with its message. */
function okAnswer(answer: unknown, fallback: string): Record<string, unknown> {
  if (answer && typeof answer === 'object' && (answer as Record<string, unknown>).status === 'ok') return answer as Record<string, unknown>;
  throw new Error(answerMessage(answer, fallback));
}

const NO_NOTES: NoteSummary[] = [];

export function NotepadScreen() {
  const navigate = useNavigate();
  const [folders, setFolders] = useState<string[]>([GENERAL]);
  const { rows: notes, offline, load: loadNotes } = useNodeList(listNotes, (answer) => readSummaries(answer.notes), NO_NOTES);
  const [selected, setSelected] = useState<string | null>(null);
  const [open, setOpen] = useState<OpenNote | null>(null);
  const [edit, setEdit] = useState<NoteEdit>({ title: '', content: '', links: [] });
  const [loading, setLoading] = useState(true);
  const [lastSaved, setLastSaved] = useState<Date | null>(null);
  const [statusKey, setStatusKey] = useState('');
  const [problem, setProblem] = useState('');
  const [dialog, setDialog] = useState<DialogState>(null);
  // What the open note holds in the backend: what it was loaded with, then each successful save.
  const stored = useRef<{ key: string; edit: NoteEdit } | null>(null);
  const uploadPicker = useRef<HTMLInputElement>(null);

  const openKey = open ? noteKey(open.folder, open.slug) : '';
  // Where the Library lies on this machine, as the backend shows it.
  const [libraryRoot, setLibraryRoot] = useState('');
  useEffect(() => {
    getLibrary()
      .then((answer) => setLibraryRoot(typeof answer.root?.display_path === 'string' ? answer.root.display_path : ''))
      .catch(() => {});
  }, []);
  const loadFolders = useCallback(async () => {
    try {
      const answer = await getNoteFolders();
      if (answer.status === 'ok') setFolders(readFolders(answer.folders));
    } catch {
      /* the folders stay as they were */
    }
  }, []);

  useEffect(() => {
    void (async () => {
      await loadFolders();
      await loadNotes();
      setLoading(false);
    })();
  }, [loadFolders, loadNotes]);
  useVekConnected(() => {
    void loadFolders();
    void loadNotes();
  });

  const save = useCallback(
    async (key: string, value: NoteEdit) => {
      const [folder, slug] = JSON.parse(key) as [string, string];
      setStatusKey(key);
      const answer = okAnswer(await updateNote(folder, slug, { title: value.title, content: value.content, links: value.links }), 'Not saved');
      if (stored.current?.key === key) stored.current = { key, edit: value };
      const modified = typeof answer.modified === 'string' ? new Date(answer.modified) : new Date();
      setLastSaved((current) => (stored.current?.key === key ? (Number.isNaN(modified.getTime()) ? new Date() : modified) : current));
      void loadNotes();
    },
    [loadNotes],
  );
  const { status, saver } = useAutosave<NoteEdit>(SAVE_DELAY_MS, save);

  /**
   * Saves the open note now when it holds anything the backend does not, and waits for every save in
   * flight. False when a save failed: the caller keeps the note open.
   */
  const saveOpenNow = useCallback(async (): Promise<boolean> => {
    if (open && stored.current && noteChanged(stored.current.edit, edit)) saver.schedule(openKey, edit);
    return saver.flush();
  }, [open, openKey, edit, saver]);

  const change = (changes: Partial<NoteEdit>) => {
    if (!open) return;
    const next = { ...edit, ...changes };
    setEdit(next);
    saver.schedule(openKey, next);
  };

  const show = (note: OpenNote) => {
    const loaded = { title: note.title, content: note.content, links: note.links };
    stored.current = { key: noteKey(note.folder, note.slug), edit: loaded };
    setOpen(note);
    setEdit(loaded);
  };

  const close = () => {
    stored.current = null;
    setOpen(null);
    setLastSaved(null);
  };

  const openNote = async (target: Target) => {
    if (!(await saveOpenNow())) return;
    try {
      const answer = await getNote(target.folder, target.slug);
      const note = answer.status === 'ok' ? readNote(answer.note) : null;
      if (!note) {
        // An answer without a readable note is a failure too: it is said, not swallowed.
        setProblem(typeof answer.message === 'string' && answer.message ? answer.message : 'Could not open the note.');
        return;
      }
      setLastSaved(null);
      setProblem('');
      show(note);
    } catch (e) {
      setProblem(errorText(e, 'Could not open the note.'));
    }
  };

  const chooseFolder = async (folder: string | null) => {
    if (!(await saveOpenNow())) return;
    setSelected(folder);
    close();
    void loadNotes();
  };

  const newNote = async () => {
    if (!(await saveOpenNow())) return;
    const folder = selected ?? GENERAL;
    try {
      const answer = await createNote(folder, 'Untitled Note');
      if (answer.status !== 'ok' || typeof answer.slug !== 'string') {
        window.alert(answerMessage(answer, 'Could not create note.'));
        return;
      }
      await loadNotes();
      await openNote({ folder: typeof answer.folder === 'string' ? answer.folder : folder, slug: answer.slug });
    } catch (e) {
      window.alert(errorText(e, 'Could not create note. Is the Tessaryn backend running?'));
    }
  };

  const removeNote = async () => {
    if (!open || !window.confirm(`Delete "${edit.title || open.title}"?`)) return;
    try {
      await deleteNote(open.folder, open.slug);
      saver.discard();
      close();
      await loadNotes();
    } catch (e) {
      window.alert(errorText(e, 'Could not delete note. Is the Tessaryn backend running?'));
    }
  };

  const reloadAttachments = async () => {
    if (!open) return;
    try {
      const answer = await getNote(open.folder, open.slug);
      const fresh = answer.status === 'ok' ? readNote(answer.note) : null;
      // Only the attachments: what is typed and not yet saved stays in the editor.
      if (fresh) setOpen((current) => (current && current.slug === fresh.slug && current.folder === fresh.folder ? { ...current, attachments: fresh.attachments } : current));
    } catch {
      /* the list stays as it was */
    }
    void loadNotes();
  };

  /** Changes the open note's attachments; what fails is said, and the list is read again either way. */
  const changeAttachments = async (change: (note: OpenNote) => Promise<unknown>, failure: string) => {
    if (!open) return;
    setProblem('');
    try {
      okAnswer(await change(open), failure);
    } catch (e) {
      setProblem(errorText(e, failure));
    }
    await reloadAttachments();
  };
  const upload = async (files: File[]) => {
    if (files.length > 0) await changeAttachments((note) => uploadNoteAttachments(note.folder, note.slug, files), 'Upload failed.');
  };
  const removeAttachment = (name: string) => changeAttachments((note) => deleteNoteAttachment(note.folder, note.slug, name), 'Could not remove the attachment.');

  const move = async (target: string): Promise<string | null> => {
    if (!open) return null;
    if (!(await saveOpenNow())) return 'The note could not be saved before moving it.';
    try {
      const answer = await moveNote(open.folder, open.slug, target);
      if (answer.status !== 'ok' || typeof answer.slug !== 'string') return answerMessage(answer, 'Move failed.');
      const folder = typeof answer.folder === 'string' ? answer.folder : target;
      stored.current = null;
      await openNote({ folder, slug: answer.slug });
      await Promise.all([loadFolders(), loadNotes()]);
      return null;
    } catch (e) {
      return errorText(e, 'Move failed.');
    }
  };

  const createFolder = async (name: string): Promise<string | null> => {
    try {
      await createNoteFolder(name);
      await Promise.all([loadFolders(), loadNotes()]);
      return null;
    } catch (e) {
      return errorText(e, 'Could not create the folder.');
    }
  };

  const renameFolder = async (from: string, to: string): Promise<string | null> => {
    if (open?.folder === from && !(await saveOpenNow())) return 'The open note could not be saved first.';
    try {
      const answer = await renameNoteFolder(from, to);
      const renamed = typeof answer.folder === 'string' ? answer.folder : to.trim();
      if (selected === from) setSelected(renamed);
      if (open?.folder === from) {
        stored.current = null;
        await openNote({ folder: renamed, slug: open.slug });
      }
      await Promise.all([loadFolders(), loadNotes()]);
      return null;
    } catch (e) {
      return errorText(e, 'Could not rename the folder.');
    }
  };

  const removeFolder = async (name: string) => {
    if (!window.confirm(`Delete folder "${name}" and all its notes?`)) return;
    setProblem('');
    try {
      okAnswer(await deleteNoteFolder(name), 'Could not delete the folder.');
      if (open?.folder === name) {
        saver.discard();
        close();
      }
      if (selected === name) {
        setSelected(null);
        close();
      }
    } catch (e) {
      setProblem(errorText(e, 'Could not delete the folder.'));
    }
    await Promise.all([loadFolders(), loadNotes()]);
  };

  const promote = async (title: string, category: string, tags: string[]): Promise<string | null> => {
    if (!open) return null;
    // A note whose last change is not stored would lose it: the backend replaces the note with a reference.
    if (!(await saveOpenNow())) return 'The note could not be saved, so it was not promoted.';
    try {
      const answer = await promoteNoteToKnowledge({ folder: open.folder, slug: open.slug, title: promoteTitle(title, edit.title, open.title), category, tags });
      const entry = answer.entry as Record<string, unknown> | undefined;
      if (answer.status !== 'ok' || !entry || typeof entry.id !== 'string') {
        window.alert(answerMessage(answer, 'Promotion failed.'));
        return null;
      }
      saver.discard();
      close();
      setDialog(null);
      void loadNotes();
      navigate(`/knowledge/${encodeURIComponent(entry.id)}`);
      return null;
    } catch (e) {
      window.alert(errorText(e, 'Promotion failed.'));
      return null;
    }
  };

  const counts = useMemo(() => folderCounts(notes), [notes]);
  const listed = useMemo(() => notesOf(notes, selected), [notes, selected]);
  const statusText = (() => {
    if (!open) return '';
    if (statusKey === openKey) {
      if (status.kind === 'saving') return 'Saving...';
      if (status.kind === 'saved') return 'Saved';
      if (status.kind === 'failed') return status.message;
    }
    return lastSaved ? `Last saved ${formatNoteDate(lastSaved)}` : '';
  })();
  const failed = open !== null && statusKey === openKey && status.kind === 'failed';

  if (loading) {
    return (
      <div data-testid="notepad-screen">
        <PageHeader title="Notepad" icon={<NotebookPen size={26} aria-hidden />} />
        <p className="text-sm text-[var(--pallox-muted)]">Loading notes...</p>
      </div>
    );
  }

  return (
    <div data-testid="notepad-screen">
      <PageHeader
        title="Notepad"
        icon={<NotebookPen size={26} aria-hidden />}
        actions={
          <Button onClick={() => void newNote()} disabled={!!offline} title={offline || undefined}>
            <Plus size={16} aria-hidden /> New Note
          </Button>
        }
      />
      <NodeOfflineBanner text={offline} />
      {problem && (
        <p role="alert" className="mb-3 rounded-lg border border-red-500/30 bg-red-500/10 px-3 py-2 text-sm text-red-600 dark:text-red-300">
          {problem}
        </p>
      )}
      <div className="grid gap-4 lg:grid-cols-[14rem_16rem_1fr]">
        <nav aria-label="Folders" className="rounded-xl border border-[var(--pallox-border)] bg-[var(--pallox-panel)] p-3">
          <div className="mb-2 flex items-center justify-between">
            <h2 className="text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">Folders</h2>
            <button type="button" aria-label="New folder" title="New folder" onClick={() => setDialog({ kind: 'new-folder' })} className={iconButton}>
              <FolderPlus size={15} aria-hidden />
            </button>
          </div>
          <ul className="flex flex-col gap-0.5 text-sm">
            <FolderRow name="All Notes" count={notes.length} active={selected === null} onChoose={() => void chooseFolder(null)} />
            {folders.map((f) => (
              <FolderRow
                key={f}
                name={f}
                count={counts.get(f) ?? 0}
                active={selected === f}
                onChoose={() => void chooseFolder(f)}
                onRename={f === GENERAL ? undefined : () => setDialog({ kind: 'rename-folder', folder: f })}
                onDelete={f === GENERAL ? undefined : () => void removeFolder(f)}
              />
            ))}
          </ul>
        </nav>

        <section aria-label="Notes" className="rounded-xl border border-[var(--pallox-border)] bg-[var(--pallox-panel)] p-3">
          <h2 className="mb-2 text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">{selected === null ? 'All Notes' : `${selected} Notes`}</h2>
          {listed.length === 0 ? (
            <p className="py-6 text-center text-sm text-[var(--pallox-muted)]">No notes yet</p>
          ) : (
            <ul className="flex flex-col gap-1">
              {listed.map((n) => {
                const active = open !== null && open.folder === n.folder && open.slug === n.slug;
                return (
                  <li key={noteKey(n.folder, n.slug)}>
                    <button
                      type="button"
                      data-testid="note-item"
                      data-slug={n.slug}
                      data-folder={n.folder}
                      aria-current={active ? 'true' : undefined}
                      onClick={() => void openNote(n)}
                      className={`w-full rounded-lg px-3 py-2 text-left text-sm ${active ? 'bg-[#22c55e]/15 ring-1 ring-[#22c55e]/30' : 'hover:bg-zinc-900/5 dark:hover:bg-white/[.06]'}`}
                    >
                      <span className="block truncate font-medium">{n.title || 'Untitled'}</span>
                      <span className="mt-0.5 flex flex-wrap items-center gap-2 text-[11px] text-[var(--pallox-muted)]">
                        {selected === null && <span>{n.folder}</span>}
                        <span>{formatNoteDate(n.modified)}</span>
                        {n.linkCount > 0 && (
                          <span className="inline-flex items-center gap-0.5" aria-label={`${n.linkCount} links`}>
                            <Link2 size={11} aria-hidden /> {n.linkCount}
                          </span>
                        )}
                        {n.attachmentCount > 0 && (
                          <span className="inline-flex items-center gap-0.5" aria-label={`${n.attachmentCount} attachments`}>
                            <Paperclip size={11} aria-hidden /> {n.attachmentCount}
                          </span>
                        )}
                      </span>
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
        </section>

        <section aria-label="Note" className="min-w-0 rounded-xl border border-[var(--pallox-border)] bg-[var(--pallox-panel)] p-4">
          {!open ? (
            <div className="flex flex-col items-center justify-center gap-2 py-16 text-center">
              <FilePlus2 size={32} aria-hidden className="text-[var(--pallox-muted)]" />
              <p className="font-semibold">Select or create a note</p>
              <p className="text-sm text-[var(--pallox-muted)]" data-testid="notes-folder">
                Your notes are stored as portable .md files in {libraryRoot ? `the ${libraryRoot}/notes/ folder` : "the Library's notes folder"}.
              </p>
            </div>
          ) : (
            <div className="flex flex-col gap-4" data-testid="note-editor">
              <div className="flex flex-wrap items-center gap-3">
                <input
                  aria-label="Note title"
                  value={edit.title}
                  onChange={(e) => change({ title: e.target.value })}
                  placeholder="Note title..."
                  className="min-w-0 flex-1 bg-transparent text-lg font-bold outline-none"
                />
                <span className="inline-flex items-center gap-1 text-xs text-[var(--pallox-muted)]">
                  <Folder size={12} aria-hidden /> {open.folder}
                </span>
                <span data-testid="note-save-status" role="status" aria-live="polite" className={`text-xs ${failed ? 'text-red-600 dark:text-red-300' : 'text-[var(--pallox-muted)]'}`}>
                  {statusText}
                </span>
              </div>
              <div className="flex flex-wrap gap-2">
                <Button variant="secondary" className="px-3 py-1.5 text-sm" onClick={() => setDialog({ kind: 'promote', title: edit.title.trim() || open.title })}>
                  <ArrowUpRight size={15} aria-hidden /> Promote to Knowledge Base
                </Button>
                <Button variant="secondary" className="px-3 py-1.5 text-sm" onClick={() => setDialog({ kind: 'move' })}>
                  <FolderInput size={15} aria-hidden /> Move to folder
                </Button>
                <Button variant="danger" className="px-3 py-1.5 text-sm" onClick={() => void removeNote()}>
                  <Trash2 size={15} aria-hidden /> Delete note
                </Button>
              </div>
              <MarkdownEditor value={edit.content} onChange={(content) => change({ content })} placeholder="Start writing or paste AI output..." label="Note content" />

              <div className="grid gap-4 xl:grid-cols-2">
                <LinksPanel links={edit.links} onAdd={() => setDialog({ kind: 'add-link' })} onRemove={(i) => change({ links: edit.links.filter((_, at) => at !== i) })} />
                <section aria-label="Attachments" className="rounded-lg border border-[var(--pallox-border)] p-3">
                  <div className="mb-2 flex items-center justify-between">
                    <h3 className="text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">Attachments</h3>
                    <button type="button" className={`${iconButton} inline-flex items-center gap-1 text-xs`} onClick={() => uploadPicker.current?.click()}>
                      <Upload size={13} aria-hidden /> Upload file
                    </button>
                    <input
                      ref={uploadPicker}
                      type="file"
                      multiple
                      hidden
                      data-testid="note-upload-input"
                      onChange={(e) => {
                        const files = Array.from(e.target.files ?? []);
                        e.target.value = '';
                        void upload(files);
                      }}
                    />
                  </div>
                  {open.attachments.length === 0 ? (
                    <FileDropZone label="Drop files here or click to upload" onFiles={(files) => void upload(files)}>
                      Drop files here or click to upload
                    </FileDropZone>
                  ) : (
                    <>
                      <ul className="mb-2 flex flex-col gap-1 text-sm">
                        {open.attachments.map((a) => {
                          const href = noteAttachmentUrl(open.folder, a.name);
                          return (
                            <li key={a.name} data-testid="note-attachment" className="flex items-center gap-2">
                              <Paperclip size={13} aria-hidden className="shrink-0 text-[var(--pallox-muted)]" />
                              <ExternalLink href={href} className="min-w-0 flex-1 truncate hover:underline">
                                {a.name}
                              </ExternalLink>
                              <span className="text-xs text-[var(--pallox-muted)]">{formatSize(a.size)}</span>
                              <a href={href} download={a.name} aria-label={`Download ${a.name}`} className={iconButton}>
                                <Download size={13} aria-hidden />
                              </a>
                              <button type="button" aria-label={`Remove ${a.name}`} className={iconButton} onClick={() => void removeAttachment(a.name)}>
                                <X size={13} aria-hidden />
                              </button>
                            </li>
                          );
                        })}
                      </ul>
                      <FileDropZone label="Drop or click to add more" className="p-3" onFiles={(files) => void upload(files)}>
                        Drop or click to add more
                      </FileDropZone>
                    </>
                  )}
                </section>
              </div>
            </div>
          )}
        </section>
      </div>

      <NotepadDialogs
        dialog={dialog}
        setDialog={setDialog}
        folders={folders}
        currentFolder={open?.folder ?? ''}
        onAddLink={(link: NoteLink) => change({ links: [...edit.links, link] })}
        onMove={move}
        onCreateFolder={createFolder}
        onRenameFolder={renameFolder}
        onPromote={promote}
      />
    </div>
  );
}

const iconButton =
  'rounded-md p-1.5 text-[var(--pallox-muted)] hover:bg-zinc-900/5 hover:text-[var(--pallox-text)] dark:hover:bg-white/[.06] focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-[#22c55e]/50';

function FolderRow({
  name, count, active, onChoose, onRename, onDelete,
}: { name: string; count: number; active: boolean; onChoose: () => void; onRename?: () => void; onDelete?: () => void }) {
  return (
    <li className="group flex items-center gap-1" data-testid="folder-row" data-folder={name}>
      <button
        type="button"
        aria-current={active ? 'true' : undefined}
        onClick={onChoose}
        className={`flex min-w-0 flex-1 items-center justify-between gap-2 rounded-md px-2 py-1.5 text-left ${active ? 'bg-[#22c55e]/15 font-semibold text-[#16a34a] dark:text-[#22c55e]' : 'hover:bg-zinc-900/5 dark:hover:bg-white/[.06]'}`}
      >
        <span className="truncate">{name}</span>
        <span data-testid="folder-count" className="text-xs text-[var(--pallox-muted)]">
          {count}
        </span>
      </button>
      {onRename && (
        <button
          type="button"
          aria-label={`Rename ${name}`}
          title="Rename"
          onClick={onRename}
          className={`${iconButton} opacity-0 group-hover:opacity-100 focus:opacity-100 group-focus-within:opacity-100`}
        >
          <Pencil size={13} aria-hidden />
        </button>
      )}
      {onDelete && (
        <button
          type="button"
          aria-label={`Delete folder ${name}`}
          title="Delete folder"
          onClick={onDelete}
          className={`${iconButton} opacity-0 group-hover:opacity-100 focus:opacity-100 group-focus-within:opacity-100 hover:text-red-500`}
        >
          <Trash2 size={13} aria-hidden />
        </button>
      )}
    </li>
  );
}

function LinksPanel({ links, onAdd, onRemove }: { links: NoteLink[]; onAdd: () => void; onRemove: (index: number) => void }) {
  return (
    <section aria-label="Links" className="rounded-lg border border-[var(--pallox-border)] p-3">
      <div className="mb-2 flex items-center justify-between">
        <h3 className="text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">Links</h3>
        <button type="button" className={`${iconButton} inline-flex items-center gap-1 text-xs`} onClick={onAdd}>
          <Plus size={13} aria-hidden /> Add link
        </button>
      </div>
      {links.length === 0 ? (
        <p className="text-sm text-[var(--pallox-muted)]">No links added</p>
      ) : (
        <ul className="flex flex-col gap-1 text-sm">
          {links.map((l, i) => (
            <li key={`${i}:${l.url}`} data-testid="note-link" className="flex items-center gap-2">
              <Link2 size={13} aria-hidden className="shrink-0 text-[var(--pallox-muted)]" />
              <NoteLinkAnchor link={l} />
              <button type="button" aria-label={`Remove link ${l.label}`} className={iconButton} onClick={() => onRemove(i)}>
                <X size={13} aria-hidden />
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

/** An outside address opens in a new tab; an address inside the page (a promoted note's entry) navigates here. */
function NoteLinkAnchor({ link }: { link: NoteLink }) {
  const navigate = useNavigate();
  const internal = safeInternalPath(link.url);
  if (internal) {
    return (
      <a
        href={internal}
        onClick={(e) => {
          if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
          e.preventDefault();
          void navigate(internal);
        }}
        className="min-w-0 flex-1 truncate text-[#16a34a] hover:underline dark:text-[#4ade80]"
      >
        {link.label || link.url}
      </a>
    );
  }
  return (
    <ExternalLink href={link.url} className="min-w-0 flex-1 truncate text-[#16a34a] hover:underline dark:text-[#4ade80]">
      {link.label || link.url}
    </ExternalLink>
  );
}

