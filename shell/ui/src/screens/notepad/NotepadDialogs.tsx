// The Notepad's dialogs: new and renamed folders, a new link, moving a note, and promoting it into
// the Knowledge Base. Each action answers null on success or the text of its failure.
import { useEffect, useState, type FormEvent } from 'react';
import { Button } from '../../widgets/Button';
import { DialogActions } from '../../widgets/DialogActions';
import { Modal } from '../../widgets/Modal';
import { SelectField, TextField } from '../../widgets/TextField';
import { splitList } from '../../widgets/util';
import { PROMOTE_CATEGORIES, type NoteLink } from './rules';

export type DialogState =
  | null
  | { kind: 'new-folder' }
  | { kind: 'rename-folder'; folder: string }
  | { kind: 'add-link' }
  | { kind: 'move' }
  | { kind: 'promote'; title: string };

export interface NotepadDialogsProps {
  dialog: DialogState;
  setDialog: (dialog: DialogState) => void;
  folders: string[];
  currentFolder: string;
  onAddLink: (link: NoteLink) => void;
  onMove: (target: string) => Promise<string | null>;
  onCreateFolder: (name: string) => Promise<string | null>;
  onRenameFolder: (from: string, to: string) => Promise<string | null>;
  onPromote: (title: string, category: string, tags: string[]) => Promise<string | null>;
}

function Failure({ text }: { text: string }) {
  return text ? (
    <p role="alert" className="text-sm text-red-600 dark:text-red-300">
      {text}
    </p>
  ) : null;
}

export function NotepadDialogs(props: NotepadDialogsProps) {
  const { dialog, setDialog } = props;
  const close = () => setDialog(null);
  return (
    <>
      <NameDialog
        open={dialog?.kind === 'new-folder'}
        title="New Folder"
        label="Folder name"
        submit="Create"
        onClose={close}
        onSubmit={async (name) => {
          const failure = await props.onCreateFolder(name);
          if (!failure) close();
          return failure;
        }}
      />
      <NameDialog
        open={dialog?.kind === 'rename-folder'}
        title="Rename Folder"
        label="New folder name"
        submit="Rename"
        initial={dialog?.kind === 'rename-folder' ? dialog.folder : ''}
        onClose={close}
        onSubmit={async (name) => {
          if (dialog?.kind !== 'rename-folder') return null;
          const failure = await props.onRenameFolder(dialog.folder, name);
          if (!failure) close();
          return failure;
        }}
      />
      <LinkDialog
        open={dialog?.kind === 'add-link'}
        onClose={close}
        onAdd={(link) => {
          props.onAddLink(link);
          close();
        }}
      />
      <MoveDialog open={dialog?.kind === 'move'} folders={props.folders} current={props.currentFolder} onClose={close} onMove={props.onMove} />
      <PromoteDialog
        open={dialog?.kind === 'promote'}
        initialTitle={dialog?.kind === 'promote' ? dialog.title : ''}
        onClose={close}
        onPromote={props.onPromote}
      />
    </>
  );
}

function NameDialog({
  open, title, label, submit, initial = '', onClose, onSubmit,
}: { open: boolean; title: string; label: string; submit: string; initial?: string; onClose: () => void; onSubmit: (name: string) => Promise<string | null> }) {
  const [name, setName] = useState(initial);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState('');
  useEffect(() => {
    if (open) {
      setName(initial);
      setFailure('');
    }
  }, [open, initial]);
  const send = async (e?: FormEvent) => {
    e?.preventDefault();
    if (!name.trim() || busy) return;
    setBusy(true);
    const text = await onSubmit(name.trim());
    setBusy(false);
    if (text) setFailure(text);
    else setName('');
  };
  return (
    <Modal open={open} onClose={() => !busy && onClose()} title={title}>
      <form onSubmit={(e) => void send(e)} className="flex flex-col gap-4">
        <TextField label={label} value={name} onChange={(e) => setName(e.target.value)} autoFocus disabled={busy} />
        <Failure text={failure} />
        <DialogActions onCancel={onClose} variant="ghost" busy={busy}>
          <Button type="submit" disabled={!name.trim() || busy}>
            {submit}
          </Button>
        </DialogActions>
      </form>
    </Modal>
  );
}

