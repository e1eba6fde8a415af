// A packing worker of the zip writer: reads a batch of entries (files are read here, off the page's
// thread, all at once) and answers them packed, their buffers handed over rather than copied.
import { packEntry, type PackedEntry } from './zipPack';

export interface PackRequest {
  id: number;
  entries: { name: string; data: Uint8Array | Blob }[];
}
export type PackAnswer = { id: number; packed: PackedEntry[] } | { id: number; error: string };

const scope = self as unknown as { onmessage: ((event: MessageEvent<PackRequest>) => void) | null; postMessage(message: PackAnswer, transfer: Transferable[]): void };

scope.onmessage = async (event) => {
  const { id, entries } = event.data;
  try {
    const bytes = await Promise.all(entries.map(({ data }) => (data instanceof Uint8Array ? data : data.arrayBuffer().then((b) => new Uint8Array(b)))));
    const packed = entries.map(({ name }, i) => packEntry(name, bytes[i]));
    scope.postMessage({ id, packed }, packed.map((p) => p.data.buffer as ArrayBuffer));
  } catch (error) {
    scope.postMessage({ id, error: error instanceof Error ? error.message : String(error) }, []);
  }
};
