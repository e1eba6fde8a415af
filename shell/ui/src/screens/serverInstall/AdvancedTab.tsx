// Advanced tab: install directory and script, port and firewall automation, database, bootstrap
// administrator, maintenance (re-verify, repair) and the manual install fallback.
import { Download, Terminal, UserPlus, Wrench } from 'lucide-react';
import { installScriptUrl } from '../../api';
import { RunAsPicker } from '../../roles/RunAsPicker';
import { RUN_AS } from '../../roles/runAs';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { TextField } from '../../widgets/TextField';
import { InstallPortField } from './InstallPortField';
import { manualInstallCommand } from './rules';
import type { Ops } from './ServerInstallScreen';
import type { InstallState } from './state';

function Tick({ checked, onChange, children }: { checked: boolean; onChange: (v: boolean) => void; children: React.ReactNode }) {
  return (
    <label className="flex items-start gap-2 text-sm">
      <input type="checkbox" className="mt-1" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <span>{children}</span>
    </label>
  );
}

function ManualInstallCard() {
  const url = installScriptUrl();
  const command = manualInstallCommand(url);
  return (
    <Card className="p-5 space-y-2 text-sm" data-testid="manual-install">
      <h2 className="flex items-center gap-2 font-semibold">
        <Terminal size={15} /> Manual install (fallback)
      </h2>
      {command ? (
        <>
          <p>If SSH from this backend isn't possible, run on the server (server must reach the URL):</p>
          <pre className="overflow-x-auto rounded-lg bg-black/80 px-3 py-2 font-mono text-xs text-zinc-200" data-testid="manual-command">
            {command}
          </pre>
          <p className="text-xs text-[var(--pallox-muted)]">pipefail makes curl failures abort the script. Custom port: export TESSARYN_FRONTEND_PORT=8081 before curl.</p>
        </>
      ) : (
        <>
          <p>This backend cannot be reached from the server: download the install script, copy it to the server, then run sudo bash ./install.sh</p>
          <a href={url} download="install.sh" className="inline-flex items-center gap-1 text-[#22c55e] hover:underline" data-testid="manual-download">
            <Download size={14} /> Download install.sh
          </a>
        </>
      )}
    </Card>
  );
}

