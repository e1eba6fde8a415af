// The History tab: the project's deploy records, reverting to a code archive the server keeps,
// clearing the local history, and the VERSION / CHANGELOG.md files in the application root.
import { useEffect, useState } from 'react';
import { CheckCircle2, GitBranch, User, XCircle } from 'lucide-react';
import { fetchBackendVersion, getRemoteVersion, setRemoteVersion } from '../../../api';
import {
  archiveSizeText, deployedParts, liveRecordIndex, otherDeviceNotice, revertArchive, showsGitDetails, type HistoryRecord, type RollbackArchive,
} from '../../../deploy/history';
import { Button } from '../../../widgets/Button';
import { Card } from '../../../widgets/Card';
import { DialogActions } from '../../../widgets/DialogActions';
import { ErrorLine } from '../../../widgets/ErrorLine';
import { ExternalLink } from '../../../widgets/ExternalLink';
import { Modal } from '../../../widgets/Modal';
import { TextArea, TextField } from '../../../widgets/TextField';
import { localDateTime } from '../../../widgets/time';
import { repoDisplay } from '../overview';

export interface DeployHistoryPanelProps {
  records: HistoryRecord[];
  total: number;
  loading: boolean;
  failed: boolean;
  remoteAvailable: boolean;
  archives: RollbackArchive[];
  archivesLoading: boolean;
  /** The server's VERSION, when it was read: it marks the live record. */
  serverVersion?: string;
  /** The selected saved connection, and the form's application root (both needed for the version files). */
  connectionId: string;
  remoteAppRoot: string;
  onRetry: () => void;
  onRevert: (archive: RollbackArchive, record: HistoryRecord) => void;
  onClear: () => void;
}

export function DeployHistoryPanel(p: DeployHistoryPanelProps) {
  const [device, setDevice] = useState<string | undefined>();
  const [versionsOpen, setVersionsOpen] = useState(false);

  useEffect(() => {
    let current = true;
    void fetchBackendVersion().then((v) => {
      if (current && v?.device) setDevice(v.device);
    });
    return () => {
      current = false;
    };
  }, []);

  const notice = otherDeviceNotice(device, p.records);
  const live = liveRecordIndex(p.records, p.serverVersion);
  const canEditVersions = !!p.connectionId && !!p.remoteAppRoot.trim();

  return (
    <Card className="p-5" data-testid="deploy-history">
      <div className="flex items-center justify-between gap-3">
        <h2 className="font-semibold">
          Deploy History {p.total > 0 && <span className="ml-1 text-xs font-normal text-[var(--pallox-muted)]">{`(${p.total} total)`}</span>}
        </h2>
        <div className="flex items-center gap-3 text-xs">
          {canEditVersions && (
            <button type="button" title="Edit VERSION / CHANGELOG.md" onClick={() => setVersionsOpen(true)} className="underline text-[var(--pallox-muted)] hover:text-[var(--pallox-text)]">
              Version
            </button>
          )}
          {p.records.length > 0 && (
            <button type="button" onClick={p.onClear} className="underline text-red-500 hover:text-red-400">
              Clear
            </button>
          )}
        </div>
      </div>

      {notice && <p className="mt-3 rounded-lg bg-amber-500/10 px-3 py-2 text-xs text-amber-600 dark:text-amber-400">{notice}</p>}
      {!p.remoteAvailable && (
        <p className="mt-3 rounded-lg bg-amber-500/10 px-3 py-2 text-xs text-amber-600 dark:text-amber-400">
          Could not reach the deployed server — showing local history only. Deploys from other devices may be missing.
        </p>
      )}

      <div className="mt-4">
        {p.records.length === 0 ? (
          p.loading ? (
            <p className="text-sm text-[var(--pallox-muted)]">Loading deploy history…</p>
          ) : p.failed ? (
            <p className="text-sm text-[var(--pallox-muted)]">
              Couldn't load deploy history — this isn't necessarily empty, the request failed.{' '}
              <button type="button" onClick={p.onRetry} className="underline text-[var(--pallox-text)]">
                Retry
              </button>
            </p>
          ) : (
            <p className="text-sm text-[var(--pallox-muted)]">No deploy history yet.</p>
          )
        ) : (
          <div className="relative">
            {p.archivesLoading && (
              <div className="absolute inset-0 z-10 flex items-start justify-center pt-6 bg-[var(--pallox-panel)]/60 text-xs text-[var(--pallox-muted)]">Checking rollbacks...</div>
            )}
            <ul className="space-y-3">
              {p.records.map((record, index) => (
                <HistoryCard
                  key={`${record.job_id ?? 'record'}-${index}`}
                  record={record}
                  device={device}
                  live={index === live}
                  archive={revertArchive(index, p.records, p.archives, live)}
                  onRevert={(archive) => p.onRevert(archive, record)}
                />
              ))}
            </ul>
          </div>
        )}
      </div>

      <VersionFilesDialog open={versionsOpen} connectionId={p.connectionId} remoteAppRoot={p.remoteAppRoot.trim()} onClose={() => setVersionsOpen(false)} />
    </Card>
  );
}

