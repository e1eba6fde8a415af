// Expenses: the project's cost ledger (manual expenses with receipts, hourly entries) and a time
// clock kept in this browser that turns a work session into an hourly entry.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Clock, Eye, Paperclip, Pause, Pencil, Play, Plus, Receipt as ReceiptIcon, Square, Trash2, X } from 'lucide-react';
import { useAuth } from '../../../auth/AuthProvider';
import { headOf, readAsDataUrl, sniffViewable } from '../../../files/fileKinds';
import { useProjectSave } from '../../../projects/save';
import type { Project } from '../../../state/projects';
import { Button } from '../../../widgets/Button';
import { Card } from '../../../widgets/Card';
import { DialogActions } from '../../../widgets/DialogActions';
import { ErrorLine } from '../../../widgets/ErrorLine';
import { FileViewer } from '../../../widgets/FileViewer';
import { Modal } from '../../../widgets/Modal';
import { PageHeader } from '../../../widgets/PageHeader';
import { SubmitForm } from '../../../widgets/SubmitForm';
import { FieldLabel, TextArea, TextField } from '../../../widgets/TextField';
import { ProjectTab } from '../NoProject';
import {
  PROJECT_RECEIPTS_LIMIT_BYTES, RECEIPT_LIMIT_BYTES, blankExpense, blankHourly, clockKey, computeHourly, elapsedBillableMs, elapsedText,
  entryFromSession, expensesOf, hourlyOf, ledgerTotals, money, newestFirst, readAmount, readSession, receiptBytes,
  type ClockSession, type Expense, type HourlyEntry, type Receipt,
} from './ledger';

type Tab = 'manual' | 'hourly';

function useDisplayName(): string {
  const { user } = useAuth();
  return (user?.name || user?.username || user?.email || '') as string;
}

export function ExpensesScreen() {
  return <ProjectTab page={Ledger} />;
}

