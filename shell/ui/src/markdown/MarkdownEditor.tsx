// A Markdown text with the three editing modes "Edit", "Split" and "Preview", and the save status
// line of its screen's autosave.
import { useDeferredValue, useEffect, useId, useState } from 'react';
import { MarkdownPreview } from './MarkdownPreview';
import { saveStatusText, type SaveStatus } from '../state/autosave';
import { SegmentedSwitch } from '../widgets/SegmentedSwitch';

export type EditorMode = 'edit' | 'split' | 'preview';

const MODES: Array<[EditorMode, string]> = [
  ['edit', 'Edit'],
  ['split', 'Split'],
  ['preview', 'Preview'],
];

export interface MarkdownEditorProps {
  value: string;
  onChange?: (value: string) => void;
  placeholder?: string;
  /** The mode it opens in (documents open in "Preview"). */
  initialMode?: EditorMode;
  readOnly?: boolean;
  status?: SaveStatus;
  /** Label of the text area for assistive technology. */
  label?: string;
  minHeight?: number;
}

/** From this length on, the preview follows the text once typing pauses. */
const LARGE_TEXT_CHARS = 20000;
const PREVIEW_PAUSE_MS = 200;

/**
 * The text the preview shows. A keystroke renders the text area alone: the preview follows in a
 * render of its own right after it (React's deferred value, dropped when the next keystroke comes
 * first), and for a large text only once typing pauses, so no keystroke waits for the whole document
 * to be converted again. Either way it ends on the current text.
 */
export function usePreviewText(value: string): string {
  const [paused, setPaused] = useState(value);
  const large = value.length >= LARGE_TEXT_CHARS;
  useEffect(() => {
    if (!large) return;
    const timer = setTimeout(() => setPaused(value), PREVIEW_PAUSE_MS);
    return () => clearTimeout(timer);
  }, [value, large]);
  return useDeferredValue(large ? paused : value);
}

export function ModeSwitch({ mode, onMode }: { mode: EditorMode; onMode: (mode: EditorMode) => void }) {
  return <SegmentedSwitch label="Editor mode" options={MODES} value={mode} onChange={onMode} size="small" tone="indigo" placement="" />;
}

export function MarkdownEditor({
  value,
  onChange,
  placeholder,
  initialMode = 'edit',
  readOnly = false,
  status,
  label = 'Content',
  minHeight = 320,
}: MarkdownEditorProps) {
  const [mode, setMode] = useState<EditorMode>(initialMode);
  const textId = useId();
  const statusText = status ? saveStatusText(status) : '';
  const failed = status?.kind === 'failed';

  const editor = (
    <textarea
      id={textId}
      aria-label={label}
      value={value}
      readOnly={readOnly}
      placeholder={placeholder}
      onChange={(event) => onChange?.(event.target.value)}
      spellCheck={false}
      style={{ minHeight }}
      className="h-full w-full resize-y rounded-lg border border-[var(--pallox-border)] bg-black/[.03] p-3 font-mono text-sm outline-none focus:border-indigo-500/60 dark:bg-white/[.03]"
    />
  );
  const previewText = usePreviewText(value);
  const preview = previewText.trim() ? (
    <MarkdownPreview content={previewText} />
  ) : (
    <p className="text-sm text-[var(--pallox-muted)]">Nothing to preview</p>
  );

  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center justify-between gap-3">
        <ModeSwitch mode={mode} onMode={setMode} />
        <span role="status" aria-live="polite" className={`text-xs ${failed ? 'text-red-600 dark:text-red-300' : 'text-[var(--pallox-muted)]'}`}>
          {statusText}
        </span>
      </div>
      {mode === 'edit' && editor}
      {mode === 'preview' && <div className="rounded-lg border border-[var(--pallox-border)] p-4" style={{ minHeight }}>{preview}</div>}
      {mode === 'split' && (
        <div className="grid grid-cols-2 gap-3">
          <div className="flex flex-col gap-1">
            <span className="text-xs font-semibold uppercase tracking-wide text-[var(--pallox-muted)]">Markdown</span>
            {editor}
          </div>
          <div className="flex flex-col gap-1">
            <span className="text-xs font-semibold uppercase tracking-wide text-[var(--pallox-muted)]">Preview</span>
            {/* A pane of its own height that scrolls: a change in the text never lays the preview out again. */}
            <div className="overflow-auto rounded-lg border border-[var(--pallox-border)] p-4" style={{ minHeight, height: `max(${minHeight}px, 70vh)`, contain: 'strict' }}>
              {preview}
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
