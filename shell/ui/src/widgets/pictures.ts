// Pictures taken from the user or from stored records: only inline data URLs are shown, and picture
// files are read with a size cap so that the whole project list stays under the backend's body cap.

export const MAX_PICTURE_BYTES = 2 * 1024 * 1024;
export const PICTURE_TOO_LARGE = 'Picture too large (max 2 MB)';

/** The value when it is an inline picture ("data:image/…"), else undefined: never a remote address. */
export function safeImageSrc(value: unknown): string | undefined {
  return typeof value === 'string' && /^data:image\//i.test(value) ? value : undefined;
}

/** The value when it is an inline video ("data:video/…"), else undefined. */
export function safeVideoSrc(value: unknown): string | undefined {
  return typeof value === 'string' && /^data:video\//i.test(value) ? value : undefined;
}

/** Reads a file as a data URL. */
export function readFileAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(typeof reader.result === 'string' ? reader.result : '');
    reader.onerror = () => reject(reader.error ?? new Error('Could not read the file'));
    reader.readAsDataURL(file);
  });
}

/** Reads a picture the user chose; a file over 2 MB is refused with "Picture too large (max 2 MB)". */
export async function readPictureFile(file: Blob, maxBytes = MAX_PICTURE_BYTES): Promise<string> {
  if (file.size > maxBytes) throw new Error(PICTURE_TOO_LARGE);
  return readFileAsDataUrl(file);
}

/** Size of a picture fitted so that its longer side is at most `maxSide` (kept when it already fits). */
export function fittedSize(width: number, height: number, maxSide: number): { width: number; height: number } {
  if (width <= maxSide && height <= maxSide) return { width, height };
  const scale = maxSide / Math.max(width, height);
  return { width: Math.round(width * scale), height: Math.round(height * scale) };
}

/**
 * Loads a picture file, fits it within `maxSide` pixels on its longer side and re-encodes it as a
 * JPEG data URL. Fails with "Failed to load image" or "Canvas not supported".
 */
export function compressPictureFile(file: Blob, maxSide = 800, quality = 0.7): Promise<string> {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const img = new Image();
    img.onload = () => {
      URL.revokeObjectURL(url);
      try {
        const size = fittedSize(img.naturalWidth || img.width, img.naturalHeight || img.height, maxSide);
        const canvas = document.createElement('canvas');
        canvas.width = size.width;
        canvas.height = size.height;
        const ctx = canvas.getContext('2d');
        if (!ctx) return reject(new Error('Canvas not supported'));
        ctx.drawImage(img, 0, 0, size.width, size.height);
        resolve(canvas.toDataURL('image/jpeg', quality));
      } catch (error) {
        reject(error instanceof Error ? error : new Error('Failed to add image'));
      }
    };
    img.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error('Failed to load image'));
    };
    img.src = url;
  });
}