function Ledger({ project }: { project: Project }) {
  const { save, error } = useProjectSave();
  const displayName = useDisplayName();
  const [tab, setTab] = useState<Tab>('manual');
  const [expense, setExpense] = useState<{ record: Expense; amount: string; isNew: boolean } | null>(null);
  const [hourly, setHourly] = useState<{ record: HourlyEntry; isNew: boolean } | null>(null);
  const [deleting, setDeleting] = useState<{ kind: 'expense'; item: Expense } | { kind: 'hourly'; item: HourlyEntry } | null>(null);
  const [viewing, setViewing] = useState<Receipt | null>(null);

  const expenses = expensesOf(project.expenses);
  const entries = hourlyOf(project.hourlyExpenses);
  const totals = ledgerTotals(expenses, entries);

  const store = (changes: Partial<Project>) => void save({ ...project, ...changes } as Project);
  const putExpense = (record: Expense) => {
    const index = expenses.findIndex((e) => e.id === record.id);
    store({ expenses: index < 0 ? [...expenses, record] : expenses.map((e) => (e.id === record.id ? record : e)) });
  };
  const putHourly = (record: HourlyEntry) => {
    const index = entries.findIndex((e) => e.id === record.id);
    store({ hourlyExpenses: index < 0 ? [...entries, record] : entries.map((e) => (e.id === record.id ? record : e)) });
  };

  return (
    <div data-testid="expenses-screen">
      <PageHeader
        title="Expense Ledger"
        icon={<ReceiptIcon size={26} />}
        actions={
          tab === 'manual' ? (
            <Button onClick={() => setExpense({ record: blankExpense(), amount: '', isNew: true })}>
              <Plus size={16} /> Add expense
            </Button>
          ) : (
            <Button onClick={() => setHourly({ record: blankHourly(displayName), isNew: true })}>
              <Plus size={16} /> Add hourly entry
            </Button>
          )
        }
      />
      <ErrorLine text={error} className="mb-4 text-sm text-red-500" />
      <div className="mb-6 grid gap-4 md:grid-cols-2">
        <Card className="p-5">
          <p className="text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">Total project cost</p>
          <p className="mt-1 text-2xl font-bold" data-testid="ledger-total">${money(totals.total)}</p>
          <p className="mt-1 text-sm text-[var(--pallox-muted)]" data-testid="ledger-split">
            Manual ${money(totals.manual)} · Hourly ${money(totals.hourly)}
          </p>
        </Card>
        {totals.byYear.length > 0 && (
          <Card className="p-5">
            <p className="text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">By year (manual + hourly)</p>
            <ul className="mt-2 space-y-1 text-sm" data-testid="ledger-years">
              {totals.byYear.map(([year, sum]) => (
                <li key={year} className="flex justify-between">
                  <span>{year}</span>
                  <span>${money(sum)}</span>
                </li>
              ))}
            </ul>
          </Card>
        )}
      </div>
      <div role="tablist" className="mb-4 flex gap-2">
        <TabButton active={tab === 'manual'} onClick={() => setTab('manual')}>
          Manual expenses
        </TabButton>
        <TabButton active={tab === 'hourly'} onClick={() => setTab('hourly')}>
          <Clock size={14} /> Hourly &amp; time clock
        </TabButton>
      </div>

      {tab === 'manual' ? (
        <ManualTable
          expenses={expenses}
          onEdit={(item) => setExpense({ record: { ...item }, amount: item.amount ? String(item.amount) : '', isNew: false })}
          onDelete={(item) => setDeleting({ kind: 'expense', item })}
          onView={setViewing}
        />
      ) : (
        <>
          <TimeClock project={project} displayName={displayName} onClockOut={(entry) => store({ hourlyExpenses: [...entries, entry] })} />
          <HourlyTable
            entries={entries}
            total={totals.hourly}
            onEdit={(item) => setHourly({ record: { ...item }, isNew: false })}
            onDelete={(item) => setDeleting({ kind: 'hourly', item })}
          />
        </>
      )}

      <ExpenseDialog
        state={expense}
        otherReceiptBytes={expense ? receiptBytes(expenses, expense.record.id) : 0}
        onChange={setExpense}
        onView={setViewing}
        onSave={(record) => {
          putExpense(record);
          setExpense(null);
        }}
      />
      <HourlyDialog
        state={hourly}
        onChange={setHourly}
        onSave={(record) => {
          putHourly(record);
          setHourly(null);
        }}
      />
      <Modal open={deleting !== null} onClose={() => setDeleting(null)} title={deleting?.kind === 'hourly' ? 'Delete hourly entry' : 'Delete expense'}>
        {deleting && (
          <div className="flex flex-col gap-4">
            <p>
              {deleting.kind === 'expense'
                ? `Delete expense: ${deleting.item.vendor || deleting.item.description || 'Unnamed'} — $${money(deleting.item.amount)}?`
                : `Delete entry for ${deleting.item.date} — $${money(deleting.item.total)}?`}
            </p>
            <DialogActions onCancel={() => setDeleting(null)}>
              <Button
                variant="danger"
                onClick={() => {
                  if (deleting.kind === 'expense') store({ expenses: expenses.filter((e) => e.id !== deleting.item.id) });
                  else store({ hourlyExpenses: entries.filter((e) => e.id !== deleting.item.id) });
                  setDeleting(null);
                }}
              >
                Delete
              </Button>
            </DialogActions>
          </div>
        )}
      </Modal>
      <FileViewer dataUrl={viewing?.url ?? null} name={viewing?.name ?? ''} onClose={() => setViewing(null)} />
    </div>
  );
}

function TabButton({ active, onClick, children }: { active: boolean; onClick: () => void; children: React.ReactNode }) {
  return (
    <button
      type="button"
      role="tab"
      aria-selected={active}
      onClick={onClick}
      className={`inline-flex items-center gap-1.5 rounded-lg px-3 py-1.5 text-sm ${active ? 'bg-[#22c55e]/15 font-semibold text-[#16a34a] dark:text-[#22c55e]' : 'text-[var(--pallox-muted)] hover:text-inherit'}`}
    >
      {children}
    </button>
  );
}

