// A project's monthly infrastructure costs, entered by hand, with their total and a copyable summary.
import { useEffect, useRef, useState } from 'react';
import { Check, Copy, DollarSign, Plus, Trash2, X } from 'lucide-react';
import { Card } from '../../widgets/Card';
import { CollapsibleSection } from '../../widgets/CollapsibleSection';
import { useCopyMark } from '../../widgets/useBriefMark';
import { newUuid } from '../../widgets/util';

export interface CostItem {
  id: string;
  label: string;
  amountMonthly: number;
}

export interface ProjectCost {
  infra?: CostItem[];
  notes?: string;
}

export function costTotal(items: CostItem[]): number {
  return items.reduce((sum, item) => sum + (Number(item.amountMonthly) || 0), 0);
}

export function costSummary(items: CostItem[]): string {
  const lines = [`Project infra: $${costTotal(items).toFixed(2)}/mo`];
  for (const item of items) lines.push(`  • ${item.label}: $${(Number(item.amountMonthly) || 0).toFixed(2)}/mo`);
  return lines.join('\n');
}

/** An amount as typed: a decimal number, else 0. */
export function parseAmount(text: string): number {
  const value = parseFloat(text);
  return Number.isFinite(value) ? value : 0;
}

export function InfrastructureCostCard({ cost, onSave }: { cost?: ProjectCost | null; onSave: (cost: { infra: CostItem[]; notes: string }) => void }) {
  const [items, setItems] = useState<CostItem[]>(() => (Array.isArray(cost?.infra) ? cost.infra : []));
  const [notes, setNotes] = useState(() => (typeof cost?.notes === 'string' ? cost.notes : ''));
  const [editing, setEditing] = useState<string | null>(null);
  const [label, setLabel] = useState('');
  const [amount, setAmount] = useState('');
  const [copied, copy] = useCopyMark();
  const labelRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!editing) return;
    const timer = setTimeout(() => labelRef.current?.focus(), 50);
    return () => clearTimeout(timer);
  }, [editing]);

  const store = (nextItems: CostItem[], nextNotes = notes) => onSave({ infra: nextItems, notes: nextNotes });

  const startEdit = (item: CostItem) => {
    setEditing(item.id);
    setLabel(item.label);
    setAmount(String(item.amountMonthly ?? 0));
  };

  const add = () => {
    const item = { id: newUuid(), label: '', amountMonthly: 0 };
    setItems((list) => [...list, item]);
    startEdit(item);
  };

  const confirm = () => {
    const next = items.map((i) => (i.id === editing ? { ...i, label, amountMonthly: parseAmount(amount) } : i));
    setItems(next);
    setEditing(null);
    store(next);
  };

  const remove = (id: string) => {
    const next = items.filter((i) => i.id !== id);
    setItems(next);
    store(next);
  };


  const keys = (event: React.KeyboardEvent) => {
    if (event.key === 'Enter') confirm();
    if (event.key === 'Escape') {
      event.preventDefault();
      setEditing(null);
    }
  };

  return (
    <Card className="p-5" data-testid="cost-card">
      <div className="flex items-center justify-between">
        <h2 className="font-semibold flex items-center gap-2">
          <DollarSign size={16} /> Infrastructure Cost
        </h2>
        <button type="button" title="Copy cost summary" onClick={() => void copy(costSummary(items))} className="text-xs flex items-center gap-1 text-[var(--pallox-muted)] hover:text-[var(--pallox-text)]">
          <Copy size={13} /> {copied ? 'Copied!' : 'Copy summary'}
        </button>
      </div>
      <ul className="mt-3 space-y-1">
        {items.length === 0 && <li className="text-sm text-[var(--pallox-muted)]">No cost items yet. Click + to add one.</li>}
        {items.map((item) =>
          editing === item.id ? (
            <li key={item.id} className="flex items-center gap-2">
              <input ref={labelRef} value={label} placeholder="e.g. Server" onChange={(e) => setLabel(e.target.value)} onKeyDown={keys} aria-label="Cost label" className="flex-1 min-w-0 rounded-md border border-[var(--pallox-border)] bg-transparent px-2 py-1 text-sm" />
              <span className="text-sm">$</span>
              <input type="number" min={0} step={0.01} value={amount} onChange={(e) => setAmount(e.target.value)} onKeyDown={keys} aria-label="Monthly amount" className="w-24 rounded-md border border-[var(--pallox-border)] bg-transparent px-2 py-1 text-sm" />
              <span className="text-xs text-[var(--pallox-muted)]">/mo</span>
              <button type="button" title="Confirm" onClick={confirm} className="p-1 text-[#22c55e]">
                <Check size={14} />
              </button>
              <button type="button" title="Cancel" onClick={() => setEditing(null)} className="p-1 text-[var(--pallox-muted)]">
                <X size={14} />
              </button>
            </li>
          ) : (
            <li key={item.id} className="group flex items-center gap-2 rounded-md px-2 py-1.5 hover:bg-[var(--pallox-panel-hover)]">
              <button type="button" onClick={() => startEdit(item)} className="flex-1 min-w-0 flex items-center justify-between text-left text-sm">
                {item.label ? <span className="truncate">{item.label}</span> : <em className="text-[var(--pallox-muted)]">Unnamed</em>}
                <span className="font-mono">${(Number(item.amountMonthly) || 0).toFixed(2)}/mo</span>
              </button>
              <button type="button" title="Delete" onClick={() => remove(item.id)} className="p-1 text-[var(--pallox-muted)] hover:text-red-500 opacity-0 group-hover:opacity-100 focus:opacity-100">
                <Trash2 size={13} />
              </button>
            </li>
          ),
        )}
      </ul>
      <div className="mt-3 flex items-center justify-between border-t border-[var(--pallox-border)] pt-3 text-sm font-semibold">
        <span>Total</span>
        <span className="font-mono" data-testid="cost-total">${costTotal(items).toFixed(2)}/mo</span>
      </div>
      <button type="button" onClick={add} className="mt-3 text-xs font-semibold text-[var(--pallox-green)] hover:underline flex items-center gap-1">
        <Plus size={13} /> Add item
      </button>
      <CollapsibleSection title="Notes" className="mt-4">
        <textarea
          rows={3}
          value={notes}
          placeholder="Manual cost notes, assumptions, etc."
          onChange={(e) => setNotes(e.target.value)}
          onBlur={() => store(items, notes)}
          className="w-full rounded-md border border-[var(--pallox-border)] bg-transparent px-2 py-1 text-sm"
        />
      </CollapsibleSection>
      <p className="mt-3 text-xs text-[var(--pallox-muted)]">
        Project costs are manual estimates (server, storage, backups). Tool subscriptions are tracked in Accounts and are not auto-split per project.
      </p>
    </Card>
  );
}
