// How external coding agents (Cursor, Claude Code, Codex-style clients) reach the MCP server and the
// tool gate, and how they act under an agent role. Only the backend base address is computed.
import { useMemo } from 'react';
import { Link } from 'react-router';
import { Settings, Wrench } from 'lucide-react';
import { getBackendBase } from '../../api/address';
import { C, GuidePage, GuideSection, GuideStep, code } from './GuidePage';

/** The page's backend base without any trailing "/". */
export const guideBase = (base: string) => base.replace(/\/+$/, '');

const link = 'text-indigo-500 hover:underline';

export function IdeAgentsGuide() {
  const base = useMemo(() => guideBase(getBackendBase()), []);
  const mcp = `${base}/mcp`;
  return (
    <GuidePage
      icon={Wrench}
      title="Agent roles with Cursor, Claude Code & Codex"
      testId="guide-ide-agents"
      subtitle={
        <>
          Agent roles (for example Debug Agent or Ops Agent) are enforced when tools call the backend through the MCP server or the agent tool executor. This page walks
          through connecting external coding agents so that they run as the right role, with the right confirmations.
          <span className="mt-2 block">
            <Link className={link} to="/settings">
              <Settings size={12} className="inline" /> Settings
            </Link>{' '}
            ·{' '}
            <Link className={link} to="/settings/agent-roles">
              Agent Roles
            </Link>{' '}
            ·{' '}
            <Link className={link} to="/settings/built-in-agents">
              Built-in Agents
            </Link>
          </span>
        </>
      }
    >
      <div className="rounded-lg border border-amber-500/30 bg-amber-500/10 p-4 text-sm">
        <b>Local control plane.</b> Role management and MCP wiring are meant for the local installation that runs your deploys and SSH. In self-host mode, remote installs
        and some agent routes require an administrator.
      </div>

      <GuideSection title="When an agent says Tessaryn's tools are unavailable">
        <ol className="flex list-decimal flex-col gap-2 pl-5">
          <li>
            <b>Start Tessaryn before the Claude session.</b> The agent loads MCP tools once per session; restarting Tessaryn during a session is fine.
          </li>
          <li>
            <b>Use Claude on the same computer as Tessaryn.</b> The tools work in Claude Code in a terminal, the Code tab of the Claude desktop app, Cursor, VS Code and
            Windsurf — not in the assistant's web or phone chat, nor in cloud and scheduled agents, which run on the provider's servers.
          </li>
          <li>
            <b>Approve the server if Claude asks.</b> The first time Claude Code sees a project's <C>.mcp.json</C> it can ask whether to trust the <C>tessaryn</C> server;
            projects Tessaryn manages are pre-approved on this computer.
          </li>
          <li>
            <b>Ask the agent to list Tessaryn's tools.</b> When Tessaryn is not running, the connector answers every request with "Tessaryn backend is not running. Open
            the Tessaryn app, then try again." — open it, then ask again.
          </li>
        </ol>
        <p>
          <b>Still stuck?</b> The connector writes its diagnostics — the backend port it tried and why it got no answer — to standard error, which your client keeps in its MCP server log. The command of
          "Settings → MCP Integration" (Copy Claude Code command) makes the tools available to Claude Code in every folder.
        </p>
      </GuideSection>

      <GuideSection title="Where agent roles live (nothing is “missing” in Cursor)">
        <p>
          Roles are policies and tool access enforced when something calls the backend — not chat personas. They are defined only in this app, under{' '}
          <Link className={link} to="/settings/agent-roles">
            Agent Roles
          </Link>{' '}
          and{' '}
          <Link className={link} to="/settings/built-in-agents">
            Built-in Agents
          </Link>
          .
        </p>
        <p>
          In Cursor Chat or Composer the model passes an optional <C>role_id</C> to MCP tools such as <C>deploy.start</C>. List the valid ids with{' '}
          <C>tessaryn.listAgentRoles</C> and <C>tessaryn.getAgentRole</C>, and name the role in your prompt — for example, ask it to call <C>deploy.start</C> with{' '}
          <C>role_id</C> "debug_agent". A call without <C>role_id</C> runs as the default role, <C>admin_agent</C>; an unknown <C>role_id</C> is refused.
        </p>
        <p>
          For troubleshooting apps the agent uses <C>projects.list</C> and then <C>server.collectDiagnostics</C> with <C>role_id</C> "debug_agent", which collects
          sanitized, read-only evidence through the linked server's saved credentials.
        </p>
        <p>
          For Knowledge Base content the agent uses <C>knowledge.search</C>, <C>knowledge.read</C>, <C>knowledge.create</C> and <C>knowledge.dataLocation</C>. User
          knowledge belongs to the VEK node and shows under "My KB"; agents never write into Tessaryn's data folders directly.
        </p>
        <p>
          Optional: <C>tessaryn.getCapabilities</C> also summarises the roles.
        </p>
      </GuideSection>

      <GuideSection title="Step-by-step">
        <ol className="flex flex-col gap-4">
          <GuideStep n={1} title="Confirm Tessaryn is reachable">
            The IDE must call the same backend as "Settings → Backend URL". Your backend base for this browser session is approximately:{' '}
            <code className={code} data-testid="guide-base">
              {base}
            </code>
          </GuideStep>
          <GuideStep n={2} title="Review roles in Tessaryn">
            "Agent Roles" lists each role's allowed tools and confirmation policy. Built-in roles are read-only: clone one for a custom profile. "Built-in Agents" explains
            how Planner, Coder, Debug and Ops map to work.
          </GuideStep>
          <GuideStep n={3} title="Connect MCP (Cursor & MCP-capable IDEs)">
            Tessaryn exposes MCP at{' '}
            <code className={code} data-testid="guide-mcp-url">
              {mcp}
            </code>
            . In "Settings → Agents → MCP Integration" the button "Setup MCP" writes <C>~/.cursor/mcp.json</C>, or copy the address or JSON snippet into any client that
            speaks MCP over HTTP. The IDE can then list tools such as <C>projects.list</C>, <C>deploy.start</C>, <C>server.collectDiagnostics</C> and{' '}
            <C>server.reconcile</C>; tool calls pass the same gate as the web interface and may carry a <C>role_id</C> where the tool accepts one.
          </GuideStep>
          <GuideStep n={4} title="Cursor: optional Tessaryn extension">
            A VS Code–compatible extension with palette commands (deploy, reconcile, repair) that ask for a "Run as" role and call "/api/agent-tools/execute" is not
            included in this build. Any client that can send HTTP requests can call that route the same way (see step 5); extensions configured for Tessaryn use the
            settings "tessaryn.baseUrl" (the control-plane address, the same as "Settings → Backend URL") and, for self-host, "tessaryn.accessToken" (a sign-in token from
            the web interface).
          </GuideStep>
          <GuideStep n={5} title="Claude Code (terminal & desktop app) and Codex-style workflows">
            Claude Code speaks MCP natively: Tessaryn writes a <C>.mcp.json</C> into every project it manages and pre-approves it on this computer. For other folders, run
            "Settings → MCP Integration → Copy Claude Code command" once. Agents without MCP call "POST /api/agent-tools/execute" with the documented payload and a{' '}
            <C>role_id</C> — always the same <C>role_id</C> you would pick in "Run as". Durable runbooks and fixes go through the MCP knowledge tools.
          </GuideStep>
          <GuideStep n={6} title="Pick a role for the task">
            <ul className="list-disc pl-5">
              <li>"Debug Agent": reconcile, logs, drift checks.</li>
              <li>"Ops Agent": repair, re-verify, the remote install family, subject to confirmation.</li>
              <li>"Deploy Agent" / "Admin": full deploy or administrator tools, as listed on the role.</li>
              <li>"Planner / Coder": scoping and implementation tool sets.</li>
            </ul>
          </GuideStep>
          <GuideStep n={7} title="Respect confirmations">
            High-risk tools require explicit confirmation. When an agent's call fails with "forbidden" or "confirmation required", switch to a role with access, or act in
            the web interface.
          </GuideStep>
          <GuideStep n={8} title="Verify">
            Run a read-only tool first (<C>get_system_version</C> or <C>projects.list</C>), then <C>server.reconcile</C> with a saved connection as "Debug Agent" and compare
            with the Install Server screen. Answers that include <C>knowledge_suggestions</C> show that the Knowledge Base and reconcile integration is active.
          </GuideStep>
        </ol>
      </GuideSection>

      <GuideSection title="Quick reference" testId="guide-quick-reference">
        <dl className="flex flex-col gap-3">
          <div>
            <dt className="font-semibold">MCP endpoint</dt>
            <dd>
              <C>{mcp}</C>
              <p className="text-[var(--pallox-muted)]">
                In the desktop app this address changes every launch. Agent configs use Tessaryn's connector instead, so don't paste it into a config file.
              </p>
            </dd>
          </div>
          <div>
            <dt className="font-semibold">Agent tool execution (HTTP)</dt>
            <dd>
              <C>{`POST ${base}/api/agent-tools/execute`}</C>
            </dd>
          </div>
          <div>
            <dt className="font-semibold">List roles</dt>
            <dd>
              <C>{`GET ${base}/api/agent-roles`}</C>
            </dd>
          </div>
        </dl>
      </GuideSection>
    </GuidePage>
  );
}
