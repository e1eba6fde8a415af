// Backups: complete timestamped copies of the project folder made on the backend's machine, with a
// note each, restored over the project folder or deleted.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Archive, Check, HardDriveDownload, Pencil, RotateCcw, Trash2, X } from 'lucide-react';
import { listBackupFolders, runCommand, writeBackupNote, type BackupFolder } from '../../api/deploy/runCommand';
import { errorText } from '../../api/request';
import type { Project } from '../../state/projects';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { PageHeader } from '../../widgets/PageHeader';
import { TextField } from '../../widgets/TextField';
import { BusyLine } from '../../widgets/Spinner';
import {
  BACKUP_COMMAND_SECONDS, backupDate, backupName, backupsFolder, commandResult, createBackupCommand, deleteBackupCommand, folderName,
  isSafeBackupPath, restoreBackupCommand, type ResultLine,
} from './backups';
import { ProjectTab } from './NoProject';


export function BackupsScreen() {
  return <ProjectTab page={Backups} />;
}

function Backups({ project }: { project: Project }) {
  const folder = (typeof project.projectFolder === 'string' ? project.projectFolder : '').trim();
  const backups = folder ? backupsFolder(folder) : '';
  const [list, setList] = useState<BackupFolder[]>([]);
  const [loading, setLoading] = useState(false);
  const [note, setNote] = useState('');
  const [creating, setCreating] = useState(false);
  const [result, setResult] = useState<ResultLine | null>(null);
  const [question, setQuestion] = useState<{ kind: 'restore' | 'delete'; name: string } | null>(null);
  const [running, setRunning] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ name: string; text: string } | null>(null);

  const load = useCallback(async () => {
    if (!folder) return;
    setLoading(true);
    try {
      setList(await listBackupFolders(backups));
    } catch {
      setList([]);
    } finally {
      setLoading(false);
    }
  }, [folder, backups]);
  useEffect(() => void load(), [load]);

  const run = (command: string) => runCommand({ context: 'local-shell', command, path: folder, timeout: BACKUP_COMMAND_SECONDS });

  const create = async () => {
    if (!folder) return;
    if (!isSafeBackupPath(folder) || !isSafeBackupPath(backups)) {
      setResult({ status: 'error', message: 'Folder path contains invalid characters.' });
      return;
    }
    setResult(null);
    setCreating(true);
    const name = backupName(folder, new Date());
    try {
      const answer = await run(createBackupCommand(folder, name));
      const line = commandResult(answer, { okFallback: 'Backup created', failed: 'Backup failed', errorFirst: 'stdout' });
      setResult(line);
      if (line.status !== 'error') {
        let noteFailure = '';
        if (note.trim()) await writeBackupNote(`${backups}/${name}`, note.trim()).catch((e: unknown) => (noteFailure = errorText(e, 'unknown error')));
        if (noteFailure) setResult({ status: 'error', message: `${line.message}, but its note was not saved: ${noteFailure}` });
        else setNote('');
        await load();
      }
    } catch (e) {
      const message = errorText(e, 'Backup failed');
      setResult({ status: 'error', message: message.includes('non-JSON') ? 'Backend server is not running. Start the Tessaryn backend to use local backups.' : message });
    } finally {
      setCreating(false);
    }
  };

  const act = async (entry: BackupFolder, kind: 'restore' | 'delete') => {
    setQuestion(null);
    if (!folder || !isSafeBackupPath(folder) || !entry.path || !isSafeBackupPath(entry.path)) return;
    setRunning(entry.name);
    const failed = kind === 'restore' ? 'Restore failed' : 'Delete failed';
    try {
      const command = kind === 'restore' ? restoreBackupCommand(folder, entry.path, entry.name) : deleteBackupCommand(entry.path, entry.name);
      const ok = kind === 'restore' ? `Restored from ${entry.name}` : `Deleted ${entry.name}`;
      const line = commandResult(await run(command), { ok, failed, errorFirst: 'stderr' });
      setResult(line);
      if (kind === 'delete' && line.status !== 'error') await load();
    } catch (e) {
      setResult({ status: 'error', message: errorText(e, failed) });
    } finally {
      setRunning(null);
    }
  };

  const saveNote = async () => {
    if (!editing) return;
    try {
      await writeBackupNote(`${backups}/${editing.name}`, editing.text.trim());
      setEditing(null);
      await load();
    } catch (e) {
      setResult({ status: 'error', message: `Failed to save note: ${errorText(e, 'unknown error')}` });
    }
  };

  return (
    <div data-testid="backups-screen">
      <PageHeader title="Backups" icon={<Archive size={26} />} />
      <Card className="mb-6 space-y-4 p-5">
        <h2 className="flex items-center gap-2 font-semibold">
          <HardDriveDownload size={16} /> Quick Folder Backup
        </h2>
        <p className="text-sm text-[var(--pallox-muted)]">
          Creates a complete timestamped copy of {project.name}'s project folder inside a {folderName(folder)} Backups subfolder within the project.
        </p>
        <TextField label="Project Folder" readOnly mono value={folder || 'No folder configured'} />
        {folder && <TextField label="Backups Folder" readOnly mono value={backups} />}
        <TextField label="Note (optional)" placeholder="e.g. Implementing new AI Features next" value={note} onChange={(e) => setNote(e.target.value)} />
        <Button onClick={() => void create()} loading={creating} disabled={!folder}>
          <Archive size={15} /> Create Backup
        </Button>
        {result && <ResultBox result={result} />}
      </Card>
      {folder && (
        <Card className="space-y-3 p-5">
          <h2 className="flex items-center gap-2 font-semibold">
            <RotateCcw size={16} /> Restore &amp; Delete
          </h2>
          <p className="text-sm text-[var(--pallox-muted)]">Restore replaces the project folder with a backup. Delete removes a backup permanently.</p>
          {loading ? (
            <BusyLine text="Loading backups..." />
          ) : list.length === 0 ? (
            <p className="text-sm text-[var(--pallox-muted)]">No backups found. Create one above.</p>
          ) : (
            <ul className="divide-y divide-[var(--pallox-border)]" data-testid="backup-list">
              {list.map((entry) => (
                <BackupRow
                  key={entry.name}
                  entry={entry}
                  question={question?.name === entry.name ? question.kind : null}
                  busy={running !== null}
                  running={running === entry.name}
                  editing={editing?.name === entry.name ? editing.text : null}
                  onAsk={(kind) => setQuestion({ kind, name: entry.name })}
                  onAnswer={(yes) => (yes && question ? void act(entry, question.kind) : setQuestion(null))}
                  onEdit={(text) => setEditing(text === null ? null : { name: entry.name, text })}
                  onSaveNote={() => void saveNote()}
                />
              ))}
            </ul>
          )}
        </Card>
      )}
    </div>
  );
}

