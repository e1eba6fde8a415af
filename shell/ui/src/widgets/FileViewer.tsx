// An overlay that shows a stored image or PDF from a Blob of its real type (never by navigating to a
// data: address, and never as HTML, which would run inside the page).
import { useEffect, useMemo } from 'react';
import { viewableBlob } from '../files/fileKinds';
import { Modal } from './Modal';

export interface FileViewerProps {
  /** The file as a data URL, or null when closed. */
  dataUrl: string | null;
  name: string;
  onClose: () => void;
}

export function FileViewer({ dataUrl, name, onClose }: FileViewerProps) {
  const blob = useMemo(() => (dataUrl ? viewableBlob(dataUrl) : null), [dataUrl]);
  const url = useMemo(() => (blob ? URL.createObjectURL(blob) : null), [blob]);
  useEffect(() => () => {
    if (url) URL.revokeObjectURL(url);
  }, [url]);

  return (
    <Modal open={dataUrl !== null} onClose={onClose} title={name} wide>
      <div data-testid="file-viewer">
        {!blob && <p className="text-sm text-[var(--pallox-muted)]">This file is not an image or a PDF, so it is not shown.</p>}
        {blob && url && blob.type === 'application/pdf' && <iframe title={name} src={url} className="h-[70vh] w-full rounded-lg border-0" />}
        {blob && url && blob.type !== 'application/pdf' && <img src={url} alt={name} className="mx-auto max-h-[70vh] max-w-full rounded-lg" />}
      </div>
    </Modal>
  );
}
