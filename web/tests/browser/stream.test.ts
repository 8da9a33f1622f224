// A long reply streamed at about 100 pieces a second, and a master whose service refuses its key.
// The streaming test measures how the page keeps up (frame times and long tasks, written to the
// report) and checks what it can check without a clock: the whole reply arrives in one bubble.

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
  writeReport,
  writeScript,
  type DataTree,
  type ModelService,
  type Server,
} from './harness';
import { bubbles, openRoom, sendMessage, textOfMarkdown, waitForStatus } from './pages';

const pieces: string[] = [];
for (let i = 1; i <= 60; i++) {
  pieces.push(`## Part ${i}\n\n`, `Line ${i} has `, '**bold** and ', '`code` in it.\n\n', `- item ${i}\n`);
}
// 300 pieces, 10 ms apart: about 100 a second.
const streamed = pieces.join('');

describe('streaming and failures', () => {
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
      { model: 'fast', pieces, delay_ms: 10 },
      { model: 'refused', status: 401, error: 'Incorrect API key provided' },
    ]);
    model = await startModel(script);
    writeAgent(tree, 'streamer', model, 'fast');
    writeAgent(tree, 'locked', model, 'refused');
    server = await startServer(tree);
    await rest(server, 'POST', '/api/rooms', { name: 'stream', master: 'streamer', color: '#1971c2' });
    await rest(server, 'POST', '/api/rooms', { name: 'broken', master: 'locked', color: '#e03131' });
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
    errors = watchPageErrors(page);
  });

  afterAll(async () => {
    await cleanup(browser, server, model, tree);
  });

  it('keeps up with 100 pieces a second and ends with the whole reply', async () => {
    await openRoom(page, server, 'stream');
    // Frame times and long tasks, gathered in the page while the reply streams.
    await page.evaluate(() => {
      const w = window as unknown as { perf: { frames: number[]; longTasks: number[]; running: boolean } };
      w.perf = { frames: [], longTasks: [], running: true };
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) w.perf.longTasks.push(e.duration);
      }).observe({ type: 'longtask', buffered: false });
      let last = performance.now();
      const tick = (t: number) => {
        w.perf.frames.push(t - last);
        last = t;
        if (w.perf.running) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    await sendMessage(page, 'Stream a long reply');
    await waitForStatus(page, 'pending', 60_000);
    const perf = await page.evaluate(() => {
      const w = window as unknown as { perf: { frames: number[]; longTasks: number[]; running: boolean } };
      w.perf.running = false;
      return w.perf;
    });

    const got = await bubbles(page);
    expect(got.map((b) => `${b.role}:${b.agent}`)).toEqual([expect.stringMatching(/^user:/), 'master:streamer']);
    expect(got[1].text).toBe(await textOfMarkdown(page, streamed));

    const frames = perf.frames.slice(1).sort((a, b) => a - b);
    const at = (q: number) => frames[Math.min(frames.length - 1, Math.floor(q * frames.length))];
    const report = {
      pieces: pieces.length,
      frames: frames.length,
      frameMsMedian: at(0.5),
      frameMsP95: at(0.95),
      frameMsMax: frames[frames.length - 1],
      longTasks: perf.longTasks.length,
      longTaskMsTotal: perf.longTasks.reduce((a, b) => a + b, 0),
    };
    writeReport('stream-performance.json', report);
    console.log('stream performance:', JSON.stringify(report));
    expect(frames.length).toBeGreaterThan(0);
    await screenshot(page, 'room-long-stream');
    expect(errors).toEqual([]);
  });

  it('shows the error of a master whose key is refused and ends the spinner', async () => {
    await openRoom(page, server, 'broken');
    await sendMessage(page, 'Hello?');
    const box = page.locator('[data-testid=room-error]');
    await box.waitFor({ timeout: 15_000 });
    expect(await box.textContent()).toMatch(/llm stream: .*Incorrect API key provided/);
    await waitForStatus(page, 'error');
    expect(await page.locator('[data-testid=activity] .spinner').count()).toBe(0);
    // The room's status dot says so too.
    await waitFor('the red dot', async () => (await page.locator('[data-room=broken] [data-status=error]').count()) === 1);
    await screenshot(page, 'room-error');
    expect(errors).toEqual([]);
  });
});
