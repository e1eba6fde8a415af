// The shared link, picture, chip, section and copy widgets and the time readers.
process.env.TZ = 'Europe/Berlin';

import { act, useState, type KeyboardEvent } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CollapsibleSection } from '../../src/widgets/CollapsibleSection';
import { CheckList } from '../../src/widgets/CheckList';
import { CopyIconButton } from '../../src/widgets/CopyIconButton';
import { ConfirmRemoveOf } from '../../src/widgets/ConfirmRemoveDialog';
import { readDataLocation, useUserDataLocation } from '../../src/widgets/DataLocationPanel';
import { FormDialogFoot } from '../../src/widgets/DialogActions';
import { ErrorLine } from '../../src/widgets/ErrorLine';
import { ExternalLink, safeExternalHref, safeInternalPath } from '../../src/widgets/ExternalLink';
import { OptionChip } from '../../src/widgets/OptionChip';
import { linkCard } from '../../src/widgets/linkCard';
import { fittedSize, PICTURE_TOO_LARGE, readPictureFile, safeImageSrc, safeVideoSrc } from '../../src/widgets/pictures';
import { SearchField } from '../../src/widgets/SearchField';
import { SubmitForm } from '../../src/widgets/SubmitForm';
import { TabStrip, arrowKeysOfTabs } from '../../src/widgets/TabStrip';
import { PortField, SelectField } from '../../src/widgets/TextField';
import { clockTime, numericDate, parseBackendTime } from '../../src/widgets/time';
import { pageArea, typeInto } from './dom';

describe('links and pictures from stored data', () => {
  it.each([
    ['https://example.com/a', 'https://example.com/a'],
    ['HTTP://example.com', 'HTTP://example.com'],
    ['javascript:alert(1)', null],
    [' javascript:alert(1)', null],
    ['data:text/html,<b>x</b>', null],
    ['//evil.example.com', null],
    ['example.com', null],
    [42, null],
  ])('external %j → %j', (value, expected) => {
    expect(safeExternalHref(value)).toBe(expected);
  });

  it.each([
    ['/projects/a/deploy', '/projects/a/deploy'],
    ['//evil.example.com/x', null],
    ['/\\evil.example.com', null],
    ['https://example.com', null],
    ['deploy', null],
  ])('internal %j → %j', (value, expected) => {
    expect(safeInternalPath(value)).toBe(expected);
  });

  it('pictures: inline images only; videos apart', () => {
    expect(safeImageSrc('data:image/png;base64,AA')).toBe('data:image/png;base64,AA');
    for (const v of ['https://x/y.png', 'javascript:alert(1)', 'data:text/html,x', 'data:video/mp4;base64,AA', null]) expect(safeImageSrc(v)).toBeUndefined();
    expect(safeVideoSrc('data:video/webm;base64,AA')).toBe('data:video/webm;base64,AA');
    expect(safeVideoSrc('data:image/gif;base64,AA')).toBeUndefined();
  });

  it('a picture file over 2 MB is refused; one at the limit is read', async () => {
    await expect(readPictureFile(new Blob([new Uint8Array(2 * 1024 * 1024 + 1)], { type: 'image/png' }))).rejects.toThrow(PICTURE_TOO_LARGE);
    const text = await readPictureFile(new Blob([new Uint8Array(2 * 1024 * 1024)], { type: 'image/png' }));
    expect(text.startsWith('data:image/png')).toBe(true);
  });

  it.each([
    [1600, 400, 800, 200],
    [400, 1600, 200, 800],
    [500, 500, 500, 500],
    [801, 10, 800, 10],
  ])('%ix%i fits as %ix%i within 800', (w, h, ew, eh) => {
    expect(fittedSize(w, h, 800)).toEqual({ width: ew, height: eh });
  });
});

describe('backend times in local time (UTC+1 here)', () => {
  it.each([
    ['2025-03-07T23:30:00', '3/8/2025'],
    ['2025-03-07 23:30:00', '3/8/2025'],
    ['2025-03-07T23:30:00Z', '3/8/2025'],
    ['2025-03-07T23:30:00-02:00', '3/8/2025'],
    ['2025-03-07T22:30:00+0000', '3/7/2025'],
    ['', '—'],
    ['yesterday', '—'],
    [undefined, '—'],
  ])('date of %j is %s', (value, expected) => {
    expect(numericDate(value)).toBe(expected);
  });

  it('clock times are 12-hour US English; unreadable ones show nothing', () => {
    expect(clockTime('2025-03-07T14:07:00')).toBe('3:07 PM');
    expect(clockTime('2025-03-07T14:07:00+01:00')).toBe('2:07 PM');
    expect(clockTime('garbage')).toBe('');
    expect(parseBackendTime('2025-03-07T14:07:00.123456')?.toISOString()).toBe('2025-03-07T14:07:00.123Z');
  });
});

