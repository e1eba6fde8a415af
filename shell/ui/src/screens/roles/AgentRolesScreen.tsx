// Agent roles: the roles the execution gate enforces (tools, confirmations, model settings,
// instructions) and the global briefing written into every project's agent files.
import { useCallback, useEffect, useState } from 'react';
import { Check, Copy, CopyPlus, Eye, Pencil, Plus, Shield, Trash2 } from 'lucide-react';
import {
  cloneAgentRole, createAgentRole, deleteAgentRole, getGlobalBriefing, listAgentRoles, saveGlobalBriefing, updateAgentRole,
} from '../../api/agentRoles';
import { listAgentTools } from '../../api/agentTools';
import { ApiError, errorText, type JsonObject } from '../../api/request';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { DialogActions, FormDialogFoot } from '../../widgets/DialogActions';
import { Modal } from '../../widgets/Modal';
import { PageHeader } from '../../widgets/PageHeader';
import { SelectMenu } from '../../widgets/SelectMenu';
import { SubmitForm } from '../../widgets/SubmitForm';
import { CheckList } from '../../widgets/CheckList';
import { FieldLabel, TextArea, TextField } from '../../widgets/TextField';
import { useBriefMark, useCopyMark } from '../../widgets/useBriefMark';
import { SettingsLinks } from './SettingsLinks';
import {
  POLICY_LABELS, ROLE_ID_TEXT, SCOPES, blankRole, editFields, isRoleId, toggleTool, toolGroups, workingCopy, type AgentRole, type RegistryTool,
} from './rules';

type Mode = 'create' | 'edit' | 'view';

