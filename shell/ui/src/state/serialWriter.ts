// Writes of a whole document (the services catalogue, keys of the profiles document) one at a time:
// one write in flight, the newest state sent next, each awaited. Nothing is written before the
// document was loaded once, so a failed load can never be replaced by an empty list.
import { saveFailureText } from './autosave';

export interface SerialWriterOptions<T> {
  write: (state: T) => Promise<unknown>;
  /** Called with null after a write succeeded, or with "Not saved: <text>" after one failed. */
  onResult?: (failure: string | null) => void;
}

export class SerialWriter<T> {
  private loaded = false;
  private inFlight: Promise<void> | null = null;
  private queued: { state: T } | null = null;
  private waiters: Array<(ok: boolean) => void> = [];

  constructor(private readonly options: SerialWriterOptions<T>) {}

  /** The document was read successfully: writes may start. */
  markLoaded(): void {
    this.loaded = true;
  }

  isLoaded(): boolean {
    return this.loaded;
  }

  /**
   * Sends `state` once the write in flight is done; a newer state replaces one still waiting. Resolves
   * true when the write that carried this state (or a newer one) succeeded. Before a load it refuses.
   */
  submit(state: T): Promise<boolean> {
    if (!this.loaded) {
      this.options.onResult?.('Not saved: the stored list could not be read yet');
      return Promise.resolve(false);
    }
    this.queued = { state };
    const result = new Promise<boolean>((resolve) => this.waiters.push(resolve));
    if (!this.inFlight) this.inFlight = this.drain();
    return result;
  }

  /** Resolves once nothing is in flight or waiting. */
  async idle(): Promise<void> {
    while (this.inFlight) await this.inFlight;
  }

  private async drain(): Promise<void> {
    while (this.queued) {
      const { state } = this.queued;
      this.queued = null;
      const waiting = this.waiters;
      this.waiters = [];
      let ok = true;
      try {
        await this.options.write(state);
        this.options.onResult?.(null);
      } catch (error) {
        ok = false;
        this.options.onResult?.(saveFailureText(error));
      }
      for (const resolve of waiting) resolve(ok);
    }
    this.inFlight = null;
  }
}
