// The Agents tab: the way to the agent roles, the MCP wiring of IDEs and agents, and the tool registry.
import { useEffect, useRef, useState } from 'react';
import { Link, useNavigate } from 'react-router';
import { Cpu, Plug, Shield } from 'lucide-react';
import { getBackendBase } from '../../api/address';
import { evaluateAgentTools, listAgentTools } from '../../api/agentTools';
import { getMcpClientConfig, getProjects, setupMcpConfig, syncProjectsToMCP } from '../../api/mcp';
import { errorText } from '../../api/request';
import { useAuth } from '../../auth/AuthProvider';
import { useConnections } from '../../state/connections';
import { useProjects } from '../../state/projects';
import { Button } from '../../widgets/Button';
import { ErrorLine } from '../../widgets/ErrorLine';
import { copyToClipboard } from '../../widgets/util';
import { SettingsCard } from './SettingsCard';
import { defaultRolesText, evaluationContext, toolRowsOf, type ToolRow } from './rules';

export interface McpSetupState {
  state: 'idle' | 'setting-up' | 'ok' | 'error';
  error: string;
}

type CopyKind = 'url' | 'config' | 'quick' | 'claude';


export function AgentsTab({ online, mcpSetup, setMcpSetup }: { online: boolean; mcpSetup: McpSetupState; setMcpSetup: (s: McpSetupState) => void }) {
  const navigate = useNavigate();
  const { appMode, user } = useAuth();
  const { connections } = useConnections();
  const { projects } = useProjects();
  const [copied, setCopied] = useState<Partial<Record<CopyKind, boolean>>>({});
  const [copyError, setCopyError] = useState('');
  const [sync, setSync] = useState<'idle' | 'syncing' | 'ok' | 'error'>('idle');
  const [tools, setTools] = useState<ToolRow[]>([]);
  const [evaluated, setEvaluated] = useState(false);
  const [loading, setLoading] = useState(false);
  const [evaluating, setEvaluating] = useState(false);
  const [registryError, setRegistryError] = useState('');
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (!online) return;
    setLoading(true);
    setRegistryError('');
    listAgentTools()
      .then((answer) => {
        const rows = toolRowsOf(answer);
        if (alive.current && rows) setTools(rows);
      })
      .catch((error) => {
        if (alive.current) setRegistryError(errorText(error, 'Failed to load registry'));
      })
      .finally(() => {
        if (alive.current) setLoading(false);
      });
  }, [online]);

  const base = getBackendBase();
  const mcpUrl = `${base}/mcp`;
  const quickCommand = `curl -s ${base}/api/mcp/setup-script | node`;

  const flag = (kind: CopyKind, ms = 2000) => {
    setCopied((c) => ({ ...c, [kind]: true }));
    setTimeout(() => {
      if (alive.current) setCopied((c) => ({ ...c, [kind]: false }));
    }, ms);
  };

  const copy = async (kind: CopyKind, text: string, ms?: number) => {
    setCopyError('');
    await copyToClipboard(text);
    flag(kind, ms);
  };

  const copyConfig = async () => {
    setCopyError('');
    try {
      const answer = await getMcpClientConfig();
      await copy('config', JSON.stringify(answer.config, null, 2));
    } catch (error) {
      setCopyError(errorText(error, 'Could not load the MCP config'));
    }
  };

  const copyClaude = async () => {
    setCopyError('');
    try {
      const answer = await getMcpClientConfig();
      if (!answer.claudeCodeCommand) {
        setCopyError('This computer cannot run the MCP connector (no working python3 was found).');
        return;
      }
      await copy('claude', answer.claudeCodeCommand);
    } catch (error) {
      setCopyError(errorText(error, 'Could not load the Claude Code command'));
    }
  };

  const setup = async () => {
    setMcpSetup({ state: 'setting-up', error: '' });
    try {
      const answer = await setupMcpConfig();
      setMcpSetup(answer.status === 'ok' ? { state: 'ok', error: '' } : { state: 'error', error: answer.error || 'Setup failed' });
    } catch (error) {
      setMcpSetup({ state: 'error', error: errorText(error, 'Setup failed') });
    }
  };

  const syncConfigs = async () => {
    setSync('syncing');
    try {
      const answer = await getProjects();
      const list = answer.status === 'ok' && Array.isArray(answer.projects) ? answer.projects : [];
      await syncProjectsToMCP(list, answer.revision);
      setSync('ok');
    } catch {
      setSync('error');
    }
  };

  const evaluate = async () => {
    setEvaluating(true);
    setRegistryError('');
    try {
      const context = evaluationContext(appMode === 'self-host', user?.is_admin, Object.keys(connections).length, projects.length);
      const rows = toolRowsOf(await evaluateAgentTools(context));
      if (!rows) throw new Error('Evaluate failed');
      setTools(rows);
      setEvaluated(true);
    } catch (error) {
      setRegistryError(errorText(error, 'Evaluate failed'));
    } finally {
      setEvaluating(false);
    }
  };

  const anyCopied = Object.values(copied).some(Boolean);
  const code = 'rounded bg-black/[.05] px-1 font-mono text-xs dark:bg-white/[.06]';

  return (
    <>
      <SettingsCard title="Agent Roles" icon={<Shield size={18} />} testId="agent-roles-card">
        <p className="mb-3 text-sm text-[var(--pallox-muted)]">
          Define allowed tools, confirmation policy, and model settings per role. Enforced when executing tools through the gate; MCP can list roles via{' '}
          <code className={code}>tessaryn.listAgentRoles</code>.
        </p>
        <Button variant="secondary" onClick={() => navigate('/settings/agent-roles')}>
          Open Agent Roles
        </Button>
      </SettingsCard>

      <SettingsCard title="MCP Integration" icon={<Plug size={18} />} testId="mcp-card">
        <div className="flex flex-col gap-3 text-sm">
          <p>Projects sync automatically when you save. The MCP server is built into the backend.</p>
          <p className="text-[var(--pallox-muted)]">
            IDE extension (optional): a Tessaryn VS Code–compatible extension uses the same execution API as the UI — set <code className={code}>tessaryn.baseUrl</code> to
            this backend URL and run its commands (such as "Tessaryn: Deploy Project") from the command palette. This build does not include the extension.
          </p>
          <div className="rounded-lg border border-[var(--pallox-border)] p-3">
            <p className="mb-2 font-medium">One-time setup (no terminal):</p>
            <Button loading={mcpSetup.state === 'setting-up'} disabled={!online} onClick={() => void setup()}>
              {mcpSetup.state === 'ok' ? 'Configured' : mcpSetup.state === 'error' ? 'Failed' : 'Setup MCP'}
            </Button>
            {mcpSetup.state === 'ok' && <p className="mt-2 text-[#16a34a] dark:text-[#22c55e]">Restart your IDE to use it.</p>}
            {mcpSetup.state === 'error' && (
              <p className="mt-2 text-red-600 dark:text-red-300" role="alert">
                {mcpSetup.error} Use the quick-setup command below if the backend runs remotely.
              </p>
            )}
          </div>
          <p className="text-[var(--pallox-muted)]">
            Or paste the config into your IDE's MCP settings manually. <b>Copy config</b> keeps working after Tessaryn restarts; the raw URL changes every time Tessaryn
            launches, so only use it for a remote Tessaryn.
          </p>
          <div className="flex flex-wrap items-center gap-2">
            <code className={`${code} flex-1 truncate py-1`} data-testid="mcp-url">
              {mcpUrl}
            </code>
            <Button variant="secondary" onClick={() => void copy('url', mcpUrl)}>
              {copied.url ? 'Copied' : 'Copy URL'}
            </Button>
            <Button variant="secondary" disabled={!online} onClick={() => void copyConfig()}>
              {copied.config ? 'Copied' : 'Copy config'}
            </Button>
          </div>
          {anyCopied && <p className="text-[#16a34a] dark:text-[#22c55e]">Copied to clipboard.</p>}
          <ErrorLine text={copyError} className="text-red-600 dark:text-red-300" testId="copy-error" />
          <p>
            Quick setup:{' '}
            <button type="button" className="font-medium text-indigo-500 hover:underline" onClick={() => void copy('quick', quickCommand, 3000)}>
              copy command
            </button>{' '}
            → paste in terminal → restart IDE
          </p>
          <div>
            <p>
              <b>Claude Code:</b> projects Tessaryn manages are set up automatically. To make Tessaryn's tools available in every folder, copy this command and run it once
              in a terminal.
            </p>
            <Button className="mt-2" variant="secondary" disabled={!online} onClick={() => void copyClaude()}>
              {copied.claude ? 'Copied' : 'Copy Claude Code command'}
            </Button>
            <p className="mt-2 text-[var(--pallox-muted)]">
              Tessaryn must be running <em>before</em> you start a Claude session — Claude loads MCP tools only when a session starts.{' '}
              <Link className="text-indigo-500 hover:underline" to="/settings/agent-roles/using-with-ides">
                Troubleshooting
              </Link>
            </p>
          </div>
          <div className="rounded-lg border border-[var(--pallox-border)] p-3">
            <p className="mb-2 text-[var(--pallox-muted)]">
              Sync agent configs to all project folders (Claude Code, Cursor, VS Code, Windsurf). Writes MCP config, deploy rules, briefing rules, and AGENTS.md for every
              project. Runs automatically on save — use this to force a refresh after upgrading Tessaryn.
            </p>
            <Button variant="secondary" loading={sync === 'syncing'} disabled={!online} onClick={() => void syncConfigs()}>
              {sync === 'ok' ? 'Synced' : sync === 'error' ? 'Failed' : 'Sync Agent Configs'}
            </Button>
          </div>
        </div>
      </SettingsCard>

      <SettingsCard
        title="Agent Tool Registry"
        icon={<Cpu size={18} />}
        testId="tool-registry-card"
        actions={
          <Button variant="secondary" loading={evaluating} disabled={!online || loading} onClick={() => void evaluate()}>
            Evaluate availability (this session)
          </Button>
        }
      >
        <p className="mb-3 text-sm text-[var(--pallox-muted)]">
          Machine-readable contract for deploy, server lifecycle, inspection, and MCP-aligned tools. Used for role-based agents — not editable here.
        </p>
        <ErrorLine text={registryError} className="mb-2 text-sm text-red-600 dark:text-red-300" />
        {loading && tools.length === 0 && <p className="text-sm text-[var(--pallox-muted)]">Loading registry…</p>}
        {tools.length > 0 && <ToolRegistryTable tools={tools} evaluated={evaluated} />}
      </SettingsCard>
    </>
  );
}

