// The instruction guides of the help menu: Git setup, plugin development, VEK and agent roles. Static
// pages: they call no backend route and store nothing.
import { Link } from 'react-router';
import {
  Activity, BookOpen, Bot, Database, ExternalLink as ExternalIcon, GitBranch, HardDrive, HelpCircle, Puzzle, RefreshCw, Shield, ShieldCheck, Users, Wrench,
} from 'lucide-react';
import { MarkdownPreview } from '../../markdown/MarkdownPreview';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { C, GuidePage, GuideSection, GuideStep } from './GuidePage';
import { PLUGIN_GUIDE } from './pluginGuide';

const link = 'inline-flex items-center gap-1 text-indigo-500 hover:underline';
const GIT_MODE = 'Git — shared repo on this Tessaryn';

export function GitSetupGuide() {
  return (
    <GuidePage icon={GitBranch} title="Git Setup Guide" subtitle="How to configure Git deployments for your first device and additional devices." testId="guide-git-setup">
      <GuideSection title="Section 1: Initial Setup (The First Device)">
        <p className="text-[var(--pallox-muted)]">For a new project that you deploy with Git.</p>
        <ol className="mt-2 flex flex-col gap-4">
          <GuideStep n={1} title="Create the Project">
            Go to Projects → New Project and point it at your existing local project folder.
          </GuideStep>
          <GuideStep n={2} title="Configure Deployment">
            Open the project's Deploy tab and choose the server to deploy to.
          </GuideStep>
          <GuideStep n={3} title="Select Git Mode">
            Set Deploy Mode to "{GIT_MODE}", with the same local project folder.
          </GuideStep>
          <GuideStep n={4} title="Deploy & Auto-Initialize">
            Fill in the domain and press "Deploy Now". Tessaryn notices that the server repository is missing, creates a bare Git repository on the server over SSH,
            pushes your local code and deploys it, in one go.
          </GuideStep>
        </ol>
      </GuideSection>
      <GuideSection title="Section 2: Onboarding an Additional Device">
        <p className="text-[var(--pallox-muted)]">For continuing the same project on another computer.</p>
        <ol className="mt-2 flex flex-col gap-4">
          <GuideStep n={1} title="Setup Tessaryn & Server">
            Install Tessaryn and add the same server under Servers.
          </GuideStep>
          <GuideStep n={2} title="Create an Empty Project">
            Use the same project name and a new or empty folder, for example <C>~/Projects/MyApp</C>.
          </GuideStep>
          <GuideStep n={3} title="Navigate to Deploy">
            Set Deploy Mode to "{GIT_MODE}" with the empty folder.
          </GuideStep>
          <GuideStep n={4} title="Clone Project from Server">
            For an empty folder the Git panel offers "Clone Project from Server", which pulls the whole repository.
          </GuideStep>
        </ol>
      </GuideSection>
    </GuidePage>
  );
}

export function PluginDevelopmentGuide() {
  return (
    <GuidePage
      icon={Puzzle}
      title="Plugin Development Guide"
      subtitle="Everything needed to build a plugin that Tessaryn will recognize, run, and let others install."
      testId="guide-plugin-development"
    >
      <Card className="p-6">
        <MarkdownPreview content={PLUGIN_GUIDE} />
      </Card>
    </GuidePage>
  );
}

const VEK_URL = 'http://127.0.0.1:3100';

const VEK_STATES: Array<[string, string]> = [
  ['VEK Connected', 'VEK answered its health check and identified itself. An older VEK than this build expects still shows Connected, with an outdated-version warning on hover.'],
  ['VEK Checking', 'The first health check after start-up, retried briefly.'],
  ['VEK Starting', 'Tessaryn asked VEK to start and waits for its health endpoint.'],
  ['VEK Conflict', 'Another program holds the configured VEK port. Tessaryn never kills it.'],
  ['VEK Offline', 'No answer after the check and the start-up retries; you may need to step in.'],
];

