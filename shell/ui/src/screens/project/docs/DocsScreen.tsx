// The Docs tab: the Markdown documents of the project folder's docs/ folder as a tree, and an editor
// with preview that saves by itself a second after the last change.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { ChevronRight, FilePlus, FileText, Folder, FolderOpen, FolderPlus, Trash2 } from 'lucide-react';
import { createDoc, createDocFolder, deleteDoc, listDocs, readDoc, saveDoc, type DocEntry } from '../../../api/docs';
import { errorText } from '../../../api/request';
import { MarkdownEditor } from '../../../markdown/MarkdownEditor';
import { useAutosave, type SaveStatus } from '../../../state/autosave';
import type { Project } from '../../../state/projects';
import { Button } from '../../../widgets/Button';
import { Card } from '../../../widgets/Card';
import { NameDialog } from '../../../widgets/NameDialog';
import { PageHeader } from '../../../widgets/PageHeader';
import { SelectMenu } from '../../../widgets/SelectMenu';
import { FieldLabel } from '../../../widgets/TextField';
import { NoProject } from '../NoProject';
import { useTabProject } from '../useProject';
import { childFolders, docsIn, fileIndent, folderIndent, folderLevel, folderName, newDocPath, topFolders, withParents } from './tree';

/** Quiet time after the last keystroke before a document is saved. */
export const DOC_SAVE_DELAY_MS = 1000;


export function DocsScreen() {
  const project = useTabProject();
  if (!project) return <NoProject />;
  const folder = (typeof project.projectFolder === 'string' ? project.projectFolder : '').trim();
  if (!folder) {
    return (
      <PageHeader title="Docs" icon={<FileText size={28} />}>
        <Card className="p-6 text-sm text-[var(--pallox-muted)]">Set a project folder in Overview to browse documentation files.</Card>
      </PageHeader>
    );
  }
  return <ProjectDocs key={`${project.id}\n${folder}`} project={project} folder={folder} />;
}

interface OpenDoc {
  path: string;
  name: string;
}