export function ToolRegistryTable({ tools, evaluated }: { tools: ToolRow[]; evaluated: boolean }) {
  return (
    <div className="overflow-x-auto">
      <table className="w-full text-left text-sm" data-testid="tool-registry">
        <thead className="text-xs uppercase text-[var(--pallox-muted)]">
          <tr>
            <th className="py-2 pr-3">Label</th>
            <th className="py-2 pr-3">Category</th>
            <th className="py-2 pr-3">Risk</th>
            <th className="py-2 pr-3">Confirm</th>
            <th className="py-2 pr-3">Default roles</th>
            {evaluated && <th className="py-2">Available</th>}
          </tr>
        </thead>
        <tbody>
          {tools.map((t) => (
            <tr key={t.tool_id} className="border-t border-[var(--pallox-border)]" data-testid="tool-row">
              <td className="py-1.5 pr-3">{t.label ?? t.tool_id}</td>
              <td className="py-1.5 pr-3">{t.category}</td>
              <td className="py-1.5 pr-3">{t.risk_level}</td>
              <td className="py-1.5 pr-3">{t.requires_confirmation ? 'Yes' : 'No'}</td>
              <td className="py-1.5 pr-3 text-xs">{defaultRolesText(t.default_allowed_roles)}</td>
              {evaluated && (
                <td className="py-1.5" data-testid="tool-available" title={t.availability?.available ? undefined : (t.availability?.reason ?? undefined)}>
                  {t.availability?.available ? 'Yes' : 'No'}
                </td>
              )}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
