// The Library screen's texts and category icons, apart from the screen.
import { Boxes, Brain, Code2, Folder, Layers, NotebookPen, Paperclip, Sparkles, Terminal, type LucideIcon } from 'lucide-react';
import type { LibraryImportAnswer, LibraryPreview } from '../../api/library';

export const ARCHIVE_NAME = 'tovin-library.olvlib';
export const DEFAULT_ROOT = '~/Olvanor/Library';

const ICONS = new Map<string, LucideIcon>([
  ['knowledge', Brain],
  ['notes', NotebookPen],
  ['chunks', Code2],
  ['capabilities', Sparkles],
  ['commands', Terminal],
  ['services', Boxes],
  ['attachments', Paperclip],
  ['collections', Layers],
]);

/** The icon of a category folder; a folder icon for an id the screen does not know. */
export const categoryIcon = (id: string): LucideIcon => ICONS.get(id) ?? Folder;

/** "<n> file(s) found across <m> categories." of a preview. */
export function previewSummary(preview: LibraryPreview): string {
  const files = Array.isArray(preview.files) ? preview.files.length : 0;
  const categories = preview.categories && typeof preview.categories === 'object' ? Object.keys(preview.categories).length : 0;
  return `${files} file(s) found across ${categories} categories.`;
}

/** The conflict line of a preview, or "" without conflicts. */
export function previewConflicts(preview: LibraryPreview): string {
  const count = Array.isArray(preview.conflicts) ? preview.conflicts.length : 0;
  return count ? `${count} conflict(s) will be preserved and skipped.` : '';
}

/** What the screen says after an import, and whether the preview stays. */
export function importOutcome(answer: LibraryImportAnswer | null): { message: string; keepPreview: boolean } {
  const imported = `Imported ${Number(answer?.imported ?? 0)} file(s) into My Library.`;
  const conflicts = Array.isArray(answer?.conflicts) ? answer.conflicts.length : 0;
  if (conflicts) return { message: `${imported} ${conflicts} conflict(s) were preserved and skipped.`, keepPreview: false };
  return { message: imported, keepPreview: false };
}
