// Every view at a phone size and a desktop size, in the light and the dark theme: nothing is
// wider than the window, axe-core finds no serious or critical accessibility fault, and each view
// is photographed for a person to look at. On the phone the room list is a drawer and the records
// panel a sheet.

import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  cleanup,
  launchBrowser,
  makeDataTree,
  screenshot,
  startModel,
  startServer,
  watchPageErrors,
  type DataTree,
  type ModelService,
  type Server,
} from './harness';
import { demoData } from './harness';
import { axeFindings, historyEntry, localDate, overflow } from './pages';

const sizes = [
  { name: 'phone', width: 390, height: 844 },
  { name: 'desktop', width: 1280, height: 800 },
] as const;
const themes = ['light', 'dark'] as const;

interface View {
  name: string;
  hash: string;
  /** What shows that the view has been drawn. */
  ready: string;
  /** Steps after the view is drawn (open the drawer, the records sheet). */
  then?: (page: Page) => Promise<void>;
  phoneOnly?: boolean;
}

const views: View[] = [
  { name: 'home', hash: '#/', ready: 'h1' },
  { name: 'drawer', hash: '#/', ready: 'h1', phoneOnly: true, then: async (p) => {
    await p.locator('[data-testid=menu]').click();
    await p.locator('#drawer [data-room=tea-room]').waitFor();
  } },
  { name: 'room', hash: '#/room/tea-room', ready: '[data-testid=connection][data-state=open]', then: async (p) => {
    await p.locator('[data-testid=bubble]').nth(3).waitFor();
  } },
  { name: 'room-records', hash: '#/room/tea-room', ready: '[data-testid=connection][data-state=open]', phoneOnly: true, then: async (p) => {
    await p.locator('[data-testid=panel-toggle]').click();
    await p.locator('[data-testid=task-list]').waitFor();
  } },
  { name: 'earlier-day', hash: '#/room/tea-room?day=2024-01-02', ready: '[data-testid=day-view]', then: async (p) => {
    await p.locator('[data-testid=bubble]').nth(1).waitFor();
  } },
  { name: 'search', hash: '#/search?q=answer', ready: '[data-testid=search-hits] li' },
  { name: 'room-missing', hash: '#/room/gone', ready: '[data-testid=room-missing]' },
  { name: 'new-room', hash: '#/rooms/new', ready: '[data-testid=new-room-form]' },
  // Standalone agents, and under each installed team that team's agents.
  { name: 'agents', hash: '#/agents', ready: '[data-testid=agent-list] [data-agent=solo]', then: async (p) => {
    for (const a of ['lead', 'writer', 'reviewer']) {
      await p.locator(`[data-testid=team-agents][data-team=tea-team] [data-team-agent=${a}]`).filter({ hasText: 'openai' }).waitFor();
    }
    expect(await p.getByText('No agents yet.').count()).toBe(0);
  } },
  { name: 'agent', hash: '#/agents/solo', ready: '[data-testid=editor-text]' },
  { name: 'teams', hash: '#/teams', ready: '[data-testid=team-list] [data-team=tea-team]' },
  { name: 'team', hash: '#/teams/tea-team', ready: '[data-team-agent=lead] [data-testid=destination]' },
  { name: 'user', hash: '#/user', ready: '[data-testid=user-form]' },
  { name: 'usage', hash: '#/usage', ready: '[data-testid=usage-chart]' },
];

const fence = '```';
const longWord = 'x'.repeat(160);

