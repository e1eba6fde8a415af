// Terminal: one-line shell commands for the project, on this machine or on a saved server, with a
// stored log per project and saved commands on the project record.
import { useEffect, useMemo, useRef, useState } from 'react';
import { Link } from 'react-router';
import { Check, Copy, Loader2, Pencil, Play, Plus, SquareTerminal, Trash2 } from 'lucide-react';
import { fetchProfiles, saveProfileFields } from '../../api/deploy/profiles';
import { runCommand } from '../../api/deploy/runCommand';
import { errorText } from '../../api/request';
import { useProjectSave } from '../../projects/save';
import { useConnections } from '../../state/connections';
import type { Project } from '../../state/projects';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { DialogActions } from '../../widgets/DialogActions';
import { Modal } from '../../widgets/Modal';
import { PageHeader } from '../../widgets/PageHeader';
import { SelectMenu } from '../../widgets/SelectMenu';
import { SubmitForm } from '../../widgets/SubmitForm';
import { FieldLabel, TextField } from '../../widgets/TextField';
import { useCopyMark } from '../../widgets/useBriefMark';
import type { SavedConnection } from '../../widgets/util';
import { ProjectTab } from './NoProject';
import {
  CONTEXTS, commandBody, commandFolder, contextLabel, copyText, entryFromAnswer, guardCommand, historyStep, isRemote, readStoredLog,
  savedCommandConnection, savedLabel, storedLog, type SavedCommand, type TerminalEntry,
} from './terminal';

const now = () => new Date().toLocaleTimeString();
const CONTEXT_OPTIONS = CONTEXTS.map(([value, label]) => ({ value, label }));

type HistoryMap = Record<string, unknown>;

/** The stored map of every project's log; throws when the document cannot be read (then nothing is written). */
async function readHistoryMap(): Promise<HistoryMap> {
  const answer = await fetchProfiles(['dash_image']);
  const profiles = answer.profiles as Record<string, unknown> | undefined;
  if (answer.status !== 'ok' || !profiles || typeof profiles !== 'object') throw new Error('profiles unreadable');
  const map = profiles.terminal_history;
  return map && typeof map === 'object' && !Array.isArray(map) ? { ...(map as HistoryMap) } : {};
}

export function TerminalScreen() {
  return <ProjectTab page={Terminal} />;
}

