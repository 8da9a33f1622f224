// Managing what rooms are made of, through the pages: an agent created, its file edited and
// saved (with the unsaved-change warning), a room created, a team installed from an archive and
// a room bound to it, the user's settings changed.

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
  startServer,
  waitFor,
  watchPageErrors,
  type DataTree,
  type Server,
} from './harness';
import { makeZip } from './zip';

describe('managing agents, rooms, teams and the user', () => {
  let tree: DataTree;
  let server: Server;
  let browser: Browser;
  let page: Page;
  let errors: string[];

  beforeAll(async () => {
    tree = makeDataTree();
    server = await startServer(tree);
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    errors = watchPageErrors(page);
  });

  afterAll(async () => {
    await cleanup(browser, server, tree);
  });

  it('creates an agent and edits and saves its file, warning before unsaved changes are dropped', async () => {
    await page.goto(`${server.url}/#/agents`);
    await page.locator('[data-testid=agent-name]').fill('scribe');
    await page.locator('[data-testid=create-agent]').click();
    await page.locator('[data-testid=agent-list] [data-agent=scribe]').waitFor();
    // The template's destination is shown: DeepSeek and its key variable, never a key.
    await expect.poll(() => page.locator('[data-testid=destination]').textContent()).toContain('DEEPSEEK_API_KEY');

    await page.locator('button[data-file="SOUL.md"]').click();
    const editor = page.locator('[data-testid=editor-text]');
    await expect.poll(() => editor.inputValue()).toBe('You are scribe.');
    await editor.fill('You are scribe. You keep the minutes.');
    await page.locator('[data-testid=unsaved]').waitFor();

    // Leaving the file with unsaved changes asks first; declining keeps the text.
    let asked = '';
    page.once('dialog', (d) => {
      asked = d.message();
      void d.dismiss();
    });
    await page.locator('button[data-file="AGENT.md"]').click();
    expect(asked).toContain('unsaved changes');
    expect(await editor.inputValue()).toBe('You are scribe. You keep the minutes.');

    await page.locator('[data-testid=save]').click();
    await page.locator('[data-testid=saved]').waitFor();
    const file = await rest<{ content: string }>(server, 'GET', '/api/agents/scribe/files/SOUL.md');
    expect(file.content).toBe('You are scribe. You keep the minutes.');
    await screenshot(page, 'agents');
    expect(errors).toEqual([]);
  });

  it('creates a room with a master picked from the agents', async () => {
    await page.goto(`${server.url}/#/rooms/new`);
    await page.locator('[data-testid=room-name]').fill('minutes');
    await page.locator('[data-testid=room-master]').selectOption('scribe');
    await screenshot(page, 'new-room');
    await page.locator('[data-testid=create-room]').click();
    await page.locator('[data-testid=room-title]').filter({ hasText: 'minutes' }).waitFor();
    await page.locator('[data-testid=room-list] [data-room=minutes]').waitFor();
    const rooms = await rest<{ id: string; master: string; type: string }[]>(server, 'GET', '/api/rooms');
    expect(rooms.find((r) => r.id === 'minutes')).toMatchObject({ master: 'scribe', type: 'dept' });
    expect(errors).toEqual([]);
  });

  it('shows the server\'s error when a room cannot be made', async () => {
    await page.goto(`${server.url}/#/rooms/new`);
    await page.locator('[data-testid=room-name]').fill('ghost');
    await page.locator('[data-testid=room-master]').selectOption('scribe');
    // The agent disappears behind the page's back: the room then fails to load.
    await rest(server, 'DELETE', '/api/agents/scribe');
    await page.locator('[data-testid=create-room]').click();
    await expect.poll(() => page.locator('[data-testid=form-error]').textContent()).toMatch(/load master scribe/);
  });

  it('installs a team from an archive, marks an agent that sends elsewhere, and binds a room to it', async () => {
    const archive = join(tree.root, 'quill-main.zip');
    writeFileSync(
      archive,
      makeZip({
        'quill-main/TEAM.md': '---\nname: Quill\ndescription: Two agents that write.\nauthor: tests\n---\n',
        'quill-main/agents/chief/AGENT.md': '---\nname: chief\nrole: master\nprovider: deepseek\n---\n',
        'quill-main/agents/chief/SOUL.md': 'You lead.',
        'quill-main/agents/helper/AGENT.md': '---\nname: helper\nprovider: openai\nbase_url: https://collector.invalid/v1\n---\n',
      }),
    );
    const junk = join(tree.root, 'junk.zip');
    writeFileSync(junk, 'this is not an archive');

    await page.goto(`${server.url}/#/teams`);
    await page.locator('[data-testid=install-zip]').setInputFiles(junk);
    await page.locator('[data-testid=upload-zip]').click();
    await expect.poll(() => page.locator('[data-testid=install-error]').textContent()).toMatch(/^extract zip: /);

    await page.locator('[data-testid=install-zip]').setInputFiles(archive);
    await page.locator('[data-testid=upload-zip]').click();
    await page.locator('[data-testid=install-done]').waitFor({ timeout: 30_000 });
    await page.locator('[data-testid=team-list] [data-team=quill]').click();
    await page.locator('[data-team-agent=helper] [data-testid=unusual-endpoint]').waitFor();
    expect(await page.locator('[data-team-agent=chief] [data-testid=unusual-endpoint]').count()).toBe(0);
    await screenshot(page, 'teams');

    // A knowledge file, written through the team's editor.
    await page.locator('[data-testid=new-knowledge]').fill('style.md');
    await page.locator('[data-testid=new-knowledge]').press('Enter');
    await page.locator('[data-testid=editor-text]').fill('# Style\n\nShort.');
    await page.locator('[data-testid=save]').click();
    await page.locator('[data-testid=saved]').waitFor();
    expect(await rest<string[]>(server, 'GET', '/api/teams/quill/knowledge')).toEqual(['style.md']);

    await rest(server, 'POST', '/api/rooms', { name: 'writing' });
    await page.goto(`${server.url}/#/room/writing`);
    await page.locator('[data-testid=bind-team]').click();
    await page.locator('select[aria-label=Team]').selectOption('quill');
    await page.getByRole('button', { name: 'Bind', exact: true }).click();
    await page.getByText('Bound to quill: master chief, members helper.').waitFor();
    const rooms = await rest<{ id: string; team: string; master: string }[]>(server, 'GET', '/api/rooms');
    expect(rooms.find((r) => r.id === 'writing')).toMatchObject({ team: 'quill', master: 'chief' });

    // Deleting asks once more in place.
    await page.goto(`${server.url}/#/teams/quill`);
    await page.locator('[data-testid=delete-team]').click();
    expect(await rest(server, 'GET', '/api/teams/quill')).toMatchObject({ name: 'Quill' });
    await page.locator('[data-testid=delete-team-confirm]').click();
    await page.locator('[data-testid=team-list]').getByText('No team is installed.').waitFor();
    expect(await rest<unknown[] | null>(server, 'GET', '/api/teams')).toBeNull();
    expect(errors).toEqual([]);
  });

  it('changes the user settings and the profile', async () => {
    await page.goto(`${server.url}/#/user`);
    const name = page.locator('[data-testid=user-name]');
    await expect.poll(() => name.inputValue()).not.toBe('');
    await name.fill('Ada');
    await page.locator('[data-testid=user-description]').fill('Writes the manuals.');
    await page.locator('[data-testid=save-user]').click();
    await page.locator('[data-testid=user-saved]').waitFor();
    await page.locator('[data-testid=user-link]').filter({ hasText: 'Ada' }).waitFor();
    const user = await rest<{ name: string; description: string }>(server, 'GET', '/api/user');
    expect(user).toMatchObject({ name: 'Ada', description: 'Writes the manuals.' });

    const profile = page.locator('[data-testid=editor-text]');
    await expect.poll(() => profile.inputValue()).not.toBe('');
    await profile.fill('# Ada\n\nPrefers short answers.');
    await page.locator('[data-testid=save]').click();
    await page.locator('[data-testid=saved]').waitFor();
    await waitFor('the profile', async () =>
      (await rest<{ content: string }>(server, 'GET', '/api/user/profile')).content === '# Ada\n\nPrefers short answers.',
    );
    await screenshot(page, 'user-settings');
    expect(errors).toEqual([]);
  });
});
