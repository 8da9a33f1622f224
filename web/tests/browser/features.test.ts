// What a person expects of each message and form: copy as Markdown with a toast, code blocks with
// their language and a copy button, the time of each message, "Jump to latest" with the count of
// new messages while scrolled up, a reply announced to screen readers once it is complete, the
// New room form preselecting a team's master and members, the clone URL shown before an install,
// and AGENT.md checked before it is saved.

import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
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
  writeAgent,
  writeScript,
  type DataTree,
  type ModelService,
  type Server,
} from './harness';
import { historyEntry, localDate, openRoom, sendMessage, waitForStatus } from './pages';

const fence = '```';
const slowPieces = ['First ', 'piece ', 'of ', 'a ', 'slow ', 'reply', '.'];

describe('per-message features and form checks', () => {
  let model: ModelService;
  let tree: DataTree;
  let server: Server;
  let browser: Browser;
  let context: BrowserContext;
  let page: Page;
  let errors: string[];

  beforeAll(async () => {
    tree = makeDataTree();
    const script = writeScript(tree, [
      { contains: 'Summarize key learnings', pieces: ['- noted'] },
      { model: 'slow', pieces: slowPieces, delay_ms: 60 },
      { model: 'code', pieces: [`Here:\n\n${fence}bash\necho "tea <time>"\n${fence}\n`] },
    ]);
    model = await startModel(script);
    tree = { ...tree };
    writeAgent(tree, 'slowpoke', model, 'slow');
    writeAgent(tree, 'coder', model, 'code');
    // A team of two whose second agent is marked as master.
    for (const [agent, extra] of [['alpha', ''], ['boss', 'role: master\n'], ['gamma', '']]) {
      const dir = join(tree.agents, 'crew', agent);
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, 'AGENT.md'), `---\nname: ${agent}\nprovider: openai\n${extra}---\n`);
    }
    mkdirSync(join(tree.teams, 'crew'), { recursive: true });
    writeFileSync(
      join(tree.teams, 'crew', 'team.yaml'),
      'name: Crew\ndescription: three\nauthor: tests\nrepo_url: ""\nagents:\n  - alpha\n  - boss\n  - gamma\nskills: []\ninstalled_at: "2026-01-01"\n',
    );
    // A long conversation of today, so the view can be scrolled away from its end.
    mkdirSync(join(tree.rooms, 'long', 'history'), { recursive: true });
    let text = '';
    for (let i = 0; i < 30; i++) text += historyEntry(`08:${String(i).padStart(2, '0')}:00`, i % 2 ? 'slowpoke' : 'Ada', i % 2 ? 'master' : 'user', `Message ${i}\n\nwith a second paragraph.`);
    writeFileSync(join(tree.rooms, 'long', 'history', `${localDate(new Date())}.md`), text);
    writeFileSync(join(tree.rooms, 'long', 'history', '2024-01-02.md'), historyEntry('10:00:00', 'Ada', 'user', 'Oldest day') + historyEntry('10:00:05', 'slowpoke', 'master', 'Old answer'));
    writeFileSync(join(tree.rooms, 'long', 'history', '2024-01-05.md'), historyEntry('11:30:00', 'Ada', 'user', 'Later day') + historyEntry('11:30:04', 'slowpoke', 'master', '**Bold** answer'));
    writeFileSync(join(tree.rooms, 'long', 'room.md'), '---\nname: long\ntype: dept\nmaster: slowpoke\ncolor: "#1971c2"\nteam: \nmembers:\n---\n');
    server = await startServer(tree);
    await rest(server, 'POST', '/api/rooms', { name: 'code', master: 'coder' });
    browser = await launchBrowser();
    context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
    page = await context.newPage();
    errors = watchPageErrors(page);
  });

  afterAll(async () => {
    await cleanup(browser, server, model, tree);
  });

  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());

  it('copies a message as Markdown and a code block as its code, with a toast, and shows times and the language', async () => {
    await openRoom(page, server, 'code');
    await sendMessage(page, 'Give me a command');
    await waitForStatus(page, 'pending');
    const reply = page.locator('[data-testid=bubble][data-agent=coder]');
    await reply.locator('.code-lang').filter({ hasText: 'bash' }).waitFor();
    // Both messages carry the time they were written, as HH:MM.
    const times = await page.locator('[data-testid=bubble-time]').allTextContents();
    expect(times).toHaveLength(2);
    for (const t of times) expect(t).toMatch(/^\d\d:\d\d$/);

    await reply.locator('[data-testid=copy-message]').click();
    await page.locator('[data-testid=toast]').filter({ hasText: 'Copied as Markdown' }).waitFor();
    expect(await clipboard()).toBe(`Here:\n\n${fence}bash\necho "tea <time>"\n${fence}`);

    await reply.locator('button.copy-code').click();
    await page.locator('[data-testid=toast]').filter({ hasText: 'Copied the code' }).waitFor();
    expect(await clipboard()).toBe('echo "tea <time>"\n');
    await screenshot(page, 'feature-copy-toast');
    expect(errors).toEqual([]);
  });

  it('keeps the view where the reader scrolled, counts new messages, jumps to them, and follows a sent message', async () => {
    await openRoom(page, server, 'long');
    const conversation = page.locator('[data-testid=conversation]');
    await page.locator('[data-testid=bubble]').nth(29).waitFor();
    const atEnd = () => conversation.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 80);
    await expect.poll(atEnd).toBe(true);
    await conversation.evaluate((el) => el.scrollTo({ top: 0 }));
    await page.locator('[data-testid=jump-latest]').waitFor();

    // Another page sends: its message and the reply arrive here while the reader is up.
    const other = await context.newPage();
    await openRoom(other, server, 'long');
    await sendMessage(other, 'From the other page');
    await page.locator('[data-testid=jump-count]').filter({ hasText: '2 new' }).waitFor({ timeout: 15_000 });
    await waitForStatus(page, 'pending');
    expect(await conversation.evaluate((el) => el.scrollTop)).toBe(0);
    await screenshot(page, 'feature-jump-to-latest');
    await page.locator('[data-testid=jump-latest]').click();
    await expect.poll(atEnd).toBe(true);
    expect(await page.locator('[data-testid=jump-latest]').count()).toBe(0);
    await other.close();

    // Sending always goes to the bottom, wherever the reader was.
    await conversation.evaluate((el) => el.scrollTo({ top: 0 }));
    await page.locator('[data-testid=jump-latest]').waitFor();
    await sendMessage(page, 'Mine');
    await expect.poll(atEnd).toBe(true);
    await waitForStatus(page, 'pending');
    expect(errors).toEqual([]);
  });

  it('announces a reply to screen readers once it is complete, not while it streams', async () => {
    await page.goto(`${server.url}/#/`);
    await openRoom(page, server, 'long');
    const announcer = page.locator('[data-testid=announcer]');
    expect(await announcer.getAttribute('aria-live')).toBe('polite');
    await sendMessage(page, 'Announce this');
    await page.locator('[data-testid=bubble][data-agent=slowpoke][data-open=true]').waitFor();
    // While the reply is open, the region holds none of it.
    expect(await announcer.textContent()).not.toContain('First piece');
    await waitForStatus(page, 'pending');
    await expect.poll(() => announcer.textContent()).toBe('slowpoke (master) replied: First piece of a slow reply.');
  });

  it('shows earlier days read-only, from "Load earlier" and the History tab, and exports one', async () => {
    await page.goto(`${server.url}/#/`);
    await openRoom(page, server, 'long');
    // Today's messages carry the times of their history entries.
    await expect.poll(() => page.locator('[data-testid=bubble-time]').first().textContent()).toBe('08:00');
    await page.locator('[data-testid=load-earlier]').click();
    await page.locator('[data-testid=day-view][data-day="2024-01-05"]').waitFor();
    expect(await page.locator('[data-testid=day-view] h2').textContent()).toBe('Friday, 5 January 2024');
    expect(await page.locator('[data-testid=composer]').count()).toBe(0);
    const texts = async () => (await page.locator('[data-testid=bubble-text]').allTextContents()).map((t) => t.trim());
    await expect.poll(texts).toEqual(['Later day', 'Bold answer']);
    expect(await page.locator('[data-testid=bubble-time]').allTextContents()).toEqual(['11:30', '11:30']);
    await screenshot(page, 'feature-earlier-day');

    const downloading = page.waitForEvent('download');
    await page.locator('[data-testid=day-export]').click();
    const file = await downloading;
    expect(file.suggestedFilename()).toBe('long-2024-01-05.md');
    const { readFileSync } = await import('node:fs');
    expect(readFileSync((await file.path())!, 'utf8')).toBe(
      '\n**[11:30:00] Ada** (user)\n\nLater day\n\n**[11:30:04] slowpoke** (master)\n\n**Bold** answer\n',
    );

    await page.locator('[data-testid=day-earlier]').click();
    await page.locator('[data-testid=day-view][data-day="2024-01-02"]').waitFor();
    expect(await page.locator('[data-testid=day-earlier]').count()).toBe(0);
    await page.locator('[data-testid=day-today]').click();
    await page.locator('[data-testid=composer]').waitFor();

    await page.locator('[data-testid=tab-history]').click();
    await page.locator('[data-testid=history-list] [data-day="2024-01-02.md"]').click();
    await page.locator('[data-testid=day-view][data-day="2024-01-02"]').waitFor();
    await expect.poll(texts).toEqual(['Oldest day', 'Old answer']);
    // A day without a file says so.
    await page.goto(`${server.url}/#/room/long?day=2024-01-03`);
    await page.getByText('There is no history of this day.').waitFor();
    expect(errors).toEqual([]);
  });

  it('searches every room from the box above the room list and opens a hit at its message', async () => {
    await page.goto(`${server.url}/#/`);
    await page.locator('[data-testid=search-input]').fill('later DAY');
    await page.locator('[data-testid=search-input]').press('Enter');
    const hit = page.locator('[data-testid=search-hits] [data-hit="long/2024-01-05/1"]');
    await hit.waitFor();
    expect(await page.locator('[data-testid=search-hits] li').count()).toBe(1);
    expect(await hit.locator('mark').textContent()).toBe('Later day');
    expect(await hit.textContent()).toContain('2024-01-05 11:30 · Ada (user)');
    await screenshot(page, 'feature-search');
    await hit.click();
    await page.locator('[data-testid=day-view][data-day="2024-01-05"]').waitFor();
    await page.locator('[data-testid=bubble][data-hit=true][data-entry="1"]').waitFor();
    // A hit of today opens today's entries at the message too.
    await page.goto(`${server.url}/#/search?q=Message%2029`);
    await page.locator('[data-testid=search-hits] li').first().click();
    await page.locator('[data-testid=bubble][data-hit=true]').filter({ hasText: 'Message 29' }).waitFor();
    expect(errors).toEqual([]);
  });

  it('shows the status of rooms that are not open as it changes, from the list\'s event stream', async () => {
    await page.goto(`${server.url}/#/agents`);
    await page.locator('[data-testid=room-list] [data-room=long]').waitFor();
    const other = await context.newPage();
    await openRoom(other, server, 'long');
    await sendMessage(other, 'Status, please');
    // The reply takes under a second: the room list is read only every few seconds, so only the
    // stream shows this.
    await page.locator('[data-testid=room-list] [data-room=long] [data-status=thinking]').waitFor({ timeout: 10_000 });
    await page.locator('[data-testid=room-list] [data-room=long] [data-status=pending]').waitFor({ timeout: 10_000 });
    await other.close();
    expect(errors).toEqual([]);
  });

  it('renames a room and deletes it after a confirmation that names it and its days of history', async () => {
    await openRoom(page, server, 'code');
    await page.locator('[data-testid=rename-room]').click();
    await page.locator('[data-testid=rename-input]').fill('Code corner');
    await page.locator('[data-testid=rename-save]').click();
    await page.locator('[data-testid=room-title]').filter({ hasText: 'Code corner' }).waitFor();
    await page.locator('[data-testid=room-list] [data-room=code]').filter({ hasText: 'Code corner' }).waitFor();
    const { readFileSync, readdirSync } = await import('node:fs');
    expect(readFileSync(join(tree.rooms, 'code', 'room.md'), 'utf8')).toContain('name: Code corner\n');

    const other = await context.newPage();
    await openRoom(other, server, 'code');
    await page.locator('[data-testid=delete-room]').click();
    await expect.poll(() => page.locator('.confirm').textContent()).toContain('Delete the room Code corner with 1 day of history? It is moved to the trash.');
    await screenshot(page, 'feature-delete-room');
    await page.locator('[data-testid=delete-room-confirm]').click();
    await page.locator('[data-testid=toast]').filter({ hasText: /Moved Code corner to \.trash\/code-/ }).waitFor();
    await page.waitForURL((u) => u.hash === '#/');
    expect(await page.locator('[data-testid=room-list] [data-room=code]').count()).toBe(0);
    // The other page learns of it at once and offers no composer.
    await other.locator('[data-testid=room-missing]').waitFor();
    expect(await other.locator('[data-testid=composer]').count()).toBe(0);
    expect(readdirSync(join(tree.rooms, '.trash')).filter((d) => d.startsWith('code-'))).toHaveLength(1);
    await other.close();
    expect(errors).toEqual([]);
  });

  it('preselects the master and members of a picked team, editable', async () => {
    await page.goto(`${server.url}/#/rooms/new`);
    await page.locator('[data-testid=room-name]').fill('crewroom');
    await page.locator('[data-testid=room-team]').selectOption('crew');
    await expect.poll(() => page.locator('[data-testid=room-master]').inputValue()).toBe('boss');
    expect(await page.locator('[data-member=alpha]').isChecked()).toBe(true);
    expect(await page.locator('[data-member=gamma]').isChecked()).toBe(true);
    await page.locator('[data-member=gamma]').uncheck();
    await page.locator('[data-testid=create-room]').click();
    await page.locator('[data-testid=room-title]').filter({ hasText: 'crewroom' }).waitFor();
    const rooms = await rest<{ id: string; master: string; members: string[]; team: string }[]>(server, 'GET', '/api/rooms');
    expect(rooms.find((r) => r.id === 'crewroom')).toMatchObject({ master: 'boss', members: ['alpha'], team: 'crew' });
  });

  it('shows the URL a short reference is cloned from before it is sent', async () => {
    await page.goto(`${server.url}/#/teams`);
    const input = page.locator('[data-testid=install-repo]');
    await input.fill('owner/writers');
    await expect.poll(() => page.locator('[data-testid=clone-plan]').textContent()).toContain(
      'Clones https://github.com/owner/writers as the team writers.',
    );
    await input.fill('owner/');
    await expect.poll(() => page.locator('[data-testid=clone-plan]').textContent()).toContain('gives no team name');
    expect(await page.locator('[data-testid=install-git]').isDisabled()).toBe(true);
  });

  it('checks AGENT.md before saving, and says where the agent\'s messages go after', async () => {
    await page.goto(`${server.url}/#/agents/slowpoke`);
    const editor = page.locator('[data-testid=editor-text]');
    await expect.poll(() => editor.inputValue()).toContain('model: slow');
    const original = await editor.inputValue();

    // A YAML fault is an error at its line and stops the save.
    await editor.fill(original.replace('model: slow', 'model: slow: fast'));
    await page.locator('[data-testid=problems] [data-severity=error][data-line="5"]').waitFor();
    expect(await page.locator('[data-testid=save]').isDisabled()).toBe(true);
    await screenshot(page, 'feature-agent-check');

    // A misspelt key is a warning; the save goes ahead, and the changed destination is shown.
    await editor.fill(original.replace('provider: openai', 'provder: openai'));
    await page.locator('[data-testid=problems] [data-severity=warning][data-line="4"]').filter({ hasText: 'did you mean "provider"' }).waitFor();
    await page.locator('[data-testid=save]').click();
    await page.locator('[data-testid=saved]').waitFor();
    await expect.poll(() => page.locator('[data-testid=agent-now]').textContent()).toContain('provider deepseek');
    expect(await page.locator('[data-testid=destination-changed]').textContent()).toMatch(/now go to deepseek .* instead of openai/);
    const saved = await rest<{ content: string }>(server, 'GET', '/api/agents/slowpoke/files/AGENT.md');
    expect(saved.content).toContain('provder: openai');
    await screenshot(page, 'feature-agent-changed');
    expect(errors).toEqual([]);
  });
});
