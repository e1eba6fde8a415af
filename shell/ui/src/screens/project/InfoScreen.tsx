// Project info: the development profile of a project and its agent briefing.
import { useState } from 'react';
import { Info, Pencil } from 'lucide-react';
import { useProjectSave } from '../../projects/save';
import type { Project } from '../../state/projects';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { DialogActions } from '../../widgets/DialogActions';
import { ErrorLine } from '../../widgets/ErrorLine';
import { Modal } from '../../widgets/Modal';
import { PageHeader } from '../../widgets/PageHeader';
import { SelectMenu } from '../../widgets/SelectMenu';
import { FieldLabel, TextArea, TextField } from '../../widgets/TextField';
import { APP_TYPES, CODING_SOURCES, INFO_FIELDS, sourceList, toggleSource, withInfo, type InfoForm } from './info';
import { NoProject } from './NoProject';
import { useTabProject } from './useProject';

const text = (value: unknown) => (typeof value === 'string' ? value : '');

function formOf(project: Project): InfoForm {
  return Object.fromEntries(INFO_FIELDS.map((k) => [k, text(project[k])])) as InfoForm;
}

function Row({ label, value, multiline }: { label: string; value: unknown; multiline?: boolean }) {
  return (
    <div>
      <div className="text-[10px] font-semibold uppercase tracking-wider text-[var(--pallox-muted)]">{label}</div>
      <div className={`mt-1 text-sm ${multiline ? 'whitespace-pre-line' : ''}`}>{text(value) || '—'}</div>
    </div>
  );
}

export function InfoScreen() {
  const project = useTabProject();
  const { save, error } = useProjectSave();
  const [open, setOpen] = useState(false);
  const [form, setForm] = useState<InfoForm>(() => (project ? formOf(project) : ({} as InfoForm)));
  if (!project) return <NoProject />;

  const set = (key: keyof InfoForm, value: string) => setForm((f) => ({ ...f, [key]: value }));
  const store = async () => {
    if (await save(withInfo(project, form))) setOpen(false);
  };
  const chosen = sourceList(form.codingSources ?? '');
  const briefing = text(project.agentBriefing);
  return (
    <div data-testid="info-screen">
      <PageHeader
        title="Project Info"
        icon={<Info size={26} />}
        actions={
          <Button
            variant="secondary"
            title="Edit app type, author, collaborators, platforms & agent briefing"
            onClick={() => {
              setForm(formOf(project));
              setOpen(true);
            }}
          >
            <Pencil size={15} /> Edit Dev Info
          </Button>
        }
      />
      <ErrorLine text={error} className="mb-4 text-sm text-red-500" testId="info-save-error" />
      <div className="grid grid-cols-1 md:grid-cols-2 gap-4">
        <Card className="p-5 space-y-3">
          <h2 className="font-semibold">Application</h2>
          <Row label="App Type" value={project.appType} />
          <Row label="Platforms" value={project.platforms} />
        </Card>
        <Card className="p-5 space-y-3">
          <h2 className="font-semibold">Development</h2>
          <Row label="Coding Sources" value={project.codingSources} />
          <Row label="Author" value={project.author} />
          <Row label="Collaborators" value={project.collaborators} />
        </Card>
        <Card className="p-5 space-y-3">
          <h2 className="font-semibold">Feature Set Summary</h2>
          <Row label="Summary" value={project.featureSummary} multiline />
        </Card>
        <Card className="p-5 space-y-3">
          <h2 className="font-semibold">Design</h2>
          <Row label="Design Tools" value={project.designTools} />
        </Card>
        <Card className="p-5 md:col-span-2">
          <h2 className="font-semibold">Project Agent Briefing</h2>
          <div className="mt-3 text-[10px] font-semibold uppercase tracking-wider text-[var(--pallox-muted)]">Context Rules</div>
          {briefing ? (
            <pre className="mt-1 text-sm font-mono whitespace-pre-wrap" data-testid="agent-briefing">{briefing}</pre>
          ) : (
            <p className="mt-1 text-sm text-[var(--pallox-muted)]" data-testid="agent-briefing">
              No agent briefing set. Edit to add coding context rules that will be written into this project's CLAUDE.md.
            </p>
          )}
        </Card>
      </div>

      <Modal open={open} onClose={() => setOpen(false)} title="Edit Project Info" wide>
        <div className="space-y-4">
          <div className="grid grid-cols-1 md:grid-cols-2 gap-3">
            <div>
              <FieldLabel>App Type</FieldLabel>
              <SelectMenu value={form.appType} onChange={(v) => set('appType', v)} options={APP_TYPES.map((t) => ({ value: t, label: t }))} placeholder="Select..." />
            </div>
            <TextField label="Platforms" value={form.platforms} placeholder="Web, iOS, Android" onChange={(e) => set('platforms', e.target.value)} />
          </div>
          <div>
            <FieldLabel>Coding Sources</FieldLabel>
            <div className="flex flex-wrap gap-1.5 mb-2">
              {CODING_SOURCES.map((name) => (
                <button
                  key={name}
                  type="button"
                  aria-pressed={chosen.includes(name)}
                  onClick={() => set('codingSources', toggleSource(form.codingSources, name))}
                  className={`rounded-full border px-2.5 py-0.5 text-xs ${chosen.includes(name) ? 'border-[#22c55e]/50 bg-[#22c55e]/15 text-[#16a34a] dark:text-[#57d68d]' : 'border-[var(--pallox-border)] text-[var(--pallox-muted)]'}`}
                >
                  {name}
                </button>
              ))}
            </div>
            <TextField value={form.codingSources} placeholder="Or type custom (comma-separated)" aria-label="Coding sources" onChange={(e) => set('codingSources', e.target.value)} />
          </div>
          <div className="grid grid-cols-1 md:grid-cols-2 gap-3">
            <TextField label="Author" value={form.author} placeholder="Your name or team" onChange={(e) => set('author', e.target.value)} />
            <TextField label="Collaborators" value={form.collaborators} placeholder="Comma-separated names" onChange={(e) => set('collaborators', e.target.value)} />
          </div>
          <TextArea label="Feature Set Summary" rows={4} value={form.featureSummary} placeholder="Brief overview of key features..." onChange={(e) => set('featureSummary', e.target.value)} />
          <TextField label="Design Tools" value={form.designTools} placeholder="Figma, Sketch, etc." onChange={(e) => set('designTools', e.target.value)} />
          <div>
            <TextArea
              label="Project Agent Briefing"
              rows={10}
              mono
              className="resize-y"
              value={form.agentBriefing}
              placeholder="Paste your agent context rules here (markdown supported)..."
              onChange={(e) => set('agentBriefing', e.target.value)}
            />
            <p className="mt-1 text-xs text-[var(--pallox-muted)]">
              This content is written into the project's CLAUDE.md as an Tessaryn-managed section whenever agent configs are injected. Use an external AI (Claude, ChatGPT,
              etc.) to turn your desired rules into well-structured markdown, then paste the result here.
            </p>
          </div>
          {error && <p className="text-sm text-red-500">{error}</p>}
          <DialogActions onCancel={() => setOpen(false)} variant="ghost">
            <Button onClick={() => void store()}>Save</Button>
          </DialogActions>
        </div>
      </Modal>
    </div>
  );
}
