// The project editor: name, folder, branding, source mode, server, domain, port and links of a project,
// with the field checks and, while a project is created, the server's check of the chosen port.
import { useEffect, useMemo, useRef, useState, type Dispatch, type SetStateAction } from 'react';
import { Check, Copy, FileUp, Plus, Trash2, X } from 'lucide-react';
import { checkZomPort, chooseFolder, type Answer } from '../../api';
import { errorText } from '../../api/request';
import { useAuth } from '../../auth/AuthProvider';
import {
  PALETTE_LIMIT, findProjectByServiceName, findProjectOnPort, folderSlug, followedFolder, nextFreeProjectPort, nextPaletteColor,
  parsePortNumber, portClashText, validateDomain, validatePort, validateProjectFolder, validateProjectName, type ProjectForm,
} from '../../projects/rules';
import type { Project } from '../../state/projects';
import { Button } from '../../widgets/Button';
import { DialogActions } from '../../widgets/DialogActions';
import { ErrorLine } from '../../widgets/ErrorLine';
import { FolderPathInput } from '../../widgets/FolderPathInput';
import { Modal } from '../../widgets/Modal';
import { readPictureFile, safeImageSrc } from '../../widgets/pictures';
import { SelectMenu } from '../../widgets/SelectMenu';
import { FieldLabel, PortField, Switch, TextArea, TextField } from '../../widgets/TextField';
import { copyToClipboard, type SavedConnection } from '../../widgets/util';

export const PORT_CHECK_DELAY_MS = 600;
const ADD_SERVER = '__add_new_server__';

export interface ProjectEditorDialogProps {
  isOpen: boolean;
  onClose: () => void;
  form: ProjectForm;
  setForm: Dispatch<SetStateAction<ProjectForm>>;
  onSave: () => void;
  onDelete?: () => void;
  isEditing: boolean;
  accentColor?: string;
  connections: SavedConnection[];
  folderSuggestions?: string[];
  onAddNewServer?: () => void;
  showControlPlaneFields?: boolean;
  isSaving?: boolean;
  allProjects?: Project[];
  excludeProjectId?: string;
  onImportJsonText?: (text: string) => void;
  /** A failure of the last save, shown above the buttons. */
  saveError?: string;
}

interface ProcessEvidence {
  command?: string;
  process_name?: string;
  cwd?: string;
  pid?: number | string;
}

/** What the server said about the chosen port. */
export function readPortCheck(result: Answer | null, projects: Project[]) {
  const units = result?.status === 'ok' && Array.isArray(result.conflicting_units) ? (result.conflicting_units as unknown[]) : [];
  const unit = units.length > 0 ? String(units[0]) : '';
  const unitProject = unit ? findProjectByServiceName(projects, unit) : undefined;
  const evidence = result?.status === 'ok' && !unit && result.process_evidence ? (result.process_evidence as ProcessEvidence) : null;
  return { unit, unitProject, evidence, error: result?.status === 'error' ? String(result.error ?? '') : null };
}

export function evidenceText(e: ProcessEvidence): string {
  let text = e.command || e.process_name || 'unrecognized process';
  if (e.cwd) text += ` — in ${e.cwd}`;
  if (e.pid !== undefined && e.pid !== null && e.pid !== '') text += ` (pid ${e.pid})`;
  return text;
}

function PictureField({
  label, value, accent, name, square, onChange, onError,
}: { label: string; value: string; accent: string; name: string; square?: boolean; onChange: (v: string) => void; onError: (m: string) => void }) {
  const input = useRef<HTMLInputElement>(null);
  const src = safeImageSrc(value);
  const pick = async (file: File | undefined) => {
    if (input.current) input.current.value = '';
    if (!file) return;
    try {
      onChange(await readPictureFile(file));
      onError('');
    } catch (error) {
      onError(error instanceof Error ? error.message : 'Could not read the picture');
    }
  };
  return (
    <div>
      <FieldLabel>{label}</FieldLabel>
      <div className="flex items-center gap-3">
        {square ? (
          src ? (
            <img src={src} alt="" className="w-12 h-12 rounded-lg object-cover" />
          ) : (
            <span className="w-12 h-12 rounded-lg flex items-center justify-center text-white font-bold text-lg" style={{ background: accent }}>
              {(name.trim()[0] ?? '?').toUpperCase()}
            </span>
          )
        ) : (
          <div
            className="h-16 flex-1 rounded-lg bg-cover bg-center"
            style={src ? { backgroundImage: `url("${src}")` } : { background: `linear-gradient(135deg, ${accent}33, ${accent}11)` }}
          />
        )}
        <div className="flex flex-col gap-1 text-xs">
          <button type="button" className="text-[var(--pallox-green)] font-semibold hover:underline text-left" onClick={() => input.current?.click()}>
            {square ? 'Upload Icon' : 'Upload Image'}
          </button>
          {value && (
            <button type="button" className="text-red-500 hover:underline text-left" onClick={() => onChange('')}>
              Remove
            </button>
          )}
        </div>
        <input ref={input} type="file" accept="image/*" className="hidden" onChange={(e) => void pick(e.target.files?.[0])} />
      </div>
    </div>
  );
}

