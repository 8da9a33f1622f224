// A long reply streamed at about 100 pieces a second, and a master whose service refuses its key.
// The streaming test measures how the page keeps up (frame times and long tasks, written to the
// report) and checks what it can check without a clock: the whole reply arrives in one bubble.

import { readFileSync } from 'node:fs';
import type { Browser, Page } from 'playwright-core';
import { transformWithEsbuild } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { renderMarkdown, ReplyRenderer } from '../../src/lib/markdown';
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

/** The page's Markdown view, loaded into `page` as window.markdownViewModule. */
async function loadMarkdownView(page: Page): Promise<void> {
  const file = new URL('../../src/lib/markdownView.ts', import.meta.url);
  const { code } = await transformWithEsbuild(readFileSync(file, 'utf8'), file.pathname, { format: 'iife', globalName: 'markdownViewModule' });
  await page.addScriptTag({ content: code });
}

// Texts whose streamed form differs from their final form, or that end in the middle of a block;
// `kept` when the first block is final as it streamed, so its nodes stay.
const trickyReplies = [
  { kept: true, text: '## Heading\n\npara one\n\npara two with *soft* and `code`\n\ntext ending mid-blo' },
  { kept: true, text: '```ts\nconst a = 1;\n\nconst b = 2;\n```\n\nafter the code' },
  { kept: false, text: '```\nnever closed\n\nstill code\n' },
  { kept: false, text: '- one\n- two\n\n- three, the list is loose\n\nafter the list\n\n- another list' },
  { kept: false, text: '1. first\n\n   more of first\n\n2. second\n' },
  { kept: true, text: '| a | b |\n|---|---|\n| 1 | 2 |\n\n| c |\n|---|\n| 3 |\n\ntail' },
  { kept: false, text: '    indented code\n\n    more of it\n\nparagraph\n\n> quote\n\n> another' },
  { kept: false, text: 'see [the link][ref]\n\nmore\n\n[ref]: https://example.com\n' },
  { kept: true, text: Array.from({ length: 40 }, (_, i) => `### Part ${i}\n\nwords of part ${i}`).join('\n\n') },
];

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
    // The ended reply is the same markup as the reply rendered anew when the room opens again.
    const markup = () => page.locator('[data-testid=bubble-text]').last().innerHTML();
    const ended = await waitFor('the runs of the ended reply to be taken away', async () => {
      const html = await markup();
      return !html.includes('class="run"') && html;
    });
    expect(ended).not.toContain('caret');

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
    await page.reload();
    await page.locator('[data-testid=bubble-text]').nth(1).waitFor();
    expect(await markup()).toBe(ended);
    expect(errors).toEqual([]);
  });

  it('ends a streamed reply with the markup of the whole reply rendered at once, keeping its finished blocks', async () => {
    const view = await browser.newPage();
    await loadMarkdownView(view);
    for (const { text, kept } of trickyReplies) {
      for (const size of [1, 4, 25]) {
        // What the conversation hands the view: the parts after each piece, then the ended reply.
        const renderer = new ReplyRenderer();
        const steps = [];
        for (let at = size; at < text.length + size; at += size) steps.push(renderer.parts(1, text.slice(0, at), true));
        const final = renderer.parts(1, text, false);
        const got = await view.evaluate(
          async ({ steps, final, whole }) => {
            const { MarkdownView } = (window as unknown as { markdownViewModule: typeof import('../../src/lib/markdownView') }).markdownViewModule;
            const streamed = document.createElement('div');
            const v = new MarkdownView(streamed, 2);
            let runsHoldTwo = true;
            for (const parts of steps) {
              v.update(parts, true);
              runsHoldTwo &&= [...streamed.querySelectorAll(':scope > .run')].every((r) => r.children.length >= 1 && r.children.length <= 2);
            }
            const caret = streamed.lastElementChild?.className;
            const first = streamed.querySelector('.run')?.firstElementChild ?? null;
            v.update(final, false);
            await new Promise<void>((settled) => {
              const check = () => (v.settled ? settled() : requestAnimationFrame(check));
              check();
            });
            const fresh = document.createElement('div');
            new MarkdownView(fresh).update({ blocks: [whole], tail: '' }, false);
            return { streamed: streamed.innerHTML, fresh: fresh.innerHTML, runsHoldTwo, caret, firstKept: first !== null && streamed.firstElementChild === first };
          },
          { steps, final, whole: renderMarkdown(text) },
        );
        const label = `${JSON.stringify(text.slice(0, 40))} in pieces of ${size}`;
        expect(got.streamed, label).toBe(got.fresh);
        expect(got.fresh, label).toBe(renderMarkdown(text));
        expect(got.runsHoldTwo, label).toBe(true);
        expect(got.caret, label).toBe('caret');
        expect(got.firstKept, label).toBe(kept);
      }
    }
    await view.close();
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