function Chip({ children, title }: { children: React.ReactNode; title?: string }) {
  return (
    <span title={title} className="inline-flex items-center gap-1 rounded-full bg-black/[.05] dark:bg-white/[.07] px-2 py-0.5 text-[11px]">
      {children}
    </span>
  );
}

function HistoryCard({ record, device, live, archive, onRevert }: { record: HistoryRecord; device?: string; live: boolean; archive?: RollbackArchive; onRevert: (a: RollbackArchive) => void }) {
  const completed = record.status === 'completed';
  const parts = deployedParts(record);
  const hasFooter = !!(record.user_note || record.triggered_by_user || record.device || archive || live);
  return (
    <li className="rounded-lg border border-[var(--pallox-border)] p-3" data-testid="history-record">
      <div className="flex flex-wrap items-start justify-between gap-3">
        <div className="flex items-start gap-2 min-w-0">
          {completed ? <CheckCircle2 size={16} className="mt-0.5 text-[#22c55e]" /> : <XCircle size={16} className="mt-0.5 text-red-500" />}
          <div className="min-w-0">
            <p className="font-medium truncate">{record.namespace || record.domain}</p>
            <p className="text-xs text-[var(--pallox-muted)]">
              {record.host}
              {record.service_name && ` (${record.service_name})`}
            </p>
          </div>
        </div>
        <div className="flex flex-wrap items-center gap-2 text-xs">
          {record.version && <span className="font-mono font-semibold">{`v${record.version}`}</span>}
          {completed && record.health_check_failed && (
            <span title="Health check failed" className="rounded-full bg-amber-500/15 px-2 py-0.5 text-amber-600 dark:text-amber-400">
              Health failed
            </span>
          )}
          <span className={`rounded-full px-2 py-0.5 ${completed ? 'bg-[#22c55e]/15 text-[#16a34a] dark:text-[#57d68d]' : 'bg-red-500/15 text-red-600 dark:text-red-400'}`}>{record.status}</span>
          <span className="text-[var(--pallox-muted)]">{record.finished_at ? localDateTime(record.finished_at) : '—'}</span>
        </div>
      </div>
      {(parts.length > 0 || record.deployment_url) && (
        <div className="mt-2 flex flex-wrap items-center gap-2 text-xs">
          {parts.map((part) => (
            <Chip key={part}>{part}</Chip>
          ))}
          {record.deployment_url && <ExternalLink href={record.deployment_url} className="underline text-[#16a34a] dark:text-[#57d68d] break-all" />}
        </div>
      )}
      {showsGitDetails(record) && (
        <div className="mt-2 flex flex-wrap items-center gap-2 font-mono text-xs text-[var(--pallox-muted)]">
          <GitBranch size={12} />
          {record.branch && <span>{record.branch}</span>}
          {record.commit_hash && <span>{record.commit_hash}</span>}
          {record.repo_url && (
            <ExternalLink href={record.repo_url} className="underline">
              {repoDisplay(record.repo_url)}
            </ExternalLink>
          )}
          {record.commit_message && <span className="font-sans">{`"${record.commit_message}"`}</span>}
        </div>
      )}
      {record.local_snapshot_commit && <p className="mt-2 text-xs text-[var(--pallox-muted)]">{`Local snapshot saved ${record.local_snapshot_commit}`}</p>}
      {record.error && <p className="mt-2 text-xs text-red-500 truncate" title={record.error}>{record.error}</p>}
      {hasFooter && (
        <div className="mt-3 flex flex-wrap items-center gap-2">
          {record.user_note && <Chip>{record.user_note}</Chip>}
          {record.triggered_by_user && (
            <Chip>
              <User size={10} /> {record.triggered_by_user}
            </Chip>
          )}
          {record.device && <Chip title={record.device}>{device && record.device === device ? 'This device' : record.device}</Chip>}
          {live && (
            <span className="ml-auto text-[11px] font-medium text-[#16a34a] dark:text-[#57d68d]" data-testid="live-version">
              Live on the server
            </span>
          )}
          {archive && (
            <span className="ml-auto flex items-center gap-2">
              <span className="text-[11px] text-[var(--pallox-muted)]" title={archive.filename}>
                {archiveSizeText(archive)}
              </span>
              <Button variant="outline" className="!px-2 !py-1 text-xs" onClick={() => onRevert(archive)}>
                Revert to this version
              </Button>
            </span>
          )}
        </div>
      )}
    </li>
  );
}

