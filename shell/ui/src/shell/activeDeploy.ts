// Tracks whether this page asked the shell for the deployment bubble, so show and hide go out once each.
export interface BubbleDeps {
  show: () => Promise<void>;
  hide: () => Promise<void>;
}

export class BubbleTracker {
  private shown = false;
  constructor(private deps: BubbleDeps) {}

  /** Applies one active-deploy answer; failures leave the state as it was so the next pass retries. */
  async update(active: boolean): Promise<void> {
    try {
      if (active && !this.shown) {
        await this.deps.show();
        this.shown = true;
      } else if (!active && this.shown) {
        await this.deps.hide();
        this.shown = false;
      }
    } catch {
      /* retried on the next pass */
    }
  }

  get isShown(): boolean {
    return this.shown;
  }
}
