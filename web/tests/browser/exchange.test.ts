// A whole exchange of the sample team, watched in the browser: the master's and the members'
// replies stream into their bubbles, the hand-overs, the task list, the workspace file and the
// master's memory appear; a second page on the same room sees the same conversation, and a reload
// rebuilds it from today's history.

import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  cleanup,
  demoData,
  launchBrowser,
  makeDataTree,
  rest,
  screenshot,
  startModel,
  startServer,
  waitFor,
  watchPageErrors,
  type DataTree,
  type ModelService,
  type Server,
} from './harness';
import { bubbles, openRoom, sendMessage, textOfMarkdown, waitForStatus } from './pages';

interface Rule {
  model?: string;
  contains?: string;
  pieces: string[];
}
const rules: Rule[] = JSON.parse(readFileSync(join(demoData, 'replies.json'), 'utf8')).rules;
const reply = (model: string, contains?: string) =>
  rules.find((r) => r.model === model && r.contains === contains)!.pieces.join('');

describe('an exchange of the sample team', () => {
  let model: ModelService;
  let tree: DataTree;
  let server: Server;
  let browser: Browser;
  let page: Page;
  let second: Page;
  let errors: string[];

  beforeAll(async () => {
    model = await startModel(join(demoData, 'replies.json'));
    tree = makeDataTree({ demo: model });
    server = await startServer(tree);
    browser = await launchBrowser();
    page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
    // The second page is another browser session, in the dark theme.
    second = await (await browser.newContext({ viewport: { width: 1400, height: 900 }, colorScheme: 'dark' })).newPage();
    errors = [...watchPageErrors(page), ...watchPageErrors(second)];
  });

  afterAll(async () => {
    await cleanup(browser, server, model, tree);
  });

  it('streams every reply into its own bubble and shows hand-overs, tasks and the saved file', async () => {
    const user = await rest<{ name: string }>(server, 'GET', '/api/user');
    await openRoom(page, server, 'tea-room');
    await openRoom(second, server, 'tea-room');

    // Shift+Enter makes a new line and sends nothing; Enter sends.
    const box = page.locator('[data-testid=composer]');
    await box.fill('draft');
    await box.press('Shift+Enter');
    expect(await box.inputValue()).toBe('draft\n');
    expect(await page.locator('[data-testid=bubble]').count()).toBe(0);
    await sendMessage(page, 'How do I brew green tea?');
    expect(await box.inputValue()).toBe('');
    // The first reply streams: a bubble of the master that is still open.
    await page.locator('[data-testid=bubble][data-agent=lead][data-open=true]').first().waitFor({ timeout: 15_000 });
    await waitForStatus(page, 'pending');

    const got = await bubbles(page);
    const expected = [
      { agent: user.name, role: 'user', text: 'How do I brew green tea?' },
      { agent: 'lead', role: 'master', text: await textOfMarkdown(page, reply('demo-lead')) },
      { agent: 'writer', role: 'member', text: await textOfMarkdown(page, reply('demo-writer')) },
      { agent: 'reviewer', role: 'member', text: await textOfMarkdown(page, reply('demo-reviewer')) },
      { agent: 'lead', role: 'master', text: await textOfMarkdown(page, reply('demo-lead', 'Team results:')) },
    ];
    // Members run in an order of the server's choosing.
    const order = (b: { agent: string }[]) => b.map((x) => x.agent);
    expect(order(got)[0]).toBe(user.name);
    expect(got.every((b) => b.open === false)).toBe(true);
    const plain = got.map(({ agent, role, text }) => JSON.stringify({ agent, role, text }));
    expect(plain.sort()).toEqual(expected.map((b) => JSON.stringify(b)).sort());

    const handovers = await page.locator('[data-testid=handover]').allTextContents();
    expect(handovers.map((t) => t.replace(/\s+/g, ' ').trim()).sort()).toEqual([
      '↳ lead hands over to reviewer: Read a short note about brewing green tea and say what to keep.',
      '↳ lead hands over to writer: Write a short Markdown note about brewing green tea, with a heading.',
    ]);
    await expect.poll(() => page.locator('[data-testid=task-list] li').count()).toBe(2);
    await expect.poll(() => page.locator('[data-testid=file-note]').count()).toBe(1);
    await screenshot(page, 'room-conversation');

    await page.locator('[data-testid=file-note] button').click();
    await page.locator('[data-testid=workspace-viewer] h1').filter({ hasText: 'Brewing green tea' }).waitFor();
    await screenshot(page, 'room-workspace-file');

    // The master's memory of the exchange is written in the background.
    const memoryDir = join(tree.agents, 'tea-team', 'lead', 'memory');
    const memory = await waitFor('the memory file', () => {
      if (!existsSync(memoryDir)) return undefined;
      const files = readdirSync(memoryDir).filter((f) => f.endsWith('.md'));
      return files.length ? readFileSync(join(memoryDir, files[0]), 'utf8') : undefined;
    });
    expect(memory).toContain('Split a request into one writing and one review task.');

    expect(errors).toEqual([]);
  });

  it('shows the same conversation on a second page of the room', async () => {
    await waitForStatus(second, 'pending');
    await expect.poll(async () => JSON.stringify(await bubbles(second))).toBe(JSON.stringify(await bubbles(page)));
    expect(await second.locator('[data-testid=handover]').count()).toBe(2);
    await screenshot(second, 'room-second-page-dark');
  });

  it('rebuilds the conversation from today\'s history after a reload', async () => {
    const before = await bubbles(page);
    await page.reload();
    await page.locator('[data-testid=connection][data-state=open]').waitFor();
    await expect.poll(async () => (await bubbles(page)).length).toBe(before.length);
    expect(await bubbles(page)).toEqual(before);
    expect(await page.locator('[data-testid=handover]').count()).toBe(2);
    await page.locator('[data-testid=tab-history]').click();
    await page.locator('[data-testid=history-list] li').first().waitFor();
    await screenshot(page, 'room-history');
  });

  it('shows a lost connection, reconnects with backoff and reads the history again', async () => {
    const before = await bubbles(page);
    const port = Number(new URL(server.url).port);
    await server.proc.stop();
    await page.locator('[data-testid=connection][data-state=reconnecting]').waitFor();
    expect(await page.locator('[data-testid=connection]').textContent()).toContain('Connection lost');
    await screenshot(page, 'room-reconnecting');
    server = await startServer(tree, port);
    await page.locator('[data-testid=connection][data-state=open]').waitFor({ timeout: 30_000 });
    await expect.poll(async () => JSON.stringify(await bubbles(page))).toBe(JSON.stringify(before));
  });
});
