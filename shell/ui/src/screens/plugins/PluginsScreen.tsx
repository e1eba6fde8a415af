// Plugins: the installed script plugins by category, installed from a dropped archive and removed.
import { useState } from 'react';
import { useNavigate } from 'react-router';
import { BookOpen, Code2, Database, Image, Package, Puzzle, RefreshCw, Server, Shield, Trash2 } from 'lucide-react';
import { deletePlugin, installPlugin, listPlugins, pluginIconUrl } from '../../api/plugins';
import { errorText } from '../../api/request';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { ConfirmRemoveDialog } from '../../widgets/ConfirmRemoveDialog';
import { useLoadedList } from '../../state/useLoadedList';
import { FileDropZone } from '../../widgets/FileDropZone';
import { linkCard } from '../../widgets/linkCard';
import { PageHeader } from '../../widgets/PageHeader';
import { BusyLine } from '../../widgets/Spinner';
import { TABS, categoryLabel, categoryOf, type PluginManifest } from './rules';

const ICONS = { image: Image, security: Shield, code: Code2, data: Database, devops: Server, general: Package } as const;
const COLOURS: Record<string, string> = { image: '#ec4899', security: '#ef4444', code: '#6366f1', data: '#0ea5e9', devops: '#f59e0b', general: '#22c55e' };

export function PluginIcon({ plugin, size }: { plugin: PluginManifest; size: number }) {
  const [failed, setFailed] = useState(false);
  const category = categoryOf(plugin);
  if (plugin._hasIcon && !failed) {
    return <img src={pluginIconUrl(plugin.id)} alt="" width={size} height={size} className="rounded-lg object-contain" onError={() => setFailed(true)} />;
  }
  const Icon = ICONS[category as keyof typeof ICONS] ?? Package;
  return (
    <span className="flex items-center justify-center rounded-lg" style={{ width: size, height: size, background: `${COLOURS[category]}22`, color: COLOURS[category] }}>
      <Icon size={size * 0.55} />
    </span>
  );
}

const archiveName = (name: string) => /\.(zip|tar\.gz|tgz)$/i.test(name);

async function readPlugins(): Promise<PluginManifest[]> {
  const answer = await listPlugins();
  if (answer.status !== 'ok') throw new Error('Unexpected response from plugin API.');
  return Array.isArray(answer.plugins) ? (answer.plugins as PluginManifest[]) : [];
}

