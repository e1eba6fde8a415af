// "Run as": the agent role an action runs under, chosen among the roles the backend allows for its tool.
import { useEffect, useRef, useState } from 'react';
import { getRolesForTool } from '../api';
import { SelectMenu } from '../widgets/SelectMenu';
import { chooseRole, readStoredRole, roleLabel, roleOptions, storeRole, type RoleOption } from './runAs';

export interface RunAsPickerProps {
  toolId: string;
  storageKey: string;
  defaultRoleId: string;
  className?: string;
  onPairChange?: (roleId: string, label: string) => void;
}

export function RunAsPicker({ toolId, storageKey, defaultRoleId, className, onPairChange }: RunAsPickerProps) {
  const [options, setOptions] = useState<RoleOption[]>([]);
  const [chosen, setChosen] = useState(defaultRoleId);
  const [loading, setLoading] = useState(true);
  const report = useRef(onPairChange);
  useEffect(() => {
    report.current = onPairChange;
  });

  useEffect(() => {
    let current = true;
    (async () => {
      let next: RoleOption[];
      let role: string;
      try {
        next = roleOptions(await getRolesForTool(toolId));
        if (!current) return;
        role = chooseRole(next, readStoredRole(storageKey), defaultRoleId);
        storeRole(storageKey, role);
      } catch {
        if (!current) return;
        next = [{ value: defaultRoleId, label: defaultRoleId }];
        role = defaultRoleId;
      }
      setOptions(next);
      setChosen(role);
      setLoading(false);
      report.current?.(role, roleLabel(next, role));
    })();
    return () => {
      current = false;
    };
  }, [toolId, storageKey, defaultRoleId]);

  const choose = (role: string) => {
    setChosen(role);
    storeRole(storageKey, role);
    report.current?.(role, roleLabel(options, role));
  };

  if (loading && options.length === 0) {
    return <span className={className ?? 'text-xs text-[var(--pallox-muted)]'}>Run as: …</span>;
  }
  if (options.length === 0) {
    return <span className={className ?? 'text-xs text-amber-500'}>No roles available for this action.</span>;
  }
  return (
    <div className={className ?? 'flex items-center gap-2 text-xs'} data-testid="run-as-picker">
      <span className="text-[var(--pallox-muted)]">Run as</span>
      <div className="min-w-[160px]">
        <SelectMenu compact value={chosen} onChange={choose} options={options} />
      </div>
    </div>
  );
}
