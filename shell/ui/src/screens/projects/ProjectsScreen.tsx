// Projects: the searchable grid of the registered projects and the creation of a new one.
import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { FolderKanban, GitBranch, Plus, Server } from 'lucide-react';
import { getConnections, gitInfo, gitInitLocal, installLocalLauncher, scaffoldZom, type Answer } from '../../api';
import { errorText } from '../../api/request';
import { readProjectExport } from '../../projects/exportFile';
import { emptyProjectForm, folderSuggestions, formFromProject, gitFacts, searchProjects, slugFromName, type ProjectForm } from '../../projects/rules';
import { useConnections, type ConnectionMap } from '../../state/connections';
import { useProjects, type Project } from '../../state/projects';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { PageHeader } from '../../widgets/PageHeader';
import { SearchField } from '../../widgets/SearchField';
import { safeImageSrc } from '../../widgets/pictures';
import { newUuid, type SavedConnection } from '../../widgets/util';
import { NewServerDialog } from './NewServerDialog';
import { ProjectEditorDialog } from './ProjectEditorDialog';

type Rec = Record<string, unknown>;
const EMPTY_LISTS = ['adminLogins', 'apis', 'assets', 'prompts', 'commands', 'codeChanges', 'tasks', 'versionNotes', 'cloudResources'];

/** The record a creation registers, from the form, the Git facts and the imported record (when there is one). */
export function newProjectRecord(form: ProjectForm, facts: Rec, imported: Project | null, id = newUuid()): Project {
  const put = (record: Rec, key: string, value: unknown) => {
    if (value === undefined || value === '') delete record[key];
    else record[key] = value;
  };
  const sourceMode = form.sourceMode || 'direct_deploy';
  const record: Rec = imported ? { ...imported } : {};
  record.id = id;
  record.slug = slugFromName(form.name);
  record.name = form.name.trim();
  record.projectFolder = form.folder.trim();
  record.thumbnail = form.thumbnail;
  put(record, 'icon', form.icon);
  record.description = form.description.trim();
  record.serverLocation = form.serverLocation.trim();
  put(record, 'serverId', form.serverId);
  put(record, 'domain', form.domain.trim());
  put(record, 'port', form.port.trim() ? parseInt(form.port, 10) : undefined);
  put(record, 'stack', form.stack.trim());
  record.colorPalette = form.colorPalette;
  put(record, 'repoUrl', form.repoUrl.trim() || (facts.repoUrl as string | undefined));
  put(record, 'figmaUrl', form.figmaUrl.trim());
  record.sourceMode = sourceMode;
  if (imported) {
    const config = imported.deployConfig && typeof imported.deployConfig === 'object' ? { ...(imported.deployConfig as Rec) } : undefined;
    if (sourceMode === 'git_source') record.deployConfig = { ...(config ?? {}), autoLocalSync: true };
    else if (config) record.deployConfig = config;
  } else {
    record.status = 'active';
    if (sourceMode === 'git_source') record.deployConfig = { autoLocalSync: true, requireCleanTree: true };
    for (const key of EMPTY_LISTS) record[key] = [];
  }
  if (facts.gitEnabled === true) {
    Object.assign(record, facts);
  } else {
    record.gitEnabled = false;
    for (const key of ['defaultBranch', 'lastCommit', 'workingTreeClean']) delete record[key];
  }
  return record as Project;
}

/** The message of the scaffold step of a creation. */
/** The question before a scaffold into a folder that already holds files: what it adds, and that it replaces nothing. */
export function scaffoldQuestion(folder: string, wouldAdd: unknown): string {
  const files = Array.isArray(wouldAdd) ? wouldAdd.filter((f): f is string => typeof f === 'string') : [];
  if (files.length === 0) return `${folder} already holds files and has everything "Scaffold ZOM Backend" adds; nothing would be added. Run it anyway?`;
  const shown = files.slice(0, 8).map((f) => `  ${f}`);
  const more = files.length > shown.length ? [`  … and ${files.length - shown.length} more`] : [];
  return [
    `${folder} already holds files. "Scaffold ZOM Backend" adds only what is missing and replaces none of them; it would add ${files.length} file${files.length === 1 ? '' : 's'}:`,
    ...shown,
    ...more,
    '',
    'Add them? (Cancel creates the project without the scaffold.)',
  ].join('\n');
}

export function scaffoldOutcome(answer: Answer | null, failure: unknown, prefix: string, folder: string): string {
  if (!answer) {
    const text = errorText(failure, 'Cannot reach backend.');
    return `Project created but automated setup failed: ${text}`;
  }
  if (answer.status === 'ok') {
    if (answer.database_initialized === true) return `Project created. ${prefix}ZOM backend scaffolded with database initialized at:\n${folder}/server/zom`;
    if (answer.database_init_error) {
      return `Project created. ${prefix}ZOM scaffolded, but database init failed:\n${String(answer.database_init_error)}\n\nYou can run the ZOM server once to initialize the database.`;
    }
    return `Project created. ${prefix}ZOM scaffolded at:\n${folder}/server/zom`;
  }
  return `Project created. ${prefix}ZOM scaffold failed: ${answer.error ? String(answer.error) : 'Unknown error'}`;
}

