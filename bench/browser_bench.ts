// The front end under a long stream, in headless Chromium against the release server: one reply
// of 50,000 pieces at 1,000 pieces a second, and a room holding a 200-message conversation that
// then streams a reply of 5,000 pieces. Prints, per case, the page's main-thread time per 1,000
// pieces over the reply (first, middle and last part: flat when a piece costs the same however
// long the reply has grown; and the parts of it spent in script, style and layout), the long tasks
// (> 50 ms) until the view shows the reply as ended, and whether the final text equals the reply.
//
//   cd web && npx --no-install vite-node ../bench/browser_bench.ts [--pieces N] [--rate N]
//     [--profile FILE] [--trace FILE [--trace-from SHARE]]
//
// scripts/bench --only browser builds what it needs and runs it. The model service is this
// script's own (a scripted streaming endpoint on 127.0.0.1); everything it starts it stops.

import { createServer, type IncomingMessage, type Server as HttpServer, type ServerResponse } from 'node:http';
import { writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { CDPSession, Page } from 'playwright-core';
import {
  cleanup,
  launchBrowser,
  makeDataTree,
  rest,
  startServer,
  waitFor,
  watchPageErrors,
  writeAgent,
  type DataTree,
  type ModelService,
  type Server,
} from '../web/tests/browser/harness';
import { bubbles, historyEntry, localDate, openRoom, sendMessage, textOfMarkdown, waitForStatus } from '../web/tests/browser/pages';

const args = process.argv.slice(2);
const option = (name: string, fallback: number) => {
  const at = args.indexOf(name);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const longPieces = option('--pieces', 50_000);
const rate = option('--rate', 1_000);
const conversationPieces = 5_000;
// With --profile FILE, the page's JavaScript is profiled during the first case: the profile is
// written to FILE (open it in Chromium's developer tools) and its heaviest functions printed.
const profileAt = args.indexOf('--profile');
const profileFile = profileAt >= 0 ? args[profileAt + 1] : '';
const traceAt = args.indexOf('--trace');
const traceFile = traceAt >= 0 ? args[traceAt + 1] : '';
// With --trace FILE, the browser's timeline of the first case is written to FILE; --trace-from F
// starts it once the share F of the reply has arrived (a trace of the whole reply is very large).
const traceFrom = option('--trace-from', 0);
// --trace-categories A,B names the trace's categories (Chromium's own; devtools.timeline unless
// told), e.g. toplevel,blink,disabled-by-default-v8.gc for a trace without the per-object counts
// of devtools.timeline's Layout events.
// --case 2 profiles or traces the second case (the conversation of 200 messages) instead.
const tracedCase = option('--case', 1);
const categoriesAt = args.indexOf('--trace-categories');
const traceCategories = categoriesAt >= 0 ? args[categoriesAt + 1].split(',') : ['devtools.timeline'];

/** The pieces of a reply: Markdown of every common shape (paragraphs, headings, lists, code). */
function replyPieces(count: number): string[] {
  const words = ['stream', 'token', 'every', 'watcher', 'moment', 'model', 'writes', 'room', 'agent', 'reply'];
  const out: string[] = [];
  for (let i = 0; out.length < count; i++) {
    const section = i % 40;
    if (section === 0) out.push(`\n\n## Section ${i / 40 + 1}\n\n`);
    else if (section === 10) out.push('\n\n```ts\n', `const x${i} = ${i};\n`, '```\n\n');
    else if (section >= 20 && section < 24) out.push(`\n- item **${i}** `);
    else if (section === 30) out.push('\n\n');
    else {
      out.push(`${words[i % words.length]} `);
      if (i % 7 === 0) out.push('`code` ');
      if (i % 11 === 0) out.push('*soft* ');
    }
  }
  return out.slice(0, count);
}

/** A scripted OpenAI-style streaming service: the reply named in the last user message, paced. */
function startModelService(replies: Map<string, string[]>): Promise<ModelService & { http: HttpServer }> {
  const event = (delta: object, finish: string | null = null) =>
    `data: ${JSON.stringify({ id: 'bench', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
  const http = createServer((req: IncomingMessage, res: ServerResponse) => {
    let body = '';
    req.on('data', (d) => (body += String(d)));
    req.on('end', () => {
      const request = JSON.parse(body || '{}') as { messages?: { role: string; content: string }[] };
      const last = [...(request.messages ?? [])].reverse().find((m) => m.role === 'user')?.content ?? '';
      const pieces = [...replies.entries()].find(([key]) => last.includes(key))?.[1] ?? ['noted'];
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(event({ role: 'assistant', content: '' }));
      // Pieces go out on a clock, as many as are due at each tick.
      const start = performance.now();
      let sent = 0;
      const tick = () => {
        const due = Math.min(pieces.length, Math.floor(((performance.now() - start) * rate) / 1000) + 1);
        let chunk = '';
        for (; sent < due; sent++) chunk += event({ content: pieces[sent] });
        if (chunk) res.write(chunk);
        if (sent < pieces.length) {
          setTimeout(tick, 1);
          return;
        }
        res.end(event({}, 'stop') + 'data: [DONE]\n\n');
      };
      tick();
    });
  });
  return new Promise((resolve) => {
    http.listen(0, '127.0.0.1', () => {
      const address = http.address();
      const port = typeof address === 'object' && address ? address.port : 0;
      const proc = { stop: () => new Promise<void>((r) => http.close(() => r())) };
      resolve({ port, url: `http://127.0.0.1:${port}/v1`, proc, http } as unknown as ModelService & { http: HttpServer });
    });
  });
}

