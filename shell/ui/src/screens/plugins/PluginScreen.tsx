// One script plugin: what it is, a run form built from its inputs, and the output and files of a run.
import { useEffect, useRef, useState } from 'react';
import { useNavigate, useParams } from 'react-router';
import { ArrowLeft, Download, FileText, Loader2, Play, Puzzle, X } from 'lucide-react';
import { apiUrl } from '../../api/address';
import { getPlugin, pluginExportUrl, runPlugin, uploadPluginFiles } from '../../api/plugins';
import { errorText } from '../../api/request';
import { useConnections } from '../../state/connections';
import { useProjects } from '../../state/projects';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { CollapsibleSection } from '../../widgets/CollapsibleSection';
import { FileDropZone } from '../../widgets/FileDropZone';
import { FolderPathInput } from '../../widgets/FolderPathInput';
import { PageHeader } from '../../widgets/PageHeader';
import { SelectMenu } from '../../widgets/SelectMenu';
import { FieldLabel, Switch, TextArea, TextField } from '../../widgets/TextField';
import { PluginIcon } from './PluginsScreen';
import { canRun, categoryLabel, categoryOf, isOutputUrl, projectContext, runInputs, shownValue, sizeText, type PluginInput, type PluginManifest } from './rules';

interface RunResult {
  exitCode: number;
  stdout: string;
  stderr: string;
}
interface OutputFile {
  name: string;
  url: string;
  size: number;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');

export function PluginScreen() {
  const { pluginId = '' } = useParams();
  const navigate = useNavigate();
  const [plugin, setPlugin] = useState<PluginManifest | null>(null);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    let current = true;
    setLoading(true);
    getPlugin(pluginId).then(
      (answer) => current && setPlugin(answer.status === 'ok' && answer.plugin ? (answer.plugin as PluginManifest) : null),
      () => current && setPlugin(null),
    ).finally(() => current && setLoading(false));
    return () => {
      current = false;
    };
  }, [pluginId]);

  if (loading) {
    return (
      <div className="p-8">
        <PageHeader title="Plugin" icon={<Puzzle size={26} />} />
        <Loader2 className="animate-spin" />
      </div>
    );
  }
  if (!plugin) {
    return (
      <div className="flex flex-col items-center gap-4 py-24 text-center" data-testid="plugin-not-found">
        <h2 className="text-xl font-semibold">Plugin Not Found</h2>
        <p className="text-sm text-[var(--pallox-muted)]">This plugin could not be found.</p>
        <Button variant="secondary" onClick={() => navigate('/plugins')}>
          Back to Plugins
        </Button>
      </div>
    );
  }
  return <PluginDetail key={plugin.id} plugin={plugin} />;
}

