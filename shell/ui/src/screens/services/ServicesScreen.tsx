// Services: the user's catalogue of tools and outside services, grouped by their own categories,
// favourites pinned to the top. The catalogue is one document in the Library, written whole after
// every change, one write at a time, and never before it was read.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Boxes, ExternalLink as ExternalLinkIcon, ImagePlus, Pencil, Pin, PinOff, Plus, Star, Trash2 } from 'lucide-react';
import { getLibraryServices, saveLibraryServices } from '../../api/library';
import { errorText } from '../../api/request';
import { SerialWriter } from '../../state/serialWriter';
import { Button } from '../../widgets/Button';
import { Card } from '../../widgets/Card';
import { DialogActions } from '../../widgets/DialogActions';
import { ExternalLink } from '../../widgets/ExternalLink';
import { LoadFailure, SaveFailure } from '../../widgets/LoadFailure';
import { ConfirmRemoveOf } from '../../widgets/ConfirmRemoveDialog';
import { Modal } from '../../widgets/Modal';
import { NameDialog } from '../../widgets/NameDialog';
import { PageHeader } from '../../widgets/PageHeader';
import { compressPictureFile, safeImageSrc } from '../../widgets/pictures';
import { SelectMenu } from '../../widgets/SelectMenu';
import { TextArea, TextField } from '../../widgets/TextField';
import { newUuid } from '../../widgets/util';
import {
  ICON_MAX_SIDE, ICON_QUALITY, canAddCategory, countIn, finishedRecord, loadedCategories, loadedServices, servicesInView, withCategory, withService,
  type Catalog, type ServiceRecord,
} from './rules';


