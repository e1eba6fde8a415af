// Header badge telling which kind of instance the page talks to.
import { Laptop, Server } from 'lucide-react';
import { PRODUCT_VERSION } from '../config';
import { useConnections } from '../state/connections';
import { useAuth } from './AuthProvider';
import { serverBadgeText } from './mode';

export function InstanceBadge() {
  const { appMode } = useAuth();
  const { connections } = useConnections();
  if (!appMode) return null;
  const base = 'inline-flex items-center gap-1.5 rounded-lg border px-2.5 py-1 text-xs font-medium';
  if (appMode === 'local') {
    return (
      <>
        <span
          className={`${base} hidden md:inline-flex border-[#22c55e]/25 bg-[#22c55e]/10 text-[#16a34a] dark:text-[#57d68d]`}
          title="This Tessaryn runs on your machine (local control plane)."
          data-testid="instance-badge"
        >
          <Laptop size={13} />
          {`Local · v${PRODUCT_VERSION}`}
        </span>
        <span className={`${base} md:hidden border-[#22c55e]/25 bg-[#22c55e]/10 text-[#16a34a] dark:text-[#57d68d] px-2`} title="Local Tessaryn">
          {`Local v${PRODUCT_VERSION}`}
        </span>
      </>
    );
  }
  const text = serverBadgeText(window.location, PRODUCT_VERSION, connections);
  return (
    <>
      <span
        className={`${base} hidden md:inline-flex items-start flex-col gap-0 leading-tight border-sky-400/25 bg-sky-400/10 text-sky-700 dark:text-sky-300`}
        title={text.tooltip}
        data-testid="instance-badge"
      >
        <span className="flex items-center gap-1.5">
          <Server size={12} />
          {text.title}
        </span>
        <span className="text-[11px] opacity-80">{text.host}</span>
        {text.hostWithPort && <span className="font-mono text-[10px] opacity-70">{text.hostWithPort}</span>}
      </span>
      <span className={`${base} md:hidden flex-col items-start gap-0 border-sky-400/25 bg-sky-400/10 text-sky-700 dark:text-sky-300`} title={text.tooltip}>
        <span>{`Server v${PRODUCT_VERSION}`}</span>
        <span className="text-[10px] opacity-80">{text.host}</span>
      </span>
    </>
  );
}