// Cards are memoised and sized for the browser's content-visibility skipping, so that a long list and
// every search keystroke stay cheap.
const CARD_STYLE_CACHE: Record<number, React.CSSProperties> = {};
function cardStyle(index: number): React.CSSProperties {
  const step = Math.min(index, 20);
  return (CARD_STYLE_CACHE[step] ??= { contentVisibility: 'auto', containIntrinsicSize: 'auto 110px', ['--card-delay' as string]: `${step * 50}ms` });
}

const ProjectCard = memo(function ProjectCard({
  project, server, index, hidden, onOpen,
}: { project: Project; server?: SavedConnection; index: number; hidden: boolean; onOpen: (project: Project) => void }) {
  const icon = safeImageSrc(project.icon);
  return (
    <div hidden={hidden} style={cardStyle(index)}>
    <Card className="pallox-project-card h-full" style={{ animationDelay: 'var(--card-delay)' }}>
      <button type="button" onClick={() => onOpen(project)} className="w-full text-left p-5 flex items-start gap-4 hover:bg-[var(--pallox-panel-hover)] focus:bg-[var(--pallox-panel-hover)] outline-none" data-testid="project-card">
        {icon ? (
          <img src={icon} alt="" className="w-11 h-11 rounded-xl object-cover" />
        ) : (
          <span className="w-11 h-11 rounded-xl bg-[var(--pallox-green-soft)] text-[var(--pallox-green)] flex items-center justify-center">
            <FolderKanban size={20} />
          </span>
        )}
        <span className="min-w-0 flex-1">
          <span className="block font-semibold truncate">{project.name}</span>
          <span className="block text-xs font-mono text-[var(--pallox-muted)] truncate">{project.slug}</span>
          {server && (
            <span className="sr-only">
              Server: {server.name}
            </span>
          )}
          {project.gitEnabled === true && (
            <span className="sr-only">
              Git branch: {typeof project.defaultBranch === 'string' && project.defaultBranch ? project.defaultBranch : 'main'}
            </span>
          )}
          <span aria-hidden="true" className="mt-3 flex items-center gap-3 text-xs text-[var(--pallox-muted)]">
            {server && (
              <span className="flex items-center gap-1 truncate">
                <Server size={12} /> {server.name}
              </span>
            )}
            {project.gitEnabled === true && (
              <span className="flex items-center gap-1">
                <GitBranch size={12} /> {typeof project.defaultBranch === 'string' && project.defaultBranch ? project.defaultBranch : 'main'}
              </span>
            )}
          </span>
        </span>
      </button>
    </Card>
    </div>
  );
});