function ResultBox({ result }: { result: ResultLine }) {
  const look =
    result.status === 'ok'
      ? 'border-[#22c55e]/30 bg-[#22c55e]/10 text-[#16a34a] dark:text-[#22c55e]'
      : result.status === 'running'
        ? 'border-amber-500/30 bg-amber-500/10 text-amber-700 dark:text-amber-300'
        : 'border-red-500/30 bg-red-500/10 text-red-600 dark:text-red-300';
  const heading = result.status === 'ok' ? 'Success' : result.status === 'running' ? 'Still running' : 'Failed';
  return (
    <div role="status" className={`rounded-lg border p-3 text-sm ${look}`} data-testid="backup-result">
      <p className="font-semibold">{heading}</p>
      <p className="whitespace-pre-wrap font-mono text-xs">{result.message.trim()}</p>
    </div>
  );
}

function BackupRow(props: {
  entry: BackupFolder;
  question: 'restore' | 'delete' | null;
  busy: boolean;
  running: boolean;
  editing: string | null;
  onAsk: (kind: 'restore' | 'delete') => void;
  onAnswer: (yes: boolean) => void;
  onEdit: (text: string | null) => void;
  onSaveNote: () => void;
}) {
  const { entry, question, busy, running, editing } = props;
  const date = backupDate(entry.name);
  const field = useRef<HTMLInputElement>(null);
  const isEditing = editing !== null;
  useEffect(() => {
    if (isEditing) field.current?.focus();
  }, [isEditing]);
  return (
    <li className="py-3" data-testid="backup-entry">
      <div className="flex flex-wrap items-center justify-between gap-3">
        <div>
          <p className="font-mono text-sm">{entry.name}</p>
          {date && (
            <p className="text-xs text-[var(--pallox-muted)]">
              {date.toLocaleString(undefined, { month: 'short', day: 'numeric', year: 'numeric', hour: '2-digit', minute: '2-digit' })}
            </p>
          )}
        </div>
        {question ? (
          <div className="flex items-center gap-2 text-sm">
            <span>{question === 'restore' ? 'Replace project?' : 'Delete backup?'}</span>
            <Button variant={question === 'delete' ? 'danger' : 'primary'} className="!px-3 !py-1" onClick={() => props.onAnswer(true)}>
              Yes
            </Button>
            <Button variant="secondary" className="!px-3 !py-1" onClick={() => props.onAnswer(false)}>
              No
            </Button>
          </div>
        ) : (
          <div className="flex items-center gap-1">
            <Button variant="secondary" className="!px-3 !py-1" disabled={busy} loading={running} onClick={() => props.onAsk('restore')}>
              <RotateCcw size={14} /> Restore
            </Button>
            <Button variant="danger" className="!px-3 !py-1" disabled={busy} onClick={() => props.onAsk('delete')}>
              <Trash2 size={14} /> Delete
            </Button>
            <button type="button" title="Edit note" aria-label="Edit note" disabled={busy} onClick={() => props.onEdit(entry.note ?? '')} className="rounded p-1.5 hover:bg-black/5 disabled:opacity-50 dark:hover:bg-white/10">
              <Pencil size={14} />
            </button>
          </div>
        )}
      </div>
      {editing !== null ? (
        <div className="mt-2 flex items-center gap-2">
          <input
            ref={field}
            value={editing}
            placeholder="Add a note..."
            onChange={(e) => props.onEdit(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                props.onSaveNote();
              }
            }}
            className="w-full rounded-lg border border-[var(--pallox-border)] bg-black/[.03] px-3 py-1.5 text-sm outline-none dark:bg-white/[.03]"
          />
          <button type="button" aria-label="Save note" onClick={props.onSaveNote} className="rounded p-1.5 hover:bg-black/5 dark:hover:bg-white/10">
            <Check size={14} />
          </button>
          <button type="button" aria-label="Cancel" onClick={() => props.onEdit(null)} className="rounded p-1.5 hover:bg-black/5 dark:hover:bg-white/10">
            <X size={14} />
          </button>
        </div>
      ) : entry.note ? (
        <p className="mt-1 text-sm text-[var(--pallox-muted)]">{entry.note}</p>
      ) : (
        <button type="button" className="mt-1 text-xs text-indigo-500 hover:underline" onClick={() => props.onEdit('')}>
          + Add note
        </button>
      )}
    </li>
  );
}