function LinkDialog({ open, onClose, onAdd }: { open: boolean; onClose: () => void; onAdd: (link: NoteLink) => void }) {
  const [label, setLabel] = useState('');
  const [url, setUrl] = useState('');
  useEffect(() => {
    if (open) {
      setLabel('');
      setUrl('');
    }
  }, [open]);
  const ready = label.trim() !== '' && url.trim() !== '';
  const add = (e?: FormEvent) => {
    e?.preventDefault();
    if (ready) onAdd({ label: label.trim(), url: url.trim() });
  };
  return (
    <Modal open={open} onClose={onClose} title="Add Link">
      <form onSubmit={add} className="flex flex-col gap-4">
        <TextField label="Label (e.g. Design Doc)" value={label} onChange={(e) => setLabel(e.target.value)} autoFocus />
        <TextField label="URL (e.g. https://...)" value={url} onChange={(e) => setUrl(e.target.value)} />
        <DialogActions onCancel={onClose} variant="ghost">
          <Button type="submit" disabled={!ready}>
            Add
          </Button>
        </DialogActions>
      </form>
    </Modal>
  );
}

function MoveDialog({
  open, folders, current, onClose, onMove,
}: { open: boolean; folders: string[]; current: string; onClose: () => void; onMove: (target: string) => Promise<string | null> }) {
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState('');
  useEffect(() => {
    if (open) setFailure('');
  }, [open]);
  const choose = async (target: string) => {
    setBusy(true);
    const text = await onMove(target);
    setBusy(false);
    if (text) setFailure(text);
    else onClose();
  };
  return (
    <Modal open={open} onClose={() => !busy && onClose()} title="Move to Folder">
      <div className="flex flex-col gap-2">
        {folders.map((f) => (
          <Button key={f} variant="secondary" className="justify-start" disabled={busy || f === current} onClick={() => void choose(f)}>
            {f}
            {f === current && <span className="text-xs text-[var(--pallox-muted)]">(current)</span>}
          </Button>
        ))}
        <Failure text={failure} />
      </div>
    </Modal>
  );
}

function PromoteDialog({
  open, initialTitle, onClose, onPromote,
}: { open: boolean; initialTitle: string; onClose: () => void; onPromote: (title: string, category: string, tags: string[]) => Promise<string | null> }) {
  const [title, setTitle] = useState(initialTitle);
  const [category, setCategory] = useState<string>(PROMOTE_CATEGORIES[0]);
  const [tags, setTags] = useState('');
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState('');
  useEffect(() => {
    if (open) {
      setTitle(initialTitle);
      setCategory(PROMOTE_CATEGORIES[0]);
      setTags('');
      setFailure('');
    }
  }, [open, initialTitle]);
  const confirm = async (e?: FormEvent) => {
    e?.preventDefault();
    if (busy) return;
    setBusy(true);
    setFailure('');
    const text = await onPromote(title.trim(), category, splitList(tags));
    setBusy(false);
    if (text) setFailure(text);
  };
  return (
    <Modal open={open} onClose={() => !busy && onClose()} title="Promote to Knowledge Base">
      <form onSubmit={(e) => void confirm(e)} className="flex flex-col gap-4">
        <p className="text-sm text-[var(--pallox-muted)]">
          This note will become a Knowledge Base entry and be removed from Personal Notes. A short reference note will stay in its place with a link to the entry.
        </p>
        <TextField label="Title" value={title} onChange={(e) => setTitle(e.target.value)} disabled={busy} />
        <SelectField id="promote-category" label="Category" value={category} disabled={busy} onChange={setCategory} options={PROMOTE_CATEGORIES} />
        <TextField label="Tags (comma-separated)" value={tags} onChange={(e) => setTags(e.target.value)} placeholder="docker, install, …" disabled={busy} />
        <Failure text={failure} />
        <DialogActions onCancel={onClose} variant="ghost" busy={busy}>
          <Button type="submit" disabled={busy}>
            {busy ? 'Promoting…' : 'Confirm'}
          </Button>
        </DialogActions>
      </form>
    </Modal>
  );
}
