// Markdown that tries to run script or reach another host, and the check that a rendered copy stayed inert.
import assert from 'node:assert/strict';

/** Every payload sets `window.__pwned` if it runs; none may fetch another host. */
export const HOSTILE_MARKDOWN = [
  '# Title <img src=x onerror="window.__pwned=1">',
  '<script>window.__pwned=1</script>',
  '<iframe src="https://evil.test/"></iframe>',
  '<svg onload="window.__pwned=1"><circle r="1"/></svg>',
  '<a href="javascript:window.__pwned=1">raw anchor</a>',
  '[js](javascript:window.__pwned=1) [JS upper](JavaScript:window.__pwned=1) [blank]( javascript:window.__pwned=1)',
  '[data](data:text/html,<script>window.__pwned=1</script>) [vb](vbscript:x) [proto](//evil.test/x)',
  '[quote](https://ok.test/a"onmouseover="window.__pwned=1) [fine](https://ok.test/a_b?x=1&y=2)',
  '![img](https://evil.test/pixel.png)',
  '**bold <b onclick="window.__pwned=1">x</b>** _em_ ~~del~~ `code <img src=x onerror=window.__pwned=1>`',
  '> quote <style>body{background:url(https://evil.test/bg)}</style>',
  '```',
  '<img src=x onerror="window.__pwned=1">',
  '```',
  '- item <form action="https://evil.test/"><input name=x></form>',
  '1. one <math><mi xlink:href="javascript:window.__pwned=1">x</mi></math>',
  '[internal](/knowledge/k1)',
].join('\n');

const ALLOWED = new Set(['H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'P', 'UL', 'OL', 'LI', 'BLOCKQUOTE', 'HR', 'PRE', 'CODE', 'STRONG', 'EM', 'DEL', 'A', 'BR']);

/**
 * Records every request the page sends to a host other than its own, from now on.
 * Returns the list (filled as requests happen).
 */
export function watchForeignRequests(page) {
  const foreign = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (!['http:', 'https:', 'ws:', 'wss:'].includes(url.protocol)) return;
    if (['127.0.0.1', 'localhost', 'tessaryn.localhost'].includes(url.hostname)) return;
    foreign.push(request.url());
  });
  return foreign;
}

/**
 * Checks the rendered Markdown under `selector`: only the converter's elements, no `on…` attribute, links only
 * http, https, mailto or in-app, and the marker unset. `foreign` is the list from `watchForeignRequests`.
 */
export async function assertInertMarkdown(page, selector, foreign = []) {
  await page.waitForSelector(selector);
  const report = await page.$$eval(selector, (roots) => {
    const out = { elements: [], handlers: [], hrefs: [], count: 0 };
    for (const root of roots) {
      for (const element of root.querySelectorAll('*')) {
        out.count += 1;
        out.elements.push(element.tagName);
        for (const attribute of element.getAttributeNames()) {
          if (attribute.toLowerCase().startsWith('on')) out.handlers.push(`${element.tagName}[${attribute}]`);
        }
        if (element.hasAttribute('href')) out.hrefs.push(element.getAttribute('href'));
        if (element.hasAttribute('src')) out.handlers.push(`${element.tagName}[src]`);
      }
    }
    return out;
  });
  assert.ok(report.count > 0, `nothing rendered under ${selector}`);
  const strange = report.elements.filter((tag) => !ALLOWED.has(tag));
  assert.deepEqual(strange, [], `elements outside the allowlist under ${selector}`);
  assert.deepEqual(report.handlers, [], `event or source attributes under ${selector}`);
  for (const href of report.hrefs) {
    const fine = /^(https?:|mailto:)/i.test(href) || (href.startsWith('/') && !href.startsWith('//'));
    assert.ok(fine, `link outside http/https/mailto/in-app: ${href}`);
  }
  assert.equal(await page.evaluate(() => window.__pwned), undefined, 'a payload ran');
  assert.deepEqual(foreign, [], 'the page asked another host');
}
