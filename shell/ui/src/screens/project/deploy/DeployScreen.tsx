// The project's Deploy tab: the settings form, the deploy run from the confirmation through the
// checks before it to the finished job, the history and the advanced settings.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Check, Loader2, Rocket, Save } from 'lucide-react';
import {
  bootstrapGitSource, checkZomPort, getActiveDeploy, getDeployProgress, getLocalVersion, getRemoteVersion, gitStatus, gitVersionPush,
  rollbackProject, saveProjectDeployEnv, startDeploy, syncGitSource, type Answer,
} from '../../../api';
import { useAuth } from '../../../auth/AuthProvider';
import {
  buildDeployConfigFromForm, buildDeployRequest, chooseConnectionId, firstMessage, formMessages, gitSourceServerFolder, portAlreadyVerified,
  portProbeAllowed, projectWithForm, scopeOf, secretPayload, serviceNameForProbe, serviceNameMessage, sourceModeOf, type DeployForm, type DeployScope,
} from '../../../deploy/form';
import type { RollbackArchive } from '../../../deploy/history';
import {
  applyProgress, beginRun, commits, deployButtonState, IDLE_RUN, portConflictText, resumedRun, stopRun, type RunState,
} from '../../../deploy/run';
import { sameIssueNote, sharedReads, versionState, type SourceMode, type VersionBump } from '../../../deploy/versions';
import { deployDefaultsForProject, projectFolderStorageKey, storesProjectFolder } from '../../../projects/deployDefaults';
import { findProjectByServiceName } from '../../../projects/rules';
import { withClearedKeys } from '../../../projects/save';
import { useInitialLoading } from '../../../state/AppStateProvider';
import { useConnections } from '../../../state/connections';
import { useProjects, type Project } from '../../../state/projects';
import { usePolling } from '../../../state/usePolling';
import { Button } from '../../../widgets/Button';
import { PageHeader } from '../../../widgets/PageHeader';
import type { SavedConnection } from '../../../widgets/util';
import { NoProject } from '../NoProject';
import { useTabProject } from '../useProject';
import { ConfirmDeployDialog } from './ConfirmDeployDialog';
import { DeployHistoryPanel } from './DeployHistoryPanel';
import { DeployProgressPanel } from './DeployProgressPanel';
import { LocalDev, OptionChips, QuickActions, SecretsSection, SshLayoutSection, TargetCard, type PortBanner } from './DeploySettings';
import { useDeployHistory } from './useDeployHistory';
import { useGitWorkingCopy } from './useGitWorkingCopy';

export const POLL_MS = 1500;
const SAVED_MS = 2200;
const VERSION_READ_DELAY_MS = 400;

type Tab = 'deploy' | 'history' | 'advanced';
type Rec = Record<string, unknown>;

const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const isMap = (value: unknown): value is Rec => !!value && typeof value === 'object' && !Array.isArray(value);
const errorText = (error: unknown): string => (error instanceof Error ? error.message : '');
const count = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

function storedFolder(project: Project): string | null {
  try {
    return window.localStorage.getItem(projectFolderStorageKey(project));
  } catch {
    return null;
  }
}

function formFor(project: Project, connections: SavedConnection[]): DeployForm {
  return {
    ...deployDefaultsForProject(project, storedFolder(project)),
    sourceMode: sourceModeOf(project),
    selectedConnId: chooseConnectionId('', project.serverId, connections),
  };
}

export function DeployScreen() {
  const project = useTabProject();
  if (!project) return <NoProject />;
  return <Deploy project={project} />;
}

