// The reconcile section of the target card (a read-only comparison with live SSH facts, its drift,
// guidance and matching knowledge) and the dialog that saves a run as a Knowledge Base fix.
import { Link } from 'react-router';
import { RunAsPicker } from '../../roles/RunAsPicker';
import { RUN_AS } from '../../roles/runAs';
import { Button } from '../../widgets/Button';
import { CollapsibleSection } from '../../widgets/CollapsibleSection';
import { DialogActions } from '../../widgets/DialogActions';
import { Modal } from '../../widgets/Modal';
import { SelectMenu } from '../../widgets/SelectMenu';
import { SubmitForm } from '../../widgets/SubmitForm';
import { TextArea, TextField } from '../../widgets/TextField';
import { actionTypeLabel, asRec, knowledgeView, knownFix, statusLabel, type Rec } from './rules';
import type { Ops } from './ServerInstallScreen';
import type { InstallState } from './state';

const CATEGORIES = ['Troubleshooting', 'Deployment', 'Runbook', 'Architecture', 'Uncategorized'];
const show = (v: unknown) => (v === undefined || v === null || v === '' ? '—' : typeof v === 'string' ? v : JSON.stringify(v));
const kbPath = (id: unknown) => `/knowledge/${encodeURIComponent(String(id))}`;
const list = (v: unknown): Rec[] => (Array.isArray(v) ? v.map(asRec) : []);

function HistoryDetails({ s, ops }: { s: InstallState; ops: Ops }) {
  return (
    <div onFocusCapture={() => void ops.loadReconcileHistory()} onClickCapture={() => void ops.loadReconcileHistory()}>
      <CollapsibleSection title="Details & history">
        <p className="mb-2 text-xs text-[var(--pallox-muted)]">
          Runs SSH checks (ports, compose, docker, health, light proxy grep). Does not change the server. Use when versions look right but something still feels off.
        </p>
        <ul className="space-y-1 text-xs" data-testid="reconcile-history">
          {s.reconcileHistoryItems.map((h, i) => (
            <li key={String(h.reconcile_id ?? i)} className="flex flex-wrap items-center gap-2">
              <span>
                {typeof h.finished_at === 'string' ? h.finished_at.slice(0, 19) : '?'} — {statusLabel(h.summary_status)} — drift {String(h.drift_count ?? 0)}
                {h.version_observed ? ` — v${String(h.version_observed)}` : ''}
                {h.initiated_by_role_label ? ` — ${String(h.initiated_by_role_label)}` : ''}
              </span>
              {h.knowledge_used === true && <span className="rounded bg-sky-500/15 px-1.5 text-sky-600 dark:text-sky-300">Used KB fix</span>}
              {h.saved_to_kb === true &&
                (h.kb_saved_entry_id ? (
                  <Link to={kbPath(h.kb_saved_entry_id)} className="rounded bg-[#22c55e]/15 px-1.5 text-[#16a34a] dark:text-[#57d68d]">
                    Saved to KB
                  </Link>
                ) : (
                  <span className="rounded bg-[#22c55e]/15 px-1.5 text-[#16a34a] dark:text-[#57d68d]">Saved to KB</span>
                ))}
              {h.capture_candidate === true && <span className="rounded bg-amber-500/15 px-1.5 text-amber-600 dark:text-amber-300">Capture recommended</span>}
            </li>
          ))}
        </ul>
      </CollapsibleSection>
    </div>
  );
}

function Suggestion({ item, full }: { item: Rec; full: boolean }) {
  return (
    <li className="text-xs">
      <Link to={kbPath(item.knowledge_id)} className="font-medium text-[#22c55e] hover:underline">
        {String(item.title ?? item.knowledge_id)}
      </Link>
      {full && (
        <>
          <span className="text-[var(--pallox-muted)]"> · {String(item.category ?? '')} · {knownFix(item.relevance) ? 'known fix' : String(item.relevance ?? '')}</span>
          {Array.isArray(item.tags) && item.tags.length > 0 && <span className="text-[var(--pallox-muted)]"> {item.tags.slice(0, 8).map((t) => `#${String(t)}`).join(' ')}</span>}
        </>
      )}
      {item.reason ? <div className="text-[var(--pallox-muted)]">{String(item.reason)}</div> : null}
    </li>
  );
}

