// What the tests that render screens and widgets share: a React root in the page for each test, and
// typing into a field as the browser hands it to React.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach } from 'vitest';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface PageArea {
  /** The element the root renders into, in the document's body. */
  host: HTMLDivElement;
  root: Root;
}

/**
 * A fresh root for each test of the enclosing block (or file): made before it in a new element of the
 * body; after it unmounted, and the body emptied (dialogs render into the body itself).
 */
export function pageArea(): PageArea {
  const area = {} as PageArea;
  beforeEach(() => {
    area.host = document.createElement('div');
    document.body.appendChild(area.host);
    area.root = createRoot(area.host);
  });
  afterEach(() => {
    act(() => area.root.unmount());
    area.host.remove();
    document.body.innerHTML = '';
  });
  return area;
}

const setInputValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;

/** Puts `text` into the field as typing does: the value set past React's own, then an input event. */
export function typeInto(input: HTMLInputElement, text: string) {
  act(() => {
    setInputValue.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
