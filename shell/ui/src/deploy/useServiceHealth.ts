// The Hosting card of the project overview: the health of the project's service on its server (checked
// when the card opens and recorded as a sample) and the recorded samples of the last 24 hours or 7 days.
import { useCallback, useEffect, useRef, useState } from 'react';
import { getHealthHistory, getServiceStatus, recordHealth } from '../api';
import { checkOutcome, type HealthSample, type ServiceRecord, type ServiceState } from '../screens/project/overview';
import type { Project } from '../state/projects';
import type { SavedConnection } from '../widgets/util';

const HISTORY_LIMIT = 200;

export interface ServiceHealth {
  state: ServiceState;
  /** The project's service as the server reported it (none until one matched). */
  service?: ServiceRecord;
  samples: HealthSample[];
  /** The span of samples shown: 24 or 168 hours. */
  hours: number;
  setHours: (hours: number) => void;
}

export function useServiceHealth(project: Project, connection?: SavedConnection): ServiceHealth {
  const [state, setState] = useState<ServiceState>('unknown');
  const [service, setService] = useState<ServiceRecord | undefined>();
  const [samples, setSamples] = useState<HealthSample[]>([]);
  const [hours, setHours] = useState(24);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const readHistory = useCallback(async () => {
    try {
      const answer = await getHealthHistory(project.id, HISTORY_LIMIT, hours);
      if (alive.current) setSamples(answer.status === 'ok' && Array.isArray(answer.history) ? (answer.history as HealthSample[]) : []);
    } catch {
      if (alive.current) setSamples([]);
    }
  }, [project.id, hours]);

  useEffect(() => {
    void readHistory();
  }, [readHistory]);

  // Each check is recorded as a sample; a matched service reads the samples again.
  useEffect(() => {
    if (!connection) return;
    let current = true;
    (async () => {
      setState('loading');
      let outcome: { state: ServiceState; sample: string; service?: ServiceRecord };
      try {
        const answer = await getServiceStatus({ host: connection.host, port: connection.port, username: connection.username, connection_id: connection.id });
        outcome = checkOutcome(answer, project);
      } catch {
        outcome = { state: 'unknown', sample: 'unknown' };
      }
      if (!current) return;
      setState(outcome.state);
      setService(outcome.service);
      try {
        await recordHealth(project.id, outcome.sample);
        if (outcome.service && current) await readHistory();
      } catch {
        /* a failed record is ignored */
      }
    })();
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [connection, project, hours]);

  return { state, service, samples, hours, setHours };
}
