// Control of a running exchange from the page: the Stop button (and Escape), a message sent while
// a reply streams, and a reload in the middle of a reply.

import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  cleanup,
  launchBrowser,
  makeDataTree,
  rest,
  screenshot,
  startModel,
  startServer,
  waitFor,
  watchPageErrors,
  writeAgent,
  writeReport,
  writeScript,
  type DataTree,
  type HistoryEntry,
  type ModelService,
  type Server,
} from './harness';
import { bubbles, openRoom, sendMessage, waitForStatus } from './pages';

// A reply that would take half a minute: it is only ever stopped.
const long: string[] = [];
for (let i = 0; i < 600; i++) long.push(`word${i} `);

describe('control of a running exchange', () => {
  let model: ModelService;
  let tree: DataTree;
  let server: Server;
  let browser: Browser;
  let page: Page;
  let errors: string[];

  beforeAll(async () => {
    tree = makeDataTree();
    const script = writeScript(tree, [
      { contains: 'Summarize key learnings', pieces: ['- noted'] },
      { contains: 'afterwards', pieces: ['The queued ', 'answer.'] },
      { model: 'talker', pieces: long, delay_ms: 50 },
    ]);
    model = await startModel(script);
    writeAgent(tree, 'chatty', model, 'talker');
    server = await startServer(tree);
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    errors = watchPageErrors(page);
  });

  afterAll(async () => {
    await cleanup(browser, server, model, tree);
  });

  async function newRoom(name: string): Promise<void> {
    await rest(server, 'POST', '/api/rooms', { name, master: 'chatty', color: '#1971c2' });
  }

  async function masterText(p: Page): Promise<string> {
    const all = await bubbles(p);
    return all.filter((b) => b.role === 'master').map((b) => b.text).join('|');
  }

  async function history(room: string): Promise<HistoryEntry[]> {
    return (await rest<HistoryEntry[] | null>(server, 'GET', `/api/rooms/${room}/messages`)) ?? [];
  }

  it('stops the exchange with the Stop button that replaces Send', async () => {
    await newRoom('stopper');
    await openRoom(page, server, 'stopper');
    await sendMessage(page, 'Talk at length');
    await waitFor('the reply to stream', async () => (await masterText(page)).includes('word5 '));
    expect(await page.locator('[data-testid=send]').count()).toBe(0);
    const stop = page.locator('[data-testid=stop]');
    await screenshot(page, 'control-streaming-desktop');
    // Measured, not asserted: from the press to the end line on the page, while the model keeps
    // streaming (written to the report).
    await page.evaluate(() => {
      const w = window as unknown as { stopTimes: { press?: number; end?: number } };
      w.stopTimes = {};
      document.querySelector('[data-testid=stop]')!.addEventListener(
        'click',
        () => (w.stopTimes.press = performance.now()),
        { capture: true },
      );
      new MutationObserver((_, observer) => {
        if (document.querySelector('[data-testid=exchange-end]')) {
          w.stopTimes.end = performance.now();
          observer.disconnect();
        }
      }).observe(document.body, { childList: true, subtree: true });
    });
    await stop.click();
    // Disabled from the press until the end arrives (or gone once it has).
    await waitFor('the stop to be pending or done', () =>
      page.evaluate(() => {
        const b = document.querySelector<HTMLButtonElement>('[data-testid=stop]');
        return !b || b.disabled;
      }),
    );
    const end = page.locator('[data-testid=exchange-end][data-reason=stopped]');
    await end.waitFor({ timeout: 10_000 });
    expect((await end.textContent())?.trim()).toBe('Stopped');
    await waitForStatus(page, 'pending');
    await page.locator('[data-testid=send]').waitFor();
    expect(await page.locator('[data-testid=stop]').count()).toBe(0);
    await screenshot(page, 'control-stopped-desktop');
    const times = await page.evaluate(
      () => (window as unknown as { stopTimes: { press?: number; end?: number } }).stopTimes,
    );
    writeReport('stop-latency.json', { pressToEndLineMs: (times.end ?? NaN) - (times.press ?? NaN) });

    // What was shown is what the history keeps, with the stop mark after it.
    const shown = await masterText(page);
    const entries = await history('stopper');
    const last = entries[entries.length - 1];
    expect(last.role).toBe('master');
    expect(last.content.endsWith('\n\n*(stopped)*')).toBe(true);
    expect(last.content.slice(0, -'\n\n*(stopped)*'.length).trim()).toBe(shown.trim());
    expect(errors).toEqual([]);
  });

  it('adds a remark to the running exchange, queues a message sent after, and runs it after Escape stops', async () => {
    await newRoom('queue');
    await openRoom(page, server, 'queue');
    await sendMessage(page, 'Talk at length');
    await waitFor('the reply to stream', async () => (await masterText(page)).includes('word3 '));
    // Enter adds to the running exchange: the remark shows as a user bubble inside it.
    await sendMessage(page, 'Keep it short');
    await waitFor('the remark to show', async () => (await bubbles(page)).some((b) => b.text === 'Keep it short'));
    const composer = page.locator('[data-testid=composer]');
    await composer.fill('Answer this afterwards');
    await page.locator('[data-testid=send-after]').click();
    const queued = page.locator('[data-testid=bubble][data-queued=true]');
    await queued.waitFor();
    // The reply goes on in its one bubble, before the queued message.
    const before = await masterText(page);
    await waitFor('the reply to grow', async () => (await masterText(page)).length > before.length + 10);
    let all = await bubbles(page);
    expect(all.map((b) => `${b.role}:${b.role === 'user' ? b.text : '…'}`)).toEqual([
      'user:Talk at length',
      'master:…',
      'user:Keep it short',
      'master:…',
      'user:Answer this afterwards',
    ]);
    expect(all[1].text.startsWith('word0 word1 ')).toBe(true);
    expect(all[3].open).toBe(true);
    await screenshot(page, 'control-queued-desktop');

    await page.locator('[data-testid=composer]').press('Escape');
    await page.locator('[data-testid=exchange-end][data-reason=stopped]').waitFor({ timeout: 10_000 });
    await waitFor('the queued message to be answered', async () =>
      (await masterText(page)).endsWith('The queued answer.'));
    await waitForStatus(page, 'pending');
    expect(await queued.count()).toBe(0);
    all = await bubbles(page);
    expect(all.map((b) => b.role)).toEqual(['user', 'master', 'user', 'master', 'user', 'master']);
    expect(all[4].text).toBe('Answer this afterwards');
    expect(await page.locator('[data-testid=exchange-end]').evaluateAll((els) => els.map((e) => e.getAttribute('data-reason')))).toEqual(
      ['stopped', 'no_assignments'],
    );
    expect(errors).toEqual([]);
  });

  it('continues the reply in the same bubble from its first character after a reload', async () => {
    await newRoom('reload');
    const phone = await browser.newPage({ viewport: { width: 390, height: 844 } });
    const phoneErrors = watchPageErrors(phone);
    await openRoom(phone, server, 'reload');
    await sendMessage(phone, 'Talk at length');
    await waitFor('the reply to stream', async () => (await masterText(phone)).includes('word8 '));
    await phone.reload();
    await phone.locator('[data-testid=connection][data-state=open]').waitFor({ timeout: 15_000 });
    await waitFor('the reply to come back and go on', async () => (await masterText(phone)).includes('word14 '));
    const all = await bubbles(phone);
    expect(all.map((b) => b.role)).toEqual(['user', 'master']);
    expect(all[0].text).toBe('Talk at length');
    expect(all[1].text.startsWith('word0 word1 word2 ')).toBe(true);
    expect(all[1].open).toBe(true);
    await screenshot(phone, 'control-reloaded-phone');
    await phone.locator('[data-testid=stop]').click();
    await phone.locator('[data-testid=exchange-end][data-reason=stopped]').waitFor({ timeout: 10_000 });
    await waitForStatus(phone, 'pending');
    await screenshot(phone, 'control-stopped-phone');
    expect(phoneErrors).toEqual([]);
    await phone.close();
  });
});
