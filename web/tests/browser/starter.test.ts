// The first run: from a data tree without rooms, one click makes the starter team with the user's model
// settings and opens its room with a first message waiting; sending it streams the planner's
// reply. The user's provider is ollama, whose endpoint is this machine's port 11434, where the
// scripted model service listens for this test.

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
  watchPageErrors,
  writeScript,
  type DataTree,
  type ModelService,
  type Server,
} from './harness';
import { bubbles, overflow, waitForStatus } from './pages';

const ollamaPort = 11434;

describe('the starter team', () => {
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
      { model: 'starter-model', pieces: ['Day one: ', 'Alfama. ', 'DONE: a plan'] },
    ]);
    model = await startModel(script, ollamaPort);
    server = await startServer(tree);
    await rest(server, 'PUT', '/api/user/config', { provider: 'ollama', model: 'starter-model' });
    // An agent of the person's own whose name the starter team would take.
    await rest(server, 'POST', '/api/agents', { name: 'writer' });
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    errors = watchPageErrors(page);
  });

  afterAll(async () => {
    await cleanup(browser, server, model, tree);
  });

  it('goes from an empty tree to a streamed reply in one click and one send', async () => {
    await page.goto(`${server.url}/#/`);
    await page.locator('[data-testid=starter]').waitFor();
    await page.setViewportSize({ width: 390, height: 844 });
    expect(await overflow(page)).toBe('');
    await screenshot(page, 'starter-phone');
    await page.setViewportSize({ width: 1280, height: 800 });
    await screenshot(page, 'starter-desktop');

    await page.locator('[data-testid=create-starter]').click();
    await page.locator('[data-testid=room-title]').filter({ hasText: 'starter' }).waitFor();
    const composer = page.locator('[data-testid=composer]');
    await expect.poll(() => composer.inputValue()).toContain('Lisbon');
    await page.locator('[data-testid=connection][data-state=open]').waitFor({ timeout: 15_000 });
    await composer.press('Enter');
    await waitForStatus(page, 'pending');
    const shown = await bubbles(page);
    expect(shown.some((b) => b.agent === 'planner' && b.text.includes('Alfama'))).toBe(true);
    await screenshot(page, 'starter-room');

    const agent = await rest<{ content: string }>(server, 'GET', '/api/agents/planner/files/AGENT.md');
    expect(agent.content).toContain('provider: ollama');
    expect(agent.content).toContain('model: starter-model');
    // The name that was taken got a suffix; the person's own agent is as it was.
    const agents = (await rest<{ name: string }[]>(server, 'GET', '/api/agents')).map((a) => a.name);
    expect(agents).toEqual(['critic', 'planner', 'writer', 'writer-2']);
    const own = await rest<{ content: string }>(server, 'GET', '/api/agents/writer/files/SOUL.md');
    expect(own.content).toBe('You are writer.');
    const rooms = await rest<{ id: string; master: string; members: string[] | null }[]>(server, 'GET', '/api/rooms');
    expect(rooms.map((r) => [r.id, r.master, r.members])).toEqual([['starter', 'planner', ['writer-2', 'critic']]]);
    expect(errors).toEqual([]);
  });

  it('installs the sample team shipped with the build through the archive installer', async () => {
    await page.goto(`${server.url}/#/teams`);
    await page.locator('[data-testid=install-sample]').click();
    await page.locator('[data-team-agent=lead]').waitFor({ timeout: 30_000 });
    expect(page.url()).toContain('#/teams/tea-team');
    const agents = await page.locator('[data-team-agent]').evaluateAll((els) => els.map((e) => e.getAttribute('data-team-agent')));
    expect(agents).toEqual(['lead', 'reviewer', 'writer']);
    // Its agents keep to their provider: nothing waits for an approval.
    expect(await page.locator('[data-testid=approvals]').count()).toBe(0);
    const team = await rest<{ name: string; agents: string[] }>(server, 'GET', '/api/teams/tea-team');
    expect(team).toMatchObject({ name: 'Tea team', agents: ['lead', 'reviewer', 'writer'] });
    await screenshot(page, 'sample-team');
    expect(errors).toEqual([]);
  });
});