describe('the folder a data-location answer names', () => {
  it.each([
    [{ path: '/home/u/kb', display_path: '~/kb' }, { path: '/home/u/kb', display_path: '~/kb' }],
    [{ path: '/home/u/kb' }, { path: '/home/u/kb', display_path: '/home/u/kb' }],
    [{ path: '/home/u/kb', display_path: '' }, { path: '/home/u/kb', display_path: '/home/u/kb' }],
    [{ path: '/home/u/kb', display_path: 7 }, { path: '/home/u/kb', display_path: '/home/u/kb' }],
    [{ display_path: '~/kb' }, null],
    [{ path: 42 }, null],
    ['/home/u/kb', null],
    [null, null],
  ])('%j → %j', (value, expected) => {
    expect(readDataLocation(value)).toEqual(expected);
  });
});

describe('chips, sections and links in the page', () => {
  const page = pageArea();

  it('a chip reports the flipped value and nothing while disabled', () => {
    const seen: boolean[] = [];
    act(() => page.root.render(<OptionChip label="Backend" checked={false} onChange={(v) => seen.push(v)} />));
    const chip = page.host.querySelector('button')!;
    expect(chip.getAttribute('aria-checked')).toBe('false');
    act(() => chip.click());
    act(() => page.root.render(<OptionChip label="Backend" checked onChange={(v) => seen.push(v)} disabled />));
    act(() => page.host.querySelector('button')!.click());
    expect(seen).toEqual([true]);
  });

  it('a section shows its content only while open', () => {
    act(() => page.root.render(<CollapsibleSection title="Notes">secret body</CollapsibleSection>));
    const toggle = page.host.querySelector('button')!;
    expect(page.host.textContent).not.toContain('secret body');
    act(() => toggle.click());
    expect(toggle.getAttribute('aria-expanded')).toBe('true');
    expect(page.host.textContent).toContain('secret body');
  });

  it('a removal dialog asks about the held item: "Remove" hands it over once, "Cancel" only lets it go', () => {
    const removed: string[] = [];
    let closed = 0;
    const dialog = (item: { id: string } | null) => (
      <ConfirmRemoveOf item={item} title="Remove Thing" onClose={() => (closed += 1)} onRemove={(gone) => removed.push(gone.id)}>
        <p>Remove {item?.id}?</p>
      </ConfirmRemoveOf>
    );
    const button = (text: string) => [...document.body.querySelectorAll('button')].find((b) => b.textContent?.trim() === text);
    act(() => page.root.render(dialog(null)));
    expect(button('Remove')).toBeUndefined();
    act(() => page.root.render(dialog({ id: 'a' })));
    expect(document.body.textContent).toContain('Remove a?');
    act(() => button('Cancel')!.click());
    expect([removed, closed]).toEqual([[], 1]);
    act(() => button('Remove')!.click());
    expect([removed, closed]).toEqual([['a'], 2]);
  });

  it('a form submission calls onSubmit once and never loads a page; its attributes reach the form', () => {
    let submitted = 0;
    act(() =>
      page.root.render(
        <SubmitForm noValidate className="flex" data-testid="f" onSubmit={() => (submitted += 1)}>
          <input name="x" />
        </SubmitForm>,
      ),
    );
    const form = page.host.querySelector('form')!;
    expect([form.noValidate, form.className, form.dataset.testid]).toEqual([true, 'flex', 'f']);
    const event = new Event('submit', { bubbles: true, cancelable: true });
    act(() => void form.dispatchEvent(event));
    expect([submitted, event.defaultPrevented]).toEqual([1, true]);
  });

  it("a form dialog's foot: the failure above, Cancel only leaves, the submit sends the form; none while read-only, busy while saving", () => {
    let submitted = 0;
    let left = 0;
    const foot = (props: { error?: string; saving?: boolean; readOnly?: boolean }) => (
      <SubmitForm onSubmit={() => (submitted += 1)}>
        <FormDialogFoot error={props.error} saving={props.saving ?? false} readOnly={props.readOnly} onCancel={() => (left += 1)} cancelLabel="Close" />
      </SubmitForm>
    );
    const button = (text: string) => [...page.host.querySelectorAll('button')].find((b) => b.textContent?.trim() === text);
    act(() => page.root.render(foot({ error: 'Label is required' })));
    expect(page.host.querySelector('[role="alert"]')?.textContent).toBe('Label is required');
    act(() => button('Close')!.click());
    expect([submitted, left]).toEqual([0, 1]);
    act(() => button('Save')!.click());
    expect([submitted, left]).toEqual([1, 1]);
    act(() => page.root.render(foot({ readOnly: true })));
    expect([page.host.querySelector('[role="alert"]'), button('Save'), page.host.querySelectorAll('button').length]).toEqual([null, undefined, 1]);
    act(() => page.root.render(foot({ saving: true })));
    const busy = page.host.querySelector('button[type="submit"]') as HTMLButtonElement;
    expect([busy.disabled, busy.getAttribute('aria-busy')]).toEqual([true, 'true']);
  });

  it('a port field offers 1..65535 under its label and keeps the id it is given', () => {
    act(() => page.root.render(<PortField id="deploy-port" label="Port" value="8020" onChange={() => undefined} />));
    const input = page.host.querySelector('input')!;
    expect([input.id, input.type, input.min, input.max, page.host.querySelector('label')?.htmlFor]).toEqual(['deploy-port', 'number', '1', '65535', 'deploy-port']);
  });

  it.each([
    ['', null],
    [null, null],
    [undefined, null],
    ['Not saved: disk full', 'Not saved: disk full'],
  ])('an error line for %j says %j', (text, said) => {
    act(() => page.root.render(<ErrorLine text={text} testId="e" />));
    const line = page.host.querySelector('[data-testid="e"]');
    expect(line?.textContent ?? null).toBe(said);
    if (said) expect(line?.getAttribute('role')).toBe('alert');
  });

  it.each([
    ['an answer naming the folder', () => Promise.resolve({ status: 'ok', user: { path: '/data/chunks', display_path: '~/chunks' } }), '~/chunks'],
    ['a refusal', () => Promise.resolve({ status: 'error', user: { path: '/data/chunks' } }), 'none'],
    ['a failed request', () => Promise.reject(new Error('offline')), 'none'],
  ])('the user folder after %s is shown as %j, asked once', async (_case, answer, shown) => {
    let asked = 0;
    const ask = () => {
      asked += 1;
      return answer();
    };
    function Folder({ n }: { n: number }) {
      const location = useUserDataLocation(ask);
      return <p data-n={n}>{location?.display_path ?? 'none'}</p>;
    }
    await act(async () => page.root.render(<Folder n={1} />));
    await act(async () => page.root.render(<Folder n={2} />));
    expect([page.host.textContent, asked]).toEqual([shown, 1]);
  });

  it('a tick list reports the option and its new state; the ticks follow `checked`', () => {
    const heard: Array<[string, boolean]> = [];
    const on = new Set(['a']);
    act(() =>
      page.root.render(<CheckList heading="Notify on" options={[['a', 'Alpha'], ['b', 'Beta']]} checked={(k) => on.has(k)} onChange={(k, v) => heard.push([k, v])} />),
    );
    const boxes = [...page.host.querySelectorAll('input[type="checkbox"]')] as HTMLInputElement[];
    expect(boxes.map((b) => [b.closest('label')?.textContent, b.checked])).toEqual([['Alpha', true], ['Beta', false]]);
    act(() => boxes[1].click());
    act(() => boxes[0].click());
    expect(heard).toEqual([['b', true], ['a', false]]);
  });

  it('a tab strip marks the chosen tab, names the panels only when asked, and reports a choice', () => {
    const chosen: string[] = [];
    const strip = (panelIds: boolean) => (
      <TabStrip label="Sections" tabs={[{ id: 'one', label: 'One' }, { id: 'two', label: 'Two' }]} active="two" onChoose={(id) => chosen.push(id)} panelIds={panelIds} mark={(id) => id === 'two' && <i>dot</i>} />
    );
    act(() => page.root.render(strip(true)));
    const tabs = [...page.host.querySelectorAll('[role="tab"]')];
    expect(page.host.querySelector('[role="tablist"]')?.getAttribute('aria-label')).toBe('Sections');
    expect(tabs.map((t) => [t.textContent, t.getAttribute('aria-selected'), t.id, t.getAttribute('aria-controls')])).toEqual([
      ['One', 'false', 'tab-one', 'panel-one'],
      ['Twodot', 'true', 'tab-two', 'panel-two'],
    ]);
    act(() => (tabs[0] as HTMLButtonElement).click());
    expect(chosen).toEqual(['one']);
    act(() => page.root.render(strip(false)));
    expect([...page.host.querySelectorAll('[role="tab"]')].map((t) => [t.id, t.hasAttribute('aria-controls')])).toEqual([
      ['', false],
      ['', false],
    ]);
  });

  it('a tab strip whose tabs take focus one at a time: only the chosen one is in the Tab order, the arrow keys move the choice', () => {
    function Strip() {
      const [active, setActive] = useState<'one' | 'two' | 'three'>('two');
      const tabs = [{ id: 'one' as const, label: 'One' }, { id: 'two' as const, label: 'Two' }, { id: 'three' as const, label: 'Three' }];
      return <TabStrip label="Sections" tabs={tabs} active={active} onChoose={setActive} focusIds="sect" spacing="mb-4" />;
    }
    act(() => page.root.render(<Strip />));
    const state = () => [...page.host.querySelectorAll('[role="tab"]')].map((t) => [t.id, t.getAttribute('tabindex'), t.getAttribute('aria-selected')]);
    expect(state()).toEqual([
      ['sect-tab-one', '-1', 'false'],
      ['sect-tab-two', '0', 'true'],
      ['sect-tab-three', '-1', 'false'],
    ]);
    expect(page.host.querySelector('[role="tablist"]')?.className.split(' ')[0]).toBe('mb-4');
    const press = (key: string) => act(() => document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true })));
    (page.host.querySelector('#sect-tab-two') as HTMLButtonElement).focus();
    press('ArrowRight');
    expect(document.activeElement?.id).toBe('sect-tab-three');
    press('ArrowRight');
    expect(document.activeElement?.id).toBe('sect-tab-one');
    expect(state().map(([id, index]) => [id, index])).toEqual([
      ['sect-tab-one', '0'],
      ['sect-tab-two', '-1'],
      ['sect-tab-three', '-1'],
    ]);
  });

  it('a select field is named by its label, offers texts and labelled values and hands over the value chosen', () => {
    const chosen: string[] = [];
    act(() =>
      page.root.render(
        <>
          <SelectField id="cat" label="Category" value="Runbook" onChange={(v) => chosen.push(v)} options={['Runbook', 'Deployment']} />
          <SelectField label="Runs on" value="server" disabled onChange={() => undefined} options={[{ value: 'local', label: 'Local' }, { value: 'server', label: 'Server' }]} />
        </>,
      ),
    );
    const [first, second] = [...page.host.querySelectorAll('select')];
    expect([first.id, page.host.querySelector('label')?.htmlFor, first.value]).toEqual(['cat', 'cat', 'Runbook']);
    expect([...second.options].map((o) => [o.value, o.textContent])).toEqual([['local', 'Local'], ['server', 'Server']]);
    expect([second.value, second.disabled, second.id === page.host.querySelectorAll('label')[1].htmlFor]).toEqual(['server', true, true]);
    act(() => {
      first.value = 'Deployment';
      first.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(chosen).toEqual(['Deployment']);
  });

  it('a search field is named by its label and hands over the typed text', () => {
    const typed: string[] = [];
    act(() => page.root.render(<SearchField label="Search projects" value="" onChange={(t) => typed.push(t)} testId="s" />));
    const input = page.host.querySelector('[data-testid="s"]') as HTMLInputElement;
    expect([input.type, input.closest('label')?.textContent]).toEqual(['search', 'Search projects']);
    typeInto(input, 'bill');
    expect(typed).toEqual(['bill']);
  });

  it('an unsafe address is plain text, a safe one opens a new tab without opener', () => {
    act(() =>
      page.root.render(
        <>
          <ExternalLink href="javascript:alert(1)">bad</ExternalLink>
          <ExternalLink href="https://example.com">good</ExternalLink>
        </>,
      ),
    );
    const anchors = page.host.querySelectorAll('a');
    expect(anchors.length).toBe(1);
    expect(anchors[0].textContent).toBe('good');
    expect(anchors[0].getAttribute('rel')).toBe('noopener noreferrer');
    expect(anchors[0].getAttribute('target')).toBe('_blank');
    expect(page.host.textContent).toContain('bad');
  });
});