export function ProjectEditorDialog({
  isOpen, onClose, form, setForm, onSave, onDelete, isEditing, accentColor = '#6366f1', connections, folderSuggestions = [],
  onAddNewServer, showControlPlaneFields = true, isSaving = false, allProjects = [], excludeProjectId, onImportJsonText, saveError,
}: ProjectEditorDialogProps) {
  const { appMode } = useAuth();
  const selfHost = appMode === 'self-host';
  const [checkResult, setCheckResult] = useState<Answer | null>(null);
  const [checking, setChecking] = useState(false);
  const [conflictAccepted, setConflictAccepted] = useState(false);
  const [processConfirmed, setProcessConfirmed] = useState(false);
  const [conflictDialog, setConflictDialog] = useState(false);
  const [copied, setCopied] = useState<number | null>(null);
  const [pictureError, setPictureError] = useState('');
  const [folderConfirm, setFolderConfirm] = useState<{ name: string; path: string } | null>(null);
  const opened = useRef(false);
  const nameRef = useRef<HTMLInputElement>(null);
  const importRef = useRef<HTMLInputElement>(null);
  const checkToken = useRef(0);
  /** The port the dialog filled in itself, while it stands in the field. */
  const suggestedPort = useRef<string | null>(null);

  const serverId = form.serverId || null;
  const trimmedPort = form.port.trim();
  const domainCheck = form.domain.trim() ? validateDomain(form.domain) : { valid: true as const };
  const portCheck = trimmedPort ? validatePort(form.port) : { valid: true as const };
  const clash = trimmedPort ? findProjectOnPort(allProjects, form.port, serverId, excludeProjectId) : undefined;
  const folderCheck = validateProjectFolder(form.folder);
  const nameCheck = validateProjectName(form.name);
  const server = connections.find((c) => c.id === form.serverId);
  const { unit, unitProject, evidence, error: checkError } = readPortCheck(checkResult, allProjects);
  const canSave =
    form.name.trim() !== '' &&
    nameCheck.valid &&
    folderCheck.valid &&
    domainCheck.valid &&
    portCheck.valid &&
    !clash &&
    !(unit && !conflictAccepted) &&
    !(evidence && !processConfirmed);

  const nextFree = (server: string | null) => nextFreeProjectPort(allProjects, server, excludeProjectId);

  // Port default and focus, the first time the dialog shows after it was opened.
  useEffect(() => {
    if (!isOpen) {
      opened.current = false;
      suggestedPort.current = null;
      setCheckResult(null);
      setConflictAccepted(false);
      setProcessConfirmed(false);
      setPictureError('');
      return;
    }
    if (opened.current) return;
    opened.current = true;
    if (!isEditing && showControlPlaneFields) {
      setForm((f) => {
        if (f.port.trim()) return f;
        const port = String(nextFreeProjectPort(allProjects, f.serverId || null, excludeProjectId));
        suggestedPort.current = port;
        return { ...f, port };
      });
    }
    setTimeout(() => nameRef.current?.focus(), 0);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [isOpen]);

  // A suggested port the list now shows taken (a project written meanwhile, here or elsewhere) gives way
  // to the next free one; a port the user typed stays as typed, with the clash shown.
  useEffect(() => {
    if (!isOpen || isEditing || !showControlPlaneFields || !clash || form.port !== suggestedPort.current) return;
    const port = String(nextFree(serverId));
    suggestedPort.current = port;
    setForm((f) => (f.port === form.port ? { ...f, port } : f));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [isOpen, clash?.id, form.port]);

  // The server's check of the port: cleared on every change, sent 600 ms after the last one.
  const portReadable = !Number.isNaN(parsePortNumber(trimmedPort));
  useEffect(() => {
    checkToken.current += 1;
    const token = checkToken.current;
    setCheckResult(null);
    setChecking(false);
    setConflictAccepted(false);
    setProcessConfirmed(false);
    if (!isOpen || isEditing || !showControlPlaneFields || !server || !trimmedPort || !portCheck.valid || clash || !portReadable) return;
    const timer = setTimeout(async () => {
      if (token !== checkToken.current) return;
      setChecking(true);
      let result: Answer;
      try {
        result = await checkZomPort({
          host: server.host,
          port: server.port,
          username: server.username,
          connection_id: server.id,
          zom_port: parsePortNumber(trimmedPort),
          service_name: `zom-${folderSlug(form.name) || 'new-project'}`,
        });
      } catch {
        result = { status: 'error', error: 'Could not verify the port on the server.' };
      }
      if (token !== checkToken.current) return;
      setCheckResult(result);
      setChecking(false);
    }, PORT_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [isOpen, form.serverId, form.port, form.name, isEditing, showControlPlaneFields, portCheck.valid, clash?.id]);

  const set = <K extends keyof ProjectForm>(key: K, value: ProjectForm[K]) => setForm((f) => ({ ...f, [key]: value }));

  const changeName = (name: string) =>
    setForm((f) => {
      const next = { ...f, name };
      if (selfHost) {
        const folder = followedFolder(f.folder, f.name, name);
        if (folder !== null) next.folder = folder;
      }
      return next;
    });

  const chooseServer = (value: string) => {
    if (value === ADD_SERVER) {
      onAddNewServer?.();
      return;
    }
    setForm((f) => {
      const next = { ...f, serverId: value };
      if (!isEditing && showControlPlaneFields) {
        const before = String(nextFree(f.serverId || null));
        if (!f.port.trim() || f.port.trim() === before) {
          next.port = String(nextFree(value || null));
          suggestedPort.current = next.port;
        }
      }
      return next;
    });
  };

  const useNextFree = () => set('port', String(nextFree(serverId)));

  const browse = async () => {
    const picker = (window as unknown as { showDirectoryPicker?: (o: unknown) => Promise<{ name: string }> }).showDirectoryPicker;
    if (typeof picker === 'function') {
      try {
        const handle = await picker.call(window, { mode: 'read' });
        setFolderConfirm({ name: handle.name, path: form.folder.trim() });
        return;
      } catch (error) {
        if (error instanceof DOMException && error.name === 'AbortError') return;
      }
    }
    try {
      const answer = await chooseFolder(form.folder.trim() || undefined);
      if (answer.status === 'ok' && typeof answer.path === 'string' && answer.path) set('folder', answer.path);
      else if (answer.error) window.alert(String(answer.error));
    } catch (error) {
      window.alert(`${errorText(error, 'Could not open folder chooser')}\n\nPaste the absolute project path manually in Project Folder.`);
    }
  };

  const importFile = async (file: File | undefined) => {
    if (importRef.current) importRef.current.value = '';
    if (!file || !onImportJsonText) return;
    try {
      const text = await file.text();
      if (text.trim()) onImportJsonText(text);
    } catch {
      /* an unreadable file hands nothing over */
    }
  };

  const copyHex = async (index: number, hex: string) => {
    await copyToClipboard(hex);
    setCopied(index);
    setTimeout(() => setCopied((c) => (c === index ? null : c)), 1500);
  };

  const serverOptions = [
    { value: '', label: 'No server (assign later)' },
    ...connections.map((c) => ({ value: String(c.id ?? ''), label: `${c.name ?? ''} (${c.username ?? ''}@${c.host ?? ''})` })),
    ...(onAddNewServer ? [{ value: ADD_SERVER, label: '+ Add New Server...' }] : []),
  ];
  const conflictName = unitProject?.name || unit;
  const conflictProject = unitProject?.name || 'the other project';
  const saveLabel = isSaving ? (form.initZom && !isEditing ? 'Creating & scaffolding...' : 'Saving...') : isEditing ? 'Save Changes' : 'Create Project';
  const title = isEditing ? `Edit — ${form.name || 'Project'}` : 'New Project';
  const portNumber = useMemo(() => parsePortNumber(trimmedPort), [trimmedPort]);

  return (
    <>
      <Modal open={isOpen} onClose={onClose} title={title} wide>
        <div className="grid grid-cols-1 md:grid-cols-2 gap-6" data-testid="project-editor">
          <div className="space-y-4">
            {!isEditing && onImportJsonText && (
              <div className="rounded-lg border border-dashed border-[var(--pallox-border)] p-3">
                <Button variant="secondary" onClick={() => importRef.current?.click()} className="text-sm">
                  <FileUp size={15} /> Import from export file
                </Button>
                <p className="mt-2 text-xs text-[var(--pallox-muted)]">
                  Load a previously downloaded tessaryn-project-*.json to fill profile, server, ports, palette, notes, and other saved project data. Adjust the folder
                  path before creating.
                </p>
                <input ref={importRef} type="file" accept=".json,application/json" className="hidden" onChange={(e) => void importFile(e.target.files?.[0])} />
              </div>
            )}
            <TextField
              ref={nameRef}
              label="Project Name"
              required
              value={form.name}
              placeholder="e.g. Corvane"
              onChange={(e) => changeName(e.target.value)}
              error={!nameCheck.valid ? nameCheck.message : undefined}
            />
            <FolderPathInput
              label="Project Folder"
              required
              value={form.folder}
              onChange={(v) => set('folder', v)}
              placeholder="e.g. /home/me/Olvanor/Applications/Corvane"
              suggestions={folderSuggestions}
              error={form.folder.trim() && !folderCheck.valid ? folderCheck.message : undefined}
              hint={
                selfHost
                  ? 'On server-hosted Tessaryn use Deploy → Git Source for working-copy paths. Type here only when the project catalog needs a display path.'
                  : 'Project source path on this computer. Browse prefers the backend chooser when the browser hides full paths.'
              }
              onBrowse={selfHost ? undefined : browse}
            />
            <TextArea label="Description" rows={3} value={form.description} placeholder="Brief description of the project..." onChange={(e) => set('description', e.target.value)} />
            <PictureField label="Project Banner" value={form.thumbnail} accent={accentColor} name={form.name} onChange={(v) => set('thumbnail', v)} onError={setPictureError} />
            <PictureField label="Project Icon" value={form.icon} accent={accentColor} name={form.name} square onChange={(v) => set('icon', v)} onError={setPictureError} />
            {pictureError && <p className="text-xs text-red-500" role="alert">{pictureError}</p>}
            <div>
              <FieldLabel>Color Palette</FieldLabel>
              <div className="space-y-2">
                {form.colorPalette.map((c, i) => (
                  <div key={i} className="flex items-center gap-2">
                    <span className="w-7 h-7 rounded-md border border-[var(--pallox-border)] shrink-0" style={{ background: c.hex }} />
                    <span className="text-xs w-20 truncate text-[var(--pallox-muted)]">{c.label}</span>
                    <input
                      value={c.hex}
                      placeholder="#hex"
                      aria-label={`${c.label} hex`}
                      onChange={(e) => set('colorPalette', form.colorPalette.map((x, j) => (j === i ? { ...x, hex: e.target.value } : x)))}
                      className="flex-1 min-w-0 rounded-md border border-[var(--pallox-border)] bg-transparent px-2 py-1 text-xs font-mono"
                    />
                    <button type="button" title="Copy hex" onClick={() => void copyHex(i, c.hex)} className="text-xs text-[var(--pallox-muted)] hover:text-[var(--pallox-text)] p-1">
                      {copied === i ? 'Copied' : <Copy size={13} />}
                    </button>
                    <button type="button" title="Remove" onClick={() => set('colorPalette', form.colorPalette.filter((_, j) => j !== i))} className="text-[var(--pallox-muted)] hover:text-red-500 p-1">
                      <X size={13} />
                    </button>
                  </div>
                ))}
                {form.colorPalette.length < PALETTE_LIMIT && (
                  <button type="button" className="text-xs font-semibold text-[var(--pallox-green)] hover:underline" onClick={() => set('colorPalette', [...form.colorPalette, nextPaletteColor(form.colorPalette.length)])}>
                    + Add color
                  </button>
                )}
              </div>
            </div>
          </div>

          <div className="space-y-4">
            {showControlPlaneFields && (
              <div>
                <FieldLabel>Source setup</FieldLabel>
                <div className="grid grid-cols-2 gap-2" role="radiogroup" aria-label="Source setup">
                  {(
                    [
                      ['direct_deploy', 'Direct deploy', 'Copy from the configured folder during deploy.'],
                      ['git_source', 'Git guided', 'Create the project in Git Source mode and finish setup on Deploy.'],
                    ] as const
                  ).map(([value, label, help]) => (
                    <button
                      key={value}
                      type="button"
                      role="radio"
                      aria-checked={form.sourceMode === value}
                      onClick={() => setForm((f) => ({ ...f, sourceMode: value, ...(value === 'git_source' ? { initGit: true } : {}) }))}
                      className={`rounded-lg border px-3 py-2 text-left ${form.sourceMode === value ? 'border-[#22c55e]/60 bg-[#22c55e]/10' : 'border-[var(--pallox-border)]'}`}
                    >
                      <span className="block text-sm font-medium">{label}</span>
                      <span className="block text-xs text-[var(--pallox-muted)]">{help}</span>
                    </button>
                  ))}
                </div>
                {form.sourceMode === 'git_source' && (
                  <p className="mt-2 text-xs text-[var(--pallox-muted)]">After creating, open Deploy and choose whether the local folder or server repository has the latest files.</p>
                )}
              </div>
            )}
            {showControlPlaneFields && (
              <div>
                <FieldLabel>Server</FieldLabel>
                <SelectMenu value={form.serverId} onChange={chooseServer} options={serverOptions} placeholder="Select server..." />
                <p className="mt-1 text-xs text-[var(--pallox-muted)]">Link this project to a server for deployments.</p>
              </div>
            )}
            <TextField
              label="Domain"
              value={form.domain}
              placeholder="app.example.com"
              onChange={(e) => set('domain', e.target.value)}
              error={!domainCheck.valid ? domainCheck.message : undefined}
            />
            <div>
              <div className="flex items-center justify-between">
                <FieldLabel htmlFor="project-editor-port">ZOM Port</FieldLabel>
                {showControlPlaneFields && (
                  <button type="button" onClick={useNextFree} className="mb-1.5 text-xs font-semibold text-[var(--pallox-green)] hover:underline">
                    Next free
                  </button>
                )}
              </div>
              <PortField
                id="project-editor-port"
                value={form.port}
                placeholder="e.g. 8020"
                onChange={(e) => set('port', e.target.value)}
                error={clash ? portClashText(form.port, clash) : !portCheck.valid ? portCheck.message : undefined}
              />
              {showControlPlaneFields && (
                <p className="mt-1 text-xs text-[var(--pallox-muted)]">
                  Suggestions use other Tessaryn projects on the same server (or all projects if no server). Remote deploy still checks systemd for conflicts.
                </p>
              )}
              {!clash && (
                <div className="mt-2 space-y-2 text-xs" data-testid="port-messages">
                  {checking && <p className="text-[var(--pallox-muted)]">Checking the server for this port…</p>}
                  {checkError !== null && (
                    <p className="text-amber-500">{`Could not verify this port on the server (${checkError}). You can still create the project.`}</p>
                  )}
                  {unit && (
                    <div className="rounded-lg border border-amber-500/30 bg-amber-500/10 p-2 space-y-2">
                      <p>{`Port ${portNumber} is already used by ${conflictName}’s deployed service on this server.`}</p>
                      {conflictAccepted ? (
                        <p>{`Saved with this conflict — resolve it on ${conflictProject} (or change the port here) before you can deploy.`}</p>
                      ) : (
                        <div className="flex gap-2">
                          <Button variant="secondary" className="text-xs !px-2 !py-1" onClick={useNextFree}>
                            Use next free port
                          </Button>
                          <Button variant="outline" className="text-xs !px-2 !py-1" onClick={() => setConflictDialog(true)}>
                            Create anyway
                          </Button>
                        </div>
                      )}
                    </div>
                  )}
                  {evidence && !processConfirmed && (
                    <div className="rounded-lg border border-amber-500/30 bg-amber-500/10 p-2 space-y-2">
                      <p>{`Something is already running on port ${portNumber} on this server:`}</p>
                      <p className="font-mono break-all">{evidenceText(evidence)}</p>
                      <div className="flex gap-2">
                        <Button variant="secondary" className="text-xs !px-2 !py-1" onClick={() => setProcessConfirmed(true)}>
                          Yes, that’s this app
                        </Button>
                        <Button variant="outline" className="text-xs !px-2 !py-1" onClick={useNextFree}>
                          Use a different port instead
                        </Button>
                      </div>
                    </div>
                  )}
                  {evidence && processConfirmed && <p className="text-[#16a34a] dark:text-[#57d68d]">{`Confirmed — creating with port ${portNumber}.`}</p>}
                </div>
              )}
            </div>
            <TextField label="Stack" value={form.stack} placeholder="React + ZOM (FastAPI-style)" onChange={(e) => set('stack', e.target.value)} />
            {showControlPlaneFields && (
              <TextField label="Server Location" value={form.serverLocation} placeholder="e.g. Hetzner - Falkenstein" onChange={(e) => set('serverLocation', e.target.value)} />
            )}
            <TextField label="Repo URL" value={form.repoUrl} placeholder="https://github.com/..." onChange={(e) => set('repoUrl', e.target.value)} />
            <TextField label="Figma URL" value={form.figmaUrl} placeholder="https://www.figma.com/file/..." onChange={(e) => set('figmaUrl', e.target.value)} />
            {showControlPlaneFields && !isEditing && (
              <div className="space-y-2">
                <Switch checked={form.initGit} onChange={(v) => set('initGit', v)} label="Initialize Git Repository" help="Creates project folder and runs git init automatically." />
                <Switch checked={form.initZom} onChange={(v) => set('initZom', v)} label="Scaffold ZOM Backend" help="Installs core files, admin UI, config, and initializes the database." />
              </div>
            )}
          </div>
        </div>
        <ErrorLine text={saveError} className="mt-4 text-sm text-red-500" testId="project-editor-error" />
        <div className="mt-6 flex items-center gap-2">
          {isEditing && onDelete && (
            <Button
              variant="danger"
              disabled={isSaving}
              onClick={() => {
                if (window.confirm('Are you sure you want to delete this project? This cannot be undone.')) onDelete();
              }}
            >
              <Trash2 size={15} /> Delete Project
            </Button>
          )}
          <div className="ml-auto flex gap-2">
            <Button variant="ghost" onClick={onClose} disabled={isSaving}>
              Cancel
            </Button>
            <Button onClick={onSave} disabled={!canSave || isSaving} data-testid="project-editor-save">
              {isSaving ? saveLabel : (
                <>
                  {isEditing ? <Check size={15} /> : <Plus size={15} />} {saveLabel}
                </>
              )}
            </Button>
          </div>
        </div>
      </Modal>

      <Modal open={conflictDialog} onClose={() => setConflictDialog(false)} title="Create project with a conflicting port?">
        <p className="text-sm leading-relaxed">
          {`Port ${portNumber} is already used by ${conflictName}’s deployed service on this server. You can still create this project now — but you won’t be able to deploy it on this port until the conflict is resolved, either by choosing a different port here, or by freeing this one on ${conflictProject} directly.`}
        </p>
        <div className="mt-6 flex justify-end gap-2">
          <Button variant="ghost" onClick={() => setConflictDialog(false)}>
            Cancel
          </Button>
          <Button
            onClick={() => {
              setConflictAccepted(true);
              setConflictDialog(false);
            }}
          >
            Create anyway
          </Button>
        </div>
      </Modal>

      <Modal open={folderConfirm !== null} onClose={() => setFolderConfirm(null)} title="Confirm folder path">
        {folderConfirm && (
          <div className="space-y-4">
            <p className="text-sm leading-relaxed">
              {`You chose ${folderConfirm.name}. For security, the browser does not reveal the full path. Paste the absolute path (e.g. from your file manager: right-click the folder → Copy path, or use pwd in a terminal).`}
            </p>
            <TextField
              label="Full path on your computer"
              autoFocus
              value={folderConfirm.path}
              placeholder="/Users/you/Projects/..."
              onChange={(e) => setFolderConfirm({ ...folderConfirm, path: e.target.value })}
            />
            <DialogActions onCancel={() => setFolderConfirm(null)} variant="ghost">
              <Button
                disabled={!folderConfirm.path.trim()}
                onClick={() => {
                  set('folder', folderConfirm.path.trim());
                  setFolderConfirm(null);
                }}
              >
                Use this path
              </Button>
            </DialogActions>
          </div>
        )}
      </Modal>
    </>
  );
}