function ProjectDocs({ folder }: { project: Project; folder: string }) {
  const [docs, setDocs] = useState<DocEntry[]>([]);
  const [folders, setFolders] = useState<string[]>([]);
  const [scanning, setScanning] = useState(true);
  const [message, setMessage] = useState('');
  const [open, setOpen] = useState<OpenDoc | null>(null);
  const [content, setContent] = useState('');
  const [saved, setSaved] = useState('');
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const [newDocOpen, setNewDocOpen] = useState(false);
  const [newFolderOpen, setNewFolderOpen] = useState(false);
  // The status as it stood when the open document was opened: that one belongs to an earlier document.
  const [quietStatus, setQuietStatus] = useState<SaveStatus | null>(null);

  const openRef = useRef<OpenDoc | null>(null);
  openRef.current = open;

  const { status, saver } = useAutosave<string>(DOC_SAVE_DELAY_MS, async (path, value) => {
    await saveDoc(folder, path, value);
    if (openRef.current?.path === path) setSaved(value);
  });

  const load = useCallback(async () => {
    setScanning(true);
    try {
      const answer = await listDocs(folder);
      if (answer.status === 'ok') {
        setDocs(Array.isArray(answer.docs) ? answer.docs : []);
        setFolders(Array.isArray(answer.folders) ? answer.folders : []);
      }
    } catch (error) {
      setMessage(errorText(error, 'Could not list the docs folder'));
    } finally {
      setScanning(false);
    }
  }, [folder]);
  useEffect(() => void load(), [load]);

  const expand = (folderPath: string) => setExpanded((was) => new Set([...was, ...withParents(folderPath)]));
  const toggle = (folderPath: string) =>
    setExpanded((was) => {
      const next = new Set(was);
      if (next.has(folderPath)) next.delete(folderPath);
      else next.add(folderPath);
      return next;
    });

  /** Saves what the open document holds unsaved (also after a failed save); false keeps it open. */
  const settleOpenDoc = async () => {
    if (open && content !== saved) saver.schedule(open.path, content);
    return saver.flush();
  };

  const openDoc = async (path: string) => {
    if (!(await settleOpenDoc())) return;
    try {
      const answer = await readDoc(folder, path);
      if (answer.status !== 'ok') return;
      setMessage('');
      setOpen({ path: answer.path, name: answer.name });
      setContent(answer.content ?? '');
      setSaved(answer.content ?? '');
      setQuietStatus(status);
    } catch (error) {
      setMessage(errorText(error, 'Could not open the document'));
    }
  };

  const edit = (value: string) => {
    setContent(value);
    if (open) saver.schedule(open.path, value);
  };

  const remove = async () => {
    if (!open || !window.confirm(`Delete "${open.name}"?`)) return;
    saver.discard();
    try {
      await deleteDoc(folder, open.path);
    } catch (error) {
      setMessage(errorText(error, 'Could not delete the document'));
      return;
    }
    setMessage('');
    setOpen(null);
    setContent('');
    setSaved('');
    await load();
  };

  const created = async (path: string, subfolder: string | null) => {
    setNewDocOpen(false);
    await load();
    if (subfolder) expand(subfolder);
    await openDoc(path);
  };

  const shownStatus: SaveStatus = status === quietStatus ? { kind: 'idle' } : status;
  const empty = !scanning && docs.length === 0 && folders.length === 0;

  const folderRow = (folderPath: string): ReactNode => {
    const level = folderLevel(folderPath);
    const isOpen = expanded.has(folderPath);
    const files = docsIn(docs, folderPath);
    return (
      <li key={`folder:${folderPath}`}>
        <button
          type="button"
          aria-expanded={isOpen}
          onClick={() => toggle(folderPath)}
          style={{ paddingLeft: folderIndent(level) }}
          data-testid="docs-folder"
          className="w-full flex items-center gap-1.5 py-1.5 pr-3 text-left text-sm rounded-md hover:bg-[var(--pallox-panel-hover)]"
        >
          <ChevronRight size={14} aria-hidden className={`shrink-0 transition-transform ${isOpen ? 'rotate-90' : ''}`} />
          {isOpen ? <FolderOpen size={15} aria-hidden className="shrink-0 text-amber-500" /> : <Folder size={15} aria-hidden className="shrink-0 text-amber-500" />}
          <span className="truncate flex-1">{folderName(folderPath)}</span>
          <span className="text-xs text-[var(--pallox-muted)]">{files.length}</span>
        </button>
        {isOpen && (
          <ul>
            {childFolders(folders, folderPath).map(folderRow)}
            {files.map((doc) => docRow(doc, fileIndent(level)))}
          </ul>
        )}
      </li>
    );
  };

  const docRow = (doc: DocEntry, indent: number) => (
    <li key={`doc:${doc.path}`}>
      <button
        type="button"
        onClick={() => void openDoc(doc.path)}
        aria-current={open?.path === doc.path ? 'true' : undefined}
        style={{ paddingLeft: indent }}
        data-testid="docs-file"
        className={`w-full flex items-center gap-1.5 py-1.5 pr-3 text-left text-sm rounded-md ${
          open?.path === doc.path ? 'bg-[#22c55e]/10 text-[#16a34a] dark:text-[#4ade80] font-medium' : 'hover:bg-[var(--pallox-panel-hover)]'
        }`}
      >
        <FileText size={15} aria-hidden className="shrink-0 text-[var(--pallox-muted)]" />
        <span className="truncate">{doc.name}</span>
      </button>
    </li>
  );

  return (
    <PageHeader
      title="Docs"
      icon={<FileText size={28} />}
      actions={
        <>
          <Button variant="secondary" onClick={() => setNewFolderOpen(true)}>
            <FolderPlus size={16} aria-hidden /> New Folder
          </Button>
          <Button onClick={() => setNewDocOpen(true)}>
            <FilePlus size={16} aria-hidden /> New Doc
          </Button>
        </>
      }
    >
      {message && (
        <p role="alert" className="mb-4 rounded-lg border border-red-500/30 bg-red-500/10 p-3 text-sm text-red-600 dark:text-red-300">
          {message}
        </p>
      )}
      <div className="grid gap-4 lg:grid-cols-[280px_minmax(0,1fr)]">
        <Card className="p-2 self-start" data-testid="docs-tree">
          <h2 className="px-3 py-2 font-mono text-xs font-semibold text-[var(--pallox-muted)]">docs/</h2>
          {scanning && docs.length === 0 && <p className="px-3 py-2 text-sm text-[var(--pallox-muted)]">Scanning...</p>}
          {empty && (
            <div className="px-3 py-6 text-center text-sm">
              <p className="text-[var(--pallox-muted)]">No docs yet</p>
              <Button variant="ghost" className="mt-2 text-xs" onClick={() => setNewDocOpen(true)}>
                Create your first document
              </Button>
            </div>
          )}
          <ul>
            {docsIn(docs, '').map((doc) => docRow(doc, folderIndent(0)))}
            {topFolders(folders).map(folderRow)}
          </ul>
        </Card>
        <Card className="p-4 min-w-0">
          {open ? (
            <div className="flex flex-col gap-3" data-testid="docs-editor">
              <div className="flex items-center justify-between gap-3">
                <code className="font-mono text-sm truncate" data-testid="docs-open-path">
                  {open.path}
                </code>
                <Button variant="danger" className="text-xs px-3 py-1.5" onClick={() => void remove()}>
                  <Trash2 size={14} aria-hidden /> Delete doc
                </Button>
              </div>
              <MarkdownEditor
                value={content}
                onChange={edit}
                initialMode="preview"
                status={shownStatus}
                label="Document"
                placeholder="Paste AI output or write markdown here..."
                minHeight={520}
              />
            </div>
          ) : (
            <div className="py-20 text-center">
              <FileText size={36} aria-hidden className="mx-auto mb-3 text-[var(--pallox-muted)]" />
              <p className="font-semibold">Select or create a doc</p>
              <p className="mt-1 text-sm text-[var(--pallox-muted)]">
                All files live in your project's docs/ folder. Paste AI output here and see it rendered cleanly.
              </p>
            </div>
          )}
        </Card>
      </div>
      <NewDocDialog open={newDocOpen} folders={folders} projectFolder={folder} onClose={() => setNewDocOpen(false)} onCreated={created} />
      <NewFolderDialog
        open={newFolderOpen}
        projectFolder={folder}
        onClose={() => setNewFolderOpen(false)}
        onCreated={async (made) => {
          setNewFolderOpen(false);
          await load();
          expand(made);
        }}
      />
    </PageHeader>
  );
}