function Deploy({ project }: { project: Project }) {
  const { projects, updateProject } = useProjects();
  const { connections } = useConnections();
  const projectsLoading = useInitialLoading();
  const { appMode, authRequired, user } = useAuth();
  const localInstance = appMode !== 'self-host';
  const connectionList = useMemo<SavedConnection[]>(
    () => Object.entries(connections).map(([id, c]) => ({ ...c, id: typeof c.id === 'string' && c.id ? c.id : id })),
    [connections],
  );

  const [activeTab, setActiveTab] = useState<Tab>('deploy');
  const [form, setForm] = useState<DeployForm>(() => formFor(project, connectionList));
  const [run, setRun] = useState<RunState>(IDLE_RUN);
  const [pollJobId, setPollJobId] = useState('');
  const [runAs, setRunAs] = useState({ id: 'deploy_agent', label: 'Deploy Agent' });
  const [showConfirm, setShowConfirm] = useState(false);
  const [confirmError, setConfirmError] = useState('');
  const [deployNote, setDeployNote] = useState('');
  const [versionBump, setVersionBump] = useState<VersionBump>('patch');
  const [currentVersion, setCurrentVersion] = useState<string | undefined>();
  const [versionLoading, setVersionLoading] = useState(false);
  const [versionSshError, setVersionSshError] = useState(false);
  const [deployBranch, setDeployBranch] = useState('');
  const [banner, setBanner] = useState<PortBanner | null>(null);
  const [probing, setProbing] = useState(false);
  const [saving, setSaving] = useState(false);
  /** When the last save succeeded (0: "Saved" is not shown). */
  const [justSaved, setJustSaved] = useState(0);
  const [gitPreflight, setGitPreflight] = useState(false);
  const [sourceMsg, setSourceMsg] = useState('');
  const [sourceError, setSourceError] = useState('');

  // A different project re-derives the form and resets the version state (a running poll goes on).
  const [formProject, setFormProject] = useState(project.id);
  if (formProject !== project.id) {
    const fresh = formFor(project, connectionList);
    setFormProject(project.id);
    setForm(fresh);
    setCurrentVersion(undefined);
    setVersionSshError(false);
    setDeployBranch('');
    setJustSaved(0);
    setBanner(null);
    const config = isMap(project.deployConfig) ? project.deployConfig : {};
    const ready = config.gitSourceReady === true;
    const where = text(config.gitSourceCloneUrl) || text(config.gitSourceBareRepoPath) || text(config.gitSourceServerFolder);
    setSourceMsg(
      ready && where
        ? `Source repo ready: ${text(config.gitSourceCloneUrl) || text(config.gitSourceBareRepoPath)}. Working copy: ${text(config.gitSourceServerFolder) || fresh.projectFolder || '(unknown)'}`
        : '',
    );
    setSourceError('');
  }

  const live = useRef({ project, projects, form, run, deployNote, deployBranch });
  live.current = { project, projects, form, run, deployNote, deployBranch };
  const patch = useCallback((change: Partial<DeployForm>) => setForm((f) => ({ ...f, ...change })), []);

  // The server chooser follows the saved connections and the project's server.
  useEffect(() => {
    if (connectionList.length === 0) return;
    setForm((f) => {
      const id = chooseConnectionId(f.selectedConnId, project.serverId, connectionList);
      return id === f.selectedConnId ? f : { ...f, selectedConnId: id };
    });
  }, [connectionList, project.id, project.serverId]);

  // The four scope chips follow the stored options (a save elsewhere changes them).
  const config = isMap(project.deployConfig) ? project.deployConfig : {};
  const storedScope = [config.deployFrontend, config.deployBackend, config.rebuildFrontend, config.runMigrations].map(String).join('|');
  const seenScope = useRef(storedScope);
  useEffect(() => {
    if (seenScope.current === storedScope) return;
    seenScope.current = storedScope;
    const d = deployDefaultsForProject(live.current.project);
    setForm((f) => ({ ...f, deployFrontend: d.deployFrontend, deployBackend: d.deployBackend, rebuildFrontend: d.rebuildFrontend, runMigrations: d.runMigrations }));
  }, [storedScope]);

  // A typed absolute folder is remembered for the project in this browser.
  useEffect(() => {
    if (!storesProjectFolder(form.projectFolder)) return;
    try {
      window.localStorage.setItem(projectFolderStorageKey(live.current.project), form.projectFolder);
    } catch {
      /* not remembered */
    }
  }, [form.projectFolder]);

  // "Saved" shows for 2.2 s; leaving the screen cancels the timer.
  useEffect(() => {
    if (!justSaved) return;
    const timer = setTimeout(() => setJustSaved(0), SAVED_MS);
    return () => clearTimeout(timer);
  }, [justSaved]);

  const connection = connectionList.find((c) => c.id === form.selectedConnId);
  const gitMode = form.sourceMode === 'git_source';
  const messages = useMemo(() => formMessages(form, project, projects), [form, project, projects]);
  const checksPass = firstMessage(messages) === '';
  const service = serviceNameForProbe(form, project);

  const git = useGitWorkingCopy({
    projectId: project.id,
    gitMode,
    folder: form.projectFolder,
    branch: deployBranch,
    connectionId: form.selectedConnId,
    setBranch: setDeployBranch,
  });
  const history = useDeployHistory(project.id, form.sourceMode, activeTab, form.selectedConnId, form.remoteAppRoot);

  // ---- Versions ----------------------------------------------------------------------------------
  const versionSourceFolder = gitMode ? gitSourceServerFolder(project, form.projectFolder) : form.projectFolder.trim() || undefined;
  const versions = versionState({
    mode: form.sourceMode,
    projectId: project.id,
    currentVersion,
    maxVersion: history.maxVersion,
    records: history.records,
    versionLoading,
    historyLoading: history.loading,
    bump: versionBump,
  });
  const shareRead = useMemo(() => sharedReads<boolean>(), []);
  const fetchCurrentVersion = useCallback(
    (connId: string, folder: string, mode: SourceMode) =>
      shareRead(`${mode}|${connId}|${folder}`, async () => {
        const asked = live.current.project.id;
        setVersionSshError(false);
        setVersionLoading(true);
        try {
          const answer = mode === 'direct_deploy' || !localInstance ? await getLocalVersion(folder) : await getRemoteVersion(connId, folder);
          if (live.current.project.id === asked) setCurrentVersion(text(answer.version) || undefined);
          return true;
        } catch {
          if (mode === 'direct_deploy') {
            if (live.current.project.id === asked) setCurrentVersion(undefined);
            return true;
          }
          if (live.current.project.id === asked) setVersionSshError(true);
          return false;
        } finally {
          setVersionLoading(false);
        }
      }),
    [shareRead, localInstance],
  );

  // Git source mode on a server instance reads the working copy's version by itself, 400 ms after
  // the connection, the mode or the folder last changed.
  useEffect(() => {
    if (!gitMode || localInstance || !form.selectedConnId || !versionSourceFolder) return;
    const timer = setTimeout(() => void fetchCurrentVersion(form.selectedConnId, versionSourceFolder, 'git_source'), VERSION_READ_DELAY_MS);
    return () => clearTimeout(timer);
  }, [gitMode, localInstance, form.selectedConnId, versionSourceFolder, fetchCurrentVersion]);

  // ---- Saving -------------------------------------------------------------------------------------
  const saveProject = useCallback(
    async (next: Project) => {
      const before = live.current.projects.find((p) => p.id === next.id) ?? live.current.project;
      await updateProject(withClearedKeys(before, next));
    },
    [updateProject],
  );
  const saveForm = useCallback(
    (f: DeployForm, extra: Rec = {}) => {
      const p = live.current.project;
      return saveProject(projectWithForm(p, f, { ...buildDeployConfigFromForm(p, f), ...extra }));
    },
    [saveProject],
  );
  const setRunError = (message: string) => setRun((r) => ({ ...r, errorMsg: message }));

  const handleSave = async () => {
    const first = firstMessage(messages);
    if (first || !checksPass) return setRunError(first || 'Fix validation errors before saving.');
    setSaving(true);
    try {
      const secrets = secretPayload(form.envVarRows);
      await saveProjectDeployEnv(project.id, secrets.env_vars, secrets.preserve_keys);
      await saveForm(form);
      setJustSaved(Date.now());
    } catch (error) {
      setRunError(errorText(error) || 'Could not save deploy settings.');
    } finally {
      setSaving(false);
    }
  };

  const changeScope = async (key: keyof DeployScope, value: boolean) => {
    const next: DeployForm = { ...live.current.form, [key]: value };
    if (key === 'deployBackend' && !value) next.runMigrations = false;
    if (key === 'runMigrations' && value) next.deployBackend = true;
    setForm(next);
    try {
      await saveForm(next);
    } catch (error) {
      setRunError(errorText(error) || 'Could not save deploy option.');
    }
  };

  // ---- The server port check -----------------------------------------------------------------------
  const conflictText = (answer: Answer) => {
    const units = Array.isArray(answer.conflicting_units) ? answer.conflicting_units : [];
    const first = units[0];
    const unit = typeof first === 'string' ? first : isMap(first) ? text(first.unit) || text(first.name) : '';
    const owner = unit ? findProjectByServiceName(live.current.projects, unit.replace(/\.service$/, '')) : undefined;
    return portConflictText(answer, owner ? text(owner.name) : undefined);
  };
  const portRequest = (c: SavedConnection, f: DeployForm) => ({
    host: c.host,
    port: Number(c.port) || 22,
    username: c.username,
    connection_id: c.id,
    zom_port: f.zomPort,
    service_name: serviceNameForProbe(f, live.current.project),
  });

  const runPortProbe = async () => {
    if (!connection) return;
    setBanner(null);
    setProbing(true);
    try {
      const answer = await checkZomPort(portRequest(connection, form));
      if (answer.status === 'error') setBanner({ kind: 'err', text: text(answer.error) || 'Port check failed' });
      else if (answer.same_service_redeploy === true) setBanner({ kind: 'info', text: text(answer.message) });
      else if (answer.port_changed === true && typeof answer.suggested_port === 'number' && answer.suggested_port !== form.zomPort) {
        patch({ zomPort: answer.suggested_port });
        setBanner({ kind: 'warn', text: conflictText(answer) });
      } else setBanner({ kind: 'ok', text: text(answer.message) });
    } catch (error) {
      setBanner({ kind: 'err', text: errorText(error) || 'Port check failed' });
    } finally {
      setProbing(false);
    }
  };

  const probeRef = useRef(runPortProbe);
  probeRef.current = runPortProbe;
  const onProbe = useCallback(() => void probeRef.current(), []);
  const saveLauncher = useCallback(
    async (deployConfig: Rec) => {
      try {
        await saveProject({ ...live.current.project, deployConfig });
        return true;
      } catch (error) {
        setRun((r) => ({ ...r, errorMsg: errorText(error) || 'Could not save deploy settings.' }));
        return false;
      }
    },
    [saveProject],
  );

  // ---- The run --------------------------------------------------------------------------------------
  const historyRef = useRef(history);
  historyRef.current = history;

  usePolling(
    async (signal) => {
      const jobId = pollJobId;
      let answer: Answer;
      try {
        answer = await getDeployProgress(jobId);
      } catch {
        return; // a failed poll changes nothing
      }
      if (signal.aborted) return;
      const { run: next, end } = applyProgress(live.current.run, answer, live.current.project.id);
      live.current.run = next;
      setRun(next);
      if (end.roleLabel) setRunAs((r) => (r.label === end.roleLabel ? r : { ...r, label: end.roleLabel as string }));
      if (!end.ended) return;
      setPollJobId('');
      if (!end.ownProject) return;
      if (answer.status === 'completed') {
        if (end.version) setCurrentVersion(end.version);
        setDeployNote('');
      }
      historyRef.current.reloadAfterJob();
    },
    POLL_MS,
    { enabled: pollJobId !== '', immediate: false, key: pollJobId },
  );

  // A job already running when the screen opens (the newest deploy of any project) is followed.
  useEffect(() => {
    let alive = true;
    (async () => {
      try {
        const active = await getActiveDeploy();
        const resumed = resumedRun(live.current.run, active);
        if (!alive || !resumed) return;
        setRun(resumed);
        setPollJobId(resumed.jobId);
      } catch {
        /* ignored */
      }
    })();
    return () => {
      alive = false;
    };
  }, []);

  const startDeployJob = async (f: DeployForm, c: SavedConnection, scope: DeployScope, note: string, nextVersion: string | undefined) => {
    setRun((r) => ({ ...r, deployStatus: 'deploying', healthCheckFailed: false, currentStep: 'Starting deployment...', deployUrl: '' }));
    const p = live.current.project;
    try {
      const answer = await startDeploy(
        buildDeployRequest({ project: p, form: f, connection: c, scope, note, nextVersion, versionBump, runAs, branch: live.current.deployBranch, localInstance }),
      );
      const jobId = text(answer.job_id);
      if (answer.status === 'started' && jobId) {
        setRun((r) => ({ ...r, jobId, jobProjectId: p.id, sentVersion: nextVersion ?? '', sentNote: note }));
        setPollJobId(jobId);
      } else {
        setRun((r) => stopRun(r, text(answer.error) || 'Failed to start deployment'));
      }
    } catch (error) {
      setRun((r) => stopRun(r, errorText(error) || 'Network error'));
    }
  };

  /** The server source setup over SSH (run by a deploy of a project whose repository is not ready). */
  const bootstrapServerGitSource = async (c: SavedConnection): Promise<Project | null> => {
    const p = live.current.project;
    const repo = (text(p.slug) || text(p.name) || 'app').trim();
    setSourceMsg('');
    setSourceError('');
    try {
      const answer = await bootstrapGitSource({
        host: c.host,
        port: Number(c.port) || 22,
        username: c.username,
        connection_id: c.id,
        repo_name: repo,
        project_slug: text(p.slug) || repo,
      });
      if (answer.status !== 'ok') {
        setSourceError(text(answer.error) || 'Git source bootstrap failed');
        return null;
      }
      setSourceMsg(
        `Source repo ready: ${text(answer.clone_url_ssh) || text(answer.bare_repo_path)}. Working copy: ${text(answer.server_project_folder) || '(unknown)'}`,
      );
      const f = live.current.form;
      const extra: Rec = { gitSourceReady: true, gitSourceRepoName: text(answer.repo_name) || repo };
      if (text(answer.bare_repo_path)) extra.gitSourceBareRepoPath = answer.bare_repo_path;
      if (text(answer.clone_url_ssh)) extra.gitSourceCloneUrl = answer.clone_url_ssh;
      if (text(answer.server_project_folder)) extra.gitSourceServerFolder = answer.server_project_folder;
      const next = projectWithForm(p, { ...f, sourceMode: 'git_source', projectFolder: f.projectFolder.trim() || text(p.projectFolder) }, {
        ...buildDeployConfigFromForm(p, f),
        ...extra,
      });
      await saveProject(next);
      return next;
    } catch (error) {
      setSourceError(errorText(error) || 'Git source bootstrap failed');
      return null;
    }
  };

  const handleConfirmDeploy = async () => {
    const c = connection;
    if (!c) return;
    const f = live.current.form;
    let p = live.current.project;
    const scope = scopeOf(f);
    if (scope.runMigrations && !scope.deployBackend) {
      setConfirmError('Database migrations require Backend to be selected.');
      return;
    }
    const note = live.current.deployNote.trim();
    const nextVersion = versions.next;
    setShowConfirm(false);
    setConfirmError('');
    setRun((r) => beginRun(r, scope));
    const stop = (message: string) => setRun((r) => stopRun(r, message));
    const step = (current: string) => setRun((r) => ({ ...r, currentStep: current }));
    const folder = f.projectFolder.trim();
    const connectionId = String(c.id ?? '');

    // Git source mode on this machine: the working copy must match its upstream.
    if (f.sourceMode === 'git_source' && localInstance && folder) {
      step('Checking repository status...');
      try {
        const status = await gitStatus(folder, { branch: live.current.deployBranch || undefined, connection_id: connectionId });
        git.setStatus(status);
        const upstream = text(status.upstream) || 'origin';
        const behind = count(status.behind);
        const ahead = count(status.ahead);
        if (text(status.fetchError)) return stop(text(status.fetchError));
        if (status.gitEnabled === true && behind > 0) return stop(`Deploy blocked: this folder is ${behind} ${commits(behind)} behind ${upstream}. Pull latest before deploying.`);
        if (status.gitEnabled === true && ahead > 0) {
          return stop(`Deploy blocked: this folder has ${ahead} local ${commits(ahead)} that are not on ${upstream} yet. Click "Commit & push" before deploying.`);
        }
        // Untracked files count too: the deploy job's own check counts them.
        if (status.gitEnabled === true && f.requireCleanTree && (status.workingTreeClean === false || status.hasTrackedChanges === true)) {
          return stop('Deploy blocked: this folder has uncommitted local changes. Commit, stash, discard, or disable "Require clean tree" before deploying.');
        }
      } catch (error) {
        return stop(errorText(error) || 'Could not check repository status before deploy.');
      }
    }

    // The app port, unless this server, service and port were verified before.
    const service = serviceNameForProbe(f, p);
    if (!portAlreadyVerified(p, connectionId, service, f.zomPort) && portProbeAllowed(f.zomPort)) {
      let answer: Answer;
      try {
        answer = await checkZomPort(portRequest(c, f));
      } catch {
        return stop('Could not verify the server port before deployment.');
      }
      if (answer.status === 'error') {
        setBanner({ kind: 'err', text: text(answer.error) || 'Port verification failed.' });
        return stop(text(answer.error) || 'Could not verify the server port before deployment.');
      }
      if (answer.port_changed === true && answer.suggested_port !== undefined && answer.suggested_port !== f.zomPort) {
        const message = `${conflictText(answer)} Choose a free port in Deploy settings and save before retrying.`;
        setBanner({ kind: 'err', text: message });
        return stop(message);
      }
      setBanner({ kind: answer.same_service_redeploy === true ? 'info' : 'ok', text: text(answer.message) });
      try {
        const next = projectWithForm(p, f, { ...buildDeployConfigFromForm(p, f), portVerified: { serverId: connectionId, serviceName: service, port: f.zomPort } });
        await saveProject(next);
        p = next;
      } catch (error) {
        console.warn('Could not store the port verification:', errorText(error));
      }
    }

    // Git source mode: the server's working copy is brought up to the branch before the deploy.
    if (f.sourceMode === 'git_source') {
      setGitPreflight(true);
      try {
        const stored = isMap(p.deployConfig) ? p.deployConfig : {};
        if (stored.gitSourceReady !== true) {
          step('Initializing remote Git repository...');
          const ready = await bootstrapServerGitSource(c);
          if (!ready) return stop('Failed to auto-initialize remote repository. Check logs.');
          p = ready;
        }
        const branch = await git.resolveBranch();
        if (!branch) return stop('Initialize the Git repository first so Tessaryn can determine the branch.');
        if (localInstance && nextVersion) {
          step('Committing local version metadata...');
          const pushed = await gitVersionPush(folder, nextVersion, note || undefined, branch, connectionId);
          if (pushed.status !== 'ok') return stop(text(pushed.error) || 'Could not commit local version metadata.');
          await git.reloadInfo();
          await git.reloadStatus();
        }
        const workingCopy = gitSourceServerFolder(p, f.projectFolder);
        if (!workingCopy) {
          return stop(
            'Git Source mode needs a server working copy path. Please fill in the Remote App Root field in Deploy Settings and save, or click "Setup Server Source Repo" to configure it automatically.',
          );
        }
        const synced = await syncGitSource({ host: c.host, port: Number(c.port) || 22, username: c.username, connection_id: connectionId, project_folder: workingCopy, branch });
        if (synced.status !== 'ok') return stop(text(synced.error) || 'Server sync failed before deploy.');
        setSourceMsg(`Synced server copy from ${branch}${text(synced.commit) ? ` @ ${text(synced.commit)}` : ''}`);
        step('Checking synchronized Git version...');
        if (!(await fetchCurrentVersion(connectionId, workingCopy, 'git_source'))) {
          return stop('Could not read the authoritative Git VERSION after synchronization. Deployment stopped safely.');
        }
      } catch (error) {
        return stop(errorText(error) || 'Source sync failed before deploy.');
      } finally {
        setGitPreflight(false);
      }
    }

    await startDeployJob(f, c, scope, note, nextVersion);
  };

  // ---- History actions ------------------------------------------------------------------------------
  const onRevert = async (archive: RollbackArchive) => {
    const c = connection;
    if (!c) return;
    if (!window.confirm(`Are you sure you want to revert to ${archive.filename}? This will overwrite current project files.`)) return;
    const f = live.current.form;
    const p = live.current.project;
    try {
      const request = buildDeployRequest({
        project: p, form: f, connection: c, scope: scopeOf(f), note: live.current.deployNote, nextVersion: versions.next, versionBump, runAs,
        branch: live.current.deployBranch, localInstance,
      });
      const answer = await rollbackProject(String(c.id), p.id, archive.filename, request);
      const jobId = text(answer.job_id);
      if (!jobId) return;
      setRun((r) => ({ ...r, jobId, jobProjectId: p.id, deployStatus: 'deploying', sentVersion: '', sentNote: '' }));
      setPollJobId(jobId);
      setActiveTab('deploy');
    } catch (error) {
      window.alert(`Rollback failed: ${errorText(error) || 'Unknown error'}`);
    }
  };

  const onClear = async () => {
    if (!window.confirm('Clear deploy history for this project?')) return;
    await history.clear();
  };

  // ---- The dialog ---------------------------------------------------------------------------------
  const deploying = run.deployStatus === 'deploying';
  const button = deployButtonState({
    deploying,
    projectsLoading,
    hasConnection: !!connection,
    hasFolder: form.projectFolder.trim() !== '',
    hasDomain: form.domain.trim() !== '',
    checksPass,
    gitMode,
    localInstance,
    gitInfo: git.info,
    syncStatus: git.status,
    gitLoading: git.infoLoading || git.statusLoading,
    requireCleanTree: form.requireCleanTree,
    gitPreflight,
  });

  const openConfirm = () => {
    if (!button.enabled) return;
    setConfirmError('');
    setShowConfirm(true);
    if (gitMode && !localInstance && form.selectedConnId && versionSourceFolder) void fetchCurrentVersion(form.selectedConnId, versionSourceFolder, 'git_source');
  };

  const newestCompleted = history.records.find((r) => r.status === 'completed');
  const fromLastCommit = text(newestCompleted?.commit_message).trim() || undefined;
  const infoBranch = text(git.info?.branch);

  const options = <OptionChips form={form} disabled={deploying} branch={deployBranch} onScope={(k, v) => void changeScope(k, v)} onChange={patch} />;
  const gitSlot =
    gitMode && (sourceMsg || sourceError) ? (
      <div className="space-y-1 text-xs" data-testid="git-source-lines">
        {sourceMsg && <p className="font-mono whitespace-pre-wrap text-[#16a34a] dark:text-[#57d68d]">{sourceMsg}</p>}
        {sourceError && <p className="text-red-500">{sourceError}</p>}
      </div>
    ) : undefined;

  const tabs: { id: Tab; label: string }[] = [
    { id: 'deploy', label: 'Deploy' },
    { id: 'history', label: 'History' },
    { id: 'advanced', label: 'Advanced' },
  ];

  return (
    <PageHeader
      title="Deploy"
      icon={<Rocket size={26} />}
      actions={
        <>
          <Button variant="secondary" title="Save path, server, domain, and deploy options" disabled={!checksPass || saving} onClick={() => void handleSave()}>
            {saving ? <Loader2 size={16} className="animate-spin" /> : justSaved ? <Check size={16} /> : <Save size={16} />}
            {justSaved ? 'Saved' : 'Save'}
          </Button>
          <Button onClick={openConfirm} disabled={!button.enabled} className={button.busy ? 'cursor-wait' : ''}>
            {button.busy ? <Loader2 size={16} className="animate-spin" data-testid="deploy-button-spinner" /> : <Rocket size={16} />}
            <span data-testid="deploy-button-label">{button.label}</span>
          </Button>
        </>
      }
    >
      <div role="tablist" aria-label="Deploy project sections" className="mb-6 flex gap-1 border-b border-[var(--pallox-border)]">
        {tabs.map((t) => (
          <button
            key={t.id}
            type="button"
            role="tab"
            aria-selected={activeTab === t.id}
            onClick={() => setActiveTab(t.id)}
            className={`relative px-4 py-2 text-sm font-medium border-b-2 -mb-px ${
              activeTab === t.id ? 'border-[#22c55e] text-[var(--pallox-text)]' : 'border-transparent text-[var(--pallox-muted)] hover:text-[var(--pallox-text)]'
            }`}
          >
            {t.label}
            {t.id === 'deploy' && deploying && <span aria-hidden="true" className="ml-1.5 inline-block w-2 h-2 rounded-full bg-[#22c55e] animate-pulse" />}
          </button>
        ))}
      </div>

      {projectsLoading && (
        <p className="mb-4 flex items-center gap-2 text-sm text-[var(--pallox-muted)]">
          <Loader2 size={14} className="animate-spin" /> Loading project data…
        </p>
      )}

      {activeTab === 'deploy' && (
        <div className="space-y-6" role="tabpanel" aria-label="Deploy">
          <div className="grid grid-cols-1 lg:grid-cols-3 gap-6">
            <TargetCard
              project={project}
              connections={connectionList}
              form={form}
              onChange={patch}
              messages={messages}
              localInstance={localInstance}
              branches={git.branches}
              branchesLoading={git.branchesLoading}
              branch={deployBranch}
              onBranch={setDeployBranch}
              banner={banner}
              probing={probing}
              probeAllowed={portProbeAllowed(form.zomPort)}
              onProbe={onProbe}
            />
            <div className="lg:col-span-2">
              <DeployProgressPanel run={run} runAsLabel={runAs.label} userName={user ? text(user.username) || text(user.name) : undefined} options={options} git={gitSlot} />
            </div>
          </div>
          <div className="grid grid-cols-1 lg:grid-cols-2 gap-6">
            {connection && <QuickActions connection={connection} service={service} serviceValid={serviceNameMessage(service) === ''} />}
            {localInstance && (
              <LocalDev project={project} folder={form.projectFolder} onSave={saveLauncher} />
            )}
          </div>
        </div>
      )}

      {activeTab === 'history' && (
        <div role="tabpanel" aria-label="History">
          <DeployHistoryPanel
            records={history.records}
            total={history.total}
            loading={history.loading}
            failed={history.failed}
            remoteAvailable={history.remoteAvailable}
            archives={history.archives}
            archivesLoading={history.archivesLoading}
            connectionId={form.selectedConnId}
            remoteAppRoot={form.remoteAppRoot}
            onRetry={() => void history.load()}
            onRevert={(a) => void onRevert(a)}
            onClear={() => void onClear()}
          />
        </div>
      )}

      {activeTab === 'advanced' && (
        <div className="grid grid-cols-1 lg:grid-cols-2 gap-6" role="tabpanel" aria-label="Advanced">
          <div className="space-y-4">
            <SecretsSection rows={form.envVarRows} onRows={(rows) => patch({ envVarRows: rows })} />
          </div>
          <div className="space-y-4">
            <SshLayoutSection form={form} onChange={patch} messages={messages} />
          </div>
        </div>
      )}

      <ConfirmDeployDialog
        open={showConfirm}
        onClose={() => {
          setShowConfirm(false);
          setConfirmError('');
        }}
        onConfirm={() => void handleConfirmDeploy()}
        project={project}
        user={authRequired && user ? { name: text(user.name), username: text(user.username), avatar_url: text(user.avatar_url) } : null}
        mode={form.sourceMode}
        localInstance={localInstance}
        version={versions}
        versionSshError={versionSshError}
        onRetryVersion={() => {
          if (form.selectedConnId && versionSourceFolder) void fetchCurrentVersion(form.selectedConnId, versionSourceFolder, form.sourceMode);
        }}
        bump={versionBump}
        onBump={setVersionBump}
        options={{ ...scopeOf(form), autoRollback: form.autoRollback }}
        branch={deployBranch}
        gitCommit={git.info?.gitEnabled === true ? { branch: infoBranch, lastCommit: text(git.info.lastCommit), message: text(git.info.commitMessage) } : undefined}
        onRunAs={(id, label) => setRunAs({ id, label })}
        note={deployNote}
        onNote={setDeployNote}
        sameIssueNote={sameIssueNote(history.records, project.id)}
        fromLastCommit={fromLastCommit}
        error={confirmError}
      />
    </PageHeader>
  );
}
