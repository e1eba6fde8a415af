import { describe, expect, it } from 'vitest';
import { classifyLinkTarget, escapeHtml, inlineMarkdown, markdownToHtml } from '../../src/markdown/markdown';

describe('markdown blocks', () => {
  const cases: Array<[string, string, string]> = [
    ['two lines are two paragraphs', 'one\ntwo', '<p class="md-p">one</p>\n<p class="md-p">two</p>'],
    ['a blank line between items makes two lists', '- a\n\n- b', '<ul class="md-ul">\n<li>a</li>\n</ul>\n<ul class="md-ul">\n<li>b</li>\n</ul>'],
    ['bullet then numbered', '- a\n1. b', '<ul class="md-ul">\n<li>a</li>\n</ul>\n<ol class="md-ol">\n<li>b</li>\n</ol>'],
    ['an unclosed fence is a code block', '```js\nlet a = 1;\n<b>', '<pre class="md-code-block"><code>let a = 1;\n&lt;b&gt;</code></pre>'],
    ['a fence closes an open list', '- a\n```\nx\n```', '<ul class="md-ul">\n<li>a</li>\n</ul>\n<pre class="md-code-block"><code>x</code></pre>'],
    ['code lines are kept as typed', '```\n  indented  \n```', '<pre class="md-code-block"><code>  indented  </code></pre>'],
    ['headings of each level', '# A\n###### F\n####### G', '<h1 class="md-h1">A</h1>\n<h6 class="md-h6">F</h6>\n<p class="md-p">####### G</p>'],
    ['rules', '---\n***\n___\n--', '<hr class="md-hr">\n<hr class="md-hr">\n<hr class="md-hr">\n<p class="md-p">--</p>'],
    ['a quote', '> said *so*', '<blockquote class="md-blockquote">said <em>so</em></blockquote>'],
    ['an HTML tag is text', '<b>x</b>', '<p class="md-p">&lt;b&gt;x&lt;/b&gt;</p>'],
    ['Windows line ends', 'a\r\nb', '<p class="md-p">a</p>\n<p class="md-p">b</p>'],
    ['empty text', '', ''],
  ];
  it.each(cases)('%s', (_name, input, html) => {
    expect(markdownToHtml(input)).toBe(html);
  });
});

describe('markdown inline rules', () => {
  const cases: Array<[string, string, string]> = [
    ['code span keeps underscores', '`a_b_c`', '<code class="md-code-inline">a_b_c</code>'],
    ['emphasis kinds', '***bi*** **b** __b__ *i* _i_ ~~s~~', '<strong><em>bi</em></strong> <strong>b</strong> <strong>b</strong> <em>i</em> <em>i</em> <del>s</del>'],
    ['a link target with underscores and an ampersand', '[t](https://x.test/a_b?x=1&y=2)', '<a class="md-link" href="https://x.test/a_b?x=1&amp;y=2">t</a>'],
    ['words joined by underscores in plain text take emphasis', 'see https://x.test/a_b_c', 'see https://x.test/a<em>b</em>c'],
    ['link text keeps emphasis', '[**t**](https://x.test)', '<a class="md-link" href="https://x.test"><strong>t</strong></a>'],
    ['script scheme is text', '[t](javascript:alert(1))', 't)'],
    ['scheme in other case', '[t](JavaScript:alert(1))', 't)'],
    ['scheme after blanks', '[t]( javascript:x)', 't'],
    ['data scheme', '[t](data:text/html,x)', 't'],
    ['protocol-relative address', '[t](//x.test)', 't'],
    ['other relative address', '[t](page.html)', 't'],
    ['a quote cannot end the address', '[t](https://x.test/"onmouseover="alert(1))', '<a class="md-link" href="https://x.test/&quot;onmouseover=&quot;alert(1">t</a>)'],
    ['an in-app path', '[t](/knowledge/k1)', '<a class="md-link" href="/knowledge/k1" data-md-internal="1">t</a>'],
    ['mailto', '[m](MAILTO:a@x.test)', '<a class="md-link" href="MAILTO:a@x.test">m</a>'],
    ['NUL characters cannot forge a held piece', 'a\u00000\u0000b', 'a\uFFFD0\uFFFDb'],
  ];
  it.each(cases)('%s', (_name, input, html) => {
    expect(inlineMarkdown(input)).toBe(html);
  });

  it('escapes the three characters of HTML text, not quotes', () => {
    expect(escapeHtml(`a & <b> "c" 'd'`)).toBe(`a &amp; &lt;b&gt; "c" 'd'`);
  });

  it.each([
    ['https://x.test', 'external'],
    ['  HTTP://x.test', 'external'],
    ['mailto:a@b', 'external'],
    ['/projects', 'internal'],
    ['/\\evil.test', 'none'],
    ['//evil.test', 'none'],
    ['vbscript:x', 'none'],
    ['#top', 'none'],
  ])('link target %s is %s', (target, kind) => {
    expect(classifyLinkTarget(target).kind).toBe(kind);
  });
});