const cell = 'px-3 py-2';
const dash = (value: unknown) => (typeof value === 'string' && value ? value : '—');

function RowActions({ onEdit, onDelete }: { onEdit: () => void; onDelete: () => void }) {
  return (
    <div className="flex justify-end gap-1">
      <button type="button" title="Edit" aria-label="Edit" onClick={onEdit} className="rounded p-1 hover:bg-black/5 dark:hover:bg-white/10">
        <Pencil size={14} />
      </button>
      <button type="button" title="Delete" aria-label="Delete" onClick={onDelete} className="rounded p-1 text-red-500 hover:bg-red-500/10">
        <Trash2 size={14} />
      </button>
    </div>
  );
}

interface LedgerTableProps<T> {
  testId: string;
  headings: string[];
  rows: T[];
  /** The second cell's text (who or where the row is from). */
  who: (row: T) => unknown;
  /** The cells after the description; the last cell holds the row's edit and delete buttons. */
  cells: (row: T) => ReactNode;
  onEdit: (row: T) => void;
  onDelete: (row: T) => void;
}

/** A ledger's rows, newest first: date, who, description, the ledger's own cells, the edit and delete buttons. */
function LedgerTable<T extends { id: string; date?: string; description?: string }>({ testId, headings, rows, who, cells, onEdit, onDelete }: LedgerTableProps<T>) {
  return (
    <table className="w-full text-sm" data-testid={testId}>
      <thead>
        <tr className="border-b border-[var(--pallox-border)] text-left text-xs uppercase text-[var(--pallox-muted)]">
          {headings.map((h) => (
            <th key={h} className={cell}>
              {h}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {newestFirst(rows).map((row) => (
          <tr key={row.id} className="border-b border-[var(--pallox-border)] last:border-0">
            <td className={cell}>{dash(row.date)}</td>
            <td className={cell}>{dash(who(row))}</td>
            <td className={`${cell} max-w-xs truncate`} title={row.description}>
              {dash(row.description)}
            </td>
            {cells(row)}
            <td className={cell}>
              <RowActions onEdit={() => onEdit(row)} onDelete={() => onDelete(row)} />
            </td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function ManualTable({ expenses, onEdit, onDelete, onView }: { expenses: Expense[]; onEdit: (e: Expense) => void; onDelete: (e: Expense) => void; onView: (r: Receipt) => void }) {
  if (expenses.length === 0) {
    return (
      <Card className="p-6 text-sm text-[var(--pallox-muted)]">
        No manual expenses yet. Switch to <strong>Hourly</strong> for time billing or click <strong>Add expense</strong>.
      </Card>
    );
  }
  return (
    <Card className="overflow-x-auto">
      <LedgerTable
        testId="manual-table"
        headings={['Date', 'Vendor', 'Description', 'Amount', 'Receipt', '']}
        rows={expenses}
        onEdit={onEdit}
        onDelete={onDelete}
        who={(e) => e.vendor}
        cells={(e) => (
          <>
            <td className={cell}>${money(e.amount)}</td>
            <td className={cell}>
              {e.receipt?.url ? (
                <button type="button" className="inline-flex items-center gap-1 text-indigo-500 hover:underline" onClick={() => onView(e.receipt!)}>
                  <Eye size={13} /> View
                </button>
              ) : (
                '—'
              )}
            </td>
          </>
        )}
      />
    </Card>
  );
}

function HourlyTable({ entries, total, onEdit, onDelete }: { entries: HourlyEntry[]; total: number; onEdit: (e: HourlyEntry) => void; onDelete: (e: HourlyEntry) => void }) {
  return (
    <Card className="mt-4">
      <div className="flex items-center justify-between border-b border-[var(--pallox-border)] px-5 py-3">
        <h2 className="font-semibold">Hourly entries</h2>
        <span className="font-semibold">${money(total)}</span>
      </div>
      {entries.length === 0 ? (
        <p className="p-5 text-sm text-[var(--pallox-muted)]">
          No hourly entries. Use the time clock or <strong>Add hourly entry</strong>.
        </p>
      ) : (
        <div className="overflow-x-auto">
          <LedgerTable
            testId="hourly-table"
            headings={['Date', 'User', 'Description', 'Start', 'End', 'Rate', 'Total', '']}
            rows={entries}
            onEdit={onEdit}
            onDelete={onDelete}
            who={(e) => e.user}
            cells={(e) => (
              <>
                <td className={cell}>{dash(e.startTime)}</td>
                <td className={cell}>{dash(e.endTime)}</td>
                <td className={cell}>${money(e.hourlyRate)}</td>
                <td className={cell}>${money(e.total)}</td>
              </>
            )}
          />
        </div>
      )}
    </Card>
  );
}

function storedSession(projectId: string): ClockSession | null {
  try {
    return readSession(projectId, window.localStorage.getItem(clockKey(projectId)));
  } catch {
    return null;
  }
}

function TimeClock({ project, displayName, onClockOut }: { project: Project; displayName: string; onClockOut: (entry: HourlyEntry) => void }) {
  const [session, setSession] = useState<ClockSession | null>(() => storedSession(project.id));
  const [user, setUser] = useState(displayName);
  const [rate, setRate] = useState('50');
  const [description, setDescription] = useState('');
  const [now, setNow] = useState(() => new Date());

  useEffect(() => setSession(storedSession(project.id)), [project.id]);
  useEffect(() => {
    if (!user && displayName) setUser(displayName);
  }, [displayName, user]);
  useEffect(() => {
    if (!session) return;
    const timer = setInterval(() => setNow(new Date()), 1000);
    return () => clearInterval(timer);
  }, [session]);

  const keep = (next: ClockSession | null) => {
    setSession(next);
    try {
      if (next) window.localStorage.setItem(clockKey(project.id), JSON.stringify(next));
      else window.localStorage.removeItem(clockKey(project.id));
    } catch {
      /* storage errors are ignored */
    }
  };
  const rateValue = Math.max(0, readAmount(rate));

  return (
    <Card className="p-5" data-testid="time-clock">
      <h2 className="flex items-center gap-2 font-semibold">
        <Clock size={16} /> Time clock
      </h2>
      <p className="mt-1 text-xs text-[var(--pallox-muted)]">
        Clock sessions stay in this browser. Saving the project syncs hourly entries to your Tessaryn data (same as manual expenses) — use{' '}
        <strong>Projects</strong> sync when moving between local and server.
      </p>
      {session ? (
        <div className="mt-4 flex flex-wrap items-center gap-4">
          <div>
            <p className="text-2xl font-bold" data-testid="clock-elapsed">
              {elapsedText(elapsedBillableMs(session, now))}
            </p>
            <p className="text-xs text-[var(--pallox-muted)]">Billable time · ${money(session.hourlyRate)}/hr</p>
          </div>
          {session.pauseStartedAt ? (
            <Button
              variant="secondary"
              onClick={() => {
                const at = new Date();
                keep({ ...session, totalPausedMs: session.totalPausedMs + (at.getTime() - Date.parse(session.pauseStartedAt!)), pauseStartedAt: null });
              }}
            >
              <Play size={14} /> Resume
            </Button>
          ) : (
            <Button variant="secondary" onClick={() => keep({ ...session, pauseStartedAt: new Date().toISOString() })}>
              <Pause size={14} /> Pause
            </Button>
          )}
          <Button
            onClick={() => {
              onClockOut(entryFromSession(session, new Date()));
              keep(null);
            }}
          >
            <Square size={14} /> Clock out &amp; save
          </Button>
        </div>
      ) : (
        <div className="mt-4 grid gap-3 md:grid-cols-[1fr_10rem_2fr_auto] md:items-end">
          <TextField label="User" placeholder="Name" value={user} onChange={(e) => setUser(e.target.value)} />
          <TextField label="Hourly rate ($)" type="number" min={0} step="0.01" value={rate} onChange={(e) => setRate(e.target.value)} />
          <TextField label="Description" placeholder="What are you working on?" value={description} onChange={(e) => setDescription(e.target.value)} />
          <Button
            disabled={rateValue <= 0}
            onClick={() =>
              keep({
                projectId: project.id,
                startedAt: new Date().toISOString(),
                hourlyRate: rateValue,
                description: description.trim(),
                user: user.trim() || displayName || 'User',
                totalPausedMs: 0,
                pauseStartedAt: null,
              })
            }
          >
            <Play size={14} /> Clock in
          </Button>
        </div>
      )}
    </Card>
  );
}

/** The foot of a ledger dialog: "Cancel", and "Add" (a new row) or "Save", disabled while the row is blank. */
function LedgerDialogActions({ isNew, blank, onCancel }: { isNew: boolean; blank: boolean; onCancel: () => void }) {
  return (
    <DialogActions onCancel={onCancel}>
      <Button type="submit" disabled={blank}>
        {isNew ? 'Add' : 'Save'}
      </Button>
    </DialogActions>
  );
}

function ExpenseDialog({
  state, otherReceiptBytes, onChange, onSave, onView,
}: {
  state: { record: Expense; amount: string; isNew: boolean } | null;
  otherReceiptBytes: number;
  onChange: (next: { record: Expense; amount: string; isNew: boolean } | null) => void;
  onSave: (record: Expense) => void;
  onView: (receipt: Receipt) => void;
}) {
  const picker = useRef<HTMLInputElement>(null);
  if (!state) return <Modal open={false} onClose={() => onChange(null)} />;
  const { record } = state;
  const set = (changes: Partial<Expense>) => onChange({ ...state, record: { ...record, ...changes } });

  const pick = async (file: File | undefined) => {
    if (picker.current) picker.current.value = '';
    if (!file) return;
    if (file.size > RECEIPT_LIMIT_BYTES) return window.alert('Receipt file is too large. Max 2MB.');
    if (!sniffViewable(await headOf(file))) return window.alert('Receipt must be an image or PDF.');
    if (otherReceiptBytes + file.size > PROJECT_RECEIPTS_LIMIT_BYTES) return window.alert('Receipts of this project are limited to 10 MB in total.');
    set({ receipt: { name: file.name, url: await readAsDataUrl(file) } });
  };
  const blank = !record.vendor.trim() && !record.description.trim();

  return (
    <Modal open onClose={() => onChange(null)} title={state.isNew ? 'Add expense' : 'Edit expense'}>
      <SubmitForm
        className="flex flex-col gap-4"
        onSubmit={() => {
          if (blank) return;
          onSave({ ...record, amount: readAmount(state.amount), vendor: record.vendor.trim(), description: record.description.trim() });
        }}
      >
        <div className="grid grid-cols-2 gap-3">
          <TextField label="Date" type="date" value={record.date} onChange={(e) => set({ date: e.target.value })} />
          <TextField label="Amount ($)" type="number" min={0} step="0.01" value={state.amount} onChange={(e) => onChange({ ...state, amount: e.target.value })} />
        </div>
        <TextField label="Vendor" placeholder="e.g. AWS, Stripe" value={record.vendor} onChange={(e) => set({ vendor: e.target.value })} />
        <TextArea label="Description" rows={2} placeholder="What was this expense for?" value={record.description} onChange={(e) => set({ description: e.target.value })} />
        <div>
          <FieldLabel>Receipt</FieldLabel>
          {record.receipt ? (
            <div className="flex items-center gap-3 text-sm">
              <Paperclip size={14} />
              <span className="truncate">{record.receipt.name}</span>
              <button type="button" className="text-indigo-500 hover:underline" onClick={() => onView(record.receipt!)}>
                Open
              </button>
              <button type="button" title="Remove" aria-label="Remove receipt" onClick={() => set({ receipt: undefined })} className="rounded p-1 hover:bg-black/5 dark:hover:bg-white/10">
                <X size={14} />
              </button>
            </div>
          ) : (
            <label className="block text-sm text-[var(--pallox-muted)]">
              Attach receipt (image or PDF, max 2MB)
              <input ref={picker} type="file" accept="image/*,application/pdf" className="mt-1 block text-sm" onChange={(e) => void pick(e.target.files?.[0])} />
            </label>
          )}
        </div>
        <LedgerDialogActions isNew={state.isNew} blank={blank} onCancel={() => onChange(null)} />
      </SubmitForm>
    </Modal>
  );
}

function HourlyDialog({
  state, onChange, onSave,
}: {
  state: { record: HourlyEntry; isNew: boolean } | null;
  onChange: (next: { record: HourlyEntry; isNew: boolean } | null) => void;
  onSave: (record: HourlyEntry) => void;
}) {
  if (!state) return <Modal open={false} onClose={() => onChange(null)} />;
  return <HourlyForm key={state.record.id} state={state} onChange={onChange} onSave={onSave} />;
}

function HourlyForm({
  state, onChange, onSave,
}: {
  state: { record: HourlyEntry; isNew: boolean };
  onChange: (next: { record: HourlyEntry; isNew: boolean } | null) => void;
  onSave: (record: HourlyEntry) => void;
}) {
  const { record } = state;
  // Numbers are typed as text ("4." on the way to "4.5") and read when used.
  const [rate, setRate] = useState(record.hourlyRate ? String(record.hourlyRate) : '');
  const [paused, setPaused] = useState(record.pausedMinutes ? String(record.pausedMinutes) : '');
  const reading = { ...record, hourlyRate: readAmount(rate), pausedMinutes: Math.max(0, readAmount(paused)) };
  const computed = computeHourly(reading);
  const set = (changes: Partial<HourlyEntry>) => onChange({ ...state, record: { ...record, ...changes } });
  const blank = !record.description.trim() && !record.user.trim();
  return (
    <Modal open onClose={() => onChange(null)} title={state.isNew ? 'Add hourly entry' : 'Edit hourly entry'}>
      <SubmitForm
        className="flex flex-col gap-4"
        onSubmit={() => {
          if (!blank) onSave({ ...reading, ...computed });
        }}
      >
        <div className="grid grid-cols-2 gap-3">
          <TextField label="Date" type="date" value={record.date} onChange={(e) => set({ date: e.target.value })} />
          <TextField label="User" value={record.user} onChange={(e) => set({ user: e.target.value })} />
        </div>
        <TextField label="Description" value={record.description} onChange={(e) => set({ description: e.target.value })} />
        <div className="grid grid-cols-2 gap-3">
          <TextField label="Start" type="time" value={record.startTime} onChange={(e) => set({ startTime: e.target.value })} />
          <TextField label="End" type="time" value={record.endTime} onChange={(e) => set({ endTime: e.target.value })} />
          <TextField label="Paused (min)" type="number" min={0} value={paused} onChange={(e) => setPaused(e.target.value)} />
          <TextField label="Hourly rate ($)" type="number" min={0} step="0.01" value={rate} onChange={(e) => setRate(e.target.value)} />
        </div>
        <p className="text-sm" data-testid="hourly-preview">
          Total preview: ${money(computed.total)} (billable {computed.billableMinutes} min)
        </p>
        <LedgerDialogActions isNew={state.isNew} blank={blank} onCancel={() => onChange(null)} />
      </SubmitForm>
    </Modal>
  );
}
