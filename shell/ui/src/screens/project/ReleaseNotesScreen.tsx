// A project's Release Notes: a curated public changelog of versions confirmed by deploys, and whether
// the deploy publishes it on the live site.
import { useCallback, useEffect, useState } from 'react';
import { ChevronDown, ChevronRight, Globe, History, Lock, Pencil, Plus, Trash2 } from 'lucide-react';
import { createReleaseNote, deleteReleaseNote, listReleaseNotes, setReleaseNotesPublic, updateReleaseNote } from '../../api/projects';
import { fetchDeployHistory } from '../../api/deploy/history';
import { errorText } from '../../api/request';
import type { Project } from '../../state/projects';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { CopyIconButton } from '../../widgets/CopyIconButton';
import { FormDialogFoot } from '../../widgets/DialogActions';
import { ExternalLink } from '../../widgets/ExternalLink';
import { Modal } from '../../widgets/Modal';
import { PageHeader } from '../../widgets/PageHeader';
import { SelectMenu } from '../../widgets/SelectMenu';
import { SubmitForm } from '../../widgets/SubmitForm';
import { FieldLabel, TextArea, TextField } from '../../widgets/TextField';
import { NoProject } from './NoProject';
import { VERSION_SNIPPET, entriesOf, longDate, shippedVersions, versionOptions, type ReleaseNoteEntry } from './releaseNotes';
import { useTabProject } from './useProject';


interface Draft {
  id: string | null;
  version: string;
  title: string;
  notes: string;
  busy: boolean;
  error: string;
}

export function ReleaseNotesScreen() {
  const project = useTabProject();
  if (!project?.id) return <NoProject />;
  return <ReleaseNotes key={project.id} project={project} />;
}

