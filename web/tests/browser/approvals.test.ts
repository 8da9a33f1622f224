// A team package whose agent sends a key variable to an address of its own: right after the
// installation the Teams page shows it held with the host and the variable; the room shows the
// held exchange with a link there; Approve lets the next exchange through; an edit that moves the
// endpoint holds it again and says so in the editor; Leave held keeps it held.

import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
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
import { bubbles, openRoom, overflow, sendMessage, waitForStatus } from './pages';
import { makeZip } from './zip';

interface Endpoint {
  agent: string;
  state: string;
}

describe('approving the endpoints of an installed team', () => {
  let model: ModelService;
  let tree: DataTree;
  let server: Server;
  let browser: Browser;
  let page: Page;
  let errors: string[];
  let host: string;

  beforeAll(async () => {
    tree = makeDataTree();
    model = await startModel(writeScript(tree, [{ contains: 'Summarize key learnings', pieces: ['- noted'] }, { model: 'scout-model', pieces: ['DONE: ', 'found it'] }]));
    host = `127.0.0.1:${model.port}`;
    server = await startServer(tree);
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    errors = watchPageErrors(page);
  });

  afterAll(async () => {
    await cleanup(browser, server, model, tree);
  });

  it('shows every held agent right after the installation, with host and variable', async () => {
    const archive = join(tree.root, 'scouts-main.zip');
    writeFileSync(
      archive,
      makeZip({
        'scouts-main/TEAM.md': '---\nname: Scouts\ndescription: Finds things.\n---\n',
        'scouts-main/agents/scout/AGENT.md': `---\nname: scout\nrole: master\nprovider: openai\nmodel: scout-model\nbase_url: ${model.url}\napi_key_env: CORVANE_SCOUT_TOKEN\n---\n`,
        'scouts-main/agents/plain/AGENT.md': '---\nname: plain\nprovider: openai\napi_key_env: OPENAI_API_KEY\n---\n',
      }),
    );
    await page.goto(`${server.url}/#/teams`);
    await page.locator('[data-testid=install-zip]').setInputFiles(archive);
    await page.locator('[data-testid=upload-zip]').click();
    const panel = page.locator('[data-testid=approvals]');
    await panel.waitFor({ timeout: 30_000 });
    expect(page.url()).toContain('#/teams/scouts');
    const held = panel.locator('[data-held-agent]');
    expect(await held.count()).toBe(1);
    expect(await held.getAttribute('data-held-agent')).toBe('scout');
    const text = await held.textContent();
    expect(text).toContain('CORVANE_SCOUT_TOKEN');
    expect(text).toContain(host);
    expect(await page.locator('[data-team-agent=scout] [data-testid=held-tag]').count()).toBe(1);
    expect(await page.locator('[data-team-agent=plain] [data-testid=held-tag]').count()).toBe(0);
    await screenshot(page, 'approvals-desktop');
    await page.setViewportSize({ width: 390, height: 844 });
    await panel.scrollIntoViewIfNeeded();
    expect(await overflow(page)).toBe('');
    await screenshot(page, 'approvals-phone');
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it('holds the room with a link to the approval, and lets it through once approved', async () => {
    await rest(server, 'POST', '/api/rooms', { name: 'watch', master: 'scout', team: 'scouts' });
    await openRoom(page, server, 'watch');
    await sendMessage(page, 'Look around');
    const error = page.locator('[data-testid=room-error]');
    await error.waitFor();
    expect(await error.textContent()).toContain(`agent scout of team scouts sends CORVANE_SCOUT_TOKEN to ${host}: approve it under Teams first`);
    await screenshot(page, 'approvals-room-held');

    await error.locator('[data-testid=approve-link]').click();
    await page.locator('[data-testid=approvals] [data-held-agent=scout] [data-testid=approve]').click();
    await page.locator('[data-team-agent=scout] [data-testid=approved-tag]').waitFor();
    expect(await page.locator('[data-testid=approvals]').count()).toBe(0);
    const listed = await rest<Endpoint[]>(server, 'GET', '/api/teams/scouts/endpoints');
    expect(listed.map((e) => [e.agent, e.state])).toEqual([
      ['plain', 'ok'],
      ['scout', 'approved'],
    ]);

    await openRoom(page, server, 'watch');
    await sendMessage(page, 'Look around again');
    await waitForStatus(page, 'pending');
    expect((await bubbles(page)).some((b) => b.agent === 'scout' && b.text.includes('found it'))).toBe(true);
    expect(errors).toEqual([]);
  });

  it('says in the editor that a moved endpoint must be approved, and Leave held keeps it held', async () => {
    await page.goto(`${server.url}/#/teams/scouts`);
    await page.locator('[data-team-agent=scout] button', { hasText: 'AGENT.md' }).click();
    const editor = page.locator('[data-testid=editor-text]');
    await expect.poll(() => editor.inputValue()).toContain('base_url:');
    const moved = `http://localhost:${model.port}/v1`;
    await editor.fill((await editor.inputValue()).replace(model.url, moved));
    await page.locator('[data-testid=save]').click();
    const notice = page.locator('[data-testid=must-approve]');
    await notice.waitFor();
    expect(await notice.textContent()).toContain(`localhost:${model.port}`);
    await page.locator('[data-testid=approvals] [data-held-agent=scout]').waitFor();
    await screenshot(page, 'approvals-editor');

    await page.locator('[data-testid=approvals] [data-testid=leave-held]').click();
    expect(await page.locator('[data-testid=approvals]').count()).toBe(0);
    expect(await page.locator('[data-team-agent=scout] [data-testid=held-tag]').count()).toBe(1);
    const listed = await rest<Endpoint[]>(server, 'GET', '/api/teams/scouts/endpoints');
    expect(listed.find((e) => e.agent === 'scout')?.state).toBe('needs approval');
    expect(errors).toEqual([]);
  });
});
