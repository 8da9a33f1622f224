// What model calls cost, on the page: the token line under each finished reply, the room header's
// totals counting on live while an exchange runs, a wait before a retry counting down in the
// status bar and on the agent's bubble, and the Usage view of a room and across rooms.

import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { sumLine, type UsageTotals } from '../../src/lib/usage';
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
  writeScript,
  type DataTree,
  type ModelService,
  type Server,
} from './harness';
import { axeFindings, historyEntry, openRoom, overflow, sendMessage, waitForStatus } from './pages';

const rateLimited = { status: 429, error: 'rate limited', retry_after: '2', times: 1 };

describe('usage and cost on the page', () => {
  let model: ModelService;
  let tree: DataTree;
  let server: Server;
  let browser: Browser;
  let page: Page;
  let errors: string[];

  beforeAll(async () => {
    tree = makeDataTree();
    const script = writeScript(tree, [
      { contains: 'Summarize key learnings', pieces: ['- noted'], usage: { prompt_tokens: 400, completion_tokens: 2 } },
      // Each of these is refused once with a wait, then answered.
      { model: 'boss-model', contains: 'slowly', ...rateLimited },
      { model: 'boss-model', contains: 'slowly', pieces: ['Here ', 'at last.'], usage: { prompt_tokens: 300, completion_tokens: 4 } },
      { model: 'boss-model', contains: 'phone', ...rateLimited },
      { model: 'boss-model', contains: 'phone', pieces: ['Answered ', 'on the phone.'], usage: { prompt_tokens: 100, completion_tokens: 5 } },
      { model: 'boss-model', contains: 'Team results', pieces: ['DONE: ', 'all good'], usage: { prompt_tokens: 2000, completion_tokens: 10 } },
      { model: 'boss-model', pieces: ['Plan:\n', 'ASSIGN:writer:draft the notes'], usage: { prompt_tokens: 1000, completion_tokens: 50 } },
      // The writer's service reports no usage: its figures are estimated.
      { model: 'writer-model', pieces: ['# Notes\n', 'one ', 'two ', 'three ', 'four'], delay_ms: 400 },
    ]);
    model = await startModel(script);
    writeAgent(tree, 'boss', model, 'boss-model', 'price_input: 0.25\nprice_output: 1.5\n');
    writeAgent(tree, 'writer', model, 'writer-model');
    server = await startServer(tree);
    await rest(server, 'POST', '/api/rooms', { name: 'lab', master: 'boss', members: ['writer'], color: '#1971c2' });
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    errors = watchPageErrors(page);
  });

  afterAll(async () => {
    await cleanup(browser, server, model, tree);
  });

  const text = async (p: Page, selector: string) => ((await p.locator(selector).first().textContent()) ?? '').trim();
  const usageLines = (p: Page, agent: string) =>
    p.locator(`[data-testid=bubble][data-agent=${agent}] [data-testid=bubble-usage]`).allTextContents();
  const roomTotals = () => rest<UsageTotals>(server, 'GET', '/api/rooms/lab/usage');

  it('shows each reply its tokens and cost, and counts the header on live', async () => {
    await openRoom(page, server, 'lab');
    await waitFor('the header totals', async () => (await text(page, '[data-testid=usage-today]')) === '0 tokens');
    expect(await text(page, '[data-testid=usage-month]')).toBe('0 tokens');

    await sendMessage(page, 'Write the notes');
    // The master's figures arrive while the writer still works: the header counts them at once.
    await waitFor('the header to count the first reply while the writer works', async () => {
      const today = await text(page, '[data-testid=usage-today]');
      const working = await page.locator('[data-testid=activity][data-status=working]').count();
      return today === '1,050 tokens · 0.000325' && working === 1;
    });
    expect(await usageLines(page, 'boss')).toEqual(['1,000 in · 50 out · cost 0.000325']);
    await waitForStatus(page, 'pending');

    await waitFor('the final reply figures', async () => (await usageLines(page, 'boss')).length === 2);
    expect((await usageLines(page, 'boss'))[1]).toBe('2,000 in · 10 out · cost 0.000515');
    const writer = await usageLines(page, 'writer');
    expect(writer).toHaveLength(1);
    expect(writer[0]).toMatch(/^≈ [\d,]+ in · 7 out$/); // 26 bytes of reply, about 4 a token; no price.

    // Once the memory summary has been counted too, the header says what the records say.
    const totals = await waitFor('the summary record', async () => {
      const t = await roomTotals();
      return t.today.calls === 4 ? t : undefined;
    });
    await waitFor('the header to match the records', async () => (await text(page, '[data-testid=usage-today]')) === sumLine(totals.today));
    expect(totals.today.cost).toBe(0.000943); // 0.000325 + 0.000515 + the summary's 0.000103
    expect(sumLine(totals.today)).toMatch(/^≈ [\d,]+ tokens · 0\.000943$/);
    await screenshot(page, 'usage-room-desktop');
  });

  it('counts a wait before a retry down in the status bar and on the bubble', async () => {
    await sendMessage(page, 'Answer slowly please');
    const bar = page.locator('[data-testid=status-bar] [data-testid=retry-countdown]');
    const bubble = page.locator('[data-testid=bubble][data-agent=boss] [data-testid=bubble-retry]');
    await bubble.waitFor({ timeout: 15_000 });
    expect(await bar.textContent()).toMatch(/openai answered 429 \(rate limited\); trying again in [12] s \(attempt 2 of 4\)/);
    await screenshot(page, 'usage-retry-desktop');
    await waitFor('the count to go down', async () => /trying again in [01] s/.test((await bubble.textContent()) ?? ''));
    await waitFor('the reply after the wait', async () =>
      (await page.locator('[data-testid=bubble][data-agent=boss] [data-testid=bubble-text]').allTextContents()).some((t) => t.includes('Here at last.')),
    );
    await waitForStatus(page, 'pending');
    expect(await bar.count()).toBe(0);
    expect(await bubble.count()).toBe(0);
    // The retried call is one call: its figures under the reply that the retry brought.
    expect((await usageLines(page, 'boss')).at(-1)).toBe('300 in · 4 out · cost 0.000081');
  });

  it('shows a Usage view per room and across rooms', async () => {
    await waitFor('the second summary record', async () => (await roomTotals()).today.calls === 6);
    await page.locator('[data-testid=room-usage]').click();
    await page.locator('[data-testid=usage-view]').waitFor();
    expect(page.url()).toContain('#/usage/lab');
    await page.locator('[data-testid=usage-agents]').waitFor();
    const bars = page.locator('[data-testid=usage-bar]');
    expect(await bars.count()).toBe(30);
    const today = Number(await bars.last().getAttribute('data-value'));
    const totals = await roomTotals();
    expect(today).toBe(totals.today.prompt_tokens + totals.today.completion_tokens);
    const rows = await page.locator('[data-testid=usage-agents] tbody tr').evaluateAll((trs) =>
      trs.map((tr) => [...tr.children].map((c) => (c.textContent ?? '').trim())),
    );
    // Three replies, one of them tried twice, and two summaries.
    expect(rows[0]).toEqual(['boss', '5', '4,100', '68', '0', '0.00113']);
    expect(rows[1][0]).toBe('writer');
    expect(rows[1][1]).toBe('1');
    expect(rows[1][2]).toMatch(/^≈ /);
    expect(rows[1][5]).toBe('—');
    await page.locator('[data-testid=chart-cost]').click();
    expect(await page.locator('[data-testid=chart-cost]').getAttribute('aria-pressed')).toBe('true');
    expect(await overflow(page)).toBe('');
    expect(await axeFindings(page)).toEqual([]);
    await screenshot(page, 'usage-view-desktop');

    await page.locator('[data-testid=usage-link]').click();
    await page.locator('[data-testid=usage-rooms]').waitFor();
    expect(await page.locator('h1').first().textContent()).toBe('Usage across rooms');
    expect(await page.locator('[data-testid=usage-rooms] tbody th').allTextContents()).toEqual(['lab']);
    expect(errors).toEqual([]);
  });

  it('shows the figures of the replies of an earlier day', async () => {
    const room = join(tree.rooms, 'lab');
    mkdirSync(join(room, 'usage'), { recursive: true });
    writeFileSync(
      join(room, 'history', '2024-03-04.md'),
      historyEntry('10:00:00', 'Ann', 'user', 'Old question') + historyEntry('10:00:05', 'boss', 'master', 'Old answer'),
    );
    writeFileSync(
      join(room, 'usage', '2024-03.jsonl'),
      JSON.stringify({ time: '2024-03-04T10:00:04+01:00', agent: 'boss', role: 'master', provider: 'openai', model: 'boss-model', prompt_tokens: 40, completion_tokens: 2, cached_tokens: 0, estimated: false, cost: 0.000013, duration_ms: 900, attempts: 1, outcome: 'ok' }) + '\n',
    );
    await page.goto(`${server.url}/#/room/lab?day=2024-03-04`);
    await page.locator('[data-testid=day-view][data-day="2024-03-04"]').waitFor();
    const line = page.locator('[data-testid=conversation] [data-testid=bubble-usage]');
    await line.first().waitFor();
    expect(await line.allTextContents()).toEqual(['40 in · 2 out · cost 0.000013']);
  });

  it('fits a phone', async () => {
    const phone = await browser.newPage({ viewport: { width: 390, height: 844 } });
    const phoneErrors = watchPageErrors(phone);
    try {
      await openRoom(phone, server, 'lab');
      await phone.locator('[data-testid=room-usage]').waitFor();
      // Replies read back from the history show the figures of the records of their calls.
      await waitFor('the figures of earlier replies', async () => (await usageLines(phone, 'boss')).length === 3);
      expect(await usageLines(phone, 'boss')).toEqual([
        '1,000 in · 50 out · cost 0.000325',
        '2,000 in · 10 out · cost 0.000515',
        '300 in · 4 out · cost 0.000081',
      ]);
      expect((await usageLines(phone, 'writer'))[0]).toMatch(/^≈ [\d,]+ in · 7 out$/);
      await sendMessage(phone, 'Answer on the phone');
      await phone.locator('[data-testid=bubble-retry]').waitFor({ timeout: 15_000 });
      expect(await overflow(phone)).toBe('');
      await screenshot(phone, 'usage-retry-phone');
      await waitForStatus(phone, 'pending');
      await waitFor('the figures of the answer', async () => (await usageLines(phone, 'boss')).includes('100 in · 5 out · cost 0.0000325'));
      await screenshot(phone, 'usage-room-phone');
      await phone.locator('[data-testid=room-usage]').click();
      await phone.locator('[data-testid=usage-agents]').waitFor();
      expect(await overflow(phone)).toBe('');
      expect(await axeFindings(phone)).toEqual([]);
      await screenshot(phone, 'usage-view-phone');
      expect(phoneErrors).toEqual([]);
    } finally {
      await phone.close();
    }
  });
});
