// A card that opens a page the way a link does.
import type { KeyboardEvent } from 'react';

/**
 * The props of a card that opens a page: a click on it, or Enter while the card itself has focus.
 * Enter on a button within the card is that button's alone, so it never opens the page as well.
 */
export function linkCard(open: () => void) {
  return {
    role: 'link',
    tabIndex: 0,
    onClick: open,
    onKeyDown: (event: KeyboardEvent<HTMLElement>) => {
      if (event.key === 'Enter' && event.target === event.currentTarget) open();
    },
  } as const;
}