function VersionFilesDialog({ open, connectionId, remoteAppRoot, onClose }: { open: boolean; connectionId: string; remoteAppRoot: string; onClose: () => void }) {
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [version, setVersion] = useState('');
  const [changelog, setChangelog] = useState('');
  const [error, setError] = useState('');

  useEffect(() => {
    if (!open) return;
    let current = true;
    setError('');
    setLoading(true);
    (async () => {
      try {
        const answer = await getRemoteVersion(connectionId, remoteAppRoot);
        if (!current) return;
        setVersion(typeof answer.version === 'string' ? answer.version : '');
        setChangelog(typeof answer.changelog === 'string' ? answer.changelog : '');
      } catch {
        if (current) setError('Failed to load version files from server.');
      } finally {
        if (current) setLoading(false);
      }
    })();
    return () => {
      current = false;
    };
  }, [open, connectionId, remoteAppRoot]);

  const save = async () => {
    setSaving(true);
    setError('');
    try {
      await setRemoteVersion(connectionId, remoteAppRoot, version.trim(), changelog);
      onClose();
    } catch {
      setError('Failed to save. Check server connection.');
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal open={open} onClose={() => !saving && onClose()} title="Edit Version Files">
      <div className="space-y-4" data-testid="version-files">
        {loading ? (
          <p className="text-sm text-[var(--pallox-muted)]">Loading from server…</p>
        ) : (
          <>
            <TextField label="VERSION" value={version} onChange={(e) => setVersion(e.target.value)} placeholder="1.0.0" mono hint={`Saved to ${remoteAppRoot}/VERSION`} />
            <TextArea
              label="CHANGELOG.md"
              rows={14}
              value={changelog}
              onChange={(e) => setChangelog(e.target.value)}
              placeholder={'## v1.0.0 — 2026-07-02\nInitial release.'}
              mono
              hint={`Saved to ${remoteAppRoot}/CHANGELOG.md`}
            />
          </>
        )}
        <ErrorLine text={error} />
        <DialogActions onCancel={onClose} busy={saving}>
          <Button onClick={() => void save()} disabled={loading || version.trim() === ''} loading={saving}>
            Save to server
          </Button>
        </DialogActions>
      </div>
    </Modal>
  );
}