export function AgentRolesScreen() {
  const [roles, setRoles] = useState<AgentRole[]>([]);
  const [tools, setTools] = useState<RegistryTool[]>([]);
  const [briefing, setBriefing] = useState('');
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [dialog, setDialog] = useState<{ mode: Mode; role: AgentRole; fieldErrors: Record<string, string[]> } | null>(null);
  const [saving, setSaving] = useState(false);
  const [editingBriefing, setEditingBriefing] = useState<string | null>(null);
  const [briefingBusy, setBriefingBusy] = useState(false);
  const [copied, copy] = useCopyMark();
  const [savedNotice, setSavedNotice] = useBriefMark(false);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const [r, t, b] = await Promise.all([listAgentRoles(), listAgentTools(), getGlobalBriefing()]);
      if (r.status !== 'ok' || t.status !== 'ok' || b.status !== 'ok') throw new Error('Failed to load');
      setRoles(Array.isArray(r.roles) ? (r.roles as AgentRole[]) : []);
      setTools(Array.isArray(t.tools) ? (t.tools as RegistryTool[]) : []);
      setBriefing(typeof b.content === 'string' ? b.content : '');
    } catch (e) {
      setError(errorText(e, 'Failed to load'));
    } finally {
      setLoading(false);
    }
  }, []);
  useEffect(() => void load(), [load]);

  const readOnly = !dialog || dialog.mode === 'view' || dialog.role.built_in;
  const setRole = (changes: Partial<AgentRole>) => setDialog((d) => (d ? { ...d, role: { ...d.role, ...changes } } : d));

  const save = async () => {
    if (!dialog) return;
    setError('');
    const id = dialog.role.role_id.trim();
    if (dialog.mode === 'create' && !isRoleId(id)) {
      setError(ROLE_ID_TEXT);
      return;
    }
    setSaving(true);
    try {
      if (dialog.mode === 'create') await createAgentRole({ ...dialog.role, role_id: id } as unknown as JsonObject);
      else await updateAgentRole(dialog.role.role_id, editFields(dialog.role) as JsonObject);
      setDialog(null);
      await load();
    } catch (e) {
      setError(errorText(e, 'Save failed'));
      if (e instanceof ApiError) setDialog((d) => (d ? { ...d, fieldErrors: e.fieldErrors } : d));
    } finally {
      setSaving(false);
    }
  };

  const remove = async (role: AgentRole) => {
    if (!window.confirm(`Delete role "${role.role_id}"? This cannot be undone.`)) return;
    setError('');
    try {
      await deleteAgentRole(role.role_id);
      await load();
    } catch (e) {
      setError(errorText(e, 'Delete failed'));
    }
  };

  const clone = async (role: AgentRole) => {
    const answer = window.prompt('New role_id (e.g. my_deploy_agent)', `${role.role_id}_copy`);
    if (!answer || !answer.trim()) return;
    const id = answer.trim();
    if (!isRoleId(id)) {
      window.alert(ROLE_ID_TEXT);
      return;
    }
    setError('');
    try {
      await cloneAgentRole(role.role_id, id);
      await load();
    } catch (e) {
      setError(errorText(e, 'Clone failed'));
    }
  };

  const saveBriefing = async () => {
    if (editingBriefing === null) return;
    setBriefingBusy(true);
    try {
      await saveGlobalBriefing(editingBriefing);
      setBriefing(editingBriefing);
      setEditingBriefing(null);
      setSavedNotice(true);
    } catch (e) {
      setError(errorText(e, 'Save failed'));
    } finally {
      setBriefingBusy(false);
    }
  };

  const fieldError = (name: string) => dialog?.fieldErrors[name]?.join(' ');

  return (
    <div className="p-8" data-testid="agent-roles-screen">
      <PageHeader title="Agent Roles" icon={<Shield size={26} />} />
      <p className="-mt-6 mb-3 max-w-4xl text-sm text-[var(--pallox-muted)]">
        Structured profiles for allowed tools, confirmation policy, and model settings. Enforced by the execution gate; discoverable via MCP. Deploy and Server Install include
        a Run as control so lifecycle actions execute and record under the selected role.
      </p>
      <SettingsLinks
        className="mb-4"
        links={[
          ['/settings/built-in-agents', 'Built-in Agents model →'],
          ['/settings/agent-roles/using-with-ides', 'Cursor, Claude Code & Codex →'],
        ]}
      />
      {error && (
        <div role="alert" className="mb-4 rounded-lg border border-red-500/30 bg-red-500/10 p-3 text-sm text-red-600 dark:text-red-300">
          {error}
        </div>
      )}

      <Card className="mb-6 p-5" data-testid="global-briefing">
        <div className="flex items-start justify-between gap-3">
          <div>
            <h2 className="font-semibold">Global Agent Briefing</h2>
            <p className="text-sm text-[var(--pallox-muted)]">
              Universal coding standards and workflow rules that every agent follows across all projects — regardless of stack, team, or task.
            </p>
          </div>
          {editingBriefing === null && (
            <div className="flex gap-2">
              {briefing && (
                <Button
                  variant="secondary"
                  onClick={() => void copy(briefing)}
                >
                  {copied ? <Check size={14} /> : <Copy size={14} />} {copied ? 'Copied' : 'Copy'}
                </Button>
              )}
              <Button variant="secondary" onClick={() => setEditingBriefing(briefing)}>
                <Pencil size={14} /> Edit
              </Button>
            </div>
          )}
        </div>
        {editingBriefing !== null ? (
          <div className="mt-3 flex flex-col gap-2">
            <TextArea
              rows={10}
              mono
              aria-label="Global briefing"
              placeholder="Paste your global agent context rules here (markdown supported)..."
              value={editingBriefing}
              onChange={(e) => setEditingBriefing(e.target.value)}
            />
            <p className="text-xs text-[var(--pallox-muted)]">
              Use an external AI (Claude, ChatGPT, etc.) to turn your desired rules into well-structured markdown, then paste the result here.
            </p>
            <DialogActions onCancel={() => setEditingBriefing(null)}>
              <Button loading={briefingBusy} onClick={() => void saveBriefing()}>
                Save
              </Button>
            </DialogActions>
          </div>
        ) : briefing ? (
          <pre className="mt-3 max-h-72 overflow-auto whitespace-pre-wrap rounded-lg bg-black/[.04] p-3 font-mono text-xs dark:bg-white/[.04]" data-testid="briefing-text">
            {briefing}
          </pre>
        ) : (
          <p className="mt-3 text-sm text-[var(--pallox-muted)]">No global briefing set. Click Edit to add rules that apply to all projects.</p>
        )}
        {savedNotice && <p className="mt-2 text-sm text-[#22c55e]">Saved — will be injected into all project CLAUDE.md files on next sync.</p>}
      </Card>

      <Card className="p-5">
        <div className="mb-3 flex items-start justify-between gap-3">
          <div>
            <h2 className="font-semibold">Roles</h2>
            <p className="text-sm text-[var(--pallox-muted)]">Built-in roles are read-only — clone to customize. Tool access is validated against the central registry.</p>
          </div>
          <Button onClick={() => setDialog({ mode: 'create', role: blankRole(), fieldErrors: {} })}>
            <Plus size={15} /> New role
          </Button>
        </div>
        {loading && roles.length === 0 ? (
          <p className="text-sm text-[var(--pallox-muted)]">Loading…</p>
        ) : (
          <div className="overflow-x-auto">
            <table className="w-full text-sm">
              <thead>
                <tr className="border-b border-[var(--pallox-border)] text-left text-xs uppercase text-[var(--pallox-muted)]">
                  {['Role', 'Scope', 'Tools', 'Model', 'Enabled', 'Actions'].map((h) => (
                    <th key={h} className="px-3 py-2">
                      {h}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {roles.map((role) => (
                  <tr key={role.role_id} className="border-b border-[var(--pallox-border)] last:border-0" data-testid="role-row">
                    <td className="px-3 py-2">
                      <div className="font-medium">
                        {role.label} {role.built_in && <span className="ml-1 rounded bg-indigo-500/15 px-1.5 text-[10px] text-indigo-500">Built-in</span>}
                      </div>
                      <div className="font-mono text-xs text-[var(--pallox-muted)]">{role.role_id}</div>
                    </td>
                    <td className="px-3 py-2">{role.scope || '—'}</td>
                    <td className="px-3 py-2">{role.allowed_tools?.length ?? 0}</td>
                    <td className="px-3 py-2">
                      {role.model_config?.provider || '—'} / {role.model_config?.model || '—'}
                    </td>
                    <td className="px-3 py-2">{role.enabled ? 'Yes' : 'No'}</td>
                    <td className="px-3 py-2">
                      <div className="flex gap-1">
                        <Button variant="ghost" className="!px-2 !py-1 text-xs" onClick={() => setDialog({ mode: role.built_in ? 'view' : 'edit', role: workingCopy(role), fieldErrors: {} })}>
                          {role.built_in ? <Eye size={13} /> : <Pencil size={13} />} {role.built_in ? 'View' : 'Edit'}
                        </Button>
                        <Button variant="ghost" className="!px-2 !py-1 text-xs" onClick={() => void clone(role)}>
                          <CopyPlus size={13} /> Clone
                        </Button>
                        {!role.built_in && (
                          <Button variant="ghost" className="!px-2 !py-1 text-xs text-red-500" onClick={() => void remove(role)}>
                            <Trash2 size={13} /> Delete
                          </Button>
                        )}
                      </div>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        )}
      </Card>

      <Modal open={dialog !== null} onClose={() => setDialog(null)} wide title={dialog ? (dialog.mode === 'create' ? 'New agent role' : readOnly ? 'View role' : 'Edit agent role') : ''}>
        {dialog && (
          <SubmitForm
            className="flex flex-col gap-4"
            data-testid="role-dialog"
            onSubmit={() => {
              if (!readOnly) void save();
            }}
          >
            <fieldset disabled={readOnly} className="flex flex-col gap-4">
              {dialog.mode === 'create' && (
                <TextField label="Role ID" placeholder="e.g. my_deploy_agent" value={dialog.role.role_id} error={fieldError('role_id')} onChange={(e) => setRole({ role_id: e.target.value })} />
              )}
              <TextField label="Label" value={dialog.role.label} error={fieldError('label')} onChange={(e) => setRole({ label: e.target.value })} />
              <TextField label="Description" value={dialog.role.description} error={fieldError('description')} onChange={(e) => setRole({ description: e.target.value })} />
              <div className="flex flex-wrap items-end gap-4">
                <label className="flex items-center gap-2 text-sm">
                  <input type="checkbox" checked={dialog.role.enabled} onChange={(e) => setRole({ enabled: e.target.checked })} /> Enabled
                </label>
                <div className="w-64">
                  <FieldLabel>Scope</FieldLabel>
                  {readOnly ? (
                    <p className="text-sm">{SCOPES.find(([v]) => v === dialog.role.scope)?.[1] ?? dialog.role.scope}</p>
                  ) : (
                    <SelectMenu value={dialog.role.scope} onChange={(scope) => setRole({ scope: scope as AgentRole['scope'] })} options={SCOPES.map(([value, label]) => ({ value, label }))} />
                  )}
                </div>
              </div>
              <div>
                <FieldLabel>Allowed tools</FieldLabel>
                <p className="mb-2 text-xs text-[var(--pallox-muted)]">From the central registry — grouped by category.</p>
                <p role="note" data-testid="custom-role-tools-note" className="mb-2 rounded-md border border-amber-500/30 bg-amber-500/10 px-2 py-1.5 text-xs text-amber-800 dark:text-amber-200">
                  Custom roles cannot run tools yet: the registry allows each tool only to the built-in roles, so the tools ticked here are kept but every call under this role is refused. Run tools under a built-in role.
                </p>
                {fieldError('allowed_tools') && <p className="mb-2 text-xs text-amber-500">{fieldError('allowed_tools')}</p>}
                <div className="max-h-64 overflow-auto rounded-lg border border-[var(--pallox-border)] p-3">
                  {toolGroups(tools).map(([category, group]) => (
                    <div key={category} className="mb-3">
                      <p className="mb-1 text-xs font-bold uppercase text-[var(--pallox-muted)]">{category}</p>
                      {group.map((tool) => (
                        <label key={tool.tool_id} className="flex items-start gap-2 py-0.5 text-sm">
                          <input
                            type="checkbox"
                            className="mt-1"
                            checked={dialog.role.allowed_tools.includes(tool.tool_id)}
                            onChange={() => setRole({ allowed_tools: toggleTool(dialog.role.allowed_tools, tool.tool_id) })}
                          />
                          <span>
                            <span className="font-mono text-xs">{tool.tool_id}</span> — {tool.label}
                            <span className="ml-2 text-xs text-[var(--pallox-muted)]">
                              risk {tool.risk_level}
                              {tool.requires_confirmation ? ' · confirms' : ''}
                            </span>
                          </span>
                        </label>
                      ))}
                    </div>
                  ))}
                </div>
              </div>
              <CheckList
                heading="Confirmation policy"
                options={POLICY_LABELS}
                checked={(key) => dialog.role.confirmation_policy[key]}
                onChange={(key, on) => setRole({ confirmation_policy: { ...dialog.role.confirmation_policy, [key]: on } })}
              />
              <div>
                <FieldLabel>Model settings</FieldLabel>
                <div className="grid grid-cols-3 gap-3">
                  <TextField label="Provider" value={dialog.role.model_config.provider} onChange={(e) => setRole({ model_config: { ...dialog.role.model_config, provider: e.target.value } })} />
                  <TextField label="Model" value={dialog.role.model_config.model} onChange={(e) => setRole({ model_config: { ...dialog.role.model_config, model: e.target.value } })} />
                  <TextField label="API profile" value={dialog.role.model_config.api_profile} onChange={(e) => setRole({ model_config: { ...dialog.role.model_config, api_profile: e.target.value } })} />
                </div>
                <label className="mt-2 flex items-center gap-2 text-sm">
                  <input
                    type="checkbox"
                    checked={dialog.role.model_config.enabled_for_mcp}
                    onChange={(e) => setRole({ model_config: { ...dialog.role.model_config, enabled_for_mcp: e.target.checked } })}
                  />
                  Enabled for MCP
                </label>
              </div>
              <TextArea
                label="Instructions"
                rows={4}
                placeholder="How this agent should behave (boundaries, priorities)."
                value={dialog.role.system_instructions}
                error={fieldError('system_instructions')}
                onChange={(e) => setRole({ system_instructions: e.target.value })}
              />
              <TextArea label="Notes" rows={2} value={dialog.role.notes} error={fieldError('notes')} onChange={(e) => setRole({ notes: e.target.value })} />
            </fieldset>
            <FormDialogFoot error={error} saving={saving} readOnly={readOnly} onCancel={() => setDialog(null)} cancelLabel="Close" />
          </SubmitForm>
        )}
      </Modal>
    </div>
  );
}
