// Troubleshoot tab and the post-install steps: firewall, address format and first sign-in, adapted to
// the install's port, directory, address and whether a bootstrap administrator was sent.
import { Copy } from 'lucide-react';
import { Card } from '../../widgets/Card';
import { ExternalLink } from '../../widgets/ExternalLink';
import { firewallLines, installDirOrDefault } from './rules';
import type { Ops } from './ServerInstallScreen';
import type { InstallState } from './state';

function Commands({ lines, testId }: { lines: string[]; testId?: string }) {
  return (
    <pre className="overflow-x-auto rounded-lg bg-black/80 px-3 py-2 font-mono text-xs text-zinc-200" data-testid={testId}>
      {lines.join('\n')}
    </pre>
  );
}

function FirewallBlock({ port, copied, onCopy, testId }: { port: number; copied: boolean; onCopy: () => void; testId: string }) {
  return (
    <div className="space-y-1">
      <div className="flex items-start gap-2">
        <div className="flex-1">
          <Commands lines={firewallLines(port)} testId={testId} />
        </div>
        <button type="button" title="Copy UFW commands" aria-label="Copy UFW commands" onClick={onCopy} className="rounded-md border border-[var(--pallox-border)] p-2 hover:bg-black/5 dark:hover:bg-white/5">
          <Copy size={14} />
        </button>
      </div>
      {copied && <p className="text-xs text-[#16a34a] dark:text-[#22c55e]">Copied to clipboard.</p>}
    </div>
  );
}

