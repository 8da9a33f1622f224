// Finding a wrong key or endpoint by a button: the agent page says when the key variable is not
// set where the server runs, "Check connection" shows the reply or the error with its hint, and
// the settings' provider choice suggests the provider's model and key variable.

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
  writeAgent,
  writeScript,
  type DataTree,
  type ModelService,
  type Server,
} from './harness';
import { overflow } from './pages';

describe('connection checks and guiding forms', () => {
  let model: ModelService;
  let tree: DataTree;
  let server: Server;
  let browser: Browser;
  let page: Page;
  let errors: string[];

  beforeAll(async () => {
    tree = makeDataTree();
    model = await startModel(
      writeScript(tree, [
        { model: 'good', pieces: ['O', 'K'] },
        { model: 'refused', status: 401, error: 'Incorrect API key provided' },
      ]),
    );
    writeAgent(tree, 'good', model, 'good');
    writeAgent(tree, 'locked', model, 'refused');
    server = await startServer(tree);
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    errors = watchPageErrors(page);
  });

  afterAll(async () => {
    await cleanup(browser, server, model, tree);
  });

  it('shows an unset key variable and checks an agent that answers and one whose key is refused', async () => {
    await page.goto(`${server.url}/#/agents/good`);
    const notice = page.locator('[data-testid=key-notice]');
    await notice.waitFor();
    expect(await notice.textContent()).toContain('CORVANE_TEST_KEY is not set where the server runs: start it with CORVANE_TEST_KEY=… scripts/run');
    await page.locator('[data-testid=check-connection]').click();
    const ok = page.locator('[data-testid=check-ok]');
    await ok.waitFor();
    expect(await ok.textContent()).toMatch(/good answered in \d+ ms .*OK/s);
    await screenshot(page, 'check-ok-desktop');

    await page.goto(`${server.url}/#/agents/locked`);
    await page.locator('[data-testid=check-connection]').click();
    const failed = page.locator('[data-testid=check-failed]');
    await failed.waitFor();
    const text = await failed.textContent();
    expect(text).toContain('The service refused the key');
    expect(text).toContain('llm stream: HTTP 401');
    await page.setViewportSize({ width: 390, height: 844 });
    await failed.scrollIntoViewIfNeeded();
    expect(await overflow(page)).toBe('');
    await screenshot(page, 'check-failed-phone');
    await page.setViewportSize({ width: 1280, height: 800 });
    expect(errors).toEqual([]);
  });

  it("suggests the chosen provider's model and key variable in the settings", async () => {
    await page.goto(`${server.url}/#/user`);
    const provider = page.locator('[data-testid=user-provider]');
    await expect.poll(() => provider.inputValue()).toBe('deepseek');
    await provider.selectOption('openai');
    expect(await page.locator('[data-testid=user-model]').inputValue()).toBe('gpt-4o');
    expect(await page.locator('[data-testid=user-key-env]').inputValue()).toBe('OPENAI_API_KEY');
    // A model the person typed stays when the provider changes.
    await page.locator('[data-testid=user-model]').fill('gpt-4o-mini');
    await provider.selectOption('kimi');
    expect(await page.locator('[data-testid=user-model]').inputValue()).toBe('gpt-4o-mini');
    expect(await page.locator('[data-testid=user-key-env]').inputValue()).toBe('MOONSHOT_API_KEY');
    await page.locator('[data-testid=check]').waitFor();
    await screenshot(page, 'settings-desktop');
    await page.setViewportSize({ width: 390, height: 844 });
    expect(await overflow(page)).toBe('');
    await screenshot(page, 'settings-phone');
    await page.setViewportSize({ width: 1280, height: 800 });
    expect(errors).toEqual([]);
  });

  it('makes an agent for another OpenAI-compatible service from the form, with its own key variable', async () => {
    await page.goto(`${server.url}/#/agents`);
    await page.locator('[data-testid=agent-name]').fill('local');
    await page.locator('[data-testid=new-provider]').selectOption('other');
    // Without the variable that holds this service's key nothing is made.
    await page.locator('[data-testid=new-base-url]').fill(model.url);
    await page.locator('[data-testid=create-agent]').click();
    await page.locator('[data-testid=agent-error]').waitFor();
    expect((await rest<{ name: string }[] | null>(server, 'GET', '/api/agents'))?.map((a) => a.name)).toEqual(['good', 'locked']);

    await page.locator('[data-testid=new-model]').fill('good');
    await page.locator('[data-testid=new-key-env]').fill('LOCAL_SERVICE_KEY');
    await page.locator('[data-testid=create-agent]').click();
    await page.locator('[data-testid=agent-list] [data-agent=local]').waitFor();
    const file = await rest<{ content: string }>(server, 'GET', '/api/agents/local/files/AGENT.md');
    expect(file.content).toBe(`---\nname: local\ndescription: ""\nprovider: openai\nmodel: good\nbase_url: ${JSON.stringify(model.url)}\napi_key_env: LOCAL_SERVICE_KEY\nskills: []\n---\n`);
    await page.locator('[data-testid=check-connection]').click();
    await page.locator('[data-testid=check-ok]').waitFor();
    await screenshot(page, 'agent-form-desktop');
    expect(errors).toEqual([]);
  });
});
