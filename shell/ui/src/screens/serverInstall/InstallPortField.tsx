// A port field of the server install screen: it keeps what was typed and says, under it, while that is
// no port (the jobs are held back meanwhile, see derive).
import { PortField } from '../../widgets/TextField';
import type { Ops } from './ServerInstallScreen';
import { shownPort, typedPortPatch, type InstallState, type PortKey } from './state';

export function InstallPortField({ s, ops, field, label }: { s: InstallState; ops: Ops; field: PortKey; label: string }) {
  return (
    <PortField
      label={label}
      value={shownPort(s, field)}
      error={ops.d.portProblems[field] || undefined}
      onText={(text, unreadable) => ops.patch(typedPortPatch(field, text, unreadable))}
    />
  );
}