export function PostInstallCard({ s, ops }: { s: InstallState; ops: Ops }) {
  const { d } = ops;
  const port = d.checklistPort;
  return (
    <Card className="p-5 space-y-3 text-sm" data-testid="post-install">
      <h2 className="font-semibold">Post-install — what to do next</h2>
      <p className="text-[var(--pallox-muted)]">Do these steps in order on the installed machine and in a browser tab on the new instance; this screen can stay open.</p>
      <p>
        <strong>URL format:</strong> the instance serves plain HTTP on port {port}. Use <code>http://&lt;host&gt;:{port}/</code> — not https, and not port 80 without a reverse proxy. Example:{' '}
        <code>{s.openUrl || `http://YOUR_SERVER_IP:${port}/ (use Open Tessaryn on the Install tab — it must include :${port})`}</code>
      </p>
      <p>
        <strong>Order matters:</strong> do step 1 before expecting the page to load, else the browser tab often waits forever without an error.
      </p>
      <div className="space-y-2">
        <h3 className="font-semibold">1 — Allow TCP {port} everywhere traffic must pass</h3>
        <ul className="list-disc pl-5 text-xs text-[var(--pallox-muted)]">
          <li>Hetzner: Cloud Console → Firewalls → inbound rule TCP {port}.</li>
          <li>AWS: the instance's security group → inbound rule Custom TCP {port}.</li>
          <li>DigitalOcean: Networking → Firewalls → inbound TCP {port}.</li>
          <li>Any other edge firewall or router in front of the server: allow TCP {port} there too.</li>
          <li>On the server itself (UFW):</li>
        </ul>
        <FirewallBlock port={port} copied={s.firewallCmdCopied} onCopy={() => void ops.copyFirewall('firewallCmdCopied', port)} testId="post-install-ufw" />
        <p className="text-xs text-[var(--pallox-muted)]">Not using UFW? Open the port with firewalld (firewall-cmd --add-port={port}/tcp --permanent; firewall-cmd --reload) or your distribution's equivalent.</p>
      </div>
      {s.usedBootstrapForLastInstall ? (
        <div className="space-y-1">
          <h3 className="font-semibold">2 — Sign in (bootstrap admin)</h3>
          <p className="text-xs">
            Sign in on the new instance with the bootstrap e-mail and password you set (the user name was optional, or taken from the e-mail's local part). Afterwards remove the TESSARYN_BOOTSTRAP_* lines from .env on the server and restart Docker Compose.
          </p>
        </div>
      ) : (
        <>
          <div className="space-y-1">
            <h3 className="font-semibold">2 — Enable Self-Host on the new instance</h3>
            <p className="text-xs">In the new instance's tab: Settings → Instance mode → Self-Host → Apply.</p>
            {d.targetSettingsHref ? (
              <ExternalLink href={d.targetSettingsHref} className="text-xs text-[#22c55e] hover:underline">
                {' '}
                Open Settings on the new server
              </ExternalLink>
            ) : (
              <p className="text-xs text-[var(--pallox-muted)]">Use Open Tessaryn above, then navigate to Settings in that tab.</p>
            )}
          </div>
          <div className="space-y-1">
            <h3 className="font-semibold">3 — First admin signup</h3>
            <p className="text-xs">Sign up on that instance; the first registered user becomes the administrator.</p>
          </div>
        </>
      )}
    </Card>
  );
}

export function TroubleshootTab({ s, ops }: { s: InstallState; ops: Ops }) {
  const { d } = ops;
  const dir = installDirOrDefault(s.installDir);
  const installedOk = s.jobStatus === 'completed' && s.installVerifiedLocal !== false;
  return (
    <div className="space-y-5" data-testid="troubleshoot-tab">
      <p className="text-sm text-[var(--pallox-muted)]">Firewall, URL format, and first-login steps when the new instance doesn't load or you didn't save the install log.</p>
      <Card className="p-5 space-y-1 text-sm">
        <h2 className="mb-1 font-semibold">Shared server — isolation &amp; safety</h2>
        <p>
          <strong>Single directory:</strong> all files live under the install path (default /opt/tessaryn); the installer does not deploy into /var/www or other app folders.
        </p>
        <p>
          <strong>Docker Compose:</strong> a compose project is created only under that directory; other containers are not removed.
        </p>
        <p>
          <strong>Host port:</strong> the installer fails if the chosen HTTP port is already in use.
        </p>
        <p>
          <strong>Docker:</strong> the installer does not install Docker: the server needs Docker with the Compose plugin (<code>docker compose</code>) before you install.
        </p>
      </Card>
      {s.openUrl && installedOk && (
        <div className="rounded-lg border border-amber-500/30 bg-amber-500/10 p-4 text-sm space-y-1" data-testid="page-not-loading">
          <div className="font-semibold">Page not loading?</div>
          <p>
            Use http:// and port {d.checklistPort} (for example {s.openUrl}), not https:// unless you put a reverse proxy in front. Opening http://ip alone uses port 80.
          </p>
          <p>Allow TCP {d.checklistPort} in your cloud provider firewall and on the VM (e.g. UFW) before expecting the browser to connect.</p>
        </div>
      )}
      <Card className="p-5 space-y-3 text-sm" data-testid="already-installed">
        <h2 className="font-semibold">Already installed? Firewall, URL &amp; first login</h2>
        <p className="text-[var(--pallox-muted)]">For an instance installed earlier whose log or history entry is gone. Replace YOUR_SERVER_IP with the server's address.</p>
        <div className="space-y-1">
          <h3 className="font-semibold">Find the real HTTP port on the server</h3>
          <Commands lines={[`grep '^TESSARYN_FRONTEND_PORT=' ${dir}/.env`]} testId="port-grep" />
          <p className="text-xs text-[var(--pallox-muted)]">8080 unless the frontend port was changed.</p>
          <p className="text-xs">If you get "No such file" — find Tessaryn on disk:</p>
          <Commands
            testId="find-install"
            lines={['ls -la /opt', 'sudo grep -r "^TESSARYN_FRONTEND_PORT=" /opt /srv /var 2>/dev/null | head -20', "docker ps --format 'table {{.Names}}\t{{.Ports}}'"]}
          />
          <p className="text-xs">
            The browser address must be <code>http://YOUR_SERVER_IP:PORT/</code>, not https.
          </p>
        </div>
        <div className="space-y-1">
          <h3 className="font-semibold">1 — Cloud + host firewall (TCP port from .env)</h3>
          <FirewallBlock port={s.frontendPort} copied={s.offlineFwCopied} onCopy={() => void ops.copyFirewall('offlineFwCopied', s.frontendPort)} testId="offline-ufw" />
          <ul className="list-disc pl-5 text-xs text-[var(--pallox-muted)]">
            <li>Hetzner: Cloud Console → Firewalls → allow inbound TCP on that port.</li>
            <li>AWS: security group → inbound Custom TCP on that port.</li>
            <li>DigitalOcean: Networking → Firewalls → inbound TCP on that port.</li>
          </ul>
        </div>
        <div className="space-y-1">
          <h3 className="font-semibold">2 — First access (pick what you did at install)</h3>
          <p className="text-xs">
            <strong>With the automatic first administrator:</strong> open the address and sign in with the bootstrap e-mail and password.
          </p>
          <p className="text-xs">
            <strong>Without it:</strong> open the address, choose Settings → Instance mode → Self-Host → Apply, then sign up (the first registered user becomes administrator).
          </p>
          <p className="text-xs">
            Stack health: <code data-testid="stack-health">{`cd ${dir} && docker compose ps`}</code> — web service should be up.
          </p>
        </div>
      </Card>
      <p className="text-xs text-[var(--pallox-muted)]">Tip: match Install directory in Advanced to the path on the server (default /opt/tessaryn) so the grep examples apply.</p>
      {installedOk && <PostInstallCard s={s} ops={ops} />}
    </div>
  );
}
