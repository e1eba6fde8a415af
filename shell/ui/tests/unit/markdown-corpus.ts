// A generated corpus of Markdown documents for the converter's equivalence test: every block rule, the
// inline markers alone, nested and unbalanced, link targets of every kind, and hostile text. Seeded, so
// the same call gives the same documents.

function random(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = ['word', 'a_b_c', 'snake_case_name', 'x', '42', 'é', '日本', '🙂', 'a*b', 'tab\there', 'amp&', '&amp;', '&lt;b&gt;', '1 < 2', '3 > 2', `"q"`, `'s'`, '\\*', '\u0000', '\u00000\u0000', '\u00001\u0000', '\uFFFD'];
const MARKERS = ['*', '**', '***', '****', '_', '__', '___', '~', '~~', '~~~', '`', '``', '[', ']', '(', ')', '](', '[]()', '<', '>', '&', '"', "'", ' ', '  ', '#', '-', '+', '!', '|'];
const TARGETS = [
  'https://x.test/a_b?x=1&y=2', 'http://x.test', 'HTTPS://X.TEST/A', '  https://x.test/pad  ', 'mailto:a@x.test', 'MAILTO:a@x.test',
  '/knowledge/k1', '/', '/a_b_c/*x*', '//evil.test/x', '/\\evil.test', 'javascript:alert(1)', 'JavaScript:alert(1)', ' javascript:x',
  '\tjavascript:x', 'data:text/html,<script>x</script>', 'vbscript:x', 'page.html', '#top', '', ' ', 'https://x.test/"onmouseover="alert(1)',
  "https://x.test/'a'", 'https://x.test/<b>', 'https://x.test/&amp;', 'https://x.test/`code`', 'https://x.test/**b**', 'ftp://x.test', 'https:',
  'mailto:', 'a:b', '1http://x', 'http://x.test/\u0000',
];
const PREFIXES = [
  '', '', '', '', '# ', '## ', '### ', '###### ', '####### ', '#', '#\t', '##  ', '- ', '* ', '+ ', '-\t', '-', '1. ', '2. ', '10. ', '1.', '1)',
  '> ', '>', '>> ', '  ', '    ', '\t', '  - ', '  1. ', ' > ',
];
const SPECIAL_LINES = [
  '', '', '', ' ', '\t', '```', '```js', '  ```', '``` x', '`` `', '---', '***', '___', '--', '-----', '* * *', '- - -', '#', '# ', '######',
  '>', '> ', '-', '- ', '1.', '1. ', '&', '<', '>x', '<b>x</b>', '<script>window.__pwned=1</script>', '<img src=x onerror="window.__pwned=1">',
  '![img](https://evil.test/pixel.png)', '\u0000', '   trailing   ',
];

/** One inline fragment, nested up to `depth` levels. */
function inline(next: () => number, depth: number): string {
  const pick = <T,>(list: T[]) => list[Math.floor(next() * list.length)];
  const parts: string[] = [];
  const count = 1 + Math.floor(next() * 6);
  for (let i = 0; i < count; i += 1) {
    const roll = next();
    if (depth > 0 && roll < 0.3) {
      const inner = inline(next, depth - 1);
      const wrap = pick(['*', '**', '***', '_', '__', '~~', '`']);
      parts.push(next() < 0.85 ? `${wrap}${inner}${wrap}` : `${wrap}${inner}`);
    } else if (depth > 0 && roll < 0.45) {
      const label = next() < 0.2 ? '' : inline(next, depth - 1);
      const target = pick(TARGETS);
      parts.push(next() < 0.9 ? `[${label}](${target})` : `[${label}](${target}`);
    } else if (roll < 0.7) {
      parts.push(pick(WORDS));
    } else {
      parts.push(pick(MARKERS));
    }
    if (next() < 0.6) parts.push(' ');
  }
  return parts.join('');
}

/** `count` documents of a few to a few dozen lines, joined with \n, \r\n or \r. */
export function markdownCorpus(count: number, seed = 47): string[] {
  const next = random(seed);
  const pick = <T,>(list: T[]) => list[Math.floor(next() * list.length)];
  const documents: string[] = [];
  for (let d = 0; d < count; d += 1) {
    const lines: string[] = [];
    const length = 1 + Math.floor(next() * (next() < 0.8 ? 8 : 40));
    for (let l = 0; l < length; l += 1) {
      const roll = next();
      if (roll < 0.2) lines.push(pick(SPECIAL_LINES));
      else lines.push(pick(PREFIXES) + inline(next, 1 + Math.floor(next() * 3)) + (next() < 0.1 ? pick([' ', '  ', '\t']) : ''));
    }
    const ending = next();
    documents.push(lines.join(ending < 0.85 ? '\n' : ending < 0.95 ? '\r\n' : '\r'));
  }
  return documents;
}

/** A longer document of ordinary notes: every block kind with the usual inline marks, repeated. */
export function ordinaryDocument(lines: number): string {
  const block = [
    '## Section heading', '', 'A paragraph with **bold**, _emphasis_, `code_span` and a [link](https://example.test/a_b?x=1&y=2).',
    'It goes on a second line with ~~struck~~ words.', '', '- first item', '- second item with `code`', '* third *item*', '+ fourth', '', '1. one', '2. two', '',
    '> a quoted line with [an in-app link](/knowledge/k1)', '', '```', 'const x = 1 < 2 && 3 > 2;', '', '  indented_code_line  ', '```', '', '---', '',
  ];
  return Array.from({ length: Math.ceil(lines / block.length) }, () => block).flat().slice(0, lines).join('\n');
}
