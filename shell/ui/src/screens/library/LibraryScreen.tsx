// My Library: where the user's Library lives on disk, its category folders, and the whole Library
// exported as one archive or imported from one after a preview (never overwriting a file).
import { useEffect, useRef, useState } from 'react';
import { Download, FolderOpen, Library, Loader2, Upload } from 'lucide-react';
import {
  exportLibrary, getLibrary, importLibrary, previewLibraryImport, revealLibrary, revealLibraryCategory,
  type LibraryCategory, type LibraryOverview, type LibraryPreview,
} from '../../api/library';
import { errorText } from '../../api/request';
import { downloadBlob } from '../../files/zip';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { DataLocationPanel } from '../../widgets/DataLocationPanel';
import { PageHeader } from '../../widgets/PageHeader';
import { ARCHIVE_NAME, DEFAULT_ROOT, categoryIcon, importOutcome, previewConflicts, previewSummary } from './rules';


export function LibraryScreen() {
  const [library, setLibrary] = useState<LibraryOverview | null>(null);
  const [file, setFile] = useState<File | null>(null);
  const [preview, setPreview] = useState<LibraryPreview | null>(null);
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState(false);
  const chooser = useRef<HTMLInputElement>(null);

  useEffect(() => {
    let live = true;
    getLibrary()
      .then((answer) => live && setLibrary(answer))
      .catch((error: unknown) => live && setMessage(errorText(error, 'Could not load Library')));
    return () => {
      live = false;
    };
  }, []);

  const reveal = async (open: () => Promise<unknown>) => {
    try {
      await open();
    } catch (error) {
      throw new Error(errorText(error, 'Could not open Library'));
    }
  };

  const exportAll = async () => {
    setBusy(true);
    setMessage('');
    try {
      downloadBlob(await exportLibrary(), ARCHIVE_NAME);
    } catch (error) {
      setMessage(errorText(error, 'Could not export My Library'));
    } finally {
      setBusy(false);
    }
  };

  const inspect = async (chosen: File) => {
    setBusy(true);
    setMessage('');
    setFile(chosen);
    try {
      setPreview(await previewLibraryImport(chosen));
    } catch (error) {
      setPreview(null);
      setMessage(errorText(error, 'Could not inspect Library archive'));
    } finally {
      setBusy(false);
    }
  };

  const importFiles = async (overwrite: boolean) => {
    if (!file) return;
    setBusy(true);
    setMessage('');
    try {
      const outcome = importOutcome(await importLibrary(file, overwrite));
      if (!outcome.keepPreview) {
        setPreview(null);
        setFile(null);
        if (chooser.current) chooser.current.value = '';
      }
      setMessage(outcome.message);
    } catch (error) {
      setMessage(errorText(error, 'Could not import My Library'));
    } finally {
      setBusy(false);
    }
  };

  const root = library?.root ?? { path: DEFAULT_ROOT, display_path: DEFAULT_ROOT };
  const categories: LibraryCategory[] = Array.isArray(library?.categories) ? library.categories : [];

  return (
    <PageHeader title="My Library" icon={<Library size={28} />} subtitle="Portable user content shared across Olvanor applications.">
      {message && (
        <p role="status" data-testid="library-message" className="mb-4 rounded-lg border border-[var(--pallox-border)] bg-black/[.03] dark:bg-white/[.03] p-3 text-sm">
          {message}
        </p>
      )}
      <Card className="p-5 mb-4">
        <h2 className="font-semibold mb-2">Library location</h2>
        <DataLocationPanel location={root} onReveal={() => reveal(revealLibrary)} />
        <p className="mt-3 text-sm text-[var(--pallox-muted)]">
          Knowledge, notes, chunks, capabilities, commands, services, attachments, and collections live here as shared user content.
        </p>
        <div className="mt-4 flex flex-wrap gap-2">
          <Button variant="secondary" onClick={() => void exportAll()} disabled={busy}>
            <Download size={16} aria-hidden /> Export
          </Button>
          <Button variant="secondary" onClick={() => chooser.current?.click()} disabled={busy}>
            <Upload size={16} aria-hidden /> Import
          </Button>
          <input
            ref={chooser}
            type="file"
            hidden
            accept=".olvlib,application/zip"
            data-testid="library-import-input"
            onChange={(event) => {
              const chosen = event.target.files?.[0];
              if (chosen) void inspect(chosen);
            }}
          />
        </div>
      </Card>
      {busy && (
        <p className="mb-4 flex items-center gap-2 text-sm text-[var(--pallox-muted)]">
          <Loader2 size={14} className="animate-spin" aria-hidden /> Preparing Library bundle…
        </p>
      )}
      {preview && (
        <Card className="p-5 mb-4" data-testid="library-preview">
          <h2 className="font-semibold">Import preview</h2>
          <p className="mt-1 text-sm">{previewSummary(preview)}</p>
          {previewConflicts(preview) && <p className="mt-1 text-sm text-amber-600 dark:text-amber-400">{previewConflicts(preview)}</p>}
          <div className="mt-4 flex gap-2">
            <Button
              variant="ghost"
              onClick={() => {
                setPreview(null);
                setFile(null);
              }}
            >
              Cancel
            </Button>
            <Button onClick={() => void importFiles(false)} disabled={busy || preview.status === 'error'}>
              Import files
            </Button>
            {previewConflicts(preview) && (
              <Button variant="secondary" onClick={() => void importFiles(true)} disabled={busy || preview.status === 'error'} title="Replace the files whose content differs with the archive's">
                Import and overwrite conflicts
              </Button>
            )}
          </div>
        </Card>
      )}
      <div className="grid gap-3 sm:grid-cols-2 xl:grid-cols-4">
        {categories.map((category) => {
          const Icon = categoryIcon(category.id);
          return (
            <Card key={category.id} className="p-4 flex items-start gap-3" data-testid="library-category">
              <Icon size={20} aria-hidden className="mt-0.5 shrink-0 text-[#22c55e]" />
              <div className="min-w-0 flex-1">
                <p className="font-medium">{category.label}</p>
                <code className="block break-all font-mono text-xs text-[var(--pallox-muted)]" title={category.path}>
                  {category.display_path}
                </code>
              </div>
              <CategoryOpenButton category={category} onOpen={(id) => reveal(() => revealLibraryCategory(id))} onFailure={setMessage} />
            </Card>
          );
        })}
      </div>
      <p className="mt-6 text-xs text-[var(--pallox-muted)]">
        Tessaryn deployment databases, server profiles, credentials, histories, logs, and caches remain application-owned and are not part of this
        Library.
      </p>
    </PageHeader>
  );
}

function CategoryOpenButton({ category, onOpen, onFailure }: { category: LibraryCategory; onOpen: (id: string) => Promise<void>; onFailure: (text: string) => void }) {
  return (
    <button
      type="button"
      title={`Open ${category.label}`}
      aria-label={`Open ${category.label}`}
      onClick={() => onOpen(category.id).catch((error: unknown) => onFailure(errorText(error, 'Could not open Library')))}
      className="rounded-md p-1.5 text-[var(--pallox-muted)] hover:bg-[var(--pallox-panel-hover)] hover:text-[var(--pallox-text)]"
    >
      <FolderOpen size={16} aria-hidden />
    </button>
  );
}