export function ServicesScreen() {
  const [catalog, setCatalog] = useState<Catalog>({ services: [], categories: [] });
  const [loadState, setLoadState] = useState<'loading' | 'loaded' | { failed: string }>('loading');
  const [saveFailure, setSaveFailure] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [editing, setEditing] = useState<{ form: ServiceRecord; isNew: boolean } | null>(null);
  const [deleting, setDeleting] = useState<ServiceRecord | null>(null);
  const [addingCategory, setAddingCategory] = useState(false);

  // The newest catalogue, for changes made before React has re-rendered.
  const current = useRef(catalog);
  const writer = useMemo(
    () => new SerialWriter<Catalog>({ write: (c) => saveLibraryServices(c.services, c.categories), onResult: setSaveFailure }),
    [],
  );

  const load = useCallback(async () => {
    setLoadState('loading');
    try {
      const answer = await getLibraryServices();
      const loaded = { services: loadedServices(answer.services), categories: loadedCategories(answer.categories) };
      current.current = loaded;
      setCatalog(loaded);
      writer.markLoaded();
      setLoadState('loaded');
    } catch (error) {
      setLoadState({ failed: `Could not read your services: ${errorText(error, String(error))}` });
    }
  }, [writer]);
  useEffect(() => void load(), [load]);

  const change = (next: (was: Catalog) => Catalog) => {
    if (!writer.isLoaded()) return;
    const updated = next(current.current);
    current.current = updated;
    setCatalog(updated);
    void writer.submit(updated);
  };

  const { services, categories } = catalog;
  const view = servicesInView(services, selected);
  const loaded = loadState === 'loaded';

  const startAdd = () =>
    setEditing({
      isNew: true,
      form: { id: newUuid(), name: '', company: '', link: '', description: '', notes: '', category: selected ?? '', pinned: false, createdAt: new Date().toISOString() },
    });
  const startEdit = (service: ServiceRecord) => setEditing({ isNew: false, form: { ...service } });
  const togglePin = (service: ServiceRecord) =>
    change((c) => ({ ...c, services: c.services.map((s) => (s.id === service.id ? { ...s, pinned: !s.pinned } : s)) }));

  const card = (service: ServiceRecord, compact: boolean) => (
    <ServiceCard key={service.id} service={service} compact={compact} onEdit={() => startEdit(service)} onDelete={() => setDeleting(service)} onPin={() => togglePin(service)} />
  );

  return (
    <PageHeader
      title="Services"
      icon={<Boxes size={28} />}
      actions={
        <Button onClick={startAdd} disabled={!loaded}>
          <Plus size={16} aria-hidden /> Add service
        </Button>
      }
    >
      {typeof loadState === 'object' && (
        <div className="mb-4">
          <LoadFailure message={loadState.failed} onRetry={() => void load()} />
        </div>
      )}
      <SaveFailure message={saveFailure} />
      <div className="grid gap-6 lg:grid-cols-[220px_minmax(0,1fr)]">
        <aside aria-label="Categories" className="self-start">
          <div className="flex items-center justify-between mb-2">
            <h2 className="text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">Categories</h2>
            <button
              type="button"
              aria-label="Add category"
              title="Add category"
              disabled={!loaded}
              onClick={() => setAddingCategory(true)}
              className="rounded p-1 text-[var(--pallox-muted)] hover:bg-[var(--pallox-panel-hover)] hover:text-[var(--pallox-text)] disabled:opacity-40"
            >
              <Plus size={14} />
            </button>
          </div>
          <ul className="flex flex-col gap-0.5" data-testid="service-categories">
            <CategoryButton label="All" count={services.length} active={selected === null} onClick={() => setSelected(null)} />
            {categories.map((name) => (
              <CategoryButton key={name} label={name} count={countIn(services, name)} active={selected === name} onClick={() => setSelected(name)} />
            ))}
          </ul>
        </aside>
        <div className="min-w-0">
          {view.pinned.length > 0 && (
            <section className="mb-6" aria-label="Pinned">
              <h2 className="mb-2 flex items-center gap-1.5 text-sm font-semibold">
                <Star size={14} aria-hidden className="text-amber-500" /> Pinned
              </h2>
              <div className="flex gap-3 overflow-x-auto pb-2" data-testid="pinned-strip">
                {view.pinned.map((s) => card(s, true))}
              </div>
            </section>
          )}
          {(view.pinned.length > 0 || view.rest.length > 0) && (
            <section aria-label={selected ?? 'All services'}>
              <h2 className="mb-2 text-sm font-semibold">{selected ?? 'All services'}</h2>
              <div className="grid gap-3 sm:grid-cols-2 xl:grid-cols-3" data-testid="services-grid">
                {view.rest.map((s) => card(s, false))}
              </div>
            </section>
          )}
          {loaded && view.pinned.length === 0 && view.rest.length === 0 && (
            <Card className="p-10 text-center">
              <Boxes size={32} aria-hidden className="mx-auto mb-3 text-[var(--pallox-muted)]" />
              <p className="font-semibold">No services yet.</p>
              <p className="mt-1 text-sm text-[var(--pallox-muted)]">Add dev tools, APIs, hosting, and more.</p>
              <Button className="mt-4" onClick={startAdd}>
                <Plus size={16} aria-hidden /> Add your first service
              </Button>
            </Card>
          )}
        </div>
      </div>
      <ServiceDialog
        editing={editing}
        categories={categories}
        onClose={() => setEditing(null)}
        onSave={(record) => {
          change((c) => ({ ...c, services: withService(c.services, finishedRecord(record)) }));
          setEditing(null);
        }}
      />
      <ConfirmRemoveOf
        item={deleting}
        title="Delete service"
        confirmLabel="Delete"
        onClose={() => setDeleting(null)}
        onRemove={(gone) => change((c) => ({ ...c, services: c.services.filter((s) => s.id !== gone.id) }))}
      >
        <p className="text-sm">Delete {deleting?.name || 'Unnamed'}?</p>
      </ConfirmRemoveOf>
      <CategoryDialog
        open={addingCategory}
        categories={categories}
        onClose={() => setAddingCategory(false)}
        onAdd={(name) => {
          change((c) => ({ ...c, categories: withCategory(c.categories, name) }));
          setAddingCategory(false);
        }}
      />
    </PageHeader>
  );
}

