// The one Markdown converter of the page: a fixed set of line-by-line block rules and inline rules,
// producing HTML whose elements carry "md-*" classes. No tables, images, nested lists or raw HTML.

/** Replaces "&", "<" and ">" with their character references (quotes are left as they are). */
export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function unescapeHtml(text: string): string {
  return text.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');
}

function escapeAttribute(text: string): string {
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

export type LinkTarget = { kind: 'external'; href: string } | { kind: 'internal'; href: string } | { kind: 'none' };

/**
 * What a link target may become: http, https and mailto addresses (scheme in any case, leading blanks
 * ignored) leave the page, a path starting with one "/" navigates inside it, anything else is text.
 */
export function classifyLinkTarget(raw: string): LinkTarget {
  const target = raw.trim();
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(target);
  if (scheme) {
    const name = scheme[1].toLowerCase();
    return name === 'http' || name === 'https' || name === 'mailto' ? { kind: 'external', href: target } : { kind: 'none' };
  }
  if (target.startsWith('/') && !target.startsWith('//') && !target.startsWith('/\\')) {
    return { kind: 'internal', href: target };
  }
  return { kind: 'none' };
}

// Pieces set aside while emphasis runs are held in a table and stand in the line as a marker made of
// characters the input cannot hold (NUL is removed from the input first).
const MARK = '\u0000';
const HELD = /\u0000(\d+)\u0000/g;

// Each rule runs only when its marker is in the text: a replace that finds nothing changes nothing.
function emphasis(text: string): string {
  if (text.includes('***')) text = text.replace(/\*\*\*(.+?)\*\*\*/g, '<strong><em>$1</em></strong>');
  if (text.includes('**')) text = text.replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>');
  if (text.includes('__')) text = text.replace(/__(.+?)__/g, '<strong>$1</strong>');
  if (text.includes('*')) text = text.replace(/\*(.+?)\*/g, '<em>$1</em>');
  if (text.includes('_')) text = text.replace(/_(.+?)_/g, '<em>$1</em>');
  if (text.includes('~~')) text = text.replace(/~~(.+?)~~/g, '<del>$1</del>');
  return text;
}

/** The inline rules for one line: escape, code spans, links, emphasis. */
export function inlineMarkdown(line: string): string {
  let held: string[] | null = null;
  const hold = (html: string) => {
    held ??= [];
    held.push(html);
    return `${MARK}${held.length - 1}${MARK}`;
  };
  // Most lines are plain words: each rule runs only when its marker character is in the line.
  let text = line.includes(MARK) ? line.replace(/\u0000/g, '\uFFFD') : line;
  if (ESCAPED.test(text)) text = escapeHtml(text);
  // Code spans first, so nothing inside them is read as emphasis or a link.
  if (text.includes('`')) text = text.replace(/`([^`]+)`/g, (_m, code: string) => hold(`<code class="md-code-inline">${code}</code>`));
  // Links next: the target is set aside whole; the text keeps its emphasis.
  if (text.includes('](')) text = text.replace(/\[([^\]]*)\]\(([^)]*)\)/g, (_m, label: string, escapedTarget: string) => {
    const target = classifyLinkTarget(unescapeHtml(escapedTarget));
    if (target.kind === 'none') return label;
    const internal = target.kind === 'internal' ? ' data-md-internal="1"' : '';
    return hold(`<a class="md-link" href="${escapeAttribute(target.href)}"${internal}>`) + label + hold('</a>');
  });
  if (EMPHASIS.test(text)) text = emphasis(text);
  // A held piece never holds a marker itself, so one pass puts every piece back.
  const pieces: string[] | null = held;
  return pieces ? text.replace(HELD, (_m, index: string) => pieces[Number(index)] ?? '') : text;
}

const ESCAPED = /[&<>]/;
const EMPHASIS = /[*_~]/;
const HEADING = /^(#{1,6})\s+(.+)$/;
const RULE = /^(-{3,}|\*{3,}|_{3,})$/;
const BULLET = /^[-*+]\s+(.+)$/;
const NUMBERED = /^\d+\.\s+(.+)$/;

/** Converts Markdown text to an HTML fragment, its blocks joined with line breaks. */
export function markdownToHtml(markdown: string): string {
  const out: string[] = [];
  let inCode = false;
  let codeLines: string[] = [];
  let list: 'none' | 'ul' | 'ol' = 'none';

  const closeList = () => {
    if (list !== 'none') out.push(`</${list}>`);
    list = 'none';
  };
  const openList = (kind: 'ul' | 'ol') => {
    if (list === kind) return;
    closeList();
    out.push(`<${kind} class="md-${kind}">`);
    list = kind;
  };
  const emitCode = () => {
    out.push(`<pre class="md-code-block"><code>${escapeHtml(codeLines.join('\n'))}</code></pre>`);
    codeLines = [];
  };

  const text = markdown.includes('\r') ? markdown.replace(/\r\n?/g, '\n') : markdown;
  for (const rawLine of text.split('\n')) {
    if (rawLine.includes('```') && rawLine.trimStart().startsWith('```')) {
      if (inCode) {
        emitCode();
        inCode = false;
      } else {
        closeList();
        inCode = true;
      }
      continue;
    }
    if (inCode) {
      codeLines.push(rawLine);
      continue;
    }
    const line = rawLine.trim();
    if (line === '') {
      closeList();
      continue;
    }
    // The block rules in their order, each tried only on lines starting with its character.
    const first = line.charCodeAt(0);
    let match: RegExpExecArray | null = null;
    if (first === 0x23 /* # */ && (match = HEADING.exec(line))) {
      closeList();
      const level = match[1].length;
      out.push(`<h${level} class="md-h${level}">${inlineMarkdown(match[2])}</h${level}>`);
    } else if ((first === 0x2d /* - */ || first === 0x2a /* * */ || first === 0x5f /* _ */) && RULE.test(line)) {
      closeList();
      out.push('<hr class="md-hr">');
    } else if (first === 0x3e /* > */ && line.startsWith('> ')) {
      closeList();
      out.push(`<blockquote class="md-blockquote">${inlineMarkdown(line.slice(2))}</blockquote>`);
    } else if ((first === 0x2d || first === 0x2a || first === 0x2b /* + */) && (match = BULLET.exec(line))) {
      openList('ul');
      out.push(`<li>${inlineMarkdown(match[1])}</li>`);
    } else if (first >= 0x30 && first <= 0x39 && (match = NUMBERED.exec(line))) {
      openList('ol');
      out.push(`<li>${inlineMarkdown(match[1])}</li>`);
    } else {
      closeList();
      out.push(`<p class="md-p">${inlineMarkdown(line)}</p>`);
    }
  }
  if (inCode) emitCode();
  closeList();
  return out.join('\n');
}
