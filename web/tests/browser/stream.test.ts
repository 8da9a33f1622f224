// A long reply streamed at about 100 pieces a second, and a master whose service refuses its key.
// The streaming test measures how the page keeps up (frame times and long tasks, written to the
// report) and checks what it can check without a clock: the whole reply arrives in one bubble.

import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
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
import { bubbles, historyEntry, localDate, openRoom, sendMessage, textOfMarkdown, waitForStatus } from './pages';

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

// A reply of every block shape, with a code line and a table too wide for a phone.
const richReply = [
  '# Title',
  'Intro with a [link](https://example.com), `code` and **bold**.',
  '## Section',
  '- one\n- two\n  - nested',
  '1. first\n2. second',
  '> quoted text\n> on two lines',
  '```ts\nconst line = "' + 'a long line of code '.repeat(8) + '";\n```',
  '| ' + Array.from({ length: 30 }, (_, i) => `c${i}`).join(' | ') + ' |\n|' + '---|'.repeat(30) + '\n| ' + Array.from({ length: 30 }, (_, i) => `${i}`).join(' | ') + ' |',
  '---',
  '### Small heading',
  'A closing paragraph of some words.',
].join('\n\n');

/** The largest difference of one colour channel between two screenshots of the same size (0–255). */
async function largestDifference(page: Page, a: Buffer, b: Buffer): Promise<number> {
  return page.evaluate(
    async (images) => {
      const [x, y] = await Promise.all(
        images.map(async (png) => {
          const img = new Image();
          img.src = `data:image/png;base64,${png}`;
          await img.decode();
          const canvas = document.createElement('canvas');
          canvas.width = img.width;
          canvas.height = img.height;
          const g = canvas.getContext('2d')!;
          g.drawImage(img, 0, 0);
          return g.getImageData(0, 0, img.width, img.height);
        }),
      );
      if (x.width !== y.width || x.height !== y.height) return 255;
      let most = 0;
      for (let i = 0; i < x.data.length; i++) most = Math.max(most, Math.abs(x.data[i] - y.data[i]));
      return most;
    },
    [a.toString('base64'), b.toString('base64')],
  );
}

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
    await rest(server, 'POST', '/api/rooms', { name: 'rich', master: 'streamer', color: '#2f9e44' });
    mkdirSync(join(tree.rooms, 'rich/history'), { recursive: true });
    writeFileSync(
      join(tree.rooms, `rich/history/${localDate(new Date())}.md`),
      historyEntry('09:00:00', 'Ada', 'user', 'Show every shape') + historyEntry('09:00:05', 'streamer', 'master', richReply),
    );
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
    const ended = await waitFor('the ended reply', async () => {
      const html = await markup();
      return !html.includes('caret') && html;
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

  it('ends a streamed reply with the markup of the whole reply shown at once, keeping its finished blocks', async () => {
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
          async ({ steps, final, shownAtOnce }) => {
            const { MarkdownView } = (window as unknown as { markdownViewModule: typeof import('../../src/lib/markdownView') }).markdownViewModule;
            const streamed = document.createElement('div');
            // Runs of two blocks in groups of two runs: code fences, lists and tables cross both borders.
            const v = new MarkdownView(streamed, 2, 2);
            const holdTwo = (boxes: Iterable<Element>) => [...boxes].every((b) => b.children.length >= 1 && b.children.length <= 2);
            let runsHoldTwo = true;
            for (const parts of steps) {
              v.update(parts, true);
              runsHoldTwo &&= holdTwo(streamed.querySelectorAll(':scope > .runs > .run')) && holdTwo(streamed.querySelectorAll(':scope > .runs'));
              // Block i in run i / 2, run r in group r / 2, and no other nesting.
              const runs = Math.ceil(parts.blocks.length / 2);
              runsHoldTwo &&= streamed.querySelectorAll(':scope > .runs > .run').length === runs;
              runsHoldTwo &&= streamed.querySelectorAll(':scope > .runs').length === Math.ceil(runs / 2);
              runsHoldTwo &&= streamed.querySelectorAll('.run, .runs').length === runs + Math.ceil(runs / 2);
            }
            const caret = streamed.lastElementChild?.className;
            const first = streamed.querySelector('.run')?.firstElementChild ?? null;
            v.update(final, false);
            await new Promise<void>((settled) => {
              const check = () => (v.settled ? settled() : requestAnimationFrame(check));
              check();
            });
            // The ended reply shown at once, as when the room opens again.
            const fresh = document.createElement('div');
            new MarkdownView(fresh, 2, 2).update(shownAtOnce, false);
            const runsTaken = fresh.cloneNode(true) as HTMLElement;
            for (const group of runsTaken.querySelectorAll(':scope > .runs')) group.replaceWith(...group.childNodes);
            for (const run of runsTaken.querySelectorAll(':scope > .run')) run.replaceWith(...run.childNodes);
            return {
              streamed: streamed.innerHTML,
              fresh: fresh.innerHTML,
              unwrapped: runsTaken.innerHTML,
              runsHoldTwo,
              caret,
              firstKept: first !== null && streamed.querySelector('.run')?.firstElementChild === first,
            };
          },
          { steps, final, shownAtOnce: new ReplyRenderer().parts(1, text, false) },
        );
        const label = `${JSON.stringify(text.slice(0, 40))} in pieces of ${size}`;
        expect(got.streamed, label).toBe(got.fresh);
        expect(got.unwrapped, label).toBe(renderMarkdown(text));
        expect(got.runsHoldTwo, label).toBe(true);
        expect(got.caret, label).toBe('caret');
        expect(got.firstKept, label).toBe(kept);
      }
    }
    await view.close();
  });

  it('looks the same with the blocks of a reply in runs as without', async () => {
    for (const [name, width, height] of [['phone', 390, 844], ['desktop', 1280, 800]] as const) {
      const view = await browser.newPage({ viewport: { width, height } });
      await openRoom(view, server, 'rich');
      await view.locator('[data-testid=bubble-text] h1').waitFor();
      // Takes the groups and runs of the reply's blocks away, or puts the blocks in runs of two in
      // groups of two runs.
      const runs = (on: boolean) =>
        view.evaluate((on) => {
          const md = [...document.querySelectorAll('[data-testid=bubble-text]')].at(-1)!;
          for (const group of md.querySelectorAll(':scope > .runs')) group.replaceWith(...group.childNodes);
          for (const run of md.querySelectorAll(':scope > .run')) run.replaceWith(...run.childNodes);
          if (!on) return;
          let group: HTMLElement | null = null;
          let run: HTMLElement | null = null;
          let blocks = 0;
          for (const node of [...md.childNodes]) {
            if (node.nodeType === Node.ELEMENT_NODE && blocks++ % 2 === 0) {
              if (blocks % 4 === 1) {
                group = document.createElement('div');
                group.className = 'runs';
                md.insertBefore(group, node);
              }
              run = document.createElement('div');
              run.className = 'run';
              group!.append(run);
            }
            run?.append(node);
          }
        }, on);
      // The conversation only: the composer's text caret blinks.
      const conversation = view.locator('[data-testid=conversation]');
      for (const at of ['bottom', 'top']) {
        if (at === 'top') await conversation.evaluate((c) => (c.scrollTop = 0));
        await runs(false);
        const plain = await conversation.screenshot();
        await runs(true);
        expect(await view.locator('[data-testid=bubble-text] > .runs > .run').count()).toBeGreaterThan(4);
        expect(await view.locator('[data-testid=bubble-text] > .runs').count()).toBeGreaterThan(2);
        const wrapped = await conversation.screenshot();
        if (at === 'bottom') await screenshot(view, `reply-in-runs-${name}`);
        await runs(false);
        // A run, and a group, is a layer of its own, in which the browser smooths the edges of curves a little
        // differently (a few levels of 255); anything that moved by a pixel differs far more.
        expect(await largestDifference(view, plain, wrapped), `${name}, scrolled to the ${at}`).toBeLessThanOrEqual(32);
      }
      await view.close();
    }
  });

  it('shows a streaming reply in its runs at phone and desktop size', async () => {
    for (const [name, width, height] of [['phone', 390, 844], ['desktop', 1280, 800]] as const) {
      const view = await browser.newPage({ viewport: { width, height } });
      const viewErrors = watchPageErrors(view);
      await openRoom(view, server, 'stream');
      await sendMessage(view, `Stream a reply to the ${name}`);
      // While it streams: the finished blocks in runs in a group, the rest after them, the caret last.
      const md = view.locator('[data-testid=bubble][data-open=true] [data-testid=bubble-text]');
      await waitFor('runs of the streaming reply', async () => (await md.locator(':scope > .runs > .run').count()) >= 2, 15_000);
      const shape = await md.evaluate((el) => ({
        last: el.lastElementChild?.className,
        first: el.firstElementChild?.className,
        groupsFirst: [...el.children].findIndex((c) => !c.classList.contains('runs')) >= 1,
      }));
      await screenshot(view, `streaming-reply-${name}`);
      expect(shape, name).toEqual({ last: 'caret', first: 'runs', groupsFirst: true });
      await waitForStatus(view, 'pending', 60_000);
      expect(viewErrors, name).toEqual([]);
      await view.close();
    }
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