describe('the copy button', () => {
  const page = pageArea();
  const clipboard = Object.getOwnPropertyDescriptor(navigator, 'clipboard');
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    if (clipboard) Object.defineProperty(navigator, 'clipboard', clipboard);
    else delete (navigator as { clipboard?: unknown }).clipboard;
  });

  const useClipboard = (writeText: (text: string) => Promise<void>) =>
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
  const ticked = () => page.host.querySelector('svg.lucide-check') !== null;

  it('copies the text and shows a tick for two seconds, then the copy icon again', async () => {
    const written: string[] = [];
    useClipboard(async (text) => void written.push(text));
    act(() => page.root.render(<CopyIconButton text="tok-123" label="Copy token" className="p-1" />));
    const button = page.host.querySelector('button')!;
    expect(button.getAttribute('aria-label')).toBe('Copy token');
    expect(ticked()).toBe(false);
    await act(async () => button.click());
    expect(written).toEqual(['tok-123']);
    expect(ticked()).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(1999));
    expect(ticked()).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(ticked()).toBe(false);
  });

  it('shows no tick when the browser refuses the copy both ways', async () => {
    useClipboard(() => Promise.reject(new Error('not allowed')));
    (document as { execCommand?: unknown }).execCommand ??= () => false;
    vi.spyOn(document, 'execCommand').mockImplementation(() => {
      throw new Error('not allowed');
    });
    act(() => page.root.render(<CopyIconButton text="tok-123" label="Copy token" className="p-1" />));
    await act(async () => page.host.querySelector('button')!.click());
    expect(ticked()).toBe(false);
  });
});

