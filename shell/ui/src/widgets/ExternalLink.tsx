// Links to other sites and addresses inside the page: only http and https leave the page, and only
// "/…" paths (never "//host") navigate inside it. Anything else is shown as plain text.
import type { ReactNode } from 'react';

/** The address when it is an absolute http or https URL, else null. */
export function safeExternalHref(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const text = value.trim();
  if (!/^https?:\/\//i.test(text)) return null;
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:' ? text : null;
  } catch {
    return null;
  }
}

/** The path when it stays inside the page: it starts with "/" and not with "//" (or "/\"). */
export function safeInternalPath(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  if (!value.startsWith('/') || value.startsWith('//') || value.startsWith('/\\')) return null;
  return value;
}

export interface ExternalLinkProps {
  href: unknown;
  children?: ReactNode;
  className?: string;
  title?: string;
}

/** Opens an http(s) address in a new tab without opener or referrer; any other value shows as text. */
export function ExternalLink({ href, children, className = '', title }: ExternalLinkProps) {
  const safe = safeExternalHref(href);
  const content = children ?? (typeof href === 'string' ? href : '');
  if (!safe) {
    return (
      <span className={className} title={title}>
        {content}
      </span>
    );
  }
  return (
    <a href={safe} target="_blank" rel="noopener noreferrer" className={className} title={title}>
      {content}
    </a>
  );
}

/** Opens an http(s) address in a new window without opener or referrer; anything else is ignored. */
export function openExternal(href: unknown): boolean {
  const safe = safeExternalHref(href);
  if (!safe) return false;
  window.open(safe, '_blank', 'noopener,noreferrer');
  return true;
}