export function AdvancedTab({ s, ops }: { s: InstallState; ops: Ops }) {
  const { d, patch } = ops;
  const pg = s.dbType === 'postgresql';
  return (
    <div className="space-y-5 max-w-3xl" data-testid="advanced-tab">
      <p className="text-sm text-[var(--pallox-muted)]">Install directory, bootstrap admin, post-install firewall automation, maintenance actions, and manual install fallback.</p>
      <div className="rounded-lg border border-sky-500/30 bg-sky-500/10 px-4 py-3 text-sm">
        <strong>Backend requirement:</strong> The Tessaryn backend must trust this host's SSH key (same as Deploy). If connection fails with a host-key message, run ssh-keyscan on the machine where the backend runs.
      </div>
      <Card className="p-5 space-y-4">
        <TextField
          label="Install directory on server"
          mono
          placeholder="/opt/tessaryn"
          value={s.installDir}
          onChange={(e) => patch({ installDir: e.target.value })}
          hint={
            <>
              Absolute path only, no <code>..</code>.
            </>
          }
        />
        <Tick checked={s.forceReinstall} onChange={(v) => patch({ forceReinstall: v })}>
          Replace existing install at this path if one exists (rm -rf — destructive).
        </Tick>
        <TextField
          label="Custom install script URL"
          placeholder="Leave empty for SFTP bundle from this backend"
          value={s.scriptUrl}
          onChange={(e) => patch({ scriptUrl: e.target.value })}
          hint={
            <>
              Default: backend uploads app/ + install/ via SFTP. Leave blank for normal installs. The remote server must reach this URL; Tessaryn runs curl -fsSL then bash.
            </>
          }
        />
        {s.scriptUrl.trim() !== '' && (
          <div className="space-y-3 border-l-2 border-[var(--pallox-border)] pl-4" data-testid="script-source">
            <TextField
              label="Source archive URL (https)"
              mono
              placeholder="https://example.com/tessaryn-source.tar.gz"
              value={s.sourceUrl}
              onChange={(e) => patch({ sourceUrl: e.target.value })}
              hint="The archive (app/, install/, VERSION) the install script downloads on the server."
            />
            <TextField
              label="Source archive SHA-256"
              mono
              placeholder="64 hexadecimal digits"
              value={s.sourceSha256}
              onChange={(e) => patch({ sourceSha256: e.target.value })}
              hint="The script refuses an archive with another checksum (sha256sum of the file)."
            />
          </div>
        )}
        <InstallPortField s={s} ops={ops} field="frontendPort" label="Tessaryn frontend port (on server)" />
      </Card>
      <Card className="p-5 space-y-3">
        <h2 className="font-semibold"> After install — open the HTTP port (automation)</h2>
        <Tick checked={s.openUfwAfterInstall} onChange={(v) => patch({ openUfwAfterInstall: v })}>
          UFW on the target — After success, SSH runs ufw allow for the Tessaryn port (no-op if UFW missing).
        </Tick>
        <Tick checked={s.openHetznerCloudFirewall} onChange={(v) => patch({ openHetznerCloudFirewall: v })}>
          Hetzner Cloud Firewall — Backend calls Hetzner API to allow TCP on the detected port (needs HETZNER_API_TOKEN or HCLOUD_TOKEN).
        </Tick>
      </Card>
      <Card className="p-5 space-y-3">
        <h2 className="font-semibold">Database backend</h2>
        <p className="text-xs text-[var(--pallox-muted)]">Written as ZOM_DB_TYPE + ZOM_DB_URI into the target .env. Leave as SQLite unless you have a PostgreSQL server ready.</p>
        <div className="flex gap-6 text-sm" role="radiogroup" aria-label="Database backend">
          <label className="flex items-center gap-2">
            <input type="radio" name="db-type" checked={!pg} onChange={() => patch({ dbType: 'sqlite' })} /> SQLite (default)
          </label>
          <label className="flex items-center gap-2">
            <input type="radio" name="db-type" checked={pg} onChange={() => patch({ dbType: 'postgresql' })} /> PostgreSQL
          </label>
        </div>
        {pg && (
          <div className="grid gap-3 sm:grid-cols-2">
            <TextField label="PG Host" placeholder="localhost or 10.0.0.x" value={s.dbHost} onChange={(e) => patch({ dbHost: e.target.value })} />
            <InstallPortField s={s} ops={ops} field="dbPort" label="Port" />
            <TextField label="Database name" placeholder="tessaryn" value={s.dbName} onChange={(e) => patch({ dbName: e.target.value })} />
            <TextField label="DB user" placeholder="tessaryn" value={s.dbUser} onChange={(e) => patch({ dbUser: e.target.value })} />
            <TextField label="DB password" type="password" autoComplete="new-password" placeholder="••••••••" value={s.dbPassword} onChange={(e) => patch({ dbPassword: e.target.value })} />
            <p className="sm:col-span-2 text-xs text-[var(--pallox-muted)]">
              The PostgreSQL database must already exist and the user must have full privileges on it. Per-user workspace data (tasks, lists, notes) continues to use SQLite files on the server until Phase 2 migration.
            </p>
          </div>
        )}
      </Card>
      <Card className="p-5 space-y-3">
        <h2 className="flex items-center gap-2 font-semibold">
          <UserPlus size={15} /> Auto first admin (optional)
        </h2>
        <p className="text-xs text-[var(--pallox-muted)]">Writes bootstrap vars into .env on the target; first backend start creates the admin.</p>
        <TextField label=" Bootstrap email" type="email" autoComplete="off" placeholder="admin@example.com" value={s.bootstrapEmail} onChange={(e) => patch({ bootstrapEmail: e.target.value })} />
        <TextField
          label="Bootstrap password"
          type="password"
          autoComplete="new-password"
          placeholder="Min 6 characters"
          value={s.bootstrapPassword}
          onChange={(e) => patch({ bootstrapPassword: e.target.value })}
        />
        <TextField label="Login username (optional)" placeholder="Defaults from email local-part" value={s.bootstrapUsername} onChange={(e) => patch({ bootstrapUsername: e.target.value })} />
      </Card>
      <Card className="p-5 space-y-3" data-testid="maintenance">
        <h2 className="flex items-center gap-2 font-semibold">
          <Wrench size={15} /> Maintenance (same SSH target as Install)
        </h2>
        <RunAsPicker {...RUN_AS.repairStack} onPairChange={(id, label) => patch({ repairRunAs: { id, label } })} />
        <div className="flex flex-wrap gap-2">
          <Button variant="secondary" disabled={!d.canReverify} loading={s.reverifyLoading} onClick={() => void ops.handleReverify()}>
            Re-run verification
          </Button>
          <Button variant="secondary" disabled={!d.canRepair} loading={s.repairLoading} onClick={() => void ops.handleRepair()}>
            Repair stack (pull images + compose up)
          </Button>
        </div>
        {d.portProblem && <p className="text-xs text-amber-500">{d.portProblem}</p>}
        <p className="text-xs text-[var(--pallox-muted)]">
          Repair pulls images and brings the stack up. Re-verify checks health only. Update server from local is on the Install tab, under the main install button.
        </p>
      </Card>
      <ManualInstallCard />
    </div>
  );
}