export function ReconcileSection({ s, ops }: { s: InstallState; ops: Ops }) {
  const { d, patch } = ops;
  const result = s.reconcileResult;
  const drift = asRec(result?.drift);
  const status = typeof drift.status === 'string' ? drift.status : '';
  const actual = asRec(result?.actual);
  const health = asRec(actual.health);
  const kv = knowledgeView(result);
  const candidate = result?.kb_capture_candidate === true;
  const runId = s.reconcileJobId || String(asRec(result?.kb_capture_prefill).reconcile_id ?? '');
  const guidance = list(asRec(result?.repair_guidance).items);
  const driftItems = list(drift.items);
  const busy = s.repairLoading || s.reverifyLoading || s.updateLoading;
  const possible = (a: unknown) => (a === 'repair_stack' ? d.canRepair : a === 'reverify' ? d.canReverify : a === 'update_server_from_local' ? d.canRunUpdateJob && d.canSafeUpdate : false);
  const ports = Array.isArray(actual.listening_ports) ? actual.listening_ports.slice(0, 12).map(String) : [];
  const composeCount = Array.isArray(actual.compose_services_running) ? actual.compose_services_running.length : 0;
  return (
    <div className="space-y-3 border-t border-[var(--pallox-border)] pt-4" data-testid="reconcile-section">
      <p className="text-sm text-[var(--pallox-muted)]">Reconcile with server — compare this panel's expectations with live SSH facts (read-only).</p>
      <RunAsPicker {...RUN_AS.reconcile} onPairChange={(id, label) => patch({ reconcileRunAs: { id, label } })} />
      <Button variant="secondary" className="w-full" disabled={!d.canReconcile} loading={s.reconcileLoading} onClick={() => void ops.handleReconcile()}>
        Reconcile with server
      </Button>
      {s.reconcileLoading && <p className="text-xs text-[var(--pallox-muted)]">Executing with {s.reconcileRunAs.label} role</p>}
      {status && (
        <div className="rounded-lg border border-[var(--pallox-border)] p-3 text-sm space-y-1" data-testid="reconcile-summary">
          <div className="font-semibold">
            {statusLabel(status)}
            {actual.version ? ` v${String(actual.version)}${actual.build_id ? ` · ${String(actual.build_id).slice(0, 12)}` : ''}` : ''}
          </div>
          <div className="text-xs text-[var(--pallox-muted)]">
            Ports: {ports.length > 0 ? ports.join(', ') : '—'} · Health: {'ok' in health ? (health.ok === true ? 'OK' : 'Fail') : '—'} · Services (compose): {composeCount}
          </div>
        </div>
      )}
      {(kv.primary || kv.secondary.length > 0 || candidate || kv.captureRecommended) && (
        <div className="space-y-3" data-testid="reconcile-knowledge">
          {kv.primary && (
            <div className="rounded-lg border border-[#22c55e]/30 bg-[#22c55e]/5 p-3 text-sm space-y-1" data-testid="primary-fix">
              <div className="flex items-center gap-2 text-xs font-bold uppercase tracking-wide">
                Primary fix {knownFix(kv.primary.relevance) && <span className="rounded bg-[#22c55e]/20 px-1.5 normal-case">Known fix</span>}
              </div>
              <div className="font-medium">{String(kv.primary.title ?? '')}</div>
              <div className="text-xs text-[var(--pallox-muted)]">
                {String(kv.primary.category ?? '')} · {String(kv.primary.relevance ?? '')} relevance
              </div>
              {kv.primary.reason ? <div className="text-xs">{String(kv.primary.reason)}</div> : null}
              {kv.topReason && <div className="text-xs">Why this fix: {kv.topReason}</div>}
              <div className="flex flex-wrap gap-2 pt-1">
                <Button variant="outline" className="!py-1 text-xs" onClick={() => ops.openKnowledge(kv.primary?.knowledge_id)}>
                  Open primary Knowledge Base fix
                </Button>
                <Button variant="ghost" className="!py-1 text-xs" onClick={() => void ops.markPrimaryKbHelpful()}>
                  This helped
                </Button>
              </div>
            </div>
          )}
          {(candidate || kv.captureRecommended) && runId && (
            <div className="text-xs space-y-1">
              <Button variant="outline" className="!py-1 text-xs" onClick={ops.openKbCaptureModal}>
                Save as Knowledge Base fix
              </Button>
              {candidate && result?.kb_capture_reason ? <p className="text-[var(--pallox-muted)]">{String(result.kb_capture_reason)}</p> : null}
            </div>
          )}
          {kv.secondary.length > 0 && (
            <div>
              <div className="text-xs font-semibold">
                {kv.primary ? 'Other related knowledge' : 'Related knowledge'}
                {kv.hasKnownFix ? ' · Known fixes' : ''}
              </div>
              {kv.roleBiasNote && <p className="text-xs text-[var(--pallox-muted)]">{kv.roleBiasNote}</p>}
              <ul className="mt-1 space-y-1">
                {kv.secondary.slice(0, 3).map((item, i) => (
                  <Suggestion key={String(item.knowledge_id ?? i)} item={item} full />
                ))}
              </ul>
              {kv.secondary.length > 3 && (
                <details className="mt-1 text-xs">
                  <summary className="cursor-pointer">Show {kv.secondary.length - 3} more…</summary>
                  <ul className="mt-1 space-y-1">
                    {kv.secondary.slice(3).map((item, i) => (
                      <Suggestion key={String(item.knowledge_id ?? i)} item={item} full={false} />
                    ))}
                  </ul>
                </details>
              )}
            </div>
          )}
        </div>
      )}
      {status && status !== 'in_sync' && guidance.length > 0 && (
        <div className="space-y-2" data-testid="suggested-actions">
          <div className="text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">Suggested actions</div>
          {guidance.map((g, i) => (
            <div key={i} className="rounded-lg border border-[var(--pallox-border)] p-3 text-xs space-y-1">
              <div className="flex flex-wrap items-center gap-2">
                <span className="font-semibold text-sm">{String(g.action_label ?? '')}</span>
                {g.primary === true && <span className="rounded bg-[#22c55e]/15 px-1.5">Primary</span>}
                <span className="rounded bg-zinc-500/15 px-1.5">{actionTypeLabel(g.action_type)}</span>
              </div>
              {g.impact ? <div>Impact: {String(g.impact)}</div> : null}
              {g.reason ? <div className="text-[var(--pallox-muted)]">{String(g.reason)}</div> : null}
              {Array.isArray(g.manual_steps) && g.manual_steps.length > 0 && (
                <ul className="list-disc pl-5">
                  {g.manual_steps.map((m, j) => (
                    <li key={j}>{String(m)}</li>
                  ))}
                </ul>
              )}
              {!!g.ui_action && g.action_type === 'safe_existing_action' && possible(g.ui_action) && (
                <Button variant="secondary" className="!py-1 text-xs" disabled={busy || !possible(g.ui_action)} onClick={() => ops.handleGuidedReconcileAction(g.ui_action, g.requires_confirmation === true)}>
                  {String(g.action_label ?? '')}
                </Button>
              )}
            </div>
          ))}
        </div>
      )}
      {driftItems.length > 0 && (
        <div className="max-h-64 overflow-auto rounded-lg border border-[var(--pallox-border)]">
          <table className="w-full text-xs" data-testid="drift-table">
            <thead className="sticky top-0 bg-[var(--pallox-panel)]">
              <tr className="text-left">
                {['Severity', 'Code', 'Expected', 'Actual', 'Message'].map((h) => (
                  <th key={h} className="px-2 py-1.5 font-semibold">
                    {h}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {driftItems.map((item, i) => (
                <tr key={i} className="border-t border-[var(--pallox-border)] align-top">
                  <td className="px-2 py-1">{show(item.severity)}</td>
                  <td className="px-2 py-1 font-mono">{show(item.code)}</td>
                  <td className="px-2 py-1 font-mono">{show(item.expected)}</td>
                  <td className="px-2 py-1 font-mono">{show(item.actual)}</td>
                  <td className="px-2 py-1">{show(item.message)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <HistoryDetails s={s} ops={ops} />
    </div>
  );
}

export function KbCaptureDialog({ s, ops }: { s: InstallState; ops: Ops }) {
  const { patch } = ops;
  const f = s.kbCapture;
  const set = (p: Partial<typeof f>) => patch({ kbCapture: { ...f, ...p } });
  return (
    <Modal open={s.kbCaptureOpen} onClose={() => !s.kbCaptureSaving && patch({ kbCaptureOpen: false })} title="Save as Knowledge Base fix">
      <SubmitForm className="space-y-3" data-testid="kb-capture" onSubmit={() => void ops.submitKbCapture()}>
        <p className="text-sm text-[var(--pallox-muted)]">Confirm or edit the draft. Nothing is saved until you submit — reconcile output is never written automatically.</p>
        <TextField label="Title" placeholder="Short fix-oriented title" value={f.title} onChange={(e) => set({ title: e.target.value })} />
        <div>
          <span className="block mb-1.5 text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">Category</span>
          <SelectMenu value={f.category} onChange={(v) => set({ category: v })} options={CATEGORIES.map((c) => ({ value: c, label: c }))} />
        </div>
        <TextField label="Tags (comma-separated)" placeholder="docker, proxy, health" value={f.tags} onChange={(e) => set({ tags: e.target.value })} />
        <TextField label="Related actions (comma-separated)" placeholder="repair_stack, reverify" value={f.related} onChange={(e) => set({ related: e.target.value })} />
        <TextField label="Drift code (optional)" placeholder="Primary drift code for tagging" value={f.driftCode} onChange={(e) => set({ driftCode: e.target.value })} />
        <TextArea label="Summary / notes" rows={6} placeholder="Issue summary, what worked, context…" value={f.body} onChange={(e) => set({ body: e.target.value })} />
        <DialogActions onCancel={() => patch({ kbCaptureOpen: false })} busy={s.kbCaptureSaving}>
          <Button type="submit" loading={s.kbCaptureSaving}>
            Save to Knowledge Base
          </Button>
        </DialogActions>
      </SubmitForm>
    </Modal>
  );
}