function ReleaseNotes({ project }: { project: Project }) {
  const id = project.id;
  const [entries, setEntries] = useState<ReleaseNoteEntry[]>([]);
  const [isPublic, setPublic] = useState(false);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [switching, setSwitching] = useState(false);
  const [shipped, setShipped] = useState<string[]>([]);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [expanded, setExpanded] = useState(false);

  const load = useCallback(async () => {
    setLoading(true);
    setError('');
    void fetchDeployHistory(50, 0, id, false).then(
      (answer) => setShipped(shippedVersions(answer.history)),
      () => setShipped([]),
    );
    try {
      const answer = await listReleaseNotes(id);
      setEntries(entriesOf(answer));
      setPublic(answer.public === true);
    } catch (e) {
      setError(errorText(e, 'Failed to load release notes'));
    } finally {
      setLoading(false);
    }
  }, [id]);
  useEffect(() => void load(), [load]);

  const toggle = async () => {
    setSwitching(true);
    try {
      const answer = await setReleaseNotesPublic(id, !isPublic);
      setPublic(answer.public === true);
    } catch (e) {
      setError(errorText(e, 'Failed to update visibility'));
    } finally {
      setSwitching(false);
    }
  };

  const save = async () => {
    if (!draft) return;
    const body = { version: draft.version.trim(), title: draft.title.trim(), notes: draft.notes.trim() };
    setDraft({ ...draft, busy: true, error: '' });
    try {
      if (draft.id) await updateReleaseNote(id, draft.id, body);
      else await createReleaseNote(id, body.version, body.title, body.notes);
      setDraft(null);
      await load();
    } catch (e) {
      setDraft((d) => (d ? { ...d, busy: false, error: errorText(e, 'Failed to save') } : d));
    }
  };

  const remove = async (entry: ReleaseNoteEntry) => {
    if (!window.confirm(`Delete the release note for v${entry.version}?`)) return;
    try {
      await deleteReleaseNote(id, entry.id);
      await load();
    } catch (e) {
      setError(errorText(e, 'Failed to delete'));
    }
  };

  const domain = typeof project.domain === 'string' ? project.domain.trim() : '';

  return (
    <div data-testid="release-notes-screen">
      <PageHeader
        title="Release Notes"
        icon={<History size={26} />}
        subtitle="A curated, public-facing changelog — separate from Deploy History. Nothing here is added automatically; pick which shipped versions are worth telling people about."
      />
      {error && (
        <div role="alert" className="mb-4 flex items-center justify-between gap-3 rounded-lg border border-red-500/30 bg-red-500/10 p-3 text-sm text-red-600 dark:text-red-300">
          <span>{error}</span>
          <Button variant="secondary" onClick={() => void load()}>
            Retry
          </Button>
        </div>
      )}
      <Card className="mb-4 flex flex-wrap items-center justify-between gap-4 p-5" data-testid="visibility-card">
        <div className="flex items-start gap-3">
          {isPublic ? <Globe size={18} className="mt-0.5 text-[#22c55e]" /> : <Lock size={18} className="mt-0.5 text-[var(--pallox-muted)]" />}
          <div>
            <p className="font-semibold">{isPublic ? 'Public' : 'Private'}</p>
            <p className="text-sm text-[var(--pallox-muted)]">
              {isPublic
                ? 'Published to release-notes.html on every deploy — anyone with the link can view it.'
                : 'Not published. This page still works for you here; nothing goes live on the deployed site.'}
            </p>
          </div>
        </div>
        <div className="flex gap-2">
          <Button onClick={() => setDraft({ id: null, version: shipped[0] ?? '', title: '', notes: '', busy: false, error: '' })}>
            <Plus size={15} /> Add Entry
          </Button>
          <Button variant="secondary" loading={switching} onClick={() => void toggle()}>
            {isPublic ? 'Make Private' : 'Make Public'}
          </Button>
        </div>
      </Card>

      {loading ? (
        <p className="text-sm text-[var(--pallox-muted)]">Loading…</p>
      ) : entries.length === 0 ? (
        <Card className="p-6 text-sm text-[var(--pallox-muted)]">No release notes yet. Add one for a shipped version, or ask your agent to add the last deploy.</Card>
      ) : (
        <div className="flex flex-col gap-3">
          {entries.map((entry) => (
            <Card key={entry.id} className="p-5" data-testid="release-note">
              <div className="flex items-start justify-between gap-3">
                <div>
                  <p className="text-sm">
                    <span className="font-mono font-semibold">v{entry.version}</span>
                    <span className="ml-2 text-[var(--pallox-muted)]">{longDate(entry.date)}</span>
                  </p>
                  {entry.title && <h2 className="mt-1 font-semibold">{entry.title}</h2>}
                  {entry.notes && <p className="mt-1 whitespace-pre-line text-sm">{entry.notes}</p>}
                </div>
                <div className="flex gap-1">
                  <Button variant="ghost" className="!px-2 !py-1" onClick={() => setDraft({ id: entry.id, version: entry.version, title: entry.title ?? '', notes: entry.notes ?? '', busy: false, error: '' })}>
                    <Pencil size={14} /> Edit
                  </Button>
                  <Button variant="ghost" className="!px-2 !py-1" onClick={() => void remove(entry)}>
                    <Trash2 size={14} /> Delete
                  </Button>
                </div>
              </div>
            </Card>
          ))}
          {isPublic && <p className="text-sm text-[var(--pallox-muted)]">Published at /release-notes.html on your live site after the next deploy.</p>}
        </div>
      )}

      <Card className="mt-6">
        <button type="button" aria-expanded={expanded} onClick={() => setExpanded((v) => !v)} className="flex w-full items-center gap-2 px-5 py-4 text-left font-semibold">
          {expanded ? <ChevronDown size={16} /> : <ChevronRight size={16} />} Reference this version in your app
        </button>
        {expanded && (
          <div className="space-y-3 px-5 pb-5 text-sm">
            <p>
              Every deploy writes the confirmed version to a plain-text <code className="font-mono">VERSION</code> file at the root of your live site — separate from these
              curated notes, and always current with no manual step. Fetch it from your app's own UI to show the running build to yourself or your users.
            </p>
            {domain ? (
              <ExternalLink href={`https://${domain}/VERSION`} className="text-indigo-500 hover:underline">
                {`https://${domain}/VERSION`}
              </ExternalLink>
            ) : (
              <p className="text-[var(--pallox-muted)]">Deploy this project at least once to get its live VERSION URL.</p>
            )}
            <div className="relative">
              <pre className="overflow-x-auto rounded-lg bg-black/[.05] p-3 font-mono text-xs dark:bg-white/[.05]" data-testid="version-snippet">
                {VERSION_SNIPPET}
              </pre>
              <CopyIconButton text={VERSION_SNIPPET} label="Copy snippet" className="absolute right-2 top-2 rounded p-1 hover:bg-black/10 dark:hover:bg-white/10" />
            </div>
            <p className="text-[var(--pallox-muted)]">
              It's plain text, not JSON — read the response body directly. This is exactly how Tamblo shows its own version in the sidebar next to the logo.
            </p>
          </div>
        )}
      </Card>

      <Modal open={draft !== null} onClose={() => setDraft(null)} title={draft?.id ? 'Edit Release Note' : 'Add Release Note'}>
        {draft && (
          <SubmitForm
            className="flex flex-col gap-4"
            onSubmit={() => {
              if (draft.version.trim()) void save();
            }}
          >
            <div>
              {shipped.length > 0 ? (
                <>
                  <FieldLabel>Version</FieldLabel>
                  <SelectMenu value={draft.version} onChange={(version) => setDraft({ ...draft, version })} options={versionOptions(draft.version, shipped)} />
                </>
              ) : (
                <TextField label="Version" placeholder="e.g. 0.3.124" value={draft.version} onChange={(e) => setDraft({ ...draft, version: e.target.value })} />
              )}
              <p className="mt-1 text-xs text-[var(--pallox-muted)]">Sourced from confirmed deploys for this project — not a guess.</p>
            </div>
            <TextField label="Headline" placeholder="e.g. Faster page loads" value={draft.title} onChange={(e) => setDraft({ ...draft, title: e.target.value })} />
            <TextArea label="Description" rows={4} placeholder="What changed, written for the people who use this app." value={draft.notes} onChange={(e) => setDraft({ ...draft, notes: e.target.value })} />
            <FormDialogFoot error={draft.error} saving={draft.busy} disabled={!draft.version.trim()} submitLabel={draft.id ? 'Save Changes' : 'Add Entry'} onCancel={() => setDraft(null)} />
          </SubmitForm>
        )}
      </Modal>
    </div>
  );
}
