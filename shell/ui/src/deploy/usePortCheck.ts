// The server port check of the Deploy tab: the "Check" button's probe and the banner under the port
// field, and the check a confirmed deploy runs before it starts (its verification is stored, so the
// same server, service and port are not checked again).
import { useCallback, useRef, useState } from 'react';
import { checkZomPort, type Answer } from '../api';
import { errorText } from '../api/request';
import type { Project } from '../state/projects';
import type { SavedConnection } from '../widgets/util';
import { buildDeployConfigFromForm, projectWithForm, serviceNameForProbe, type DeployForm } from './form';
import { preflightResult, probeResult, type PortBanner } from './port';
import type { DeploySettingsState } from './useDeployForm';


export interface PortCheck {
  banner: PortBanner | null;
  probing: boolean;
  /** The "Check" button (the same function on every render). */
  probe: () => void;
  /**
   * The check before a deploy of `p` with `f`: the project with the verification stored (or `p` when
   * storing it failed), or null after `stop` stopped the deploy with the reason.
   */
  verify: (c: SavedConnection, f: DeployForm, p: Project, stop: (message: string) => void) => Promise<Project | null>;
}

export function usePortCheck(settings: DeploySettingsState): PortCheck {
  const [banner, setBanner] = useState<PortBanner | null>(null);
  const [probing, setProbing] = useState(false);
  if (settings.switched) setBanner(null);

  const { connection, form, latest, patch, saveProject } = settings;
  const request = (c: SavedConnection, f: DeployForm) => ({
    host: c.host,
    port: Number(c.port) || 22,
    username: c.username,
    connection_id: c.id,
    zom_port: f.zomPort,
    service_name: serviceNameForProbe(f, latest.current.project),
  });

  const runProbe = async () => {
    if (!connection) return;
    setBanner(null);
    setProbing(true);
    try {
      const answer = await checkZomPort(request(connection, form));
      const result = probeResult(answer, form.zomPort, latest.current.projects);
      if (result.zomPort !== undefined) patch({ zomPort: result.zomPort });
      setBanner(result.banner);
    } catch (error) {
      setBanner({ kind: 'err', text: errorText(error) || 'Port check failed' });
    } finally {
      setProbing(false);
    }
  };
  const probeRef = useRef(runProbe);
  probeRef.current = runProbe;
  const probe = useCallback(() => void probeRef.current(), []);

  const verify = async (c: SavedConnection, f: DeployForm, p: Project, stop: (message: string) => void) => {
    const connectionId = String(c.id ?? '');
    let answer: Answer;
    try {
      answer = await checkZomPort(request(c, f));
    } catch (error) {
      const why = errorText(error);
      stop(why ? `Could not verify the server port before deployment: ${why}` : 'Could not verify the server port before deployment.');
      return null;
    }
    const result = preflightResult(answer, f.zomPort, latest.current.projects);
    setBanner(result.banner);
    if (result.stop) {
      stop(result.stop);
      return null;
    }
    try {
      const portVerified = { serverId: connectionId, serviceName: serviceNameForProbe(f, p), port: f.zomPort };
      const next = projectWithForm(p, f, { ...buildDeployConfigFromForm(p, f, latest.current.paired), portVerified });
      await saveProject(next);
      return next;
    } catch (error) {
      console.warn('Could not store the port verification:', errorText(error));
      return p;
    }
  };

  return { banner, probing, probe, verify };
}
