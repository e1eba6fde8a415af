// Service Comparison: a sortable table of outside services with prices, limits and own spend, and
// the import of the built-in seed catalogue.
import { useMemo, useState } from 'react';
import { ArrowDown, ArrowUp, Download, GitCompare, Pencil, Plus, Trash2 } from 'lucide-react';
import { useProfileList } from '../../state/profileList';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { ExternalLink } from '../../widgets/ExternalLink';
import { LoadFailure, SaveFailure } from '../../widgets/LoadFailure';
import { ConfirmRemoveOf } from '../../widgets/ConfirmRemoveDialog';
import { Modal } from '../../widgets/Modal';
import { PageHeader } from '../../widgets/PageHeader';
import { SelectMenu } from '../../widgets/SelectMenu';
import { SubmitForm } from '../../widgets/SubmitForm';
import { FieldLabel, TextArea, TextField } from '../../widgets/TextField';
import {
  CATEGORIES, COMPLEXITIES, INITIAL_SORT, PRICING_MODELS, SPEEDS, contextText, emptyServiceForm, formFromService, isServiceRecord, labelOf,
  money, nextSort, seedAdditions, serviceFromForm, sortServices, sumOf, upsert, type ServiceForm, type ServiceRecord, type SortColumn,
} from './rules';
import { SEED_META, SEED_SERVICES } from './seed';

const COMPLEXITY_COLOUR = { low: 'text-green-600 dark:text-green-400', medium: 'text-amber-600 dark:text-amber-400', high: 'text-red-600 dark:text-red-400' };

const dollars = (value: number | undefined) => (typeof value === 'number' ? `$${value}` : '—');

const COLUMNS: Array<{ label: string; sort?: SortColumn }> = [
  { label: 'Service', sort: 'name' },
  { label: 'Category', sort: 'category' },
  { label: 'Pricing' },
  { label: 'Input $/1M', sort: 'inputCostPerM' },
  { label: 'Output $/1M', sort: 'outputCostPerM' },
  { label: 'Base/mo', sort: 'baseFeeMonthly' },
  { label: 'Context', sort: 'contextWindow' },
  { label: 'Build', sort: 'buildComplexity' },
  { label: 'My $/mo', sort: 'myMonthlySpend' },
  { label: 'Actions' },
];

