// Asking before hand-overs from the page: the room header's toggle, and the approval card that
// lists the master's proposed hand-overs (edit, drop, reorder, approve; reject with a remark).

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
  writeScript,
  type DataTree,
  type HistoryEntry,
  type ModelService,
  type Server,
} from './harness';
import { openRoom, overflow, sendMessage } from './pages';

const plan = 'Plan:\nASSIGN:writer:draft the intro\nASSIGN:critic:review the intro';

describe('asking before hand-overs', () => {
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
      { model: 'writer-model', pieces: ['Intro drafted.'] },
      { model: 'critic-model', pieces: ['Intro reviewed.'] },
      { model: 'lead-model', contains: 'Team results', pieces: ['DONE: all set'] },
      { model: 'lead-model', pieces: [plan] },
    ]);
    model = await startModel(script);
    writeAgent(tree, 'lead', model, 'lead-model');
    writeAgent(tree, 'writer', model, 'writer-model');
    writeAgent(tree, 'critic', model, 'critic-model');
    server = await startServer(tree);
    await rest(server, 'POST', '/api/rooms', { name: 'desk', master: 'lead', members: ['writer', 'critic'], color: '#2f9e44' });
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    errors = watchPageErrors(page);
  });

  afterAll(async () => {
    await cleanup(browser, server, model, tree);
  });

  async function history(): Promise<HistoryEntry[]> {
    return (await rest<HistoryEntry[] | null>(server, 'GET', '/api/rooms/desk/messages')) ?? [];
  }

  async function asking(): Promise<boolean> {
    const rooms = await rest<{ id: string; approve_assignments?: boolean }[]>(server, 'GET', '/api/rooms');
    return rooms.find((r) => r.id === 'desk')?.approve_assignments === true;
  }

  /** Sends `text` and waits for the card of the exchange it starts; returns the card. */
  async function askFor(p: Page, text: string) {
    const before = await p.locator('[data-testid=approval-card]').count();
    await sendMessage(p, text);
    await waitFor('a new approval card', async () => (await p.locator('[data-testid=approval-card]').count()) > before);
    const card = p.locator('[data-testid=approval-card]').last();
    await card.locator('[data-testid=approval-row]').first().waitFor();
    return card;
  }

  async function rowOrder(card: ReturnType<Page['locator']>): Promise<string[]> {
    return card.locator('[data-testid=approval-row]').evaluateAll((els) => els.map((el) => el.getAttribute('data-member') ?? ''));
  }

  /** The entries of the history after the `n`-th, once the exchange they belong to has ended. */
  async function entriesAfter(n: number): Promise<HistoryEntry[]> {
    return waitFor('the exchange to end in the history', async () => {
      const all = await history();
      const tail = all.slice(n);
      return tail.some((e) => e.role === 'master' && e.content.startsWith('DONE:')) ? tail : undefined;
    });
  }

  it('turns approvals on and off from the room header', async () => {
    await openRoom(page, server, 'desk');
    const toggle = page.locator('[data-testid=approval-toggle]');
    expect(await toggle.isChecked()).toBe(false);
    await toggle.check();
    await waitFor('the room to ask before hand-overs', asking);
    await waitFor('the toggle to show it', () => toggle.isChecked());
    await toggle.uncheck();
    await waitFor('the room to stop asking', async () => !(await asking()));
    await toggle.check();
    await waitFor('the room to ask again', asking);
    await screenshot(page, 'handovers-toggle-desktop');
  });

  it('runs the hand-overs as edited and reordered, by drag and by keyboard', async () => {
    const seen = (await history()).length;
    const card = await askFor(page, 'Write the intro');
    await page.locator('[data-testid=activity][data-status="waiting for you"]').waitFor();
    expect(await rowOrder(card)).toEqual(['writer', 'critic']);
    expect(await card.locator('[data-testid=approval-task]').first().inputValue()).toBe('draft the intro');
    await screenshot(page, 'handovers-card-desktop');

    // The critic dragged above the writer, then moved down and up again from the keyboard.
    await card.locator('[data-testid=approval-row][data-member=critic] [data-testid=approval-handle]').dragTo(
      card.locator('[data-testid=approval-row][data-member=writer]'),
    );
    expect(await rowOrder(card)).toEqual(['critic', 'writer']);
    await card.locator('[data-testid=approval-row][data-member=critic] [data-testid=approval-down]').press('Enter');
    expect(await rowOrder(card)).toEqual(['writer', 'critic']);
    await card.locator('[data-testid=approval-row][data-member=critic] [data-testid=approval-up]').press('Enter');
    expect(await rowOrder(card)).toEqual(['critic', 'writer']);
    const writerTask = card.locator('[data-testid=approval-row][data-member=writer] [data-testid=approval-task]');
    await writerTask.fill('draft the intro in two lines');
    await screenshot(page, 'handovers-edited-desktop');
    await writerTask.press('Enter');

    const settled = card.locator('[data-testid=approval-settled]');
    await settled.waitFor();
    expect(await card.getAttribute('data-state')).toBe('approved');
    expect(await settled.locator('li').allTextContents()).toEqual([
      'critic: review the intro',
      'writer: draft the intro in two lines',
    ]);
    const entries = await entriesAfter(seen);
    expect(entries.map((e) => `${e.role}:${e.agent}`)).toEqual([
      `user:${entries[0].agent}`,
      'master:lead',
      `user:${entries[0].agent}`,
      'member:critic',
      'member:writer',
      'master:lead',
    ]);
    expect(entries[2].content).toBe(
      'Approved these assignments:\n- critic: review the intro\n- writer: draft the intro in two lines',
    );
    expect(await settled.textContent()).toContain(`Approved by ${entries[2].agent}`);
  });

  it('drops a hand-over: only the kept one runs, also after a reload while it waits', async () => {
    const seen = (await history()).length;
    await askFor(page, 'Only the draft');
    // The page comes back to a room that still waits: the request is there again to answer.
    await page.reload();
    await page.locator('[data-testid=connection][data-state=open]').waitFor();
    await page.locator('[data-testid=approval-card][data-state=waiting]').waitFor();
    expect(await page.locator('[data-testid=approval-card]').count()).toBe(1);
    const card = page.locator('[data-testid=approval-card]');
    await card.locator('[data-testid=approval-row][data-member=critic] [data-testid=approval-keep]').uncheck();
    expect((await card.locator('[data-testid=approve]').textContent())?.trim()).toBe('Approve 1 of 2');
    await card.locator('[data-testid=approve]').click();
    await card.locator('[data-testid=approval-settled]').waitFor();
    const entries = await entriesAfter(seen);
    expect(entries.filter((e) => e.role === 'member').map((e) => e.agent)).toEqual(['writer']);
    expect(entries[2].content).toBe('Approved these assignments:\n- writer: draft the intro');
  });

  it('rejects with a remark that goes to the master, on a phone', async () => {
    const phone = await browser.newPage({ viewport: { width: 390, height: 844 } });
    const phoneErrors = watchPageErrors(phone);
    await openRoom(phone, server, 'desk');
    const seen = (await history()).length;
    const card = await askFor(phone, 'Once more');
    expect(await overflow(phone)).toBe('');
    await screenshot(phone, 'handovers-card-phone');
    await card.locator('[data-testid=reject]').click();
    const remark = card.locator('[data-testid=reject-remark]');
    await remark.fill('Too long; keep it short');
    await screenshot(phone, 'handovers-reject-phone');
    await remark.press('Enter');
    await card.locator('[data-testid=approval-settled]').waitFor();
    expect(await card.getAttribute('data-state')).toBe('rejected');
    expect(await card.locator('[data-testid=approval-settled]').textContent()).toContain('Too long; keep it short');
    const entries = await entriesAfter(seen);
    expect(entries.filter((e) => e.role === 'member')).toEqual([]);
    expect(entries[2].content).toBe(
      'Rejected these assignments:\n- writer: draft the intro\n- critic: review the intro\n\nRemark: Too long; keep it short',
    );
    expect(entries.at(-1)).toMatchObject({ role: 'master', content: 'DONE: all set' });
    // The desktop page, watching the same room, shows the same answer.
    await page.locator('[data-testid=approval-card][data-state=rejected]').last().waitFor();
    await page.locator('[data-testid=approval-card]').last().scrollIntoViewIfNeeded();
    await screenshot(phone, 'handovers-rejected-phone');
    await screenshot(page, 'handovers-rejected-desktop');
    expect(phoneErrors).toEqual([]);
    await phone.close();
    expect(errors).toEqual([]);
  });
});
