// Rules of the server install screen, pure and tested as tables: version comparison and its texts,
// the probe's base address, the request bodies, snapshot times for the rollback offer, reconcile
// labels and the manual install line.
import { reconcileStatusLabel } from '../servers/rules';
import { splitList } from '../../widgets/util';

export type Rec = Record<string, unknown>;
export const asRec = (v: unknown): Rec => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Rec) : {});
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const trimmed = (v: unknown): string => text(v).trim();

export const DEFAULT_INSTALL_DIR = '/opt/tessaryn';

// ---- Versions ----

export type VersionOrder = 'equal' | 'local_newer' | 'server_newer' | 'unknown';
const SEMVER = /^(\d+)\.(\d+)\.(\d+)(?:[-+].*)?$/;

/** Three dot-separated numbers (then "-…" or "+…" allowed) compared in order; identical texts are equal. */
export function compareVersions(local: string, server: string): VersionOrder {
  const a = local.trim();
  const b = server.trim();
  if (a === b) return 'equal';
  const ma = SEMVER.exec(a);
  const mb = SEMVER.exec(b);
  if (!ma || !mb) return 'unknown';
  for (let i = 1; i <= 3; i += 1) {
    const x = Number(ma[i]);
    const y = Number(mb[i]);
    if (x > y) return 'local_newer';
    if (x < y) return 'server_newer';
  }
  return 'equal';
}

export interface Probe {
  ok: boolean;
  error?: string | null;
  version?: string | null;
  build_id?: string | null;
  status?: string | null;
}

/** The probe's version when it answered ok with one, else the version the last job recorded. */
export function serverVersionForCompare(probe: Probe | null, cachedTargetVersion: string | null): string | null {
  const v = probe?.ok ? trimmed(probe.version) : '';
  return v || cachedTargetVersion || null;
}

export interface VersionFacts {
  host: string;
  localVersion: string;
  localBuildId: string | null;
  serverVersion: string | null;
  probe: Probe | null;
}

export function canSafeUpdate(f: VersionFacts): boolean {
  if (!f.host.trim() || !f.serverVersion) return false;
  const order = compareVersions(f.localVersion, f.serverVersion);
  return order === 'local_newer' || order === 'equal';
}

export function versionComparisonLabel(f: VersionFacts): string {
  if (!f.host.trim()) return '';
  const server = f.serverVersion;
  if (!server) return 'Server version unknown — confirm the target is reachable or use a completed install record before updating.';
  const local = f.localVersion.trim();
  switch (compareVersions(local, server)) {
    case 'local_newer':
      return `Update available: v${server.trim()} → v${local}`;
    case 'equal': {
      const probeBuild = f.probe?.ok ? trimmed(f.probe.build_id == null ? '' : String(f.probe.build_id)) : '';
      const localBuild = (f.localBuildId ?? '').trim();
      if (localBuild && probeBuild && localBuild !== probeBuild) {
        return `Same version v${local} — build differs (server ${probeBuild} vs this panel ${localBuild}). Update to redeploy.`;
      }
      return `Same version (v${local}) — you can update to push your current local code without bumping the version number.`;
    }
    case 'unknown':
      return 'Versions differ (not comparable as semver)';
    default:
      return 'Server ahead of local';
  }
}

/** The update button's tooltip while the update is not safe ('' when it is). */
export function updateBlockedTitle(f: VersionFacts): string {
  if (canSafeUpdate(f)) return '';
  if (!f.serverVersion) return 'Target version unknown — probe the server or use install history.';
  return compareVersions(f.localVersion, f.serverVersion) === 'server_newer'
    ? 'Local semver is behind the server — upgrade this panel first.'
    : 'Semver strings could not be compared.';
}

/** The warning under the update notes while the update is not safe and a secret is typed ('' otherwise). */
export function updateWarning(f: VersionFacts, secretTyped: boolean): string {
  if (canSafeUpdate(f) || !f.host.trim() || !secretTyped) return '';
  if (!f.serverVersion) return 'Update needs a known target version (live probe or last completed install).';
  return compareVersions(f.localVersion, f.serverVersion) === 'server_newer'
    ? 'This panel’s version is older than the target server. Upgrade this Tessaryn install (or bump VERSION here) before updating the server.'
    : 'Versions could not be compared — align semver strings or fix the target probe, then try again.';
}

// ---- Addresses ----