function CategoryButton({ label, count, active, onClick }: { label: string; count: number; active: boolean; onClick: () => void }) {
  return (
    <li>
      <button
        type="button"
        aria-pressed={active}
        onClick={onClick}
        className={`w-full flex items-center justify-between rounded-md px-3 py-1.5 text-sm text-left ${
          active ? 'bg-[#22c55e]/10 text-[#16a34a] dark:text-[#4ade80] font-medium' : 'hover:bg-[var(--pallox-panel-hover)]'
        }`}
      >
        <span className="truncate">{label}</span>
        <span className="text-xs text-[var(--pallox-muted)]">{count}</span>
      </button>
    </li>
  );
}

function ServiceIcon({ icon, size }: { icon?: string; size: number }) {
  const src = safeImageSrc(icon);
  return src ? (
    <img src={src} alt="" width={size} height={size} className="shrink-0 rounded-md object-cover" style={{ width: size, height: size }} />
  ) : (
    <span className="shrink-0 flex items-center justify-center rounded-md bg-zinc-900/5 dark:bg-white/[.06] text-[var(--pallox-muted)]" style={{ width: size, height: size }}>
      <Boxes size={size / 2} aria-hidden />
    </span>
  );
}

function IconButton({ label, onClick, children }: { label: string; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      onClick={(event) => {
        event.stopPropagation();
        onClick();
      }}
      className="rounded p-1 text-[var(--pallox-muted)] hover:bg-[var(--pallox-panel-hover)] hover:text-[var(--pallox-text)]"
    >
      {children}
    </button>
  );
}

function ServiceCard({ service, compact, onEdit, onDelete, onPin }: { service: ServiceRecord; compact: boolean; onEdit: () => void; onDelete: () => void; onPin: () => void }) {
  const name = service.name || 'Unnamed';
  return (
    <div
      data-testid={compact ? 'pinned-card' : 'service-card'}
      onClick={compact ? undefined : onEdit}
      className={`group relative flex gap-3 rounded-xl border border-[var(--pallox-border)] bg-[var(--pallox-panel)] p-3 transition-colors ${
        compact ? 'w-64 shrink-0 items-center' : 'cursor-pointer hover:bg-[var(--pallox-panel-hover)] hover:border-[#22c55e]/25'
      }`}
    >
      <ServiceIcon icon={service.icon} size={compact ? 32 : 40} />
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-1">
          <span className="font-semibold truncate flex-1">{name}</span>
          <span className="flex items-center opacity-0 transition-opacity group-hover:opacity-100 group-focus-within:opacity-100">
            <IconButton label={service.pinned ? 'Unpin' : 'Pin to top'} onClick={onPin}>
              {service.pinned ? <PinOff size={14} /> : <Pin size={14} />}
            </IconButton>
            {service.link && (
              <span onClick={(event) => event.stopPropagation()} className="inline-flex">
                <ExternalLink href={service.link} title={`Open ${name}`} className="inline-flex rounded p-1 text-[var(--pallox-muted)] hover:bg-[var(--pallox-panel-hover)] hover:text-[var(--pallox-text)]">
                  <ExternalLinkIcon size={14} aria-hidden />
                  <span className="sr-only">Open {name}</span>
                </ExternalLink>
              </span>
            )}
            <IconButton label={`Edit ${name}`} onClick={onEdit}>
              <Pencil size={14} />
            </IconButton>
            <IconButton label={`Delete ${name}`} onClick={onDelete}>
              <Trash2 size={14} />
            </IconButton>
          </span>
        </div>
        {service.company && <p className="text-xs text-[var(--pallox-muted)] truncate">{service.company}</p>}
        {!compact && service.description && <p className="mt-1 text-sm text-[var(--pallox-muted)] line-clamp-2">{service.description}</p>}
      </div>
    </div>
  );
}

