// The Expenses tab against the real project registry: manual expenses with receipts checked by
// their bytes, hourly entries across midnight, and the browser's time clock on a fake clock.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, screenshot, until } from './harness.mjs';
import { openApp, pngFile, registry, seedProjects, startRegistryBackend } from './app-helpers.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const SHOP = { id: 'p-shop', slug: 'shop', name: 'Harbor Shop', projectFolder: '/srv/apps/shop', status: 'active', gitEnabled: false };
const stored = async (backend) => (await registry(backend)).find((p) => p.id === SHOP.id);

describe('expenses (real backend)', () => {
  test('an expense with a PNG receipt is stored and viewed in place; HTML named .pdf and oversized files are refused', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    await seedProjects(backend, [SHOP]);
    const app = await openApp(browser, backend, '/projects/shop/expenses');
    try {
      const { page } = app;
      await page.getByText('No manual expenses yet.').waitFor();
      await page.getByRole('button', { name: 'Add expense' }).click();
      await page.getByLabel('Amount ($)').fill('12.5');
      await page.getByPlaceholder('e.g. AWS, Stripe').fill('AWS');
      const input = page.locator('dialog input[type="file"]');
      await input.setInputFiles({ name: 'r.pdf', mimeType: 'application/pdf', buffer: Buffer.from('<html><script>window.__pwned=1</script>') });
      await until(() => app.dialogs.includes('Receipt must be an image or PDF.'), { message: 'the HTML file is refused' });
      await input.setInputFiles({ name: 'big.png', mimeType: 'image/png', buffer: Buffer.alloc(2 * 1024 * 1024 + 1) });
      await until(() => app.dialogs.includes('Receipt file is too large. Max 2MB.'), { message: 'the big file is refused' });
      await input.setInputFiles(await pngFile(page, 40, 30, 'receipt.png'));
      await page.getByText('receipt.png').waitFor();
      await page.locator('dialog').getByRole('button', { name: 'Add', exact: true }).click();

      await until(async () => (await stored(backend))?.expenses?.length === 1, { message: 'the expense is stored' });
      const [expense] = (await stored(backend)).expenses;
      assert.equal(expense.amount, 12.5);
      assert.equal(expense.vendor, 'AWS');
      assert.equal(expense.receipt.name, 'receipt.png');
      assert.match(expense.receipt.url, /^data:image\/png;base64,/);
      assert.equal(await page.getByTestId('ledger-total').innerText(), '$12.50');

      await page.getByTestId('manual-table').getByRole('button', { name: 'View' }).click();
      const picture = page.locator('[data-testid="file-viewer"] img');
      await picture.waitFor();
      assert.match(await picture.getAttribute('src'), /^blob:/);
      assert.equal(await picture.evaluate((img) => img.naturalWidth), 40);
      assert.equal(await app.reloaded(), false, 'viewing does not navigate');
      await screenshot(page, 'expenses-receipt-viewer');
      await page.keyboard.press('Escape');
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
    }
  });

  test('an hourly entry from 22:00 to 02:00 with 30 paused minutes bills 210 minutes; the clock saves 90 minutes at 40 as 60.00', async (t) => {
    const backend = await startRegistryBackend(t);
    if (!backend) return;
    await seedProjects(backend, [SHOP, { ...SHOP, id: 'p-other', slug: 'other', name: 'Other' }]);
    const app = await openApp(browser, backend, '/projects/shop/expenses', {
      storage: {
        // Another project's session is never taken for this one.
        'tessaryn_hourly_clock_p-shop': JSON.stringify({ projectId: 'p-other', startedAt: new Date().toISOString(), hourlyRate: 9, totalPausedMs: 0, pauseStartedAt: null }),
      },
    });
    try {
      const { page } = app;
      await page.getByRole('tab', { name: 'Hourly & time clock' }).click();
      await page.getByRole('button', { name: 'Clock in' }).waitFor();

      await page.getByRole('button', { name: 'Add hourly entry' }).click();
      const dialog = page.locator('dialog');
      await dialog.getByLabel('Description').fill('Night migration');
      await dialog.getByLabel('Start').fill('22:00');
      await dialog.getByLabel('End').fill('02:00');
      await dialog.getByLabel('Paused (min)').fill('30');
      await dialog.getByLabel('Hourly rate ($)').fill('60.5');
      await until(async () => (await page.getByTestId('hourly-preview').innerText()) === 'Total preview: $211.75 (billable 210 min)', {
        message: 'the preview bills 210 minutes',
      });
      await dialog.getByRole('button', { name: 'Add', exact: true }).click();
      await until(async () => (await stored(backend))?.hourlyExpenses?.length === 1, { message: 'the entry is stored' });
      assert.deepEqual(
        (({ billableMinutes, total, hourlyRate, pausedMinutes }) => ({ billableMinutes, total, hourlyRate, pausedMinutes }))((await stored(backend)).hourlyExpenses[0]),
        { billableMinutes: 210, total: 211.75, hourlyRate: 60.5, pausedMinutes: 30 },
      );

      // The clock moves only when the test moves it: real seconds of a busy machine never add to the session.
      await page.clock.install();
      // Paused a second ahead of the page's own clock: a pause can only move the clock forward.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      const clock = page.getByTestId('time-clock');
      await clock.getByLabel('Hourly rate ($)').fill('0');
      await until(() => page.getByRole('button', { name: 'Clock in' }).isDisabled(), { message: 'a rate of 0 cannot clock in' });
      await clock.getByLabel('Hourly rate ($)').fill('40');
      await page.getByRole('button', { name: 'Clock in' }).click();
      await page.clock.runFor(90 * 60 * 1000);
      await until(async () => (await page.getByTestId('clock-elapsed').innerText()) === '1h 30m', { message: 'the clock shows 1h 30m' });
      await page.getByRole('button', { name: 'Clock out & save' }).click();
      await until(async () => (await stored(backend))?.hourlyExpenses?.length === 2, { message: 'the clocked entry is stored' });
      const clocked = (await stored(backend)).hourlyExpenses[1];
      assert.equal(clocked.total, 60);
      assert.equal(clocked.billableMinutes, 90);
      assert.equal(clocked.description, 'Time entry');
      assert.equal(await page.evaluate(() => localStorage.getItem('tessaryn_hourly_clock_p-shop')), null);
      await screenshot(page, 'expenses-hourly');
      assert.deepEqual(app.errors, []);
    } finally {
      await app.close();
      await backend.close();
    }
  });
});
