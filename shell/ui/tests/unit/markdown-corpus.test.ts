// The converter's output over a stored corpus: hostile text, an ordinary long document and generated
// documents (markdown-corpus.ts), each with the HTML the converter gave when the corpus was written.
// Any change of a single byte fails here. For an intended change of the output only, rewrite the
// stored HTML with MARKDOWN_CORPUS_WRITE=1 npx vitest run tests/unit/markdown-corpus.test.ts.
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { markdownToHtml } from '../../src/markdown/markdown';
import { markdownCorpus, ordinaryDocument } from './markdown-corpus';
// @ts-expect-error the browser tests' module has no types
import { HOSTILE_MARKDOWN } from '../../e2e/hostile-markdown.mjs';

const FIXTURE = resolve(dirname(fileURLToPath(import.meta.url)), 'fixtures/markdown-corpus.json');

describe('markdown corpus', () => {
  if (process.env.MARKDOWN_CORPUS_WRITE) {
    it('writes the corpus', () => {
      const inputs = [HOSTILE_MARKDOWN as string, ordinaryDocument(400), ...markdownCorpus(500)];
      writeFileSync(FIXTURE, `${JSON.stringify(inputs.map((input) => ({ input, html: markdownToHtml(input) })), null, 0)}\n`);
    });
    return;
  }

  const corpus = JSON.parse(readFileSync(FIXTURE, 'utf8')) as Array<{ input: string; html: string }>;

  it('holds every block kind, link kind and hostile payload', () => {
    const all = corpus.map((c) => c.html).join('\n');
    for (const piece of ['<h1 ', '<h6 ', '<ul ', '<ol ', '<blockquote ', '<pre ', '<hr ', '<strong><em>', '<del>', 'md-code-inline', 'data-md-internal', '&quot;', '\uFFFD']) {
      expect(all).toContain(piece);
    }
    expect(corpus[0].input).toBe(HOSTILE_MARKDOWN);
    expect(corpus.length).toBeGreaterThan(500);
  });

  it('gives the stored HTML for every document, byte for byte', () => {
    const wrong = corpus.filter(({ input, html }) => markdownToHtml(input) !== html);
    expect(wrong.slice(0, 3).map(({ input, html }) => ({ input, got: markdownToHtml(input), want: html }))).toEqual([]);
    expect(wrong.length).toBe(0);
  });
});