export function ServiceComparisonScreen() {
  const list = useProfileList<ServiceRecord>('service_comparison', isServiceRecord);
  const [sort, setSort] = useState(INITIAL_SORT);
  const [category, setCategory] = useState('');
  const [editing, setEditing] = useState<{ id: string | null; form: ServiceForm } | null>(null);
  const [removing, setRemoving] = useState<ServiceRecord | null>(null);

  const rows = useMemo(
    () => sortServices(category ? list.items.filter((item) => item.category === category) : list.items, sort),
    [list.items, sort, category],
  );
  const missingSeed = seedAdditions(list.items, SEED_SERVICES, new Date()).length;
  const total = sumOf(list.items, (item) => item.myMonthlySpend);

  const save = () => {
    if (!editing || !editing.form.name.trim() || !editing.form.provider.trim()) return;
    const record = serviceFromForm(editing.form, editing.id ?? `svc_${Date.now()}`, new Date());
    list.update(upsert(list.items, record));
    setEditing(null);
  };
  const set = (key: keyof ServiceForm) => (value: string) =>
    setEditing((current) => (current ? { ...current, form: { ...current.form, [key]: value } } : current));
  const text = (key: keyof ServiceForm, label: string, extra: Record<string, unknown> = {}) =>
    editing && <TextField label={label} value={editing.form[key]} onChange={(event) => set(key)(event.target.value)} {...extra} />;
  const select = (key: keyof ServiceForm, label: string, options: Array<{ value: string; label: string }>) =>
    editing && (
      <div>
        <FieldLabel>{label}</FieldLabel>
        <SelectMenu value={editing.form[key]} onChange={set(key)} options={options} />
      </div>
    );
  const optional = (table: Array<[string, string]>) => [{ value: '', label: '—' }, ...table.map(([value, label]) => ({ value, label }))];

  return (
    <div className="p-8">
      <PageHeader
        title="Service Comparison"
        icon={<GitCompare size={26} />}
        actions={
          <>
            <Button
              variant="secondary"
              disabled={!list.loaded || missingSeed === 0}
              title={missingSeed === 0 ? 'All seed services already imported' : `Import ${SEED_SERVICES.length} curated services (adds only new)`}
              onClick={() => list.update([...list.items, ...seedAdditions(list.items, SEED_SERVICES, new Date())])}
            >
              <Download size={16} /> Import seed
            </Button>
            <Button onClick={() => setEditing({ id: null, form: emptyServiceForm() })} disabled={!list.loaded}>
              <Plus size={16} /> Add Service
            </Button>
          </>
        }
      />
      {list.loadError && !list.loaded ? (
        <LoadFailure message={list.loadError} onRetry={list.retry} />
      ) : (
        <>
          <SaveFailure message={list.saveError} />
          <Card className="mb-6 flex flex-wrap items-end justify-between gap-4 p-5">
            <div>
              <p className="text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">My $/mo total</p>
              <p className="mt-1 text-2xl font-bold" data-testid="comparison-total">${money(total)}</p>
              <p className="mt-1 text-xs text-[var(--pallox-muted)]">{list.items.length} services · Sum of My $/mo column</p>
              <p className="mt-1 text-xs text-[var(--pallox-muted)]">Seed: {SEED_META.lastResearched} — {SEED_META.source}</p>
            </div>
            <div className="w-52">
              <SelectMenu compact value={category} onChange={setCategory} options={[{ value: '', label: 'All categories' }, ...CATEGORIES.map(([value, label]) => ({ value, label }))]} />
            </div>
          </Card>
          <Card className="overflow-x-auto">
            <table className="w-full text-sm">
              <thead>
                <tr className="border-b border-[var(--pallox-border)] text-left text-xs uppercase tracking-wide text-[var(--pallox-muted)]">
                  {COLUMNS.map((column) => (
                    <th key={column.label} className="px-3 py-2 font-semibold" aria-sort={column.sort === sort.column ? (sort.ascending ? 'ascending' : 'descending') : undefined}>
                      {column.sort ? (
                        <button type="button" className="inline-flex items-center gap-1 uppercase hover:text-inherit" onClick={() => setSort(nextSort(sort, column.sort!))}>
                          {column.label}
                          {column.sort === sort.column && (sort.ascending ? <ArrowUp size={12} /> : <ArrowDown size={12} />)}
                        </button>
                      ) : (
                        column.label
                      )}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {rows.length === 0 && (
                  <tr>
                    <td colSpan={COLUMNS.length} className="px-3 py-8 text-center text-[var(--pallox-muted)]">
                      No services yet. Add AI agents, hosting, databases, and more to compare costs and capabilities.
                    </td>
                  </tr>
                )}
                {rows.map((service) => (
                  <tr key={service.id} className="border-b border-[var(--pallox-border)] last:border-0" data-testid="service-row">
                    <td className="px-3 py-2">
                      <div className="font-medium">{service.name}</div>
                      {service.provider && <div className="text-xs text-[var(--pallox-muted)]">{service.provider}</div>}
                    </td>
                    <td className="px-3 py-2">{labelOf(CATEGORIES, service.category) ?? '—'}</td>
                    <td className="px-3 py-2">{labelOf(PRICING_MODELS, service.pricingModel) ?? '—'}</td>
                    <td className="px-3 py-2">{dollars(service.inputCostPerM)}</td>
                    <td className="px-3 py-2">{dollars(service.outputCostPerM)}</td>
                    <td className="px-3 py-2">{dollars(service.baseFeeMonthly)}</td>
                    <td className="px-3 py-2">{contextText(service.contextWindow)}</td>
                    <td className={`px-3 py-2 ${service.buildComplexity ? COMPLEXITY_COLOUR[service.buildComplexity] : ''}`}>
                      {labelOf(COMPLEXITIES, service.buildComplexity) ?? '—'}
                    </td>
                    <td className="px-3 py-2">{dollars(service.myMonthlySpend)}</td>
                    <td className="px-3 py-2">
                      <div className="flex gap-2 whitespace-nowrap">
                        <button type="button" className="inline-flex items-center gap-1 hover:text-indigo-500" onClick={() => setEditing({ id: service.id, form: formFromService(service) })}>
                          <Pencil size={13} /> Edit
                        </button>
                        <button type="button" className="inline-flex items-center gap-1 hover:text-red-500" onClick={() => setRemoving(service)}>
                          <Trash2 size={13} /> Delete
                        </button>
                        {service.url && (
                          <ExternalLink href={service.url} className="text-indigo-500 hover:underline">
                            Open URL
                          </ExternalLink>
                        )}
                      </div>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </Card>
        </>
      )}

      <Modal open={editing !== null} onClose={() => setEditing(null)} title={editing?.id ? 'Edit Service' : 'Add Service'} wide>
        {editing && (
          <SubmitForm className="grid gap-4 sm:grid-cols-2" onSubmit={() => save()}>
            {text('name', 'Service Name *', { placeholder: 'GPT-4o', autoFocus: true })}
            {text('provider', 'Provider *', { placeholder: 'OpenAI' })}
            {select('category', 'Category', CATEGORIES.map(([value, label]) => ({ value, label })))}
            {text('planTier', 'Plan / Tier', { placeholder: 'Pro, Team, etc.' })}
            {select('pricingModel', 'Pricing Model', PRICING_MODELS.map(([value, label]) => ({ value, label })))}
            {text('inputCostPerM', 'Input $/1M tokens', { type: 'number', step: '0.01' })}
            {text('outputCostPerM', 'Output $/1M tokens', { type: 'number', step: '0.01' })}
            {text('baseFeeMonthly', 'Base fee $/mo', { type: 'number', step: '0.01' })}
            {text('myMonthlySpend', 'My $/mo spend', { type: 'number', step: '0.01' })}
            {text('freeTier', 'Free tier', { placeholder: 'e.g. 5K req/mo' })}
            {text('contextWindow', 'Context window', { type: 'number', step: '1', placeholder: '128000' })}
            {text('maxOutputTokens', 'Max output tokens', { type: 'number', step: '1' })}
            {select('speed', 'Speed', optional(SPEEDS))}
            {text('rateLimits', 'Rate limits', { placeholder: 'e.g. 60 req/min' })}
            {text('keyLimits', 'Key limits', { placeholder: 'Notable caps' })}
            {select('buildComplexity', 'Build complexity', optional(COMPLEXITIES))}
            {text('myRating', 'My rating (1-5)', { type: 'number', step: '1', min: 1, max: 5 })}
            {text('url', 'URL', { placeholder: 'https://...' })}
            <div className="sm:col-span-2">
              <TextArea label="Notes" rows={3} value={editing.form.notes} onChange={(event) => set('notes')(event.target.value)} placeholder="Use case fit, tradeoffs..." />
            </div>
            <div className="flex justify-end gap-2 sm:col-span-2">
              <Button variant="secondary" onClick={() => setEditing(null)}>
                Cancel
              </Button>
              <Button type="submit" disabled={!editing.form.name.trim() || !editing.form.provider.trim()}>
                {editing.id ? 'Save' : 'Add'}
              </Button>
            </div>
          </SubmitForm>
        )}
      </Modal>

      <ConfirmRemoveOf item={removing} title="Remove Service" onClose={() => setRemoving(null)} onRemove={(item) => list.remove(item.id)}>
        <p>Remove {removing?.name} from the comparison?</p>
      </ConfirmRemoveOf>
    </div>
  );
}