/**
 * Makes the page count the reply pieces its WebSockets receive (window.piecesReceived): one
 * listener more per socket, a prefix test per message; the devtools' own network events would
 * cost the page far more than that.
 */
async function countPieces(page: Page): Promise<void> {
  await page.addInitScript(() => {
    const w = window as unknown as { piecesReceived: number; WebSocket: typeof WebSocket };
    w.piecesReceived = 0;
    const Original = w.WebSocket;
    w.WebSocket = class extends Original {
      constructor(url: string | URL, protocols?: string | string[]) {
        super(url, protocols);
        this.addEventListener('message', (e: MessageEvent) => {
          if (typeof e.data === 'string' && e.data.startsWith('{"type":"agent_message"')) w.piecesReceived++;
        });
      }
    };
  });
}

// The browser's counters of the page's main-thread time: all of it, and the parts of it spent
// running script, recalculating style and laying out.
const counters = { task: 'TaskDuration', script: 'ScriptDuration', style: 'RecalcStyleDuration', layout: 'LayoutDuration' } as const;
type Counter = keyof typeof counters;

interface Sample {
  pieces: number; // pieces the page has received
  ms: Record<Counter, number>; // the page's main-thread time so far
}

/** The main-thread time of the page so far, from the browser's own counters. */
async function sample(cdp: CDPSession, pieces: number): Promise<Sample> {
  const { metrics } = (await cdp.send('Performance.getMetrics')) as { metrics: { name: string; value: number }[] };
  const ms = {} as Record<Counter, number>;
  for (const [key, name] of Object.entries(counters)) ms[key as Counter] = (metrics.find((m) => m.name === name)?.value ?? 0) * 1000;
  return { pieces, ms };
}

interface Result {
  case: string;
  pieces: number;
  piecesPerSecond: number;
  mainThreadMsPer1000: { first: number; middle: number; last: number; whole: number };
  partsMsPer1000: { first: Record<Exclude<Counter, 'task'>, number>; last: Record<Exclude<Counter, 'task'>, number> };
  lastOverFirst: number;
  frameMs: { first: number; last: number };
  longTasks: number;
  longestTaskMs: number;
  longTaskList: string[]; // each long task: its duration and the pieces received when it was reported
  finalTextEqual: boolean;
  storedReplyEqual: boolean;
  openMs?: number;
}

