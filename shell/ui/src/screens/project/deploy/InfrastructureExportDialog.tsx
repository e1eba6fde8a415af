// "Export IaC": deployment files for the project rendered by the backend (Docker Compose, systemd with
// a web server, or a bootstrap script set), each shown with a copy button, and all of them as one zip.
import { useState } from 'react';
import { Check, Copy, Loader2 } from 'lucide-react';
import { exportInfrastructure } from '../../../api';
import { errorText } from '../../../api/request';
import { downloadBlob, zipFiles } from '../../../files/zip';
import { Button } from '../../../widgets/Button';
import { Modal } from '../../../widgets/Modal';
import { SelectMenu } from '../../../widgets/SelectMenu';
import { FieldLabel, PortField, portFieldProblem, TextField } from '../../../widgets/TextField';
import { useBriefMark } from '../../../widgets/useBriefMark';
import { copyToClipboard } from '../../../widgets/util';
import { APP_TYPES, ENVIRONMENTS, FORMATS, iacRequest, iacResult, type IacChoices, type IacResult } from '../../../deploy/iac';

export interface InfrastructureExportDialogProps {
  open: boolean;
  onClose: () => void;
  project: { id: string; name?: unknown; port?: unknown };
}

export function InfrastructureExportDialog({ open, onClose, project }: InfrastructureExportDialogProps) {
  const initialPort = typeof project.port === 'number' || (typeof project.port === 'string' && project.port) ? String(project.port) : '8000';
  const [choices, setChoices] = useState<IacChoices>({
    target: 'docker-compose', environment: 'production', includeEnvTemplate: true, appType: '', runCommand: '', internalPort: initialPort, systemUser: 'ubuntu',
  });
  const [optionsOpen, setOptionsOpen] = useState(false);
  const [portUnreadable, setPortUnreadable] = useState(false);
  const [result, setResult] = useState<IacResult | null>(null);
  const [shown, setShown] = useState(0);
  const [generating, setGenerating] = useState(false);
  const [error, setError] = useState('');
  const [copied, setCopied] = useBriefMark(-1);

  const change = (patch: Partial<IacChoices>) => {
    if ((patch.target !== undefined && patch.target !== choices.target) || (patch.environment !== undefined && patch.environment !== choices.environment)) setResult(null);
    setChoices((c) => ({ ...c, ...patch }));
  };

  const generate = async () => {
    setGenerating(true);
    setError('');
    try {
      const outcome = iacResult(await exportInfrastructure(iacRequest(project.id, choices)));
      if (typeof outcome === 'string') setError(outcome);
      else {
        setResult(outcome);
        setShown(0);
      }
    } catch (failure) {
      setError(errorText(failure, 'Unexpected error during export.'));
    } finally {
      setGenerating(false);
    }
  };

  const download = async () => {
    if (!result) return;
    try {
      const archive = await zipFiles(result.files.map((f) => ({ name: f.name, data: f.content })));
      const name = typeof project.name === 'string' && project.name ? project.name : project.id;
      downloadBlob(archive, `${name}-${result.target || choices.target}-export.zip`);
    } catch (failure) {
      setError(errorText(failure, 'Could not build the archive.'));
    }
  };

  const file = result?.files[shown];
  // A port that is no port is said at the field (the options open to show it) and nothing is generated.
  const portProblem = portFieldProblem(choices.internalPort, 'Internal Port', portUnreadable);
  return (
    <Modal open={open} onClose={onClose} title="Export Infrastructure (IaC)" wide>
      <div className="space-y-4" data-testid="iac-dialog">
        <div className="grid grid-cols-1 sm:grid-cols-3 gap-3 items-end">
          <div>
            <FieldLabel>Export Format</FieldLabel>
            <SelectMenu value={choices.target} onChange={(v) => change({ target: v })} options={FORMATS} />
          </div>
          <div>
            <FieldLabel>Environment</FieldLabel>
            <SelectMenu value={choices.environment} onChange={(v) => change({ environment: v })} options={ENVIRONMENTS} />
          </div>
          <label className="flex items-center gap-2 text-sm pb-2">
            <input type="checkbox" className="accent-[#22c55e]" checked={choices.includeEnvTemplate} onChange={(e) => change({ includeEnvTemplate: e.target.checked })} />
            Include .env.template
          </label>
        </div>
        <button
          type="button"
          aria-expanded={optionsOpen}
          onClick={() => setOptionsOpen((o) => !o)}
          className="w-full rounded-lg border border-[var(--pallox-border)] px-3 py-2 text-left text-sm hover:bg-black/[.03] dark:hover:bg-white/[.04]"
        >
          ⚙️ Options (App Type, Run Command, Port, User)
        </button>
        {(optionsOpen || portProblem) && (
          <div className="grid grid-cols-1 sm:grid-cols-2 gap-3">
            <div>
              <FieldLabel>App Type</FieldLabel>
              <SelectMenu value={choices.appType} onChange={(v) => change({ appType: v })} options={APP_TYPES} />
            </div>
            <PortField
              label="Internal Port"
              value={choices.internalPort}
              placeholder="8000"
              onText={(text, unreadable) => {
                setPortUnreadable(unreadable);
                change({ internalPort: text });
              }}
            />
            <TextField label="Run Command" value={choices.runCommand} placeholder="uvicorn main:app --host 0.0.0.0 --port 8000" onChange={(e) => change({ runCommand: e.target.value })} mono />
            <TextField label="System User" value={choices.systemUser} placeholder="ubuntu" onChange={(e) => change({ systemUser: e.target.value })} />
          </div>
        )}
        {error && (
          <div role="alert" data-testid="iac-error" className="rounded-lg border border-red-500/30 bg-red-500/10 p-3 text-sm text-red-600 dark:text-red-300 whitespace-pre-wrap">
            {error}
          </div>
        )}
        {!result && (
          <Button onClick={() => void generate()} disabled={generating || !!portProblem}>
            {generating ? (
              <>
                <Loader2 size={14} className="animate-spin" /> Generating...
              </>
            ) : (
              'Generate'
            )}
          </Button>
        )}
        {result && (
          <div className="space-y-3" data-testid="iac-result">
            {result.warnings.length > 0 && (
              <div className="rounded-lg border border-amber-500/30 bg-amber-500/10 p-3 text-xs text-amber-700 dark:text-amber-300">
                <p className="font-semibold">Warnings</p>
                {result.warnings.map((w) => (
                  <p key={w}>{`• ${w}`}</p>
                ))}
              </div>
            )}
            <div role="tablist" aria-label="Generated files" className="flex flex-wrap gap-1">
              {result.files.map((f, index) => (
                <button
                  key={f.name}
                  type="button"
                  role="tab"
                  aria-selected={index === shown}
                  onClick={() => setShown(index)}
                  className={`rounded-md px-2.5 py-1 font-mono text-xs ${index === shown ? 'bg-[#22c55e]/15 text-[#16a34a] dark:text-[#57d68d]' : 'text-[var(--pallox-muted)] hover:text-[var(--pallox-text)]'}`}
                >
                  {f.name}
                </button>
              ))}
            </div>
            {file && (
              <div className="rounded-lg border border-[var(--pallox-border)]">
                <div className="flex items-center justify-between gap-2 border-b border-[var(--pallox-border)] px-3 py-1.5 text-xs text-[var(--pallox-muted)]">
                  <span className="font-mono truncate">{file.path_hint ? `→ ${file.path_hint}` : ''}</span>
                  <button type="button" title="Copy to clipboard" aria-label="Copy to clipboard" onClick={() => void copyToClipboard(file.content).then(() => setCopied(shown))} className="p-1 hover:text-[var(--pallox-text)]">
                    {copied === shown ? <Check size={14} /> : <Copy size={14} />}
                  </button>
                </div>
                <pre className="max-h-80 overflow-auto pallox-scrollbar p-3 font-mono text-xs whitespace-pre" data-testid="iac-file-content">
                  {file.content}
                </pre>
              </div>
            )}
            <div className="flex flex-wrap items-center gap-3">
              <span className="text-sm text-[var(--pallox-muted)] flex-1">{`📦 ${result.files.length} file(s) generated`}</span>
              <Button variant="secondary" onClick={() => void download()}>
                Download ZIP
              </Button>
              <Button
                variant="ghost"
                onClick={() => {
                  setResult(null);
                  setError('');
                }}
              >
                ↩ Re-generate
              </Button>
            </div>
          </div>
        )}
      </div>
    </Modal>
  );
}