// The top of docs/ in the subfolder list (no folder path can be this).
const ROOT_CHOICE = '\u0000root';

/** The name, busy flag and refusal of a creation dialog, and the props of its name dialog. */
function useCreation(onClose: () => void, fallback: string) {
  const [name, setName] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const close = () => {
    setError('');
    onClose();
  };
  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError('');
    try {
      await work();
    } catch (err) {
      setError(errorText(err, fallback));
    } finally {
      setBusy(false);
    }
  };
  const props = { value: name, onChange: setName, onCancel: close, canSubmit: name.trim() !== '', submitLabel: 'Create', busy, error };
  return { name, setName, run, props };
}

function NewDocDialog({
  open, folders, projectFolder, onClose, onCreated,
}: {
  open: boolean;
  folders: string[];
  projectFolder: string;
  onClose: () => void;
  onCreated: (path: string, subfolder: string | null) => Promise<void>;
}) {
  const creation = useCreation(onClose, 'Could not create the document');
  const [subfolder, setSubfolder] = useState<string | null>(null);
  const create = () =>
    creation.run(async () => {
      const folder = subfolder && subfolder !== ROOT_CHOICE ? subfolder : null;
      const answer = await createDoc(projectFolder, newDocPath(creation.name, folder));
      if (answer.status !== 'ok') return;
      creation.setName('');
      setSubfolder(null);
      await onCreated(answer.path, folder);
    });
  const options = [{ value: ROOT_CHOICE, label: 'docs/ (root)' }, ...[...folders].sort().map((f) => ({ value: f, label: f }))];
  return (
    <NameDialog open={open} title="New Document" label="Filename" placeholder="my-notes.md" onSubmit={() => void create()} {...creation.props}>
      <div>
        <FieldLabel>Subfolder (optional)</FieldLabel>
        <SelectMenu value={subfolder ?? ''} onChange={setSubfolder} options={options} placeholder="Select folder" />
        <p className="mt-1 text-xs text-[var(--pallox-muted)]">Select a folder or root to create the doc in.</p>
      </div>
    </NameDialog>
  );
}

function NewFolderDialog({
  open, projectFolder, onClose, onCreated,
}: {
  open: boolean;
  projectFolder: string;
  onClose: () => void;
  onCreated: (folder: string) => Promise<void>;
}) {
  const creation = useCreation(onClose, 'Could not create the folder');
  const create = () =>
    creation.run(async () => {
      const answer = await createDocFolder(projectFolder, creation.name.trim());
      if (answer.status !== 'ok') return;
      creation.setName('');
      await onCreated(answer.folder);
    });
  return (
    <NameDialog
      open={open}
      title="New Folder"
      label="Folder Name"
      placeholder="e.g. architecture"
      hint="Created inside docs/"
      onSubmit={() => void create()}
      {...creation.props}
    />
  );
}
