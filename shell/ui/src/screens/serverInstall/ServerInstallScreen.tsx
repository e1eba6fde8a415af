// Install Tessaryn Server: installs the self-hosted edition on a Linux host over SSH, then updates,
// re-verifies, repairs, rolls back and reconciles it. Jobs start through the agent-tool gate under the
// chosen "Run as" role and are followed by polling; the one state record lives while the screen is shown.
import { useCallback, useEffect, useReducer, useRef, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router';
import {
  cancelRemoteInstallJob,
  captureFromReconcile,
  fetchBackendVersion,
  getActiveRemoteInstall,
  getLastFinishedRemoteInstall,
  getLastReconcile,
  getReconcileHistory,
  getReconcileProgress,
  getRemoteInstallEntry,
  getRemoteInstallHistory,
  getRemoteInstallProgress,
  listConnectionRollbacks,
  markKnowledgeUsed,
  probeTargetHealth,
  repairStack,
  reverifyServer,
  rollbackRemoteInstall,
  runReconcile,
  startRemoteInstall,
  updateServerFromLocal,
} from '../../api';
import { errorText, isSelfHostMode } from '../../api/request';
import { useAuth } from '../../auth/AuthProvider';
import { useConnections } from '../../state/connections';
import { usePolling } from '../../state/usePolling';
import { PageHeader } from '../../widgets/PageHeader';
import { TabStrip } from '../../widgets/TabStrip';
import { copyToClipboard } from '../../widgets/util';
import { AdvancedTab } from './AdvancedTab';
import { HistoryTab } from './HistoryTab';
import { Banners, ProgressPanel, ResultCards } from './ProgressPanel';
import { KbCaptureDialog } from './ReconcileSection';
import { TargetCard, UpdateDialog } from './TargetCard';
import { TroubleshootTab } from './TroubleshootTab';
import {
  asRec,
  captureBody,
  captureFormOf,
  firewallLines,
  installPayload,
  installStartFailureText,
  jobPayload,
  serverJobContext,
  serverJobRole,
  pollFailureText,
  probeBaseUrl,
  reconcileRunBody,
  rollbackBody,
  takeReconcileResult,
  type Rec,
} from './rules';
import { derive, initialState, isActive, isFinalStatus, portProblemOf, reducer, type InstallState, type Tab } from './state';

const TABS: Array<{ id: Tab; label: string }> = [
  { id: 'install', label: 'Install' },
  { id: 'history', label: 'History' },
  { id: 'troubleshoot', label: 'Troubleshoot' },
  { id: 'advanced', label: 'Advanced' },
];


export type Ops = ReturnType<typeof useOperations>;

function useOperations(s: InstallState, dispatch: (a: Parameters<typeof reducer>[1]) => void) {
  const navigate = useNavigate();
  const [pollJobId, setPollJobId] = useState<string | null>(null);
  const [reconcilePollId, setReconcilePollId] = useState<string | null>(null);
  const latest = useRef(s);
  latest.current = s;
  const patch = useCallback((p: Partial<InstallState>) => dispatch({ type: 'patch', patch: p }), [dispatch]);
  const d = derive(s);

  const startPolling = (jobId: string) => setPollJobId(jobId);
  const stopPolling = () => setPollJobId(null);

  usePolling(
    async (signal) => {
      const jobId = pollJobId;
      if (!jobId) return;
      let record: Rec;
      try {
        record = await getRemoteInstallProgress(jobId);
      } catch (e) {
        if (signal.aborted) return;
        const text = pollFailureText(errorText(e, ''));
        if (text) {
          setPollJobId(null);
          patch({ jobStatus: 'error', errorMsg: text });
        }
        return;
      }
      if (signal.aborted) return;
      dispatch({ type: 'progress', record });
      if (isFinalStatus(record.status)) setPollJobId(null);
    },
    1500,
    { enabled: pollJobId !== null, key: pollJobId },
  );

  const clearInstallResult = () => {
    stopPolling();
    dispatch({ type: 'clear' });
  };

  const startedOr = (answer: { status: string; job_id: string | null }) => (answer.status === 'started' && answer.job_id ? answer.job_id : null);

  const handleStart = async () => {
    const cur = latest.current;
    if (!cur.host.trim() || !cur.username.trim() || derive(cur).portProblem) return;
    const payload = installPayload(cur, cur);
    patch({
      jobStatus: 'installing', jobId: null, progress: 0, log: [], errorMsg: '', openUrl: '', firewallCmdCopied: false,
      checklistPortOverride: null, restoredFromBackend: false, openedFromHistory: false, usedBootstrapForLastInstall: false,
      installVerifiedLocal: null, installVerifiedPublic: null, verificationFailureCode: null, sessionKind: 'install',
      cachedTargetVersion: null, cachedTargetBuildId: null, currentStep: 'Starting…', jobRunningAsLabel: serverJobRole(cur.installRunAs, isSelfHostMode()).label,
    });
    try {
      const answer = await startRemoteInstall(payload, serverJobContext(cur.installRunAs, isSelfHostMode()));
      const jobId = startedOr(answer);
      if (jobId) {
        patch({ usedBootstrapForLastInstall: 'bootstrap_admin_email' in payload, jobId });
        startPolling(jobId);
      } else {
        patch({ jobStatus: 'error', errorMsg: (answer.error as string | null) || 'Failed to start install job' });
      }
    } catch (e) {
      patch({ jobStatus: 'error', errorMsg: installStartFailureText(errorText(e, '')) });
    }
  };

  const runUpdateFromLocalAfterConfirm = async () => {
    const cur = latest.current;
    const dd = derive(cur);
    if (!dd.canRunUpdateJob || !dd.canSafeUpdate) return;
    patch({
      updateConfirmOpen: false, updateLoading: true, errorMsg: '', verificationFailureCode: null, lastRollbackAttempted: false,
      lastRollbackSucceeded: null, jobFromVersion: dd.serverVersion, jobToVersion: cur.localControlVersion, sessionKind: 'update',
      jobStatus: 'running', jobId: null, log: [], jobRunningAsLabel: serverJobRole(cur.updateRunAs, isSelfHostMode()).label,
    });
    try {
      const answer = await updateServerFromLocal(jobPayload(cur), serverJobContext(cur.updateRunAs, isSelfHostMode()));
      const jobId = startedOr(answer);
      if (jobId) {
        patch({ jobId });
        startPolling(jobId);
      } else patch({ jobStatus: 'error', errorMsg: (answer.error as string | null) || 'Could not start update from local' });
    } catch (e) {
      patch({ jobStatus: 'error', errorMsg: errorText(e, 'Network error') });
    } finally {
      patch({ updateLoading: false });
    }
  };

  const maintenance = async (kind: 'reverify' | 'repair') => {
    const cur = latest.current;
    const dd = derive(cur);
    if (kind === 'reverify' ? !dd.canReverify : !dd.canRepair) return;
    const flag = kind === 'reverify' ? 'reverifyLoading' : 'repairLoading';
    patch({
      [flag]: true, errorMsg: '', verificationFailureCode: null, jobStatus: 'running', jobId: null, progress: 5,
      currentStep: kind === 'reverify' ? 'Re-running verification…' : 'Repair: compose pull + up…', sessionKind: kind, log: [],
      jobRunningAsLabel: serverJobRole(cur.repairRunAs, isSelfHostMode()).label,
    });
    try {
      const start = kind === 'reverify' ? reverifyServer : repairStack;
      const answer = await start(jobPayload(cur), serverJobContext(cur.repairRunAs, isSelfHostMode()));
      const jobId = startedOr(answer);
      if (jobId) {
        patch({ jobId });
        startPolling(jobId);
      } else patch({ jobStatus: 'error', errorMsg: kind === 'reverify' ? 'Could not start verification' : 'Could not start repair' });
    } catch (e) {
      patch({ jobStatus: 'error', errorMsg: errorText(e, 'Network error') });
    } finally {
      patch({ [flag]: false });
    }
  };

  const handleCancelInstall = async () => {
    const cur = latest.current;
    if (!cur.jobId || !isActive(cur)) return;
    patch({ cancelLoading: true, errorMsg: '' });
    try {
      await cancelRemoteInstallJob(cur.jobId);
    } catch (e) {
      patch({ errorMsg: errorText(e, 'Cancel request failed') });
    } finally {
      patch({ cancelLoading: false });
    }
  };

  const refreshInstallHistory = useCallback(async () => {
    try {
      const answer = await getRemoteInstallHistory();
      if (answer.status === 'ok' && Array.isArray(answer.items)) patch({ installHistory: answer.items.map(asRec) });
    } catch {
      /* the list stays as it is */
    }
  }, [patch]);

  const openHistoryEntry = async (jobId: string) => {
    patch({ activeTab: 'install', historyOpeningId: jobId });
    try {
      const answer = await getRemoteInstallEntry(jobId);
      if (answer.status === 'ok' && answer.job_id) {
        stopPolling();
        dispatch({ type: 'historyEntry', record: answer });
      }
    } catch (e) {
      patch({ errorMsg: errorText(e, 'Could not load install record') });
    } finally {
      patch({ historyOpeningId: null });
    }
  };

  const handleTriggerRollback = async (filename: string) => {
    if (derive(latest.current).portProblem) return;
    if (!window.confirm(`Are you sure you want to rollback to ${filename}? This will overwrite your current code.`)) return;
    const cur = latest.current;
    patch({ updateConfirmOpen: false, errorMsg: '', jobStatus: 'running', sessionKind: 'update', log: [], currentStep: `Triggering rollback to ${filename}...`, progress: 5 });
    try {
      const answer = await rollbackRemoteInstall(rollbackBody(cur, filename));
      if (answer.status === 'started' && typeof answer.job_id === 'string' && answer.job_id) {
        patch({ jobId: answer.job_id });
        startPolling(answer.job_id);
      } else patch({ jobStatus: 'error', errorMsg: (typeof answer.error === 'string' && answer.error) || 'Failed to start rollback' });
    } catch (e) {
      patch({ jobStatus: 'error', errorMsg: errorText(e, 'Network error') });
    }
  };

  // ---- reconcile ----
  usePolling(
    async (signal) => {
      const id = reconcilePollId;
      if (!id) return;
      let answer: Rec;
      try {
        answer = await getReconcileProgress(id);
      } catch {
        if (signal.aborted) return;
        setReconcilePollId(null);
        patch({ reconcileLoading: false });
        return;
      }
      if (signal.aborted) return;
      if (answer.status !== 'completed' && answer.status !== 'error') return;
      setReconcilePollId(null);
      const result = takeReconcileResult(answer);
      patch(result ? { reconcileLoading: false, reconcileResult: result } : { reconcileLoading: false });
    },
    1200,
    { enabled: reconcilePollId !== null, key: reconcilePollId, immediate: false },
  );

  const handleReconcile = async () => {
    const cur = latest.current;
    if (!derive(cur).canReconcile || !cur.host.trim()) return;
    patch({ reconcileLoading: true, reconcileResult: null, reconcileJobId: null });
    setReconcilePollId(null);
    try {
      const answer = await runReconcile(reconcileRunBody(cur, cur.localControlVersion, cur.reconcileRunAs));
      if (answer.status === 'started' && typeof answer.job_id === 'string' && answer.job_id) {
        patch({ reconcileJobId: answer.job_id });
        setReconcilePollId(answer.job_id);
      } else patch({ reconcileLoading: false });
    } catch {
      patch({ reconcileLoading: false });
    }
  };

  const handleGuidedReconcileAction = (action: unknown, requiresConfirmation: boolean) => {
    if (action === 'repair_stack') {
      if (requiresConfirmation && !window.confirm('Run Repair stack? This pulls images and runs compose up on the target.')) return;
      void maintenance('repair');
    } else if (action === 'reverify') void maintenance('reverify');
    else if (action === 'update_server_from_local') patch({ updateConfirmOpen: true });
  };

  const runId = (cur: InstallState) => cur.reconcileJobId || String(asRec(cur.reconcileResult?.kb_capture_prefill).reconcile_id ?? '') || '';

  const markPrimaryKbHelpful = async () => {
    const cur = latest.current;
    const primaryId = String(asRec(asRec(cur.reconcileResult?.knowledge_suggestions).summary).primary_knowledge_id ?? '');
    const id = runId(cur);
    if (!primaryId || !id) return;
    try {
      await markKnowledgeUsed({ knowledge_id: primaryId, reconcile_id: id, was_helpful: true });
    } catch {
      /* nothing to show */
    }
  };

  const openKbCaptureModal = () => patch({ kbCapture: captureFormOf(latest.current.reconcileResult), kbCaptureOpen: true });

  const submitKbCapture = async () => {
    const cur = latest.current;
    const id = runId(cur);
    if (!id || !cur.reconcileResult) return;
    patch({ kbCaptureSaving: true });
    try {
      const answer = await captureFromReconcile(captureBody(cur.kbCapture, cur.reconcileResult, id, cur.savedConnId, cur.reconcileRunAs.id));
      if (answer.status === 'ok') {
        patch({ kbCaptureOpen: false });
        const entryId = asRec(answer.entry).id;
        if (entryId !== undefined && entryId !== null && String(entryId)) navigate(`/knowledge/${encodeURIComponent(String(entryId))}`);
      } else {
        window.alert((typeof answer.message === 'string' && answer.message) || 'Could not save to Knowledge Base.');
      }
    } catch (e) {
      window.alert(errorText(e, 'Save failed.'));
    } finally {
      patch({ kbCaptureSaving: false });
    }
  };

  const loadReconcileHistory = async () => {
    if (latest.current.reconcileHistoryItems.length > 0) return;
    try {
      const answer = await getReconcileHistory(12);
      if (answer.status === 'ok' && Array.isArray(answer.items)) patch({ reconcileHistoryItems: answer.items.map(asRec) });
    } catch {
      /* ignored */
    }
  };

  const copyTimers = useRef<Record<string, ReturnType<typeof setTimeout>>>({});
  useEffect(() => () => Object.values(copyTimers.current).forEach(clearTimeout), []);
  const copyFirewall = async (flag: 'firewallCmdCopied' | 'offlineFwCopied', port: number) => {
    await copyToClipboard(firewallLines(port).join('\n'));
    patch({ [flag]: true });
    clearTimeout(copyTimers.current[flag]);
    copyTimers.current[flag] = setTimeout(() => patch({ [flag]: false }), 2500);
  };

  return {
    d,
    patch,
    startPolling,
    clearInstallResult,
    handleStart,
    runUpdateFromLocalAfterConfirm,
    handleReverify: () => maintenance('reverify'),
    handleRepair: () => maintenance('repair'),
    handleCancelInstall,
    refreshInstallHistory,
    openHistoryEntry,
    handleTriggerRollback,
    handleReconcile,
    handleGuidedReconcileAction,
    markPrimaryKbHelpful,
    openKbCaptureModal,
    submitKbCapture,
    loadReconcileHistory,
    copyFirewall,
    openKnowledge: (id: unknown) => navigate(`/knowledge/${encodeURIComponent(String(id))}`),
  };
}

export function ServerInstallScreen() {
  const [s, dispatch] = useReducer(reducer, initialState);
  const ops = useOperations(s, dispatch);
  const { d, patch } = ops;
  const { appMode, user } = useAuth();
  const { connections } = useConnections();
  const [params] = useSearchParams();
  const connectionList = Object.entries(connections).map(([id, c]) => ({ ...c, id: c.id ?? id }));

  // Preselect a saved connection once: the one named in ?connection=, else the first.
  const preselected = useRef(false);
  useEffect(() => {
    if (preselected.current) return;
    const wanted = (params.get('connection') ?? '').trim();
    if (wanted && connectionList.some((c) => c.id === wanted)) {
      preselected.current = true;
      patch({ savedConnId: wanted });
    } else if (!s.savedConnId && connectionList.length > 0) {
      preselected.current = true;
      patch({ savedConnId: connectionList[0].id });
    }
  });

  // Fill the target fields from a newly chosen saved connection.
  const lastFilled = useRef('');
  useEffect(() => {
    if (!s.savedConnId || s.savedConnId === lastFilled.current) return;
    const c = connectionList.find((x) => x.id === s.savedConnId);
    if (!c) return;
    lastFilled.current = s.savedConnId;
    const port = typeof c.port === 'number' ? c.port : Number.parseInt(String(c.port ?? ''), 10);
    patch({
      host: String(c.host ?? ''),
      port: Number.isFinite(port) && port > 0 ? port : 22,
      portTyped: null,
      username: String(c.username ?? ''),
      password: typeof c.password === 'string' ? c.password : '',
      privateKey: typeof c.privateKey === 'string' ? c.privateKey : '',
    });
  });

  // This installation's version, once.
  useEffect(() => {
    let current = true;
    void fetchBackendVersion().then((v) => {
      if (current && v) patch({ localControlVersion: v.version, localControlBuildId: v.build_id != null ? String(v.build_id) : null });
    });
    return () => {
      current = false;
    };
  }, [patch]);

  // The target probe: only the newest answer counts. No address is made of a frontend port that is no port.
  const probeSeq = useRef(0);
  const frontendPortRefused = portProblemOf(s, 'frontendPort') !== '';
  useEffect(() => {
    const seq = ++probeSeq.current;
    const base = frontendPortRefused && !s.openUrl.trim() ? null : probeBaseUrl(s.openUrl, s.host, s.frontendPort);
    if (!base) {
      patch({ targetProbe: null, targetProbeLoading: false });
      return;
    }
    patch({ targetProbeLoading: true, targetProbe: null });
    probeTargetHealth(base).then(
      (answer) => {
        if (seq !== probeSeq.current) return;
        patch({
          targetProbe: {
            ok: answer.ok === true,
            error: typeof answer.error === 'string' ? answer.error : null,
            version: typeof answer.version === 'string' ? answer.version : null,
            build_id: answer.build_id != null ? String(answer.build_id) : null,
            status: typeof answer.status === 'string' ? answer.status : null,
          },
          targetProbeLoading: false,
        });
      },
      (e) => {
        if (seq !== probeSeq.current) return;
        patch({ targetProbe: { ok: false, error: errorText(e, 'Probe failed') }, targetProbeLoading: false });
      },
    );
  }, [s.openUrl, s.host, s.frontendPort, frontendPortRefused, patch]);
  useEffect(
    () => () => {
      probeSeq.current += 1;
    },
    [],
  );

  // Reconnect to a running or the last finished job, once.
  useEffect(() => {
    let current = true;
    (async () => {
      try {
        const active = await getActiveRemoteInstall();
        if (!current) return;
        if (active.api_status === 'ok' && active.active === true && active.job_id) {
          dispatch({ type: 'reconnectActive', answer: active });
          ops.startPolling(String(active.job_id));
          return;
        }
      } catch {
        /* try the last finished job */
      }
      try {
        const last = await getLastFinishedRemoteInstall();
        if (!current) return;
        if (last.status === 'ok' && last.has_result === true && last.job_id && last.install_status) dispatch({ type: 'reconnectFinished', record: last });
      } catch {
        /* the screen starts idle */
      }
    })();
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The install history: when shown and whenever a job ends.
  const { refreshInstallHistory } = ops;
  useEffect(() => {
    if (s.jobStatus === 'idle' || s.jobStatus === 'completed' || s.jobStatus === 'error' || s.jobStatus === 'cancelled') void refreshInstallHistory();
  }, [s.jobStatus, refreshInstallHistory]);
  // Opening the History tab reads the list again: a job's entry may land just after its end was seen.
  useEffect(() => {
    if (s.activeTab === 'history') void refreshInstallHistory();
  }, [s.activeTab, refreshInstallHistory]);

  // The code snapshots of the chosen saved server.
  useEffect(() => {
    if (!s.savedConnId) {
      patch({ remoteRollbacks: [], loadingRollbacks: false });
      return;
    }
    let current = true;
    patch({ loadingRollbacks: true });
    listConnectionRollbacks(s.savedConnId).then(
      (answer) => current && patch({ remoteRollbacks: Array.isArray(answer.rollbacks) ? answer.rollbacks.map(asRec) : [], loadingRollbacks: false }),
      () => current && patch({ remoteRollbacks: [], loadingRollbacks: false }),
    );
    return () => {
      current = false;
    };
  }, [s.savedConnId, s.jobStatus, patch]);

  // The last reconcile run of the chosen server.
  useEffect(() => {
    let current = true;
    getLastReconcile(s.savedConnId.trim() || undefined).then(
      (answer) => {
        if (!current || answer.status !== 'ok' || answer.has_result !== true || !answer.result) return;
        const result = takeReconcileResult(answer);
        if (result) patch({ reconcileResult: result, reconcileJobId: String(answer.reconcile_id ?? answer.job_id ?? '') || null });
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [s.savedConnId, patch]);

  const selfHost = appMode === 'self-host';
  const userName = user ? String(user.username || user.name || '') : '';
  return (
    <div data-testid="server-install" className="max-w-7xl">
      <PageHeader title="Install Tessaryn Server" />
      <Banners s={s} ops={ops} />
      {selfHost && (
        <div className="mb-4 rounded-lg border border-amber-500/30 bg-amber-500/10 px-4 py-3 text-sm text-amber-700 dark:text-amber-300" data-testid="self-host-banner">
          Self-host: You must be signed in as an administrator to start or view a remote install.
          {user && userName ? ` Signed in as ${userName}.` : ''}
        </div>
      )}
      <TabStrip
        label="Server install"
        tabs={TABS}
        active={s.activeTab}
        onChoose={(activeTab) => patch({ activeTab })}
        panelIds
        mark={(id) => id === 'install' && d.active && <span className="h-2 w-2 rounded-full bg-[#22c55e] animate-pulse [will-change:opacity]" data-testid="job-dot" aria-label="job running" />}
      />
      <div role="tabpanel" id={`panel-${s.activeTab}`} aria-labelledby={`tab-${s.activeTab}`}>
        {s.activeTab === 'install' && (
          <>
            <p className="mb-5 text-sm text-[var(--pallox-muted)]">
              Connect to your Linux server over SSH. Tessaryn uploads app/ and install/ from this backend — no public Git URL required. Options like port and bootstrap admin live under Advanced. Live status and log stream in the panel on the right.
            </p>
            <div className="grid gap-6 lg:grid-cols-2">
              <TargetCard s={s} ops={ops} connections={connectionList} />
              <div className="space-y-4">
                <ProgressPanel s={s} ops={ops} />
                <ResultCards s={s} ops={ops} />
              </div>
            </div>
          </>
        )}
        {s.activeTab === 'history' && <HistoryTab s={s} ops={ops} connectionCount={connectionList.length} />}
        {s.activeTab === 'troubleshoot' && <TroubleshootTab s={s} ops={ops} />}
        {s.activeTab === 'advanced' && <AdvancedTab s={s} ops={ops} />}
      </div>
      <UpdateDialog s={s} ops={ops} />
      <KbCaptureDialog s={s} ops={ops} />
    </div>
  );
}
