import { describe, expect, it } from 'vitest';
import {
  accountFromForm, accountHref, contextText, INITIAL_SORT, isServiceRecord, nextSort, parseCost, seedAdditions, serviceFromForm,
  emptyServiceForm, sortServices, upsert, type ServiceRecord,
} from '../../src/screens/accounts/rules';
import { SEED_SERVICES } from '../../src/screens/accounts/seed';

describe('accounts', () => {
  it.each([
    ['1,250.50', 1250.5],
    ['abc', 0],
    ['', 0],
    [' 12 ', 12],
    ['3.5e2', 350],
  ])('cost %j is stored as %d', (typed, stored) => {
    expect(parseCost(typed)).toBe(stored);
  });

  it('trims every field and keeps the id of an edit', () => {
    const record = accountFromForm({ service: ' OpenAI ', email: ' a@x.test', loginInfo: '', cost: '20', url: ' x.test ', notes: ' n ' }, 'acc_1');
    expect(record).toEqual({ id: 'acc_1', service: 'OpenAI', email: 'a@x.test', loginInfo: '', costMonthly: 20, url: 'x.test', notes: 'n' });
    const list = [{ ...record, service: 'old' }, { ...record, id: 'acc_2' }];
    expect(upsert(list, record).map((item) => [item.id, item.service])).toEqual([['acc_1', 'OpenAI'], ['acc_2', 'OpenAI']]);
  });

  it.each([
    ['example.com', 'https://example.com'],
    ['http://example.com', 'http://example.com'],
    ['https://example.com/x', 'https://example.com/x'],
  ])('account address %s opens %s', (url, href) => {
    expect(accountHref(url)).toBe(href);
  });
});

describe('service comparison', () => {
  const rows: ServiceRecord[] = [
    { id: 'a', name: 'Beta', inputCostPerM: 1, baseFeeMonthly: 9 },
    { id: 'b', name: 'alpha', inputCostPerM: 5, myMonthlySpend: 2 },
    { id: 'c', name: 'Gamma' },
  ];
  const names = (sorted: ServiceRecord[]) => sorted.map((row) => row.name);

  it('sorts by name first, flips on the active column, keeps the direction on another', () => {
    expect(names(sortServices(rows, INITIAL_SORT))).toEqual(['alpha', 'Beta', 'Gamma']);
    const descending = nextSort(INITIAL_SORT, 'name');
    expect(names(sortServices(rows, descending))).toEqual(['Gamma', 'Beta', 'alpha']);
    const byInput = nextSort(descending, 'inputCostPerM');
    expect(byInput).toEqual({ column: 'inputCostPerM', ascending: false });
    expect(names(sortServices(rows, byInput))).toEqual(['alpha', 'Beta', 'Gamma']);
  });

  it('sorts own spend by the spend, else the base fee, else 0', () => {
    expect(names(sortServices(rows, { column: 'myMonthlySpend', ascending: true }))).toEqual(['Gamma', 'alpha', 'Beta']);
  });

  it.each([
    [1000000, '1000K'],
    [128000, '128K'],
    [undefined, '—'],
  ])('context %s shows %s', (window, text) => {
    expect(contextText(window)).toBe(text);
  });

  it('imports the fifteen seed services once', () => {
    expect(SEED_SERVICES).toHaveLength(15);
    expect(SEED_SERVICES.every((service) => isServiceRecord(service) && service.url?.startsWith('https://'))).toBe(true);
    const now = new Date('2026-01-02T03:04:05Z');
    const first = seedAdditions([], SEED_SERVICES, now);
    expect(first).toHaveLength(15);
    expect(first[0].updatedAt).toBe('2026-01-02T03:04:05.000Z');
    expect(seedAdditions(first, SEED_SERVICES, now)).toEqual([]);
  });

  it('leaves blank fields absent and keeps the rating within 1 to 5', () => {
    const form = { ...emptyServiceForm(), name: ' GPT ', provider: ' OpenAI ', inputCostPerM: '2.5', contextWindow: '128000', myRating: '9' };
    const record = serviceFromForm(form, 'svc_1', new Date('2026-01-01T00:00:00Z'));
    expect(record).toEqual({
      id: 'svc_1', name: 'GPT', provider: 'OpenAI', category: 'ai-agent', pricingModel: 'per-month', inputCostPerM: 2.5,
      contextWindow: 128000, myRating: 5, updatedAt: '2026-01-01T00:00:00.000Z',
    });
  });
});