export function PluginsScreen() {
  const navigate = useNavigate();
  const { items: plugins, setItems: setPlugins, loading, error, load } = useLoadedList(readPlugins, 'Could not load plugins. Is the backend running and reachable?');
  const [tab, setTab] = useState('all');
  const [removing, setRemoving] = useState<PluginManifest | null>(null);
  const [message, setMessage] = useState<{ kind: 'ok' | 'error'; text: string } | null>(null);


  const install = async (files: File[]) => {
    const file = files.find((f) => archiveName(f.name));
    if (!file) {
      setMessage({ kind: 'error', text: 'Drop a .zip or .tar.gz plugin package.' });
      return;
    }
    setMessage(null);
    try {
      const answer = (await installPlugin(file, file.name)) as Record<string, unknown> | null;
      if (answer?.status === 'ok') {
        setMessage({ kind: 'ok', text: `Installed "${String(answer.name ?? file.name)}"` });
        await load();
      } else {
        setMessage({ kind: 'error', text: String(answer?.error ?? answer?.detail ?? '') || 'Install failed' });
      }
    } catch (e) {
      setMessage({ kind: 'error', text: errorText(e, 'Install failed') });
    }
  };

  const remove = async () => {
    if (!removing) return;
    const target = removing;
    setRemoving(null);
    try {
      const answer = (await deletePlugin(target.id)) as Record<string, unknown> | null;
      // Only a removal the backend confirms drops the card.
      if (answer?.status === 'ok') setPlugins((list) => list.filter((p) => p.id !== target.id));
      else setMessage({ kind: 'error', text: String(answer?.error ?? answer?.detail ?? '') || 'Remove failed' });
    } catch (e) {
      setMessage({ kind: 'error', text: errorText(e, 'Remove failed') });
    }
  };

  const count = (id: string) => (id === 'all' ? plugins.length : plugins.filter((p) => categoryOf(p) === id).length);
  const shown = tab === 'all' ? plugins : plugins.filter((p) => categoryOf(p) === tab);

  return (
    <div className="p-8" data-testid="plugins-screen">
      <PageHeader
        title="Plugins"
        icon={<Puzzle size={26} />}
        actions={
          <>
            <Button variant="secondary" onClick={() => navigate('/instructions/plugin-development')}>
              <BookOpen size={15} /> Plugin Development Guide
            </Button>
            <Button variant="secondary" onClick={() => void load()}>
              <RefreshCw size={15} /> Refresh
            </Button>
          </>
        }
      />
      <div role="tablist" className="mb-4 flex flex-wrap gap-2">
        {TABS.map(([id, label]) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={tab === id}
            onClick={() => setTab(id)}
            className={`rounded-lg px-3 py-1.5 text-sm ${tab === id ? 'bg-[#22c55e]/15 font-semibold text-[#16a34a] dark:text-[#22c55e]' : 'text-[var(--pallox-muted)] hover:text-inherit'}`}
          >
            {label}
            {count(id) > 0 && <span className="ml-1 text-xs">{count(id)}</span>}
          </button>
        ))}
      </div>
      {loading ? (
        <BusyLine text="Loading plugins..." />
      ) : error ? (
        <Card className="mb-4 p-5">
          <p className="font-semibold text-red-500">Could not load plugins</p>
          <p className="text-sm">{error}</p>
          <p className="mt-2 text-sm text-[var(--pallox-muted)]">
            Check Settings → backend URL, ensure the API is running, and that plugins live in plugins/ at the Tessaryn repo root (or set TESSARYN_PLUGINS_DIR).
          </p>
        </Card>
      ) : shown.length === 0 ? (
        <Card className="mb-4 p-6 text-center text-sm">
          <p className="font-semibold">{tab === 'all' ? 'No plugins installed' : `No ${tab} plugins`}</p>
          <p className="text-[var(--pallox-muted)]">Drop a plugin package below to install one.</p>
        </Card>
      ) : (
        <div className="mb-6 grid gap-4 md:grid-cols-2 xl:grid-cols-3">
          {shown.map((plugin) => (
            <div
              key={plugin.id}
              {...linkCard(() => navigate(`/plugins/${encodeURIComponent(plugin.id)}`))}
              data-testid="plugin-card"
              className="group cursor-pointer rounded-xl border border-[var(--pallox-border)] bg-[var(--pallox-panel)] p-5 hover:border-[#22c55e]/25 focus:outline-none focus-visible:ring-2 focus-visible:ring-[#22c55e]/50"
            >
              <div className="flex items-start justify-between gap-2">
                <PluginIcon plugin={plugin} size={40} />
                <button
                  type="button"
                  aria-label={`Remove ${plugin.name ?? plugin.id}`}
                  className="rounded p-1.5 text-red-500 opacity-0 hover:bg-red-500/10 group-hover:opacity-100 group-focus-within:opacity-100"
                  onClick={(e) => {
                    e.stopPropagation();
                    setRemoving(plugin);
                  }}
                >
                  <Trash2 size={14} />
                </button>
              </div>
              <p className="mt-2 text-xs text-[var(--pallox-muted)]">{categoryLabel(categoryOf(plugin))}</p>
              <h2 className="font-semibold">{plugin.name ?? plugin.id}</h2>
              <p className="line-clamp-2 text-sm text-[var(--pallox-muted)]">{plugin.description}</p>
              <div className="mt-2 flex items-center justify-between text-xs text-[var(--pallox-muted)]">
                <span>
                  v{plugin.version} · {plugin.author}
                </span>
                <span className="text-indigo-500">Open</span>
              </div>
            </div>
          ))}
        </div>
      )}
      <FileDropZone
        label="Install a plugin package"
        accept=".zip,.tar.gz,.tgz"
        multiple={false}
        onFiles={(files) => void install(files)}
        onRefused={() => setMessage({ kind: 'error', text: 'Drop a .zip or .tar.gz plugin package.' })}
      >
        <p>Drop a .zip or .tar.gz plugin package here to install</p>
        <p className="mt-1 text-xs">Plugins run as programs on the machine where the backend runs. Install only packages you trust.</p>
      </FileDropZone>
      {message && (
        <p role="status" className={`mt-3 text-sm ${message.kind === 'ok' ? 'text-[#22c55e]' : 'text-red-500'}`} data-testid="install-message">
          {message.text}
        </p>
      )}
      <ConfirmRemoveDialog open={removing !== null} title="Remove Plugin" onCancel={() => setRemoving(null)} onConfirm={() => void remove()}>
        <p>Remove {removing?.name ?? removing?.id}? The plugin files will be deleted.</p>
      </ConfirmRemoveDialog>
    </div>
  );
}