describe('the arrow keys of a tab row', () => {
  const TABS = [{ id: 'a' }, { id: 'b' }, { id: 'c' }] as const;
  it.each([
    ['a', 'ArrowRight', 'b'],
    ['c', 'ArrowRight', 'a'],
    ['a', 'ArrowLeft', 'c'],
    ['b', 'ArrowLeft', 'a'],
    ['b', 'Enter', null],
    ['b', 'ArrowDown', null],
  ] as const)('from %s, %s chooses %s and focuses its tab', (active, key, expected) => {
    const host = document.createElement('div');
    for (const t of TABS) {
      const tab = document.createElement('button');
      tab.id = `row-tab-${t.id}`;
      host.appendChild(tab);
    }
    document.body.appendChild(host);
    const chosen: string[] = [];
    arrowKeysOfTabs(TABS, active, (id) => chosen.push(id), (id) => `row-tab-${id}`)({ key } as KeyboardEvent<HTMLElement>);
    expect(chosen).toEqual(expected ? [expected] : []);
    if (expected) expect(document.activeElement?.id).toBe(`row-tab-${expected}`);
    host.remove();
  });
});

describe('a card that opens a page', () => {
  it('opens on a click and on Enter on the card, but not on Enter on a button within it', () => {
    const host = document.createElement('div');
    document.body.appendChild(host);
    const root = createRoot(host);
    const opened: string[] = [];
    const removed: string[] = [];
    act(() =>
      root.render(
        <div {...linkCard(() => opened.push('card'))} data-testid="card">
          <button type="button" onClick={(e) => (e.stopPropagation(), removed.push('remove'))}>
            Remove
          </button>
        </div>,
      ),
    );
    const card = host.querySelector<HTMLElement>('[data-testid="card"]')!;
    const button = host.querySelector('button')!;
    const enter = (target: HTMLElement) => act(() => void target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));

    expect(card.getAttribute('role')).toBe('link');
    expect(card.tabIndex).toBe(0);
    enter(button);
    act(() => button.click());
    expect(opened).toEqual([]);
    expect(removed).toEqual(['remove']);
    enter(card);
    act(() => card.click());
    expect(opened).toEqual(['card', 'card']);
    act(() => root.unmount());
    host.remove();
  });
});