describe('every view at phone and desktop size, light and dark', () => {
  let model: ModelService;
  let tree: DataTree;
  let server: Server;
  let browser: Browser;

  beforeAll(async () => {
    model = await startModel(join(demoData, 'replies.json'));
    tree = makeDataTree({ demo: model });
    // A standalone agent beside the team, and a conversation of today with code and a long word.
    mkdirSync(join(tree.agents, 'solo'), { recursive: true });
    writeFileSync(join(tree.agents, 'solo', 'AGENT.md'), '---\nname: solo\nprovider: openai\nmodel: gpt-4o\n---\n');
    const history = join(tree.rooms, 'tea-room', 'history');
    mkdirSync(history, { recursive: true });
    writeFileSync(
      join(history, `${localDate(new Date())}.md`),
      historyEntry('09:15:02', 'Ada', 'user', 'How do I brew green tea? Show me a timer script.') +
        historyEntry('09:15:04', 'lead', 'master', 'I will split it.\n\nASSIGN:writer:Write the script\nASSIGN:reviewer:Check it') +
        historyEntry('09:15:09', 'writer', 'member', `# Timer\n\n${fence}python\nimport time\ntime.sleep(120)  # two minutes, then pour the tea into the cup\n${fence}\n\n${longWord}`) +
        historyEntry('09:15:12', 'reviewer', 'member', 'Looks right. Keep it.') +
        historyEntry('09:15:15', 'lead', 'master', 'DONE: a timer script.'),
    );
    writeFileSync(join(history, '2024-01-02.md'), historyEntry('10:00:00', 'Ada', 'user', 'An older question') + historyEntry('10:00:03', 'lead', 'master', 'An older answer.'));
    writeFileSync(join(tree.rooms, 'tea-room', 'tasks.md'), '# Tasks\n\n- [ ] [writer] Write the script\n- [ ] [reviewer] Check it\n');
    server = await startServer(tree);
    browser = await launchBrowser();
  });

  afterAll(async () => {
    await cleanup(browser, server, model, tree);
  });

  for (const size of sizes) {
    for (const theme of themes) {
      it(`${size.name} ${theme}`, async () => {
        const context = await browser.newContext({ viewport: { width: size.width, height: size.height }, colorScheme: theme });
        const page = await context.newPage();
        const errors = watchPageErrors(page);
        // No request of any view is answered 404 (the page's icon included).
        const notFound: string[] = [];
        page.on('response', (r) => {
          if (r.status() === 404) notFound.push(r.url());
        });
        const problems: string[] = [];
        for (const view of views) {
          if (view.phoneOnly && size.name !== 'phone') continue;
          await page.goto(`${server.url}/${view.hash}`);
          await page.reload();
          await page.locator(view.ready).first().waitFor({ timeout: 15_000 });
          await view.then?.(page);
          const wide = await overflow(page);
          if (wide) problems.push(`${view.name}: ${wide}`);
          for (const f of await axeFindings(page)) problems.push(`${view.name}: ${f}`);
          await screenshot(page, `view-${view.name}-${size.name}-${theme}`);
        }
        await context.close();
        expect(problems).toEqual([]);
        expect(errors).toEqual([]);
        expect(notFound).toEqual([]);
      });
    }
  }

  it('opens and closes the drawer and the records sheet on the phone', async () => {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
    const page = await context.newPage();
    await page.goto(`${server.url}/#/room/tea-room`);
    await page.locator('[data-testid=connection][data-state=open]').waitFor();
    // The conversation takes the screen: the room list is not shown, the composer is.
    expect(await page.locator('#drawer').isVisible()).toBe(false);
    const composer = await page.locator('[data-testid=composer]').boundingBox();
    const send = await page.locator('[data-testid=send]').boundingBox();
    expect(composer && send && send.x + send.width <= 390).toBe(true);
    expect(await page.locator('#records').isVisible()).toBe(false);

    const menu = page.locator('[data-testid=menu]');
    await menu.click();
    expect(await menu.getAttribute('aria-expanded')).toBe('true');
    await page.keyboard.press('Escape');
    expect(await page.locator('#drawer').isVisible()).toBe(false);
    expect(await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('menu');
    // Picking a room in the drawer goes there and closes it.
    await menu.click();
    await page.locator('#drawer [data-testid=new-room]').click();
    await page.locator('[data-testid=new-room-form]').waitFor();
    expect(await page.locator('#drawer').isVisible()).toBe(false);

    await page.goto(`${server.url}/#/room/tea-room`);
    await page.locator('[data-testid=panel-toggle]').click();
    await page.locator('#records').waitFor();
    await page.locator('[data-testid=panel-close]').click();
    expect(await page.locator('#records').isVisible()).toBe(false);
    await context.close();
  });

  it('says that a room does not exist instead of offering a composer that nothing answers', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(`${server.url}/#/room/gone`);
    await page.getByRole('heading', { name: 'This room does not exist' }).waitFor();
    expect(await page.locator('[data-testid=composer]').count()).toBe(0);
    await page.locator('[data-testid=to-room-list]').click();
    await page.waitForURL((u) => u.hash === '#/');
    // A room made after the page was opened is found, not reported missing.
    await fetch(`${server.url}/api/rooms`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'fresh' }),
    });
    await page.goto(`${server.url}/#/room/fresh`);
    await page.locator('[data-testid=connection][data-state=open]').waitFor();
    expect(await page.locator('[data-testid=room-missing]').count()).toBe(0);
    await page.close();
  });
});
