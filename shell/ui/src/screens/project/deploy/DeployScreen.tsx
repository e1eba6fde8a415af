// The project's Deploy tab: the settings form, the deploy run from the confirmation through the
// checks before it to the finished job, the history and the advanced settings. Their state lives in
// the hooks of src/deploy/; this screen lays them out.
import { useCallback, useMemo, useRef, useState } from 'react';
import { Check, FileCode2, Loader2, Rocket, Save } from 'lucide-react';
import { useAuth } from '../../../auth/AuthProvider';
import { portProbeAllowed, scopeOf, serviceNameMessage, type DeployScope, lastCommitNote } from '../../../deploy/form';
import { useDeployForm } from '../../../deploy/useDeployForm';
import { useDeployHistory } from '../../../deploy/useDeployHistory';
import { useDeployJob } from '../../../deploy/useDeployJob';
import { useDeployRun } from '../../../deploy/useDeployRun';
import { useDeployVersion } from '../../../deploy/useDeployVersion';
import { useGitWorkingCopy } from '../../../deploy/useGitWorkingCopy';
import { usePortCheck } from '../../../deploy/usePortCheck';
import { sameIssueCommitMsg, sameIssueNote } from '../../../deploy/versions';
import { useGitActions } from '../../../deploy/useGitActions';
import { useServerGitSource } from '../../../deploy/useServerGitSource';
import { useFirebaseJob } from '../../../deploy/useFirebaseJob';
import { useInitialLoading } from '../../../state/AppStateProvider';
import type { Project } from '../../../state/projects';
import { NotificationChannelsEditor } from '../../../notifications/NotificationChannelsEditor';
import { Button } from '../../../widgets/Button';
import { CollapsibleSection } from '../../../widgets/CollapsibleSection';
import { PageHeader } from '../../../widgets/PageHeader';
import { TabStrip } from '../../../widgets/TabStrip';
import { NoProject } from '../NoProject';
import { useTabProject } from '../useProject';
import { ConfirmDeployDialog } from './ConfirmDeployDialog';
import { DeployHistoryPanel } from './DeployHistoryPanel';
import { DeployProgressPanel } from './DeployProgressPanel';
import { FirebaseDeployPanel } from './FirebaseDeployPanel';
import { GitStatusPanel } from './GitStatusPanel';
import { GitTriggersCard } from './GitTriggersCard';
import { BrowserFolderUpload, PushBanner, usePushNotification } from './ServerInstanceSource';
import { BootstrapSection, CloneCard, GitWizardCard, InitHereSection, SuggestedOrder } from './ServerGitSourceSections';
import { TeamServerCard } from './TeamServerCard';
import { InfrastructureExportDialog } from './InfrastructureExportDialog';
import { LocalDev, OptionChips, QuickActions, SecretsSection, SshLayoutSection, TargetCard } from './DeploySettings';

type Tab = 'deploy' | 'history' | 'advanced';

const text = (value: unknown): string => (typeof value === 'string' ? value : '');

export function DeployScreen() {
  const project = useTabProject();
  if (!project) return <NoProject />;
  return <Deploy project={project} />;
}

