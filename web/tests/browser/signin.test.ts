// The sign-in form as another device sees it. The server and Chromium share a network namespace
// of the test's own, where only loopback is up, with the documentation address 192.0.2.1 added:
// the server listens on every interface, the page reaches it at 192.0.2.1, an address beyond
// loopback, so the server asks for the access token; no packet leaves the namespace. Skipped
// where the system allows no namespace.

import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { chmodSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { chromium } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { chromiumProgram, cleanup, makeDataTree, repoRoot, screenshot, serverEnvironment, serverProgram, waitFor, watchPageErrors, type DataTree } from './harness';
import { axeFindings, overflow } from './pages';

const address = 'http://192.0.2.1:8080';
const setUpNetwork = 'ip link set lo up && ip addr add 192.0.2.1/24 dev lo';
const namespaces =
  spawnSync('unshare', ['-rn', 'sh', '-c', setUpNetwork], { encoding: 'utf8' }).status === 0 &&
  spawnSync('sh', ['-c', 'command -v nsenter'], { encoding: 'utf8' }).status === 0;

const sizes = [
  { name: 'phone', width: 390, height: 844 },
  { name: 'desktop', width: 1280, height: 800 },
] as const;

describe.skipIf(!namespaces)('signing in from another device', () => {
  let tree: DataTree;
  let server: ChildProcess;
  let exited = false;
  let output = '';
  let printed = '';
  let token = '';
  let browser: Browser;

  beforeAll(async () => {
    if (!existsSync(join(repoRoot, 'web/dist/index.html'))) throw new Error('web/dist is not built (web/scripts/build.sh)');
    tree = makeDataTree();
    const env = serverEnvironment(tree, '0.0.0.0:8080');
    // sh execs the server, so the pid is the server's and the namespace lives as long as it does.
    server = spawn('unshare', ['-rn', 'sh', '-c', `${setUpNetwork} && exec "$0"`, serverProgram()], {
      cwd: repoRoot,
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    server.stdout?.on('data', (d) => (output += String(d)));
    server.stderr?.on('data', (d) => (output += String(d)));
    server.on('exit', () => (exited = true));
    printed = await waitFor('the address to open', () => {
      if (exited) throw new Error(`server exited: ${output}`);
      return /open on another device: (\S+)/.exec(output)?.[1];
    });
    token = readFileSync(join(tree.users, 'default/access-token'), 'utf8').trim();
    // Chromium joins the server's namespaces, where it is root: hence no sandbox of its own.
    const wrapper = join(tree.root, 'chromium-in-namespace');
    writeFileSync(wrapper, `#!/bin/sh\nexec nsenter --preserve-credentials -U -n -t ${server.pid} ${chromiumProgram()} "$@"\n`);
    chmodSync(wrapper, 0o755);
    browser = await chromium.launch({
      executablePath: wrapper,
      headless: true,
      args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--no-sandbox'],
    });
  });

  afterAll(async () => {
    await cleanup(browser);
    if (server && !exited) {
      server.kill('SIGTERM');
      try {
        await waitFor('the server to stop', () => exited, 5000);
      } catch {
        server.kill('SIGKILL');
      }
    }
    await cleanup(tree);
  });

  async function open(width: number, height: number, colorScheme: 'light' | 'dark' = 'light'): Promise<Page> {
    const context = await browser.newContext({ viewport: { width, height }, colorScheme });
    return context.newPage();
  }

  async function signInForm(page: Page, url = `${address}/#/`): Promise<void> {
    await waitFor('the page', async () => (await page.goto(url))?.ok());
    await page.locator('[data-testid=sign-in]').waitFor();
  }

  /** Submits `text` and returns the error the form shows once the server has answered. */
  async function submit(page: Page, text: string): Promise<string> {
    const form = page.locator('[data-testid=sign-in]');
    const before = Number(await form.getAttribute('data-answers'));
    await page.fill('[data-testid=sign-in-token]', text);
    await page.click('[data-testid=sign-in-submit]');
    await waitFor('the answer', async () => Number(await form.getAttribute('data-answers')) > before);
    return ((await page.locator('[data-testid=sign-in-error]').textContent()) ?? '').trim();
  }

  it('prints the address with the token and nothing else opens without it', async () => {
    expect(printed).toBe(`${address}/?token=${token}`);
    const page = await open(390, 844);
    await signInForm(page);
    const api = await page.evaluate(async () => (await fetch('/api/rooms')).status);
    expect(api).toBe(401);
    await page.context().close();
  });

  for (const size of sizes) {
    it(`asks for the token, refuses a wrong one and signs in with the right one (${size.name})`, async () => {
      const page = await open(size.width, size.height);
      const errors = watchPageErrors(page);
      await signInForm(page);
      expect(await page.evaluate(() => document.activeElement?.id)).toBe('signin-token');
      expect(await page.locator('[data-testid=sign-in-token]').getAttribute('type')).toBe('password');
      expect(await overflow(page)).toBe('');
      expect(await axeFindings(page)).toEqual([]);
      await screenshot(page, `sign-in-${size.name}`);

      expect(await submit(page, 'not-the-token')).toBe('That is not the access token. Check it and try again.');
      expect(await page.locator('[data-testid=sign-in-token]').getAttribute('aria-invalid')).toBe('true');
      // The token can be shown to check what was pasted.
      await page.click('[data-testid=sign-in-show]');
      expect(await page.locator('[data-testid=sign-in-token]').getAttribute('type')).toBe('text');
      expect(await overflow(page)).toBe('');
      expect(await axeFindings(page)).toEqual([]);
      await screenshot(page, `sign-in-wrong-${size.name}`);

      // Pasted with the white space around it that copying often brings.
      await page.fill('[data-testid=sign-in-token]', `  ${token}\n`);
      await page.click('[data-testid=sign-in-submit]');
      await page.locator('main h1', { hasText: 'Corvane' }).waitFor();
      expect(await page.locator('[data-testid=sign-in]').count()).toBe(0);
      const cookies = await page.context().cookies();
      expect(cookies.map((c) => [c.name, c.value, c.httpOnly, c.sameSite, c.path])).toEqual([['corvane_token', token, true, 'Strict', '/']]);
      // The app's own requests pass now, its WebSocket included.
      await page.locator('[data-testid=starter]').waitFor();
      await screenshot(page, `signed-in-${size.name}`);
      // Later visits go straight to the app.
      await page.reload();
      await page.locator('main h1', { hasText: 'Corvane' }).waitFor();
      expect(await page.locator('[data-testid=sign-in]').count()).toBe(0);
      expect(errors).toEqual([]);
      await page.context().close();
    });
  }

  it('looks right in the dark theme', async () => {
    const page = await open(390, 844, 'dark');
    await signInForm(page);
    expect(await axeFindings(page)).toEqual([]);
    await screenshot(page, 'sign-in-phone-dark');
    await page.context().close();
  });

  it('takes the token from the printed address and drops it from the address bar', async () => {
    const page = await open(390, 844);
    await waitFor('the page', async () => (await page.goto(printed))?.ok());
    expect(page.url()).toBe(`${address}/`);
    await page.locator('main h1', { hasText: 'Corvane' }).waitFor();
    expect(await page.locator('[data-testid=sign-in]').count()).toBe(0);
    await page.context().close();
  });

  // Last: it locks the test's one address out for a minute.
  it('says to wait once too many wrong tokens came from the device', async () => {
    const page = await open(390, 844);
    await signInForm(page);
    let text = '';
    for (let i = 0; i < 10 && !text.startsWith('Too many'); i++) {
      text = await submit(page, `wrong-${i}`);
    }
    expect(text).toMatch(/^Too many wrong tokens from this device\. Wait (\d+ seconds?|a minute), then try again\.$/);
    await screenshot(page, 'sign-in-blocked-phone');
    // Even the right token waits.
    expect(await submit(page, token)).toMatch(/^Too many wrong tokens/);
    expect(await page.locator('[data-testid=sign-in]').count()).toBe(1);
    await page.context().close();
  });
});