export function VekGuide() {
  return (
    <GuidePage icon={Database} title="VEK: Local Intelligence Layer" subtitle="What VEK is, where it lives, and how Tessaryn manages its connection." testId="guide-vek">
      <GuideSection title="What is VEK?" icon={HelpCircle}>
        <p>
          VEK is Olvanor's local intelligence layer: a companion service on the same computer that stores your Knowledge Base, Chunks and custom agent roles, shared with
          Olvanor's other products (Pallox, Kestrom).
        </p>
        <p>
          Tessaryn checks it through a local health endpoint. The VEK chip in the header reports that link — separate from the backend link shown by the "Connected" chip.
        </p>
      </GuideSection>
      <GuideSection title="Where VEK is stored" icon={HardDrive}>
        <ul className="flex list-disc flex-col gap-1 pl-5">
          <li>
            Application: <C>~/.local/share/Olvanor/VEK/app</C> (under <C>$XDG_DATA_HOME</C> when set), installed by Tessaryn's setup; on a development machine without
            it, <C>~/Olvanor/Applications/vek</C>.
          </li>
          <li>
            Address: <C>{VEK_URL}</C>. Overrides: <C>VEK_REPO_PATH</C> and <C>VEK_BASE_URL</C>.
          </li>
          <li>
            VEK's own database: <C>~/.local/share/Olvanor/VEK/data</C> (override <C>VEK_DATA_DIR</C>).
          </li>
          <li>
            Your content: the Library folder <C>~/Olvanor/Library/</C> — the folder that is safe to back up.
          </li>
          <li>To move your data between machines, use "Export My Data / Import Data" in Settings → System rather than copying folders.</li>
          <li>
            When Tessaryn starts VEK itself, VEK's output goes to <C>vek-sidecar.log</C> in the backend's log folder.
          </li>
        </ul>
      </GuideSection>
      <GuideSection title="VEK Console" icon={ExternalIcon}>
        <p>VEK has its own console for browsing everything it stores.</p>
        <div>
          <Button variant="secondary" onClick={() => window.open(`${VEK_URL}/`, '_blank', 'noopener,noreferrer')}>
            <ExternalIcon size={14} /> Open VEK Console
          </Button>
        </div>
      </GuideSection>
      <GuideSection title="VEK status meanings" icon={Activity}>
        <dl className="flex flex-col gap-2">
          {VEK_STATES.map(([label, meaning]) => (
            <div key={label}>
              <dt className="font-semibold">{label}</dt>
              <dd className="text-[var(--pallox-muted)]">{meaning}</dd>
            </div>
          ))}
        </dl>
      </GuideSection>
      <GuideSection title="What Restart VEK does" icon={RefreshCw}>
        <p>
          The restart control beside the chip is for a VEK confirmed offline. Tessaryn first checks the process on the VEK port and refuses when it belongs to another
          service. It then asks VEK's service script to repair or start VEK, or else starts VEK with its project's development command, waits for the health endpoint and
          reports success or a time-out.
        </p>
        <p>Restarting VEK restarts neither Tessaryn, nor your deployed applications, nor your remote servers.</p>
      </GuideSection>
    </GuidePage>
  );
}

const BUILT_IN_ROLES: Array<[string, string]> = [
  ['admin_agent', 'Full access — every tool, every context'],
  ['coder_agent', 'Code + server read ops, Knowledge/Chunks writes'],
  ['deploy_agent', 'Deploy pipeline + rollback'],
  ['debug_agent', 'Diagnostics, logs, drift checks'],
  ['server_ops_agent', 'Server lifecycle — install, update, repair, reconcile'],
  ['planner_agent', 'Read-only — projects, history, docs, deploy readiness'],
  ['observer_agent', 'Read-only — strictly inspection, nothing else'],
];

export function AgentRolesGuide() {
  return (
    <GuidePage icon={Shield} title="Agent Roles" subtitle="What Agent Roles are, how they gate what an AI agent can do, and when they actually matter." testId="guide-agent-roles">
      <GuideSection title="What Agent Roles actually are" icon={ShieldCheck}>
        <p>
          A permission system for AI agents that call Tessaryn's tools — not for human accounts. Every call through the MCP execution gate checks the role's{' '}
          <C>allowed_tools</C>, its <C>confirmation_policy</C> and its <C>scope</C> (the local machine or a self-hosted server).
        </p>
      </GuideSection>
      <GuideSection title="The default: nothing is restricted unless you say so" icon={Users}>
        <p>
          A role applies only when a call names it with <C>role_id</C>. Without one, every call runs as "admin_agent" with full access — including any IDE assistant you
          have not configured otherwise. A <C>role_id</C> that names no role is refused. Roles are an opt-in limit.
        </p>
      </GuideSection>
      <GuideSection title="The seven built-in roles" icon={Bot}>
        <table className="w-full text-left text-sm" data-testid="guide-roles">
          <tbody>
            {BUILT_IN_ROLES.map(([id, scope]) => (
              <tr key={id} className="border-t border-[var(--pallox-border)] first:border-t-0">
                <td className="py-1.5 pr-4 font-mono text-xs">{id}</td>
                <td className="py-1.5">{scope}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <p className="text-[var(--pallox-muted)]">
          Built-in roles can be cloned. Custom roles live in VEK, so they follow you to your other machines.
        </p>
        <p className="flex flex-wrap gap-4">
          <Link className={link} to="/settings/agent-roles">
            <Shield size={14} /> Manage Agent Roles
          </Link>
          <Link className={link} to="/settings/built-in-agents">
            <Bot size={14} /> View Built-in Agents
          </Link>
        </p>
      </GuideSection>
      <GuideSection title="When this actually earns its keep" icon={BookOpen}>
        <p>For one developer with one trusted assistant, roles add little. They earn their keep for:</p>
        <ul className="list-disc pl-5">
          <li>unattended agents that run without you watching;</li>
          <li>less trusted IDE agents, kept to read-only diagnostics;</li>
          <li>access handed to a teammate or a contractor;</li>
          <li>agents of other users connected to the same instance.</li>
        </ul>
      </GuideSection>
      <GuideSection title="Connecting an external IDE agent" icon={Wrench}>
        <p>How Cursor, Claude Code and Codex-style clients connect, and how they pass a role:</p>
        <p>
          <Link className={link} to="/settings/agent-roles/using-with-ides">
            <Wrench size={14} /> Agent Roles with Cursor, Claude Code & Codex
          </Link>
        </p>
      </GuideSection>
    </GuidePage>
  );
}