function Deploy({ project }: { project: Project }) {
  const projectsLoading = useInitialLoading();
  const { appMode, authRequired, user } = useAuth();
  const localInstance = appMode !== 'self-host';

  const [activeTab, setActiveTab] = useState<Tab>('deploy');
  const [iacOpen, setIacOpen] = useState(false);
  const run = useDeployRun();
  const settings = useDeployForm(project, run.fail);
  const { form, patch, messages, connection } = settings;
  const git = useGitWorkingCopy({
    projectId: project.id,
    gitMode: settings.gitMode,
    folder: form.projectFolder,
    branch: settings.branch,
    connectionId: form.selectedConnId,
    setBranch: settings.setBranch,
  });
  const history = useDeployHistory(project.id, form.sourceMode, activeTab, form.selectedConnId, form.remoteAppRoot);
  const version = useDeployVersion(project, settings, history, localInstance);
  const port = usePortCheck(settings);
  const job = useDeployJob({ project, settings, run, git, history, version, port, localInstance, projectsLoading, onReverted: () => setActiveTab('deploy') });
  // The folder field shows the backend's refusal of the folder it refused, until the folder changes.
  const refused = job.refusedFolder;
  const fieldMessages = useMemo(
    () => (refused && !messages.folder && refused.folder === form.projectFolder ? { ...messages, folder: refused.text } : messages),
    [messages, refused, form.projectFolder],
  );
  const { button, deploying } = job;
  const firebase = useFirebaseJob(project.id, history.reloadAfterJob);

  const infoBranch = text(git.info?.branch);

  // The chips are one element until what they show changes (a Git refresh re-renders none of them).
  const changeScope = useRef(settings.changeScope);
  changeScope.current = settings.changeScope;
  const onScope = useCallback((k: keyof DeployScope, v: boolean) => void changeScope.current(k, v), []);
  const options = useMemo(
    () => <OptionChips form={form} disabled={deploying} branch={settings.branch} onScope={onScope} onChange={patch} />,
    [form, deploying, settings.branch, onScope, patch],
  );
  // The Cancel button is one value until what it shows changes (the progress card is memoised).
  const cancelJob = useRef(job.cancel);
  cancelJob.current = job.cancel;
  const { enabled: cancelEnabled, label: cancelLabel, title: cancelTitle } = job.cancelButton;
  const cancel = useMemo(
    () => ({ enabled: cancelEnabled, label: cancelLabel, title: cancelTitle, onCancel: () => void cancelJob.current() }),
    [cancelEnabled, cancelLabel, cancelTitle],
  );
  const gitActions = useGitActions({ settings, run, git, localInstance, setSourceLine: job.setSourceLine, setSourceError: job.setSourceError });
  const newestCompleted = history.records.find((r) => r.status === 'completed');
  const fromLastCommit = lastCommitNote(gitActions.lastPushedMessage, gitActions.commitMessage, history.records);
  const storedConfig = (project.deployConfig ?? {}) as Record<string, unknown>;
  const workingCopy = text(storedConfig.gitSourceServerFolder) || form.projectFolder.trim();
  const push = usePushNotification(!localInstance && settings.gitMode && text(storedConfig.gitSourceServerFolder) !== '', text(storedConfig.gitSourceServerFolder), activeTab);
  const serverSource = useServerGitSource({ settings, git, setSourceLine: job.setSourceLine, setSourceError: job.setSourceError, bootstrap: job.bootstrap });
  const sections = {
    project, source: serverSource, connection, hasConnections: settings.connections.length > 0, folder: form.projectFolder, gitMode: settings.gitMode, localInstance,
    line: job.sourceLine, error: job.sourceError,
  };
  const gitSlot = settings.gitMode ? (
    <GitStatusPanel
      git={git}
      actions={gitActions}
      folder={form.projectFolder}
      localInstance={localInstance}
      gitSourceReady={storedConfig.gitSourceReady === true}
      requireCleanTree={form.requireCleanTree}
      autoLocalSync={form.autoLocalSync}
      lastDeploy={newestCompleted}
      sameIssue={sameIssueCommitMsg(gitActions.lastPushedMessage, history.records, project.id)}
      sourceLine={job.sourceLine}
      sourceError={job.sourceError}
    />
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
          <Button variant="secondary" title="Generate Docker Compose, systemd or bootstrap files for this project" onClick={() => setIacOpen(true)}>
            <FileCode2 size={16} /> Export IaC
          </Button>
          <Button variant="secondary" title="Save path, server, domain, and deploy options" disabled={!settings.checksPass || settings.saving} onClick={() => void settings.save()}>
            {settings.saving ? <Loader2 size={16} className="animate-spin" /> : settings.justSaved ? <Check size={16} /> : <Save size={16} />}
            {settings.justSaved ? 'Saved' : 'Save'}
          </Button>
          <Button onClick={job.open} disabled={!button.enabled} className={button.busy ? 'cursor-wait' : ''}>
            {button.busy ? <Loader2 size={16} className="animate-spin" data-testid="deploy-button-spinner" /> : <Rocket size={16} />}
            <span data-testid="deploy-button-label">{button.label}</span>
          </Button>
        </>
      }
    >
      <TabStrip
        label="Deploy project sections"
        tabs={tabs}
        active={activeTab}
        onChoose={setActiveTab}
        mark={(id) => id === 'deploy' && deploying && <span aria-hidden="true" className="inline-block w-2 h-2 rounded-full bg-[#22c55e] animate-pulse" />}
      />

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
              connections={settings.connections}
              form={form}
              onChange={patch}
              messages={fieldMessages}
              localInstance={localInstance}
              branches={git.branches}
              branchesLoading={git.branchesLoading}
              branch={settings.branch}
              onBranch={settings.setBranch}
              banner={port.banner}
              upload={
                !localInstance && settings.gitMode ? (
                  <BrowserFolderUpload run={run} workingCopy={workingCopy} resolveBranch={async () => (await git.resolveBranch()) || settings.branch || 'main'} onUploaded={() => void job.confirm()} />
                ) : undefined
              }
              pushBanner={
                push.event ? <PushBanner event={push.event} canDeploy={button.enabled} onDeploy={job.open} onDismiss={push.dismiss} /> : undefined
              }
              probing={port.probing}
              probeAllowed={portProbeAllowed(form.zomPort)}
              onProbe={port.probe}
            />
            <div className="lg:col-span-2">
              <DeployProgressPanel
                run={run.run}
                runAsLabel={run.runAs.label}
                userName={user ? text(user.username) || text(user.name) : undefined}
                options={options}
                git={gitSlot}
                cancel={cancel}
              />
            </div>
          </div>
          {settings.gitMode && localInstance && git.info && git.info.gitEnabled !== true && <CloneCard {...sections} />}
          {settings.gitMode && !localInstance && <SuggestedOrder />}
          <div className="grid grid-cols-1 lg:grid-cols-2 gap-6">
            {connection && <QuickActions connection={connection} service={settings.service} serviceValid={serviceNameMessage(settings.service) === ''} />}
            {localInstance && (
              <LocalDev project={project} folder={form.projectFolder} onSave={settings.saveLauncher} />
            )}
            {localInstance && <TeamServerCard settings={settings} git={git} pusherName={user ? text(user.username) || text(user.name) || undefined : undefined} />}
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
            serverVersion={history.serverVersion}
            connectionId={form.selectedConnId}
            remoteAppRoot={form.remoteAppRoot}
            onRetry={() => void history.load()}
            onRevert={(a, record) => void job.revert(a, record)}
            onClear={() => void job.clearHistory()}
          />
        </div>
      )}

      {activeTab === 'advanced' && (
        <div className="grid grid-cols-1 lg:grid-cols-2 gap-6" role="tabpanel" aria-label="Advanced">
          <div className="space-y-4">
            <SecretsSection rows={form.envVarRows} onRows={(rows) => patch({ envVarRows: rows })} />
            {localInstance && <GitWizardCard {...sections} />}
            {settings.gitMode && settings.connections.length > 0 && <BootstrapSection {...sections} />}
            {settings.gitMode && !localInstance && <InitHereSection {...sections} />}
          </div>
          <div className="space-y-4">
            <SshLayoutSection form={form} onChange={patch} messages={messages} />
            <CollapsibleSection title="Firebase (optional)" subtitle="Firestore rules and indexes, or hosting, deployed from this folder">
              <FirebaseDeployPanel folder={form.projectFolder} job={firebase} />
            </CollapsibleSection>
            <GitTriggersCard project={project} form={form} branch={settings.branch} service={form.serviceName} localInstance={localInstance} />
            <CollapsibleSection title="Outbound Notifications" subtitle="Slack, Discord, or a webhook alert on deploy success/failure and health changes">
              <NotificationChannelsEditor projectId={project.id} />
            </CollapsibleSection>
          </div>
        </div>
      )}

      {iacOpen && <InfrastructureExportDialog open onClose={() => setIacOpen(false)} project={project} />}
      <ConfirmDeployDialog
        open={job.confirmOpen}
        onClose={job.close}
        onConfirm={() => void job.confirm()}
        project={project}
        user={authRequired && user ? { name: text(user.name), username: text(user.username), avatar_url: text(user.avatar_url) } : null}
        mode={form.sourceMode}
        localInstance={localInstance}
        version={version.state}
        versionSshError={version.sshError}
        onRetryVersion={version.retry}
        bump={version.bump}
        onBump={version.setBump}
        options={{ ...scopeOf(form), autoRollback: form.autoRollback }}
        branch={settings.branch}
        gitCommit={git.info?.gitEnabled === true ? { branch: infoBranch, lastCommit: text(git.info.lastCommit), message: text(git.info.commitMessage) } : undefined}
        onRunAs={(id, label) => run.setRunAs({ id, label })}
        note={run.note}
        onNote={run.setNote}
        sameIssueNote={sameIssueNote(history.records, project.id)}
        fromLastCommit={fromLastCommit}
        error={job.confirmError}
      />
    </PageHeader>
  );
}
