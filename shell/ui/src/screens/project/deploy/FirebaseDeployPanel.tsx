// The Firebase panel of the Advanced tab: whether the Firebase tool is present and signed in, the
// targets and project, and the job the screen follows.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Loader2 } from 'lucide-react';
import { checkFirebase } from '../../../api';
import type { FirebaseJob } from '../../../deploy/useFirebaseJob';
import { Button } from '../../../widgets/Button';
import { ExternalLink } from '../../../widgets/ExternalLink';
import { TextField } from '../../../widgets/TextField';

type Rec = Record<string, unknown>;

const TARGETS = [
  { value: 'firestore:rules', label: 'Rules' },
  { value: 'firestore:indexes', label: 'Indexes' },
  { value: 'hosting', label: 'Hosting' },
];

const badge = (ok: boolean) => (ok ? 'bg-[#22c55e]/15 text-[#16a34a] dark:text-[#57d68d]' : 'bg-red-500/15 text-red-600 dark:text-red-300');

export function FirebaseDeployPanel({ folder, job }: { folder: string; job: FirebaseJob }) {
  const [check, setCheck] = useState<Rec | null>(null);
  const [checking, setChecking] = useState(false);
  const [firebaseProject, setFirebaseProject] = useState('');
  const [targets, setTargets] = useState<string[]>(['firestore:rules']);
  const dir = folder.trim();

  useEffect(() => {
    if (!dir) return;
    let gone = false;
    setChecking(true);
    checkFirebase(dir)
      .then((answer) => {
        if (gone) return;
        setCheck(answer);
        if (typeof answer.project_id === 'string' && answer.project_id) setFirebaseProject(answer.project_id);
      })
      .catch((error: unknown) => {
        if (!gone && !(error instanceof DOMException && error.name === 'AbortError')) console.warn('Firebase check failed');
      })
      .finally(() => {
        if (!gone) setChecking(false);
      });
    return () => {
      gone = true;
    };
  }, [dir]);

  const logRef = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const box = logRef.current;
    if (box) box.scrollTop = box.scrollHeight;
  }, [job.log]);

  if (checking && !check) {
    return (
      <div className="flex items-center gap-2 p-4 text-sm text-[var(--pallox-muted)]" data-testid="firebase-panel">
        <Loader2 size={14} className="animate-spin" /> Checking Firebase…
      </div>
    );
  }
  const cli = check?.cli_installed === true;
  const auth = check?.authenticated === true;
  const configured = check?.firebase_json_found === true || check?.firebase_applet_config_found === true;
  const running = job.state === 'running';
  const busy = running || job.starting;
  const toggle = (value: string, on: boolean) => setTargets((t) => (on ? [...t.filter((x) => x !== value), value] : t.filter((x) => x !== value)));

  return (
    <div className="space-y-3 text-sm" data-testid="firebase-panel">
      <div className="flex flex-wrap items-center gap-2">
        <h3 className="font-semibold flex-1">Firebase Deployment</h3>
        <span className={`rounded-full px-2 py-0.5 text-[11px] font-semibold ${badge(cli)}`}>{cli ? 'CLI OK' : 'No CLI'}</span>
        <span className={`rounded-full px-2 py-0.5 text-[11px] font-semibold ${badge(auth)}`}>{auth ? 'Auth OK' : 'Login Required'}</span>
      </div>
      {!configured && !checking && (
        <p className="text-xs text-[var(--pallox-muted)]">No Firebase configuration detected in this folder. You can still run a deploy if you manually enter the Project ID below.</p>
      )}
      <TextField label="Firebase Project ID" value={firebaseProject} onChange={(e) => setFirebaseProject(e.target.value)} placeholder="e.g. my-firebase-project" mono />
      <div>
        <p className="text-xs font-semibold">Deployment Targets</p>
        <p className="mt-0.5 text-[11px] text-[var(--pallox-muted)]">
          If firebase.json lists Firestore as an array (named database), leave Indexes off — the Firebase CLI can error until{' '}
          <ExternalLink href="https://github.com/firebase/firebase-tools/issues/8114" className="underline">
            #8114
          </ExternalLink>{' '}
          is fixed. Tessaryn auto-skips indexes in that case.
        </p>
        <div className="mt-2 flex flex-wrap gap-4">
          {TARGETS.map((t) => (
            <label key={t.value} className="flex items-center gap-1.5 text-xs">
              <input type="checkbox" className="accent-[#22c55e]" checked={targets.includes(t.value)} onChange={(e) => toggle(t.value, e.target.checked)} />
              {t.label}
            </label>
          ))}
        </div>
      </div>
      <Button onClick={() => void job.start(dir, firebaseProject, targets)} disabled={!cli || !auth || targets.length === 0 || busy} loading={busy}>
        Deploy to Firebase
      </Button>
      {job.state !== 'idle' && (
        <div className="space-y-2" data-testid="firebase-progress">
          <div className="flex items-center justify-between text-xs">
            <span className="font-semibold">{running ? 'Deploying...' : job.state === 'completed' ? 'Deploy Succeeded' : 'Deploy Failed'}</span>
            <span className="font-mono">{`${job.progress}%`}</span>
          </div>
          <div className="h-1.5 rounded-full bg-black/[.06] dark:bg-white/[.08] overflow-hidden">
            <div className={`h-full ${job.state === 'error' ? 'bg-red-500' : 'bg-[#22c55e]'}`} style={{ width: `${Math.max(0, Math.min(100, job.progress))}%` }} />
          </div>
          <div ref={logRef} className="max-h-48 overflow-auto pallox-scrollbar rounded-lg bg-black/[.04] dark:bg-black/40 p-2 font-mono text-[11px]" data-testid="firebase-log">
            {job.log.length === 0 ? (
              <p className="text-[var(--pallox-muted)]">Waiting for Firebase CLI output...</p>
            ) : (
              job.log.map((line, i) => (
                <p key={i} className="whitespace-pre-wrap break-words">
                  {line}
                </p>
              ))
            )}
          </div>
          {job.state === 'error' && (
            <p role="alert" className="rounded-lg border border-red-500/30 bg-red-500/10 p-2 text-xs text-red-600 dark:text-red-300 whitespace-pre-wrap">
              {`ERROR: ${job.error}`}
            </p>
          )}
          {job.state === 'completed' && <p className="rounded-lg border border-[#22c55e]/30 bg-[#22c55e]/10 p-2 text-xs text-[#16a34a] dark:text-[#57d68d]">Firebase Deployment Complete</p>}
        </div>
      )}
    </div>
  );
}
