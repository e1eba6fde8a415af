// Event stream (/api/events): server-sent events of the bus topics a caller names.
import { route } from './openapi';

/** Address of the event stream of the given topics (sent comma-separated), for an EventSource. */
export function eventStreamUrl(topics: string[]): string {
  return route('/api/events/stream').url({ query: { topics: topics.join(',') } });
}