export function ProjectsScreen() {
  const { projects, addProject, updateProject, selectProject } = useProjects();
  const { connections: stateConnections } = useConnections();
  const navigate = useNavigate();
  const [search, setSearch] = useState('');
  const [editing, setEditing] = useState<'new' | null>(null);
  const [form, setForm] = useState<ProjectForm>(emptyProjectForm);
  const [imported, setImported] = useState<Project | null>(null);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState('');
  const [localConnections, setLocalConnections] = useState<ConnectionMap>(stateConnections);
  const [serverOpen, setServerOpen] = useState(false);
  // The id of a creation whose save failed: a retry saves the same record, and the editor does not
  // count its port as taken.
  const creationId = useRef<string | null>(null);
  const [pendingId, setPendingId] = useState<string | undefined>(undefined);
  const newProjectButton = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (Object.keys(stateConnections).length > 0) setLocalConnections(stateConnections);
  }, [stateConnections]);

  useEffect(() => {
    if (Object.keys(stateConnections).length > 0) return;
    let alive = true;
    getConnections()
      .then((answer) => {
        if (alive && answer.status === 'ok' && answer.connections) setLocalConnections(answer.connections as ConnectionMap);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Cards that do not match the search stay mounted and are hidden, so a keystroke only changes
  // the cards whose match changed.
  const shown = useMemo(() => new Set(searchProjects(projects, search).map((p) => p.id)), [projects, search]);
  const openProject = useCallback(
    (project: Project) => {
      selectProject(project);
      navigate(`/projects/${project.slug ?? ''}/overview`);
    },
    [selectProject, navigate],
  );
  const suggestions = useMemo(() => folderSuggestions(projects), [projects]);
  const connectionList = useMemo(() => Object.values(localConnections), [localConnections]);

  const openNew = () => {
    setForm(emptyProjectForm());
    setImported(null);
    setSaveError('');
    creationId.current = null;
    setPendingId(undefined);
    setEditing('new');
  };

  const close = () => {
    setEditing(null);
    setImported(null);
    setSaveError('');
    creationId.current = null;
    setPendingId(undefined);
  };

  const importText = (text: string) => {
    const result = readProjectExport(text, localConnections);
    if (!result.ok) {
      window.alert(result.error);
      return;
    }
    setImported(result.project);
    setForm(formFromProject(result.project));
  };

  const create = async () => {
    const name = form.name.trim();
    const folder = form.folder.trim();
    if (!name || !folder) return;
    setSaveError('');
    let scaffold = form.initZom;
    if (scaffold) {
      // A folder that already holds an app is asked about first, with what the scaffold would add.
      setSaving(true);
      let preview: Answer | null = null;
      try {
        preview = await scaffoldZom({ project_folder: folder, project_name: name, dry_run: true });
      } catch {
        preview = null;
      }
      setSaving(false);
      if (preview && preview.folder_has_files === true) scaffold = window.confirm(scaffoldQuestion(folder, preview.would_add));
    }
    let prefix = '';
    if (form.initGit) {
      setSaving(true);
      try {
        const answer = await gitInitLocal(folder);
        prefix = answer.status === 'ok' ? 'Git repository initialized. ' : `Git init failed: ${String(answer.error ?? answer.detail ?? 'Unknown error')}. `;
      } catch (error) {
        prefix = `Git init failed: ${errorText(error, 'Unknown error')}. `;
      }
    }
    let info: Answer | null = null;
    try {
      info = await gitInfo(folder);
    } catch {
      info = null;
    }
    const facts = gitFacts(info, form.repoUrl);
    // A retry after a failed save keeps the id of the first attempt, which the page already lists.
    const retry = creationId.current !== null && projects.some((p) => p.id === creationId.current);
    const id = creationId.current ?? newUuid();
    creationId.current = id;
    setPendingId(id);
    let record = newProjectRecord(form, facts, imported, id);
    try {
      if (retry) await updateProject(record);
      else await addProject(record);
    } catch (error) {
      setSaveError(`Could not save the project: ${errorText(error, 'Unknown error')}`);
      setSaving(false);
      return;
    }
    try {
      const answer = await installLocalLauncher({ project_folder: record.projectFolder, project_name: record.name });
      const withLauncher: Project = {
        ...record,
        deployConfig: { ...((record.deployConfig as Rec) ?? {}), localLauncherScript: answer.script_path, localLauncherCommand: 'npm run dev' },
      };
      record = withLauncher;
      await updateProject(withLauncher);
    } catch (error) {
      console.error('Automatic startup script installation failed:', error);
    }
    selectProject(record);
    const slug = String(record.slug ?? '');
    if (scaffold) {
      setSaving(true);
      let answer: Answer | null = null;
      let failure: unknown = null;
      try {
        answer = await scaffoldZom({ project_folder: folder, project_name: name, zom_port: form.port.trim() ? parseInt(form.port, 10) : 8000 });
      } catch (error) {
        failure = error;
        console.error('Automated setup failed:', error);
      }
      window.alert(scaffoldOutcome(answer, failure, prefix, folder));
      setSaving(false);
      window.location.reload();
    } else if (form.initGit) {
      setSaving(false);
      if (record.sourceMode === 'git_source') {
        window.alert(`Project created. ${prefix}Opening Deploy so you can finish Git setup.`);
        navigate(`/projects/${slug}/deploy`);
      } else {
        window.alert(`Project created. ${prefix}`);
        window.location.reload();
      }
    } else if (record.sourceMode === 'git_source') {
      window.alert('Project created. Opening Deploy so you can finish Git setup.');
      navigate(`/projects/${slug}/deploy`);
    }
    close();
  };

  return (
    <div data-testid="projects-screen">
      <PageHeader
        title="Projects"
        subtitle="Each project gets its own workspace, git remote, and backend."
        actions={
          <div ref={newProjectButton}>
            <Button onClick={openNew}>
              <Plus size={16} /> New Project
            </Button>
          </div>
        }
      />
      <SearchField label="Search projects" value={search} onChange={setSearch} placeholder="Search projects..." className="mb-6 max-w-md" tone="panel" />
      <div className="grid grid-cols-1 sm:grid-cols-2 xl:grid-cols-3 gap-4" data-testid="project-grid">
        {projects.map((project, index) => (
          <ProjectCard
            key={project.id}
            project={project}
            index={index}
            hidden={!shown.has(project.id)}
            server={typeof project.serverId === 'string' ? localConnections[project.serverId] : undefined}
            onOpen={openProject}
          />
        ))}
      </div>
      {shown.size === 0 && (
        <p className="mt-10 text-center text-sm text-[var(--pallox-muted)]">{projects.length === 0 ? 'No projects yet. Create your first one.' : 'No project matches the search.'}</p>
      )}

      <ProjectEditorDialog
        isOpen={editing === 'new'}
        onClose={close}
        form={form}
        setForm={setForm}
        onSave={() => void create()}
        isEditing={false}
        isSaving={saving}
        accentColor="#6366f1"
        connections={connectionList}
        folderSuggestions={suggestions}
        showControlPlaneFields
        onAddNewServer={() => setServerOpen(true)}
        allProjects={projects}
        excludeProjectId={pendingId}
        onImportJsonText={importText}
        saveError={saveError}
      />

      <NewServerDialog
        open={serverOpen}
        onClose={() => setServerOpen(false)}
        connections={localConnections}
        onAdded={(id) => {
          if (id) setForm((f) => ({ ...f, serverId: id }));
        }}
      />
    </div>
  );
}
