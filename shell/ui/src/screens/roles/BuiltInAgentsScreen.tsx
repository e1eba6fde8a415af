// Built-in Agents: the four workflow agents whose roles ship with the product, and their handoffs.
import { Bot } from 'lucide-react';
import { Card } from '../../widgets/Card';
import { PageHeader } from '../../widgets/PageHeader';
import { SettingsLinks } from './SettingsLinks';

const AGENTS: Array<{ title: string; tagline: string; roleId: string; focus: string[]; not: string[] }> = [
  {
    title: 'Planner Agent',
    tagline: 'Plans the work before changes are made.',
    roleId: 'planner_agent',
    focus: [
      'Break work into phases and implementation specs',
      'Recommend priorities, scope, and stop lines',
      'Surface risks, dependencies, and acceptance criteria',
      'Translate vague requests into actionable tasks',
    ],
    not: ['Direct production changes, deploys, or live infrastructure edits', 'Final deep-dive debugging (hand off to Debug Agent)'],
  },
  {
    title: 'Coder Agent',
    tagline: 'Implements approved changes in code and configuration.',
    roleId: 'coder_agent',
    focus: [
      'Apply changes within an agreed scope',
      'Update docs, types, handlers, and integrations when scoped',
      'Report what changed and surface build or compile outcomes',
    ],
    not: ['Inventing new product direction mid-task', 'Unscoped production deploys or risky ops (use Ops Agent)'],
  },
  {
    title: 'Debug Agent',
    tagline: 'Finds likely causes of failures and recommends fixes.',
    roleId: 'debug_agent',
    focus: [
      'Interpret reconcile, drift, logs, and health failures',
      'Propose ordered troubleshooting and KB matches',
      'Suggest Knowledge Base capture when no fix exists',
    ],
    not: ['Broad autonomous code edits without a reviewed plan', 'Replacing Planner for prioritization decisions'],
  },
  {
    title: 'Ops Agent',
    tagline: 'Executes deploy, install, repair, and verification workflows.',
    roleId: 'server_ops_agent',
    focus: [
      'Run deploys and remote install, update, repair, re-verify',
      'Check health and surface final operational state clearly',
      'Carry out user-chosen or approved operational actions',
    ],
    not: ['Freestyle product planning', 'Root-cause analysis when failure is unclear (hand off to Debug)'],
  },
];

const HANDOFFS: Array<[string, string, string]> = [
  ['Planner', 'Coder', 'Scope is defined; implementation is next.'],
  ['Planner', 'Debug', 'Behavior is unclear; investigate before coding.'],
  ['Planner', 'Ops', 'Action is operational and understood (e.g. deploy, re-verify).'],
  ['Coder', 'Debug', 'Runtime or integration issues after implementation.'],
  ['Debug', 'Coder', 'Root cause is a code or config fix.'],
  ['Debug', 'Ops', 'Fix is operational (restart, repair, deploy, re-verify).'],
  ['Ops', 'Debug', 'Operational action failed; cause unknown.'],
  ['Ops', 'Planner', 'Repeated failures suggest process or product change.'],
];

const GUARDRAILS = [
  'Specialized presets (e.g. Deploy Agent) are variants of these four — not a separate orchestration layer.',
  'Human confirmation remains the default for destructive or production-changing actions.',
  'Future roles (release planner, knowledge curator, QA) should extend this model after launch.',
];

export function BuiltInAgentsScreen() {
  return (
    <div className="p-8" data-testid="built-in-agents">
      <PageHeader title="Built-in Agents" icon={<Bot size={26} />} />
      <p className="-mt-6 mb-3 max-w-3xl text-sm text-[var(--pallox-muted)]">
        Tessaryn uses a small set of workflow-oriented agents. They are not an autonomous swarm: roles are enforced by the execution gate, with human confirmation as the
        default for risky or production-changing actions.
      </p>
      <p className="mb-4 max-w-3xl border-l-2 border-[#22c55e]/60 pl-3 text-sm">
        These agents work together through clear handoffs. Planner defines the work, Coder implements it, Debug investigates issues, and Ops executes operational actions.
      </p>
      <SettingsLinks className="mb-6" links={[['/settings/agent-roles', 'Agent Roles →']]} />
      <div className="mb-6 grid gap-4 lg:grid-cols-2">
        {AGENTS.map((agent) => (
          <Card key={agent.roleId} className="p-5" data-testid="agent-card">
            <h2 className="font-semibold">{agent.title}</h2>
            <p className="text-sm text-[var(--pallox-muted)]">{agent.tagline}</p>
            <p className="mt-1 text-xs">
              role_id: <code className="font-mono">{agent.roleId}</code>
            </p>
            <p className="mt-3 text-xs font-bold uppercase text-[var(--pallox-muted)]">Primary focus</p>
            <ul className="list-disc pl-5 text-sm">
              {agent.focus.map((item) => (
                <li key={item}>{item}</li>
              ))}
            </ul>
            <p className="mt-3 text-xs font-bold uppercase text-[var(--pallox-muted)]">Not this agent</p>
            <ul className="list-disc pl-5 text-sm">
              {agent.not.map((item) => (
                <li key={item}>{item}</li>
              ))}
            </ul>
          </Card>
        ))}
      </div>
      <Card className="mb-4 p-5">
        <h2 className="mb-2 font-semibold">Handoff model</h2>
        <ul className="space-y-1 text-sm">
          {HANDOFFS.map(([from, to, when]) => (
            <li key={`${from}-${to}`}>
              <span className="font-medium">
                {from} → {to}
              </span>{' '}
              <span className="text-[var(--pallox-muted)]">— {when}</span>
            </li>
          ))}
        </ul>
      </Card>
      <Card className="p-5">
        <h2 className="mb-2 font-semibold">Guardrails</h2>
        <ul className="list-disc space-y-1 pl-5 text-sm">
          {GUARDRAILS.map((g) => (
            <li key={g}>{g}</li>
          ))}
        </ul>
      </Card>
    </div>
  );
}
