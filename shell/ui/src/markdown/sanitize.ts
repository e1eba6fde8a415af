// The sanitiser every converted Markdown fragment passes before it enters the page: exactly the
// converter's elements, `class` and `href` (http, https, mailto or an in-app path), nothing else.
import DOMPurify from 'dompurify';

const ALLOWED_TAGS = ['h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'p', 'ul', 'ol', 'li', 'blockquote', 'hr', 'pre', 'code', 'strong', 'em', 'del', 'a'];
const ALLOWED_ATTR = ['class', 'href', 'data-md-internal'];
const ALLOWED_URI = /^(?:https?:|mailto:|\/(?![/\\]))/i;

let purifier: ReturnType<typeof DOMPurify> | null = null;

function instance(): ReturnType<typeof DOMPurify> {
  if (purifier) return purifier;
  purifier = DOMPurify(window);
  // The in-app marker follows the address that passed: set on an in-app path, dropped elsewhere (the
  // attribute check above removes data attributes, so it is put back here).
  purifier.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName !== 'A') return;
    const href = node.getAttribute('href') ?? '';
    const internal = href.startsWith('/') && !href.startsWith('//') && !href.startsWith('/\\');
    if (internal) node.setAttribute('data-md-internal', '1');
    else node.removeAttribute('data-md-internal');
  });
  return purifier;
}

/** The fragment with everything outside the converter's vocabulary removed. */
export function sanitizeMarkdownHtml(html: string): string {
  return instance().sanitize(html, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOWED_URI_REGEXP: ALLOWED_URI,
    ALLOW_DATA_ATTR: false,
    RETURN_TRUSTED_TYPE: false,
  }) as string;
}

/** Outside links open in a new tab without access to the page (set after sanitising, which drops `target`). */
export function markOutsideLinks(root: HTMLElement): void {
  for (const link of Array.from(root.querySelectorAll('a[href]'))) {
    if (link.hasAttribute('data-md-internal')) continue;
    link.setAttribute('target', '_blank');
    link.setAttribute('rel', 'noopener noreferrer');
  }
}