function ServiceDialog({
  editing, categories, onClose, onSave,
}: {
  editing: { form: ServiceRecord; isNew: boolean } | null;
  categories: string[];
  onClose: () => void;
  onSave: (record: ServiceRecord) => void;
}) {
  // The form follows the record being edited in the same render, so the fields are there when the
  // dialog opens; the name takes focus once the dialog is shown (its effect runs before this one).
  const [form, setForm] = useState<ServiceRecord | null>(editing ? editing.form : null);
  const [formFor, setFormFor] = useState(editing);
  if (formFor !== editing) {
    setFormFor(editing);
    setForm(editing ? editing.form : null);
  }
  const picker = useRef<HTMLInputElement>(null);
  const nameField = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (editing) nameField.current?.focus();
  }, [editing]);
  const set = (patch: Partial<ServiceRecord>) => setForm((f) => (f ? { ...f, ...patch } : f));

  const pickIcon = async (file: File | undefined) => {
    if (picker.current) picker.current.value = '';
    if (!file || !file.type.startsWith('image/')) return;
    try {
      const icon = await compressPictureFile(file, ICON_MAX_SIDE, ICON_QUALITY);
      set({ icon });
    } catch (error) {
      console.error('Failed to add icon:', error);
    }
  };

  const icon = safeImageSrc(form?.icon);
  const categoryOptions = categories.map((c) => ({ value: c, label: c }));
  return (
    <Modal open={editing !== null} onClose={onClose} title={editing?.isNew ? 'Add service' : 'Edit service'} wide>
      {form && (
        <div className="flex flex-col gap-4">
          <div className="flex gap-5">
            <div className="flex flex-col items-center gap-1">
              <span className="text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">Icon</span>
              <button
                type="button"
                aria-label="Choose icon"
                onClick={() => picker.current?.click()}
                className="flex h-20 w-20 items-center justify-center overflow-hidden rounded-xl border-2 border-dashed border-[var(--pallox-border)] hover:border-[#22c55e]/50"
              >
                {icon ? <img src={icon} alt="Icon" data-testid="service-icon-preview" className="h-full w-full object-cover" /> : <ImagePlus size={22} aria-hidden className="text-[var(--pallox-muted)]" />}
              </button>
              {icon && (
                <button type="button" onClick={() => set({ icon: undefined })} className="text-xs text-red-600 hover:underline dark:text-red-400">
                  Remove
                </button>
              )}
              <input ref={picker} type="file" hidden accept="image/*" data-testid="service-icon-input" onChange={(e) => void pickIcon(e.target.files?.[0])} />
            </div>
            <div className="flex-1 grid gap-4 sm:grid-cols-2">
              <TextField ref={nameField} label="Service name" placeholder="e.g. Claude API" value={form.name} onChange={(e) => set({ name: e.target.value })} />
              <TextField label="Company" placeholder="e.g. Anthropic" value={form.company} onChange={(e) => set({ company: e.target.value })} />
              <TextField label="Link" type="url" placeholder="https://..." value={form.link} onChange={(e) => set({ link: e.target.value })} />
              <div>
                <span className="block mb-1.5 text-xs font-bold uppercase tracking-wide text-[var(--pallox-muted)]">Category</span>
                <SelectMenu value={form.category} onChange={(category) => set({ category })} options={categoryOptions} placeholder="Select..." />
              </div>
            </div>
          </div>
          <p className="text-xs text-[var(--pallox-muted)]">Images are compressed to save space.</p>
          <TextArea label="Description" rows={2} placeholder="What is this service for?" value={form.description} onChange={(e) => set({ description: e.target.value })} />
          <TextArea label="Notes" rows={3} placeholder="API keys, usage tips, etc." value={form.notes} onChange={(e) => set({ notes: e.target.value })} />
          <DialogActions onCancel={onClose} variant="ghost">
            <Button onClick={() => onSave(form)} disabled={!form.name.trim()}>
              {editing?.isNew ? 'Add' : 'Save'}
            </Button>
          </DialogActions>
        </div>
      )}
    </Modal>
  );
}

function CategoryDialog({ open, categories, onClose, onAdd }: { open: boolean; categories: string[]; onClose: () => void; onAdd: (name: string) => void }) {
  const [name, setName] = useState('');
  useEffect(() => {
    if (open) setName('');
  }, [open]);
  return (
    <NameDialog
      open={open}
      title="Add category"
      label="Category name"
      placeholder="e.g. Vidcoding"
      value={name}
      onChange={setName}
      onCancel={onClose}
      onSubmit={() => onAdd(name)}
      canSubmit={canAddCategory(categories, name)}
      submitLabel="Add"
    />
  );
}
