// An overlay that shows a stored image or PDF from a Blob of its real type (never by navigating to a
// data: address, and never as HTML, which would run inside the page). Any other file is offered as a
// download ("Open file"), so that its content is never rendered by the page's origin.
import { useEffect, useMemo } from 'react';
import { dataUrlBytes, viewableBlob } from '../files/fileKinds';
import { Modal } from './Modal';

export interface FileViewerProps {
  /** The file as a data URL, or null when closed. */
  dataUrl: string | null;
  name: string;
  onClose: () => void;
}

const linkClass = 'text-sm font-semibold text-[var(--pallox-green)] hover:underline';

export function FileViewer({ dataUrl, name, onClose }: FileViewerProps) {
  const blob = useMemo(() => {
    if (!dataUrl) return null;
    const viewable = viewableBlob(dataUrl);
    if (viewable) return viewable;
    const bytes = dataUrlBytes(dataUrl);
    return bytes ? new Blob([bytes as BlobPart], { type: 'application/octet-stream' }) : null;
  }, [dataUrl]);
  const url = useMemo(() => (blob ? URL.createObjectURL(blob) : null), [blob]);
  useEffect(() => () => {
    if (url) URL.revokeObjectURL(url);
  }, [url]);
  const shown = blob && (blob.type === 'application/pdf' || blob.type.startsWith('image/'));

  return (
    <Modal open={dataUrl !== null} onClose={onClose} title={name} wide>
      <div data-testid="file-viewer">
        {url && (
          <p className="mb-3 text-right">
            {shown ? (
              <a href={url} target="_blank" rel="noopener noreferrer" className={linkClass}>
                Open in tab
              </a>
            ) : (
              <a href={url} download={name || 'file'} className={linkClass}>
                Open in tab
              </a>
            )}
          </p>
        )}
        {!blob && <p className="text-sm text-[var(--pallox-muted)]">This file could not be read.</p>}
        {blob && url && blob.type === 'application/pdf' && <iframe title={name} src={url} className="h-[70vh] w-full rounded-lg border-0" />}
        {blob && url && shown && blob.type !== 'application/pdf' && <img src={url} alt={name} className="mx-auto max-h-[70vh] max-w-full rounded-lg" />}
        {blob && url && !shown && (
          <div className="rounded-xl border border-[var(--pallox-border)] p-6 text-center" data-testid="file-card">
            <p className="font-mono text-sm">{name}</p>
            <a href={url} download={name || 'file'} className={`mt-3 inline-block ${linkClass}`}>
              Open file
            </a>
          </div>
        )}
      </div>
    </Modal>
  );
}
