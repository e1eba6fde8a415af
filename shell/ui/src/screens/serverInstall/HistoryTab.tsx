// History tab: the past installs this backend holds, reopening one, and the rollback offer of an update.
import { ExternalLink as ExternalIcon } from 'lucide-react';
import { localDateTime } from '../../widgets/time';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { ExternalLink } from '../../widgets/ExternalLink';
import { rollbackSnapshotFor } from './rules';
import type { Ops } from './ServerInstallScreen';
import type { InstallState } from './state';

const STATUS: Record<string, string> = { completed: 'Completed', cancelled: 'Cancelled', error: 'Failed' };

export function HistoryTab({ s, ops, connectionCount }: { s: InstallState; ops: Ops; connectionCount: number }) {
  return (
    <div className="space-y-4" data-testid="history-tab">
      <p className="text-sm text-[var(--pallox-muted)]">Past remote installs on this Tessaryn backend. Restore log loads that run into the right-hand panel on the Install tab.</p>
      {connectionCount > 1 && (
        <p className="text-xs text-[var(--pallox-muted)]">Viewing rollbacks for {s.host}. Select a different Target Server on the Install tab to view its rollbacks.</p>
      )}
      {s.installHistory.length === 0 ? (
        <p className="text-sm">No saved installs yet. Completed runs are listed here.</p>
      ) : (
        <Card className="p-5">
          <h2 className="mb-3 font-semibold">Install history</h2>
          <ul className="divide-y divide-[var(--pallox-border)]">
            {s.installHistory.map((e, i) => {
              const id = typeof e.job_id === 'string' ? e.job_id : '';
              const status = typeof e.install_status === 'string' ? e.install_status : '';
              const snapshot = rollbackSnapshotFor(e, s.remoteRollbacks, s.host);
              const serverOk = e.install_verified_local === true || e.install_verified === true;
              return (
                <li key={id || i} className="flex flex-wrap items-center justify-between gap-3 py-2.5 text-sm" data-testid="history-entry">
                  <div className="flex flex-wrap items-center gap-2">
                    <span className="font-mono">{typeof e.host === 'string' && e.host ? e.host : '—'}</span>
                    <span className="text-[var(--pallox-muted)]">{e.finished_at ? localDateTime(e.finished_at) : '—'} ·</span>
                    <span
                      className={`rounded px-1.5 text-xs ${status === 'completed' ? 'bg-[#22c55e]/15 text-[#16a34a] dark:text-[#57d68d]' : status === 'error' ? 'bg-red-500/15 text-red-600 dark:text-red-300' : 'bg-amber-500/15 text-amber-700 dark:text-amber-300'}`}
                    >
                      {STATUS[status] ?? (status || '—')}
                    </span>
                    {e.session_kind && e.session_kind !== 'install' ? <span className="text-xs text-[var(--pallox-muted)]">{String(e.session_kind)}</span> : null}
                    {serverOk && (
                      <span className="text-xs">
                        · server OK{e.install_verified_public === true ? ' · public OK' : ''}
                      </span>
                    )}
                    {e.bootstrap_used === true && <span className="text-xs">· bootstrap</span>}
                  </div>
                  <div className="flex items-center gap-2">
                    {snapshot && (
                      <Button
                        variant="outline"
                        className="!py-1 text-xs"
                        title={ops.d.portProblem || String(snapshot.filename)}
                        disabled={s.jobStatus === 'running' || s.jobStatus === 'installing' || !!ops.d.portProblem}
                        onClick={() => void ops.handleTriggerRollback(String(snapshot.filename))}
                      >
                        Rollback
                      </Button>
                    )}
                    <Button
                      variant="secondary"
                      className="!py-1 text-xs"
                      disabled={!id || (s.historyOpeningId !== null && s.historyOpeningId !== id)}
                      loading={s.historyOpeningId === id && id !== ''}
                      onClick={() => void ops.openHistoryEntry(id)}
                    >
                      Restore log
                    </Button>
                    {typeof e.open_url === 'string' && e.open_url && (
                      <ExternalLink href={e.open_url} className="inline-flex items-center gap-1 text-xs text-[#22c55e] hover:underline">
                        <ExternalIcon size={12} /> Open
                      </ExternalLink>
                    )}
                  </div>
                </li>
              );
            })}
          </ul>
        </Card>
      )}
    </div>
  );
}