function PluginDetail({ plugin }: { plugin: PluginManifest }) {
  const navigate = useNavigate();
  const { activeProject } = useProjects();
  const { connections } = useConnections();
  const inputs: PluginInput[] = Array.isArray(plugin.inputs) ? plugin.inputs : [];
  const dependencies = Array.isArray(plugin.dependencies) ? plugin.dependencies : [];
  const [values, setValues] = useState<Record<string, unknown>>({});
  const [files, setFiles] = useState<File[]>([]);
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<RunResult | null>(null);
  const [outputs, setOutputs] = useState<OutputFile[]>([]);
  const outputRef = useRef<HTMLPreElement>(null);

  const set = (id: string, value: unknown) => setValues((v) => ({ ...v, [id]: value }));

  const run = async () => {
    setResult(null);
    setOutputs([]);
    setRunning(true);
    try {
      let uploaded: string[] | null = null;
      let sessionDir: string | null = null;
      if (files.length > 0) {
        const answer = (await uploadPluginFiles(files)) as Record<string, unknown> | null;
        if (answer?.status !== 'ok' || !Array.isArray(answer.paths)) {
          setResult({ exitCode: -1, stdout: '', stderr: 'File upload failed.' });
          return;
        }
        uploaded = answer.paths as string[];
        sessionDir = text(answer.session_dir) || null;
      }
      const server = activeProject?.serverId ? (connections[String(activeProject.serverId)] ?? null) : null;
      const context = projectContext(plugin, activeProject, server);
      const answer = await runPlugin(plugin.id, runInputs(inputs, values, uploaded), context, sessionDir);
      setResult({
        exitCode: typeof answer.exit_code === 'number' ? answer.exit_code : -1,
        stdout: text(answer.stdout),
        stderr: text(answer.stderr) || text(answer.error),
      });
      const listed = Array.isArray(answer.output_files) ? (answer.output_files as OutputFile[]) : [];
      setOutputs(listed.filter((f) => isOutputUrl(f.url)));
    } catch (e) {
      setResult({ exitCode: -1, stdout: '', stderr: errorText(e, 'Plugin execution failed') });
    } finally {
      setRunning(false);
      setTimeout(() => outputRef.current?.scrollTo({ top: outputRef.current.scrollHeight }), 100);
    }
  };

  const control = (input: PluginInput) => {
    const value = shownValue(input, values);
    switch (input.type) {
      case 'textarea':
        return <TextArea rows={4} value={text(value)} onChange={(e) => set(input.id, e.target.value)} />;
      case 'number':
        return (
          <TextField
            type="number"
            min={input.min}
            max={input.max}
            value={value === '' || value === undefined ? '' : String(value)}
            onChange={(e) => set(input.id, e.target.value === '' ? '' : Number(e.target.value))}
          />
        );
      case 'select':
        return <SelectMenu value={text(value)} onChange={(v) => set(input.id, v)} options={input.options ?? []} />;
      case 'folder':
        return <FolderPathInput value={text(value)} onChange={(v) => set(input.id, v)} placeholder="~/path/to/folder" />;
      case 'toggle':
        return <Switch checked={value === true} onChange={(v) => set(input.id, v)} label={input.label ?? input.id} />;
      case 'files':
        return (
          <div>
            <FileDropZone label={input.label ?? 'Files'} accept={input.accept} onFiles={(dropped) => setFiles((f) => [...f, ...dropped])}>
              <p>Drag &amp; drop files here</p>
              {input.accept && <p className="text-xs">Accepts: {input.accept}</p>}
            </FileDropZone>
            {files.length > 0 && (
              <ul className="mt-2 space-y-1 text-sm" data-testid="chosen-files">
                {files.map((f, i) => (
                  <li key={`${f.name}-${i}`} className="flex items-center gap-2">
                    <FileText size={13} /> {f.name}
                    <button type="button" aria-label={`Remove ${f.name}`} onClick={() => setFiles((list) => list.filter((_, k) => k !== i))}>
                      <X size={13} />
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </div>
        );
      default:
        return <TextField value={text(value)} onChange={(e) => set(input.id, e.target.value)} />;
    }
  };

  return (
    <div className="p-8" data-testid="plugin-screen">
      <PageHeader
        title={plugin.name ?? plugin.id}
        icon={<Puzzle size={26} />}
        actions={
          <>
            <Button variant="secondary" onClick={() => navigate('/plugins')}>
              <ArrowLeft size={15} /> All Plugins
            </Button>
            <a href={pluginExportUrl(plugin.id)} className="inline-flex items-center gap-2 rounded-md border border-[var(--pallox-border)] px-4 py-2 text-sm">
              <Download size={15} /> Export .zip
            </a>
          </>
        }
      />
      <Card className="mb-4 flex gap-4 p-5">
        <PluginIcon plugin={plugin} size={56} />
        <div className="text-sm">
          <p className="text-base font-semibold">{plugin.name}</p>
          <p className="text-[var(--pallox-muted)]">{plugin.description}</p>
          <p className="mt-1 text-xs text-[var(--pallox-muted)]">
            {categoryLabel(categoryOf(plugin))} · v{plugin.version} · by {plugin.author} · Runtime: {plugin.runtime}
          </p>
          {dependencies.length > 0 && <p className="text-xs text-[var(--pallox-muted)]">Requires: {dependencies.join(', ')}</p>}
        </div>
      </Card>
      <Card className="mb-4 space-y-4 p-5">
        <h2 className="font-semibold">Run Plugin</h2>
        {inputs.map((input) => (
          <div key={input.id}>
            {input.type !== 'toggle' && (
              <FieldLabel required={input.required}>{input.label ?? input.id}</FieldLabel>
            )}
            {control(input)}
          </div>
        ))}
        {plugin.context && text(activeProject?.projectFolder) && (
          <p className="text-sm">
            <span className="font-semibold">Context:</span> <span className="font-mono">{text(activeProject?.projectFolder)}</span>
          </p>
        )}
        {inputs.length === 0 && !plugin.context && <p className="text-sm text-[var(--pallox-muted)]">This plugin has no configurable inputs. Click Run to execute.</p>}
        <Button disabled={!canRun(inputs, values, files, running)} onClick={() => void run()}>
          {running ? <Loader2 size={15} className="animate-spin" /> : <Play size={15} />} {running ? 'Running...' : 'Run Plugin'}
        </Button>
        {dependencies.length > 0 && <p className="text-xs text-[var(--pallox-muted)]">Requires: {dependencies.join(', ')}</p>}
      </Card>
      {result && (
        <Card className="mb-4 p-5" data-testid="plugin-output">
          <div className="mb-2 flex items-center gap-2">
            <h2 className="font-semibold">Output</h2>
            <span className={`rounded px-1.5 text-xs ${result.exitCode === 0 ? 'bg-[#22c55e]/15 text-[#16a34a]' : 'bg-red-500/15 text-red-500'}`}>
              {result.exitCode === 0 ? 'Success' : `Exit ${result.exitCode}`}
            </span>
          </div>
          <pre ref={outputRef} className="max-h-96 overflow-auto whitespace-pre-wrap rounded bg-black/[.04] p-3 font-mono text-xs dark:bg-black/40">
            {result.stdout || result.stderr || '(no output)'}
            {result.stdout && result.stderr && <span className="text-red-500">{`\n${result.stderr}`}</span>}
          </pre>
        </Card>
      )}
      {outputs.length > 0 && (
        <Card className="mb-4 p-5" data-testid="plugin-files">
          <h2 className="mb-2 font-semibold">Generated Files</h2>
          <ul className="space-y-1 text-sm">
            {outputs.map((f) => (
              <li key={f.url}>
                <a href={apiUrl(f.url)} download={f.name} className="text-indigo-500 hover:underline">
                  {f.name}
                </a>{' '}
                <span className="text-xs text-[var(--pallox-muted)]">{sizeText(f.size)}</span>
              </li>
            ))}
          </ul>
        </Card>
      )}
      {plugin._readmeContent && (
        <Card className="mb-4">
          <CollapsibleSection title="Instructions">
            <pre className="whitespace-pre-wrap font-mono text-xs">{plugin._readmeContent}</pre>
          </CollapsibleSection>
        </Card>
      )}
      <Card className="p-5 text-sm">
        <h2 className="font-semibold">Package Contents</h2>
        <p className="text-[var(--pallox-muted)]">This plugin can be exported as a .zip and shared with anyone running Tessaryn.</p>
        <pre className="mt-2 font-mono text-xs">
          {[`${plugin.id}/`, '  plugin.json -- manifest (required)', `  ${plugin.script} -- script (required)`]
            .concat(plugin.icon ? [`  ${plugin.icon} -- icon image`] : [])
            .concat(plugin.readme ? [`  ${plugin.readme} -- instructions`] : [])
            .join('\n')}
        </pre>
      </Card>
    </div>
  );
}