function Terminal({ project }: { project: Project }) {
  const { connections } = useConnections();
  const { save } = useProjectSave();
  const connectionList = useMemo(() => Object.entries(connections).map(([id, c]) => ({ ...c, id: c.id ?? id })), [connections]);
  const [context, setContext] = useState('local-shell');
  const [connId, setConnId] = useState('');
  const [log, setLog] = useState<TerminalEntry[]>([]);
  const logRef = useRef<TerminalEntry[]>([]);
  const [input, setInput] = useState('');
  const [running, setRunning] = useState(false);
  const [cursor, setCursor] = useState<number | null>(null);
  const [copied, copy] = useCopyMark();
  const [editing, setEditing] = useState<{ id: string | null; label: string; cmd: string; context: string; connId: string } | null>(null);
  const [runningSaved, setRunningSaved] = useState<string | null>(null);
  const [results, setResults] = useState<Record<string, { exitCode: number; stdout: string; stderr: string }>>({});
  const inputRef = useRef<HTMLInputElement>(null);
  const paneRef = useRef<HTMLDivElement>(null);
  // Stored-log writes run one after another, each carrying the newest whole log.
  const writes = useRef<Promise<void>>(Promise.resolve());
  const folder = commandFolder(project);
  const saved: SavedCommand[] = Array.isArray(project.terminalCommands) ? (project.terminalCommands as SavedCommand[]) : [];

  useEffect(() => {
    let current = true;
    readHistoryMap().then(
      (map) => {
        if (!current) return;
        logRef.current = readStoredLog(map[project.id]);
        setLog(logRef.current);
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [project.id]);

  useEffect(() => {
    if (connId && connectionList.some((c) => c.id === connId)) return;
    setConnId(connectionList[0]?.id ?? '');
  }, [connectionList, connId]);

  useEffect(() => {
    paneRef.current?.scrollTo({ top: paneRef.current.scrollHeight });
  }, [log]);

  const store = (entries: TerminalEntry[] | null) => {
    writes.current = writes.current.then(async () => {
      let map: HistoryMap;
      try {
        map = await readHistoryMap();
      } catch {
        return; // A document that could not be read is never replaced.
      }
      if (entries) map[project.id] = storedLog(entries);
      else delete map[project.id];
      await saveProfileFields({ terminal_history: Object.keys(map).length > 0 ? map : null });
    });
  };

  const append = (entry: TerminalEntry) => {
    const next = [...logRef.current, entry];
    logRef.current = next;
    setLog(next);
    store(next);
  };

  const connectionFor = (id?: string): SavedConnection | null => {
    if (id !== undefined) return connectionList.find((c) => c.id === id) ?? null;
    return connectionList.find((c) => c.id === connId) ?? null;
  };

  const runTyped = async () => {
    const command = input.trim();
    if (!command || running) return;
    const refusal = guardCommand(command);
    if (refusal) {
      append({ command, context, exitCode: 1, stdout: '', stderr: refusal, timestamp: now() });
      setInput('');
      return;
    }
    setRunning(true);
    try {
      const answer = await runCommand(commandBody(command, context, folder, connectionFor()));
      append(entryFromAnswer(command, context, answer, now()));
    } catch (error) {
      append({ command, context, exitCode: 1, stdout: '', stderr: errorText(error, 'Request failed'), timestamp: now() });
    } finally {
      setInput('');
      setCursor(null);
      setRunning(false);
      setTimeout(() => inputRef.current?.focus(), 0);
    }
  };

  const runSaved = async (item: SavedCommand) => {
    if (runningSaved) return;
    setRunningSaved(item.id);
    setResults((r) => ({ ...r, [item.id]: { exitCode: 0, stdout: '', stderr: '' } }));
    try {
      const connection = isRemote(item.context) ? savedCommandConnection(connectionList, item.connId, connId) : null;
      const answer = await runCommand(commandBody(item.cmd, item.context, folder, connection));
      const entry = entryFromAnswer(item.cmd, item.context, answer, now());
      setResults((r) => ({ ...r, [item.id]: { exitCode: entry.exitCode, stdout: entry.stdout, stderr: entry.stderr } }));
      append(entry);
    } catch (error) {
      setResults((r) => ({ ...r, [item.id]: { exitCode: 1, stdout: '', stderr: errorText(error, 'Request failed') } }));
    } finally {
      setRunningSaved(null);
    }
  };

  const saveCommand = async () => {
    if (!editing || !editing.cmd.trim()) return;
    const label = savedLabel(editing.label, editing.cmd);
    const fields = { label, cmd: editing.cmd, context: editing.context, ...(isRemote(editing.context) && editing.connId ? { connId: editing.connId } : {}) };
    const list = editing.id
      ? saved.map((c) => {
          if (c.id !== editing.id) return c;
          const next: SavedCommand = { ...c, ...fields };
          if (!isRemote(editing.context) || !editing.connId) delete next.connId;
          return next;
        })
      : [...saved, { id: `tcmd_${Date.now()}`, ...fields }];
    if (await save({ ...project, terminalCommands: list } as Project)) setEditing(null);
  };

  const clear = () => {
    logRef.current = [];
    setLog([]);
    store(null);
  };

  const remoteWithout = isRemote(context) && !connectionFor();

  return (
    <div data-testid="terminal-screen">
      <PageHeader
        title="Terminal"
        icon={<SquareTerminal size={26} />}
        actions={
          log.length > 0 && (
            <>
              <Button
                variant="secondary"
                title="Copy terminal output"
                onClick={() => void copy(copyText(log))}
              >
                {copied ? <Check size={15} /> : <Copy size={15} />} {copied ? 'Copied' : 'Copy'}
              </Button>
              <Button variant="secondary" onClick={clear}>
                <Trash2 size={15} /> Clear
              </Button>
            </>
          )
        }
      />
      <div className="mb-3 flex flex-wrap items-center gap-3">
        <div className="w-56">
          <SelectMenu value={context} onChange={setContext} options={CONTEXT_OPTIONS} />
        </div>
        {isRemote(context) &&
          (connectionList.length > 0 ? (
            <div className="w-56">
              <SelectMenu value={connId} onChange={setConnId} options={connectionList.map((c) => ({ value: c.id!, label: c.name || c.host || c.id! }))} />
            </div>
          ) : (
            <span className="text-sm text-[var(--pallox-muted)]">
              No server connections. <Link to="/servers" className="text-indigo-500 hover:underline">Add in Servers</Link>
            </span>
          ))}
      </div>
      <Card className="mb-2">
        <div ref={paneRef} className="h-96 overflow-auto bg-black/[.04] p-4 font-mono text-xs dark:bg-black/40" data-testid="terminal-log">
          {log.length === 0 ? (
            <p className="text-[var(--pallox-muted)]">Run commands for {String(project.name ?? '')}. Output will appear here. Use ↑/↓ to navigate history.</p>
          ) : (
            log.map((entry, i) => (
              <div key={i} className="mb-3" data-testid="terminal-entry">
                <div>
                  <span className="text-[var(--pallox-muted)]">{entry.timestamp}</span> <span className="text-indigo-500">[{entry.context}]</span>{' '}
                  <span className="text-[#22c55e]">$</span> {entry.command}
                </div>
                {entry.stdout && <pre className="whitespace-pre-wrap">{entry.stdout}</pre>}
                {entry.stderr && <pre className="whitespace-pre-wrap text-red-500">{entry.stderr}</pre>}
                {entry.exitCode !== 0 && <div className="text-amber-500">exit code: {entry.exitCode}</div>}
              </div>
            ))
          )}
        </div>
      </Card>
      <div className="mb-8 flex items-center gap-2">
        <span className="font-mono text-[#22c55e]">$</span>
        <input
          ref={inputRef}
          aria-label="Command"
          value={input}
          disabled={running}
          placeholder="Type a command… (↑/↓ for history)"
          onChange={(e) => {
            setInput(e.target.value);
            setCursor(null);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              void runTyped();
            } else if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
              e.preventDefault();
              const [next, text] = historyStep(log, cursor, e.key === 'ArrowUp' ? 'up' : 'down');
              setCursor(next);
              if (text !== null) setInput(text);
            }
          }}
          className="w-full rounded-lg border border-[var(--pallox-border)] bg-black/[.03] px-3 py-2 font-mono text-sm outline-none focus:border-[#22c55e]/60 dark:bg-white/[.03]"
        />
        <Button aria-label="Run command" disabled={!input.trim() || running || remoteWithout} loading={running} onClick={() => void runTyped()}>
          <Play size={15} />
        </Button>
      </div>

      <div className="mb-3 flex items-center justify-between">
        <h2 className="font-semibold">Saved Commands</h2>
        <Button variant="secondary" onClick={() => setEditing({ id: null, label: '', cmd: '', context: 'local-shell', connId: '' })}>
          <Plus size={15} /> Add command
        </Button>
      </div>
      {saved.length === 0 ? (
        <p className="text-sm text-[var(--pallox-muted)]">No saved commands yet. Add one to run it instantly from this page.</p>
      ) : (
        <div className="flex flex-col gap-2">
          {saved.map((item) => {
            const result = results[item.id];
            const connection = item.connId ? connectionList.find((c) => c.id === item.connId) : undefined;
            return (
              <Card key={item.id} className="p-3" data-testid="saved-command">
                <div className="flex items-center gap-3">
                  <Button variant="secondary" className="!px-2 !py-1" title="Run" aria-label={`Run ${item.label}`} disabled={runningSaved !== null} onClick={() => void runSaved(item)}>
                    {runningSaved === item.id ? <Loader2 size={14} className="animate-spin" /> : <Play size={14} />}
                  </Button>
                  <div className="min-w-0 flex-1">
                    <p className="text-sm font-medium">
                      {item.label} <span className="text-xs text-[var(--pallox-muted)]">{contextLabel(item.context)}</span>
                      {connection && <span className="ml-2 text-xs text-[var(--pallox-muted)]">{connection.name}</span>}
                    </p>
                    <p className="truncate font-mono text-xs text-[var(--pallox-muted)]">{item.cmd}</p>
                  </div>
                  {result && runningSaved !== item.id && (
                    <span className={`rounded px-1.5 text-xs ${result.exitCode === 0 ? 'bg-[#22c55e]/15 text-[#16a34a]' : 'bg-red-500/15 text-red-500'}`}>
                      {result.exitCode === 0 ? '✓' : `exit ${result.exitCode}`}
                    </span>
                  )}
                  <button type="button" title="Edit" aria-label="Edit" className="rounded p-1 hover:bg-black/5 dark:hover:bg-white/10" onClick={() => setEditing({ id: item.id, label: item.label, cmd: item.cmd, context: item.context, connId: item.connId ?? '' })}>
                    <Pencil size={14} />
                  </button>
                  <button type="button" title="Delete" aria-label="Delete" className="rounded p-1 text-red-500 hover:bg-red-500/10" onClick={() => void save({ ...project, terminalCommands: saved.filter((c) => c.id !== item.id) } as Project)}>
                    <Trash2 size={14} />
                  </button>
                </div>
                {result && (result.stdout || result.stderr) && (
                  <pre className="mt-2 max-h-48 overflow-auto whitespace-pre-wrap rounded bg-black/[.04] p-2 font-mono text-xs dark:bg-black/40">
                    {result.stdout}
                    {result.stderr && <span className="text-red-500">{result.stderr}</span>}
                  </pre>
                )}
              </Card>
            );
          })}
        </div>
      )}

      <Modal open={editing !== null} onClose={() => setEditing(null)} title={editing?.id ? 'Edit command' : 'Add command'}>
        {editing && (
          <SubmitForm className="flex flex-col gap-4" onSubmit={() => void saveCommand()}>
            <TextField label="Label" autoFocus placeholder="e.g. Start dev server" value={editing.label} onChange={(e) => setEditing({ ...editing, label: e.target.value })} />
            <div>
              <FieldLabel>Shell context</FieldLabel>
              <SelectMenu value={editing.context} onChange={(value) => setEditing({ ...editing, context: value, connId: isRemote(value) ? editing.connId : '' })} options={CONTEXT_OPTIONS} />
            </div>
            {isRemote(editing.context) && (
              <div>
                <FieldLabel>Server connection</FieldLabel>
                {connectionList.length > 0 ? (
                  <SelectMenu
                    value={editing.connId}
                    onChange={(value) => setEditing({ ...editing, connId: value })}
                    options={[{ value: '', label: '— select server —' }, ...connectionList.map((c) => ({ value: c.id!, label: c.name || c.host || c.id! }))]}
                  />
                ) : (
                  <p className="text-sm text-[var(--pallox-muted)]">
                    No server connections configured. <Link to="/servers" className="text-indigo-500 hover:underline">Add one in Servers.</Link>
                  </p>
                )}
              </div>
            )}
            <TextField label="Command" mono placeholder="npm run dev" value={editing.cmd} onChange={(e) => setEditing({ ...editing, cmd: e.target.value })} />
            <DialogActions onCancel={() => setEditing(null)}>
              <Button type="submit" disabled={!editing.cmd.trim()}>
                {editing.id ? 'Save' : 'Add'}
              </Button>
            </DialogActions>
          </SubmitForm>
        )}
      </Modal>
    </div>
  );
}