/** Scheme, host and port of an address ("http://" assumed without a scheme); null when blank or unreadable. */
export function originOf(address: string): string | null {
  const t = address.trim();
  if (!t) return null;
  try {
    const url = new URL(/^[a-z][a-z0-9+.-]*:\/\//i.test(t) ? t : `http://${t}`);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
    return url.origin;
  } catch {
    return null;
  }
}

/** What the probe asks: the open address's origin, else http://host:port, else nothing. */
export function probeBaseUrl(openUrl: string, host: string, frontendPort: number): string | null {
  if (openUrl.trim()) return originOf(openUrl);
  if (host.trim()) return `http://${host.trim()}:${frontendPort > 0 ? frontendPort : 8080}`;
  return null;
}

/** The " Open" link beside the saved-server chooser. */
export const hostOpenUrl = (host: string, frontendPort: number) => `http://${host.trim()}:${frontendPort || 8080}`;

const PRIVATE_V4 = [/^10\./, /^127\./, /^192\.168\./, /^172\.(1[6-9]|2\d|3[01])\./, /^169\.254\./, /^0\./, /^100\.(6[4-9]|[7-9]\d|1[01]\d|12[0-7])\./];

/** The one-line manual install ("curl … | bash") only for an https script a server can reach; else null. */
export function manualInstallCommand(scriptUrl: string): string | null {
  let url: URL;
  try {
    url = new URL(scriptUrl);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:') return null;
  const host = url.hostname.replace(/^\[|\]$/g, '').toLowerCase();
  if (host === 'localhost' || host.endsWith('.localhost') || host.endsWith('.local')) return null;
  if (PRIVATE_V4.some((r) => r.test(host))) return null;
  if (host.includes(':') && (host === '::1' || host.startsWith('fc') || host.startsWith('fd') || host.startsWith('fe80') || host === '::')) return null;
  return `sudo bash -c 'set -e; set -o pipefail; curl -fsSL ${url.href} | bash'`;
}

// ---- Target form and request bodies ----

export interface TargetForm {
  savedConnId: string;
  host: string;
  port: number;
  username: string;
  password: string;
  privateKey: string;
  sudoPassword: string;
  installDir: string;
  frontendPort: number;
}

export interface InstallOptions {
  scriptUrl: string;
  /** The source archive a custom install script downloads (https) and its SHA-256; only with `scriptUrl`. */
  sourceUrl: string;
  sourceSha256: string;
  openUfwAfterInstall: boolean;
  openHetznerCloudFirewall: boolean;
  forceReinstall: boolean;
  dbType: 'sqlite' | 'postgresql';
  dbHost: string;
  dbPort: number;
  dbName: string;
  dbUser: string;
  dbPassword: string;
  bootstrapEmail: string;
  bootstrapPassword: string;
  bootstrapUsername: string;
}

/** Exactly one of the bootstrap pair given, or a password under 6 characters. */
export function bootstrapPartial(email: string, password: string): boolean {
  const e = email.trim() !== '';
  const p = password !== '';
  return e !== p || (p && password.length < 6);
}
export const bootstrapRequested = (email: string, password: string) => email.trim() !== '' && password !== '';

export const credentialPresent = (f: Pick<TargetForm, 'password' | 'privateKey' | 'savedConnId'>) =>
  f.password.trim() !== '' || f.privateKey.trim() !== '' || f.savedConnId !== '';

export const installDirOrDefault = (dir: string) => dir.trim() || DEFAULT_INSTALL_DIR;

/** The fields every job for the target carries; secrets only when typed (the backend fills the rest). */
function targetFields(f: TargetForm): Rec {
  const out: Rec = {};
  if (f.savedConnId) out.connection_id = f.savedConnId;
  out.host = f.host.trim();
  out.port = f.port;
  out.username = f.username.trim();
  if (f.password) out.password = f.password;
  if (f.privateKey.trim()) out.private_key = f.privateKey.trim();
  if (f.sudoPassword) out.sudo_password = f.sudoPassword;
  out.install_dir = installDirOrDefault(f.installDir);
  out.frontend_port = f.frontendPort;
  return out;
}

export const jobPayload = (f: TargetForm): Rec => targetFields(f);

/**
 * The role a job of this screen (install, update, re-verify, repair) runs under at the execution gate:
 * the one chosen in its "Run as" chooser, except on a self-hosted server, where the web interface starts
 * these jobs under "admin_agent" (the Server Ops Agent's scope is the local control plane: the gate
 * refuses it there with "Role scope does not allow execution in this runtime.").
 */
export function serverJobRole(chosen: { id: string; label: string }, selfHost: boolean): { id: string; label: string } {
  return selfHost ? { id: 'admin_agent', label: 'Admin Agent' } : chosen;
}

/** The context overrides of such a job's gate call. */
export function serverJobContext(chosen: { id: string; label: string }, selfHost: boolean): Rec {
  const role = serverJobRole(chosen, selfHost);
  return { role_id: role.id, role: role.id, source: 'ui' };
}

export function installPayload(f: TargetForm, o: InstallOptions): Rec {
  const out = targetFields(f);
  if (o.scriptUrl.trim()) {
    out.install_script_url = o.scriptUrl.trim();
    if (o.sourceUrl.trim()) out.source_url = o.sourceUrl.trim();
    if (o.sourceSha256.trim()) out.source_sha256 = o.sourceSha256.trim().toLowerCase();
  }
  if (bootstrapRequested(o.bootstrapEmail, o.bootstrapPassword)) {
    out.bootstrap_admin_email = o.bootstrapEmail.trim();
    out.bootstrap_admin_password = o.bootstrapPassword;
    if (o.bootstrapUsername.trim()) out.bootstrap_admin_username = o.bootstrapUsername.trim();
  }
  out.open_ufw_for_frontend_port = o.openUfwAfterInstall;
  out.open_hetzner_cloud_firewall = o.openHetznerCloudFirewall;
  if (o.forceReinstall) out.force_reinstall = true;
  if (o.dbType === 'postgresql') {
    out.db_type = 'postgresql';
    out.db_host = o.dbHost.trim() || 'localhost';
    out.db_port = o.dbPort;
    out.db_name = o.dbName.trim() || 'tessaryn';
    out.db_user = o.dbUser.trim() || 'tessaryn';
    out.db_password = o.dbPassword;
  } else {
    out.db_type = 'sqlite';
  }
  return out;
}

export function rollbackBody(f: TargetForm, filename: string): Rec {
  const out = targetFields(f);
  return { filename, ...out };
}

export function reconcileRunBody(f: TargetForm, controlPlaneVersion: string, role: { id: string; label: string }): Rec {
  const { connection_id: serverId, ...rest } = targetFields(f);
  const out: Rec = {};
  if (serverId) out.server_id = serverId;
  return {
    ...out,
    ...rest,
    control_plane_version: controlPlaneVersion,
    initiated_by_role_id: role.id,
    initiated_by_role_label: role.label,
    initiated_by_source: 'ui',
  };
}

// ---- Failures ----

/** What a refused start of the install shows. */
export function installStartFailureText(message: string): string {
  const lower = message.toLowerCase();
  if (message.includes('401') || lower.includes('sign in')) return 'Sign in required (self-host). Only administrators can run remote install.';
  if (message.includes('403') || lower.includes('administrators')) return 'Only administrators can use remote server install in self-host mode.';
  return message || 'Network error';
}

/** What a refused progress poll shows; null for failures that are retried. */
export function pollFailureText(message: string): string | null {
  const lower = message.toLowerCase();
  if (message.includes('401') || lower.includes('sign in')) return 'Sign in required to view install progress.';
  if (message.includes('403') || lower.includes('administrators')) return 'Lost access (admin only). Sign in again or refresh.';
  return null;
}

// ---- Job records ----

/** The target's version and build of a record: `target_app_version`, else `install_resolved`. */
export function targetVersionOf(record: Rec): { version: string | null; buildId: string | null } {
  const resolved = record.install_resolved && typeof record.install_resolved === 'object' ? asRec(record.install_resolved) : null;
  const build = resolved && resolved.backend_health_build_id != null ? String(resolved.backend_health_build_id) : null;
  const tav = trimmed(record.target_app_version);
  if (tav) return { version: tav, buildId: build };
  if (resolved) return { version: trimmed(resolved.backend_health_version) || null, buildId: build };
  return { version: null, buildId: null };
}

/** Local: true unless the record says false; public: true only when the record says true. */
export function verifiedFlagsOf(record: Rec): { local: boolean; public: boolean } {
  const local = record.install_verified_local !== undefined && record.install_verified_local !== null ? record.install_verified_local : record.install_verified;
  return { local: local !== false, public: record.install_verified_public === true };
}

// ---- Snapshots (rollback offer) ----

const STAMP = /tessaryn-code-(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z/;

/** A snapshot's time: the UTC stamp in its name, else its `date`; NaN when neither reads. */
export function snapshotTime(snapshot: Rec): number {
  const m = STAMP.exec(text(snapshot.filename));
  if (m) return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
  return Date.parse(text(snapshot.date));
}

/** `finished_at` read as UTC ("Z" added when it has no zone). */
export function finishedTime(value: unknown): number {
  const t = trimmed(value);
  if (!t) return NaN;
  return Date.parse(/(Z|[+-]\d\d:?\d\d)$/i.test(t) ? t : `${t}Z`);
}

/** The snapshot a completed entry of this host may roll back to: the first within 30 minutes of its end. */
export function rollbackSnapshotFor(entry: Rec, snapshots: Rec[], host: string): Rec | null {
  if (entry.install_status !== 'completed' || text(entry.host) !== host.trim() || !trimmed(entry.finished_at)) return null;
  const at = finishedTime(entry.finished_at);
  if (!Number.isFinite(at)) return null;
  return snapshots.find((s) => Math.abs(snapshotTime(s) - at) < 1_800_000) ?? null;
}

// ---- Reconcile ----

export const statusLabel = reconcileStatusLabel;

const ACTION_TYPES: Record<string, string> = { safe_existing_action: 'Guided', manual_only: 'Manual', informational: 'Info' };
export const actionTypeLabel = (t: unknown) => (typeof t === 'string' && t ? (ACTION_TYPES[t] ?? t) : '—');

const KNOWLEDGE_FIELDS = ['knowledge_suggestions', 'knowledge_trace', 'kb_capture_prefill', 'kb_capture_candidate', 'kb_capture_reason'];

/** The answer's `result` with the knowledge fields of the outer answer copied in. */
export function takeReconcileResult(answer: Rec): Rec | null {
  if (!answer.result || typeof answer.result !== 'object') return null;
  const out: Rec = { ...asRec(answer.result) };
  for (const k of KNOWLEDGE_FIELDS) if (answer[k] !== undefined) out[k] = answer[k];
  return out;
}

export function healthOk(result: Rec): boolean | undefined {
  const health = asRec(asRec(result.actual).health);
  return 'ok' in health ? health.ok === true : undefined;
}

export function reconcileAugmentLabel(result: Rec | null, host: string, localVersion: string, serverVersion: string | null): string {
  const status = trimmed(asRec(result?.drift).status);
  if (!status || !host.trim()) return '';
  const order = serverVersion ? compareVersions(localVersion, serverVersion) : 'unknown';
  const health = result ? healthOk(result) : undefined;
  if (status === 'in_sync') return order === 'equal' ? 'Server matches local · In sync' : 'Versions differ · In sync (check details)';
  if (status === 'drift_detected' && order === 'equal') return 'Server version matches local · Drift detected';
  if (status === 'drift_detected' && health === false) return 'Health failing · Drift detected';
  if (status === 'unreachable') return 'SSH unreachable · Unreachable';
  if (status === 'partial_unknown') return 'Server reachable · Partially unknown';
  return statusLabel(status);
}

export interface KnowledgeView {
  primary: Rec | null;
  secondary: Rec[];
  captureRecommended: boolean;
  topReason: string;
  hasKnownFix: boolean;
  roleBiasNote: string;
}

export function knowledgeView(result: Rec | null): KnowledgeView {
  const ks = asRec(result?.knowledge_suggestions);
  const summary = asRec(ks.summary);
  const items = (Array.isArray(ks.items) ? ks.items : []).map(asRec);
  const primaryId = trimmed(summary.primary_knowledge_id);
  const primary = primaryId ? (items.find((i) => text(i.knowledge_id) === primaryId) ?? null) : null;
  return {
    primary,
    secondary: primaryId ? items.filter((i) => text(i.knowledge_id) !== primaryId) : items,
    captureRecommended: summary.capture_recommended === true,
    topReason: trimmed(asRec(result?.knowledge_trace).top_reason),
    hasKnownFix: summary.has_known_fix === true,
    roleBiasNote: trimmed(summary.role_bias_note),
  };
}

export const knownFix = (relevance: unknown) => relevance === 'high' || relevance === 'medium';


export interface KbCaptureForm {
  title: string;
  category: string;
  tags: string;
  related: string;
  body: string;
  driftCode: string;
}

export function captureFormOf(result: Rec | null): KbCaptureForm {
  const p = asRec(result?.kb_capture_prefill);
  const list = (v: unknown) => (Array.isArray(v) ? v.map(String).join(', ') : '');
  return {
    title: text(p.title),
    category: text(p.category) || 'Troubleshooting',
    tags: list(p.tags),
    related: list(p.related_actions),
    body: text(p.draft_summary),
    driftCode: text(p.primary_drift_code),
  };
}

export function captureBody(form: KbCaptureForm, result: Rec, reconcileId: string, serverId: string, roleId: string): Rec {
  const items = (Array.isArray(asRec(result.drift).items) ? (asRec(result.drift).items as unknown[]) : []).map(asRec);
  const out: Rec = { reconcile_id: reconcileId };
  if (serverId) out.server_id = serverId;
  return {
    ...out,
    drift_code: form.driftCode,
    message: items.map((i) => text(i.message)).filter(Boolean).join('\n'),
    repair_guidance: result.repair_guidance && typeof result.repair_guidance === 'object' ? result.repair_guidance : {},
    title: form.title,
    category: form.category,
    tags: splitList(form.tags),
    related_actions: splitList(form.related),
    body: form.body,
    initiated_by_role_id: roleId,
  };
}

// ---- Troubleshooting ----

export const firewallLines = (port: number | string) => [`sudo ufw allow ${port}/tcp`, 'sudo ufw reload', 'sudo ufw status'];