/** Streams the reply named `key` into the open room and measures the page while it arrives. */
async function measureStream(page: Page, server: Server, room: string, key: string, reply: string[], name: string, openMs?: number): Promise<Result> {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  // The pieces the page has received, counted by the page (see countPieces).
  let received = 0;
  const count = async () => (received = await page.evaluate(() => (window as unknown as { piecesReceived: number }).piecesReceived));
  await page.evaluate(() => {
    const w = window as unknown as { longTasks: number[][]; frames: number[][]; piecesReceived: number; measuring: boolean };
    w.longTasks = [];
    w.frames = [];
    w.measuring = true;
    new PerformanceObserver((list) => {
      // Each long task's duration, with the pieces received by the time it is reported.
      for (const e of list.getEntries()) w.longTasks.push([e.duration, w.piecesReceived]);
    }).observe({ type: 'longtask', buffered: false });
    // Each frame's interval, with the pieces received by then.
    let last = performance.now();
    const frame = (t: number) => {
      w.frames.push([t - last, w.piecesReceived]);
      last = t;
      if (w.measuring) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  const traced = (tracedCase === 1) === name.startsWith('one reply');
  const profiling = profileFile !== '' && traced;
  if (profiling) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    await cdp.send('Profiler.start');
  }
  const tracing = traceFile !== '' && traced;
  let traceStarted = false;
  const startTrace = async () => {
    traceStarted = true;
    await page.context().browser()!.startTracing(page, { path: traceFile, categories: traceCategories });
  };
  if (tracing && traceFrom <= 0) await startTrace();
  const samples: Sample[] = [];
  const t0 = performance.now();
  await sendMessage(page, `Please stream ${key}`);
  let done = false;
  const sampling = (async () => {
    while (!done) {
      samples.push(await sample(cdp, await count()));
      if (tracing && !traceStarted && received >= traceFrom * reply.length) await startTrace();
      await new Promise((r) => setTimeout(r, 200));
    }
  })();
  await waitFor('the reply to arrive', () => received >= reply.length, 30_000 + (reply.length / rate) * 3000);
  const seconds = (performance.now() - t0) / 1000;
  samples.push(await sample(cdp, await count()));
  await waitForStatus(page, 'pending', 60_000);
  // The frames until the view shows the reply as ended count too.
  // Asked of the reply's own element: a query of the whole page through the driver's selector
  // engine takes a long task of its own in a page this large (25 ms a time at 50,000 pieces).
  const ended = () => [...document.querySelectorAll('[data-testid=bubble-text]')].at(-1)?.getElementsByClassName('caret').length === 0;
  await waitFor('the ended reply', () => page.evaluate(ended), 60_000);
  done = true;
  await sampling;
  const { longTasks, frames } = await page.evaluate(() => {
    const w = window as unknown as { longTasks: number[][]; frames: number[][]; measuring: boolean };
    w.measuring = false;
    return { longTasks: w.longTasks, frames: w.frames };
  });
  // Median frame interval while the pieces of a share of the reply [from, to) arrived.
  const frameMs = (from: number, to: number) => {
    const f = frames.filter(([, n]) => n >= from * reply.length && n < to * reply.length).map(([ms]) => ms);
    f.sort((a, b) => a - b);
    return f.length ? f[Math.floor(f.length / 2)] : NaN;
  };
  if (traceStarted) await page.context().browser()!.stopTracing();
  if (profiling) printProfile(((await cdp.send('Profiler.stop')) as { profile: Profile }).profile);

  // Main-thread time per 1,000 pieces over a share of the reply [from, to).
  const per1000 = (from: number, to: number, counter: Counter = 'task') => {
    const a = samples.find((s) => s.pieces >= from * reply.length) ?? samples[0];
    const b = samples.find((s) => s.pieces >= to * reply.length) ?? samples[samples.length - 1];
    return b.pieces > a.pieces ? ((b.ms[counter] - a.ms[counter]) / (b.pieces - a.pieces)) * 1000 : NaN;
  };
  const parts = (from: number, to: number) => ({
    script: round(per1000(from, to, 'script')),
    style: round(per1000(from, to, 'style')),
    layout: round(per1000(from, to, 'layout')),
  });
  const text = reply.join('');
  const shown = (await bubbles(page)).at(-1)?.text ?? '';
  const stored = await rest<{ content: string }[]>(server, 'GET', `/api/rooms/${room}/messages`);
  const first = per1000(0.05, 0.25);
  const last = per1000(0.75, 0.97);
  await cdp.detach();
  return {
    case: name,
    pieces: reply.length,
    piecesPerSecond: Math.round(reply.length / seconds),
    mainThreadMsPer1000: { first: round(first), middle: round(per1000(0.4, 0.6)), last: round(last), whole: round(per1000(0, 1)) },
    partsMsPer1000: { first: parts(0.05, 0.25), last: parts(0.75, 0.97) },
    lastOverFirst: round(last / first),
    frameMs: { first: round(frameMs(0.05, 0.25)), last: round(frameMs(0.75, 0.97)) },
    longTasks: longTasks.length,
    longestTaskMs: round(Math.max(0, ...longTasks.map(([ms]) => ms))),
    longTaskList: longTasks.map(([ms, n]) => `${Math.round(ms)} ms at ${n}`),
    finalTextEqual: shown === (await textOfMarkdown(page, text)),
    storedReplyEqual: stored.at(-1)?.content === text.trim(),
    openMs,
  };
}

const round = (x: number) => Math.round(x * 100) / 100;

interface Profile {
  nodes: { id: number; callFrame: { functionName: string; url: string; lineNumber: number }; children?: number[] }[];
  samples: number[];
  timeDeltas: number[];
}

/** Writes the profile and prints the functions that took the most time, themselves and with callees. */
function printProfile(profile: Profile): void {
  writeFileSync(profileFile, JSON.stringify(profile));
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const parent = new Map<number, number>();
  for (const n of profile.nodes) for (const c of n.children ?? []) parent.set(c, n.id);
  const self = new Map<string, number>();
  const total = new Map<string, number>();
  const label = (id: number) => {
    const f = byId.get(id)!.callFrame;
    return `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber + 1}`;
  };
  profile.samples.forEach((id, i) => {
    const dt = (profile.timeDeltas[i] ?? 0) / 1000;
    self.set(label(id), (self.get(label(id)) ?? 0) + dt);
    const seen = new Set<string>();
    for (let at: number | undefined = id; at !== undefined; at = parent.get(at)) {
      const l = label(at);
      if (!seen.has(l)) total.set(l, (total.get(l) ?? 0) + dt);
      seen.add(l);
    }
  });
  const top = (m: Map<string, number>) =>
    [...m.entries()].sort((a, b) => b[1] - a[1]).slice(0, 25).map(([k, v]) => `  ${v.toFixed(0).padStart(7)} ms  ${k}`);
  console.log(`profile written to ${profileFile}\nself time:\n${top(self).join('\n')}\nwith callees:\n${top(total).join('\n')}`);
}

async function main(): Promise<void> {
  const long = replyPieces(longPieces);
  const short = replyPieces(conversationPieces);
  const model = await startModelService(
    new Map([
      ['the long reply', long],
      ['the short reply', short],
    ]),
  );
  const tree: DataTree = makeDataTree();
  writeAgent(tree, 'writer', model, 'bench');
  // The conversation room: 200 messages of today, half of them Markdown replies.
  const day = localDate(new Date());
  let history = '';
  for (let i = 0; i < 200; i++) {
    const user = i % 2 === 0;
    const content = user
      ? `Question ${i}: what about part ${i}?`
      : `## Answer ${i}\n\nHere is **part ${i}** with \`code\`:\n\n- one\n- two\n\n\`\`\`ts\nconst n = ${i};\n\`\`\`\n\n${'More words. '.repeat(20)}`;
    history += historyEntry(`09:${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}`, user ? 'Ada' : 'writer', user ? 'user' : 'master', content);
  }
  const server = await startServer(tree);
  await rest(server, 'POST', '/api/rooms', { name: 'long', master: 'writer' });
  await rest(server, 'POST', '/api/rooms', { name: 'talk', master: 'writer' });
  mkdirSync(join(tree.rooms, 'talk/history'), { recursive: true });
  writeFileSync(join(tree.rooms, `talk/history/${day}.md`), history);
  const browser = await launchBrowser();
  const results: Result[] = [];
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await countPieces(page);
    const errors = watchPageErrors(page);
    await openRoom(page, server, 'long');
    results.push(await measureStream(page, server, 'long', 'the long reply', long, `one reply of ${long.length} pieces`));

    const talk = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await countPieces(talk);
    errors.push(...watchPageErrors(talk));
    const opened = performance.now();
    await openRoom(talk, server, 'talk');
    await waitFor('the 200 messages', async () => (await talk.locator('[data-testid=bubble]').count()) >= 200, 30_000);
    const openMs = Math.round(performance.now() - opened);
    results.push(await measureStream(talk, server, 'talk', 'the short reply', short, `a reply of ${short.length} pieces after 200 messages`, openMs));
    if (errors.length > 0) throw new Error(`the page reported errors: ${errors.join('; ')}`);
  } finally {
    await cleanup(browser, server);
    await model.proc.stop();
    await cleanup(tree);
  }

  console.log(
    '\n| case | pieces/s | main-thread ms per 1,000 pieces: first / middle / last (whole) | of which script / style / layout: first → last | last ÷ first | median frame ms: first / last | long tasks (> 50 ms) | longest task ms | final text equals the reply | stored reply equal | open ms |',
  );
  console.log('|---|---|---|---|---|---|---|---|---|---|---|');
  for (const r of results) {
    const m = r.mainThreadMsPer1000;
    const p = (x: Result['partsMsPer1000']['first']) => `${x.script} / ${x.style} / ${x.layout}`;
    console.log(
      `| ${r.case} | ${r.piecesPerSecond} | ${m.first} / ${m.middle} / ${m.last} (${m.whole}) | ${p(r.partsMsPer1000.first)} → ${p(r.partsMsPer1000.last)} | ${r.lastOverFirst} | ${r.frameMs.first} / ${r.frameMs.last} | ${r.longTasks} | ${r.longestTaskMs} | ${r.finalTextEqual ? 'yes' : 'NO'} | ${r.storedReplyEqual ? 'yes' : 'NO'} | ${r.openMs ?? '-'} |`,
    );
  }
  for (const r of results) if (r.longTaskList.length) console.log(`long tasks of "${r.case}": ${r.longTaskList.join(', ')}`);
  console.log('\nGoal: no long task, and a flat cost per piece as the reply grows (last ÷ first near 1).');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
