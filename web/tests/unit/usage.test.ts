import { describe, expect, it } from 'vitest';
import { RoomState, type MessageItem } from '../../src/lib/conversation';
import type { RoomEvent } from '../../src/lib/types';
import {
  callFigures,
  dayBars,
  emptySum,
  formatCost,
  formatTokens,
  liveTotals,
  matchCalls,
  replyLabel,
  replyLine,
  retryText,
  retryWait,
  secondsLeft,
  shortTokens,
  sumLine,
  type CallFigures,
  type UsageDay,
} from '../../src/lib/usage';

const room = 'lab';
const usage = (agent: string, role: string, extra: Record<string, unknown> = {}): RoomEvent =>
  ({
    type: 'usage',
    room_id: room,
    agent,
    role,
    time: '2026-12-21T10:00:00+01:00',
    provider: 'deepseek',
    model: 'deepseek-chat',
    prompt_tokens: 1200,
    completion_tokens: 340,
    cached_tokens: 0,
    estimated: false,
    duration_ms: 900,
    attempts: 1,
    outcome: 'ok',
    ...extra,
  }) as RoomEvent;
const piece = (agent: string, role: string, content: string): RoomEvent => ({
  type: 'agent_message',
  room_id: room,
  agent,
  role,
  content,
  streaming: true,
});
const retry = (agent: string, role: string, waitMs: number, content: string): RoomEvent =>
  ({ type: 'retry', room_id: room, agent, role, content, attempt: 2, max_attempts: 4, wait_ms: waitMs }) as RoomEvent;

const figures = (over: Partial<CallFigures> = {}): CallFigures => ({
  agent: 'Boss',
  role: 'master',
  time: '2026-12-21T10:00:00+01:00',
  prompt_tokens: 1200,
  completion_tokens: 340,
  cached_tokens: 0,
  estimated: false,
  outcome: 'ok',
  attempts: 1,
  ...over,
});

describe('formatting', () => {
  it('writes token counts and costs for small print', () => {
    const cases: [number, string, string][] = [
      [0, '0', '0'],
      [950, '950', '950'],
      [1234, '1,234', '1.2k'],
      [12_345, '12,345', '12k'],
      [1_500_000, '1.5M', '1.5M'],
      [2_000_000, '2M', '2M'],
      [25_000_000, '25M', '25M'],
    ];
    for (const [n, long, short] of cases) {
      expect(formatTokens(n), String(n)).toBe(long);
      expect(shortTokens(n), String(n)).toBe(short);
    }
    const costs: [number, string][] = [
      [0, '0'],
      [0.0000004, '<0.000001'],
      [0.000551, '0.000551'],
      [0.2711, '0.271'],
      [0.1 + 0.2, '0.3'],
      [1, '1.00'],
      [1234.567, '1,234.57'],
    ];
    for (const [x, want] of costs) expect(formatCost(x), String(x)).toBe(want);
  });

  it('marks estimated figures and leaves the cost out when unpriced', () => {
    expect(replyLine(figures())).toBe('1,200 in · 340 out');
    expect(replyLine(figures({ cost: 0.000551, cached_tokens: 1000 }))).toBe('1,200 in (1,000 cached) · 340 out · cost 0.000551');
    expect(replyLine(figures({ estimated: true, cost: 0.02 }))).toBe('≈ 1,200 in · 340 out · cost ≈ 0.02');
    expect(replyLabel(figures({ estimated: true }))).toBe('about 1,200 tokens in, 340 out (estimated)');
    expect(sumLine({ ...emptySum(), prompt_tokens: 10_000, completion_tokens: 2345 })).toBe('12,345 tokens');
    expect(sumLine({ ...emptySum(), prompt_tokens: 10, estimated_calls: 1, priced_calls: 1, cost: 1.5 })).toBe('≈ 10 tokens · 1.50');
  });
});

describe('figures of a usage event', () => {
  it('reads the event and refuses others or broken ones', () => {
    expect(callFigures(usage('Boss', 'master', { cost: 0.27 }))).toEqual(figures({ cost: 0.27 }));
    expect(callFigures(piece('Boss', 'master', 'x'))).toBeNull();
    expect(callFigures({ type: 'usage', room_id: room })).toBeNull();
    const odd = callFigures(usage('Boss', 'master', { prompt_tokens: -3, completion_tokens: 'x', cost: null }))!;
    expect([odd.prompt_tokens, odd.completion_tokens, 'cost' in odd]).toEqual([0, 0, false]);
  });
});

describe('live totals of a room header', () => {
  const base = { today: { ...emptySum(), calls: 2, prompt_tokens: 100, priced_calls: 2, cost: 0.5 }, month: { ...emptySum(), calls: 5, prompt_tokens: 500, cost: null } };

  it('adds the calls the answer did not hold, by the day and month of each', () => {
    const calls = [
      figures({ cost: 0.25 }), // held by the answer
      figures({ prompt_tokens: 10, completion_tokens: 1, cost: 0.125 }),
      figures({ time: '2026-12-02T09:00:00+01:00', prompt_tokens: 7, completion_tokens: 0 }),
      figures({ time: '2026-11-30T23:59:59+01:00', prompt_tokens: 99 }),
    ];
    const t = liveTotals(base, calls, 1, '2026-12-21');
    expect(t.today).toMatchObject({ calls: 3, prompt_tokens: 110, completion_tokens: 1, priced_calls: 3, cost: 0.625 });
    expect(t.month).toMatchObject({ calls: 7, prompt_tokens: 517, priced_calls: 1, cost: 0.125 });
    expect(liveTotals(base, calls, 4, '2026-12-21')).toEqual(base);
  });

  it('marks estimates and keeps an unpriced month unpriced', () => {
    const t = liveTotals(base, [figures({ estimated: true })], 0, '2026-12-21');
    expect(t.month.cost).toBeNull();
    expect(t.month.estimated_calls).toBe(1);
    expect(sumLine(t.month)).toMatch(/^≈ /);
  });
});

describe('per-day chart', () => {
  const day = (date: string, tokens: number, cost: number | null): UsageDay => ({
    ...emptySum(),
    date,
    prompt_tokens: tokens,
    cost,
  });

  it('scales bars to the tallest, by tokens or by cost', () => {
    const days = [day('2026-12-19', 0, null), day('2026-12-20', 500, 0.1), day('2026-12-21', 1000, 0.05)];
    expect(dayBars(days, 'tokens').map((b) => b.height)).toEqual([0, 0.5, 1]);
    expect(dayBars(days, 'cost').map((b) => b.height)).toEqual([0, 1, 0.5]);
    expect(dayBars(days, 'tokens')[2].label).toBe('1,000 tokens');
    expect(dayBars([day('2026-12-21', 0, null)], 'tokens')[0].height).toBe(0);
  });
});

describe('retry countdown', () => {
  const text = 'deepseek answered 429 (rate limited); trying again in 12 s (attempt 2 of 4)';

  it('counts the wait down by the second, rounding up', () => {
    const w = retryWait(retry('Boss', 'master', 12_000, text), 1000)!;
    expect(secondsLeft(w, 1000)).toBe(12);
    expect(secondsLeft(w, 1001)).toBe(12);
    expect(retryText(w, 2000)).toBe('deepseek answered 429 (rate limited); trying again in 11 s (attempt 2 of 4)');
    expect(retryText(w, 20_000)).toContain('in 0 s');
    expect(retryText({ ...w, text: 'waiting' }, 8000)).toBe('waiting (5 s)');
    expect(retryWait(piece('Boss', 'master', ''), 0)).toBeNull();
  });

  it('shows on an empty bubble of the agent until the first piece, then the figures go under the reply', () => {
    let now = 0;
    const s = new RoomState(() => new Date(now));
    s.apply(retry('Boss', 'master', 3000, text));
    const waiting = s.items.at(-1) as MessageItem;
    expect([waiting.agent, waiting.content, waiting.open, waiting.retry?.until]).toEqual(['Boss', '', true, 3000]);
    expect(s.status.retry?.agent).toBe('Boss');
    now = 3000;
    s.apply(piece('Boss', 'master', 'Hello'));
    expect(s.items).toHaveLength(1);
    expect((s.items[0] as MessageItem).retry).toBeUndefined();
    expect(s.status.retry).toBeUndefined();
    s.apply(usage('Boss', 'master', { cost: 0.01, attempts: 2 }));
    const done = s.items[0] as MessageItem;
    expect([done.content, done.open, done.usage?.attempts, done.usage?.cost]).toEqual(['Hello', false, 2, 0.01]);
    expect(s.snapshot().calls).toHaveLength(1);
  });

  it('removes the waiting bubble when the call ends without a piece', () => {
    for (const outcome of ['error', 'stopped']) {
      const s = new RoomState(() => new Date(0));
      s.apply(retry('Boss', 'master', 3000, text));
      s.apply(usage('Boss', 'master', { outcome, attempts: 4 }));
      expect(s.items, outcome).toHaveLength(0);
      expect(s.status.retry).toBeUndefined();
    }
  });

  it('puts figures on the reply of their agent and role in this exchange only', () => {
    const s = new RoomState();
    s.addUserMessage('Ann', 'go');
    s.apply({ type: 'room_status', room_id: room, status: 'thinking' });
    s.apply(piece('Boss', 'master', 'ASSIGN:writer:x'));
    s.apply(usage('Boss', 'master'));
    s.apply({ type: 'task_assign', room_id: room, from: 'Boss', to: 'writer', task: 'x' });
    s.apply(piece('writer', 'member', 'draft'));
    s.apply(usage('writer', 'member', { estimated: true }));
    s.apply(usage('Boss', 'summary')); // The memory summary writes no reply.
    const messages = s.items.filter((i): i is MessageItem => i.kind === 'message');
    expect(messages.map((m) => [m.agent, m.usage?.role ?? null, m.usage?.estimated ?? null])).toEqual([
      ['Ann', null, null],
      ['Boss', 'master', false],
      ['writer', 'member', true],
    ]);
    // The figures of a failed call with no reply attach to nothing from before.
    s.addUserMessage('Ann', 'again');
    s.apply({ type: 'room_status', room_id: room, status: 'pending' });
    s.apply({ type: 'room_status', room_id: room, status: 'thinking' });
    s.apply(usage('Boss', 'master', { outcome: 'error' }));
    expect(s.items.filter((i) => i.kind === 'message' && i.usage)).toHaveLength(2);
    expect(s.snapshot().calls).toHaveLength(4);
  });

  it('closes a reply at its figures, so the next reply of the same agent gets its own bubble', () => {
    const s = new RoomState();
    s.apply(piece('Boss', 'master', 'one'));
    s.apply(usage('Boss', 'master'));
    s.apply(piece('Boss', 'master', 'two'));
    expect(s.items.map((i) => (i as MessageItem).content)).toEqual(['one', 'two']);
  });
});

describe('figures of replies read from the history', () => {
  const at = (clock: string, over: Partial<CallFigures> = {}) => figures({ time: `2026-12-21T${clock}+01:00`, ...over });

  it('gives each reply the call of its agent and role that ended just before its entry', () => {
    const messages = [
      { agent: 'Ann', role: 'user', time: '10:00:00' },
      { agent: 'Boss', role: 'master', time: '10:00:05' },
      { agent: 'writer', role: 'member', time: '10:00:09' },
      { agent: 'Boss', role: 'master', time: '10:00:12' },
      { agent: 'Boss', role: 'master', time: '10:05:00' }, // its record was lost
      { agent: 'Boss', role: 'master' }, // no time
    ];
    const calls = [
      at('10:00:04', { prompt_tokens: 1 }),
      at('10:00:06', { agent: 'writer', role: 'member', outcome: 'error', prompt_tokens: 2 }), // failed, no entry
      at('10:00:09', { agent: 'writer', role: 'member', prompt_tokens: 3 }),
      at('10:00:11', { prompt_tokens: 4 }),
      at('10:00:13', { role: 'summary', prompt_tokens: 5 }),
    ];
    expect(matchCalls(messages, calls).map((c) => c?.prompt_tokens)).toEqual([undefined, 1, 3, 4, undefined, undefined]);
    expect(matchCalls(messages.slice(1, 2), [at('10:00:01')])).toEqual([undefined]); // too early
    expect(matchCalls(messages.slice(1, 2), [at('10:00:06')])).toEqual([undefined]); // after the entry
  });

  it('puts them under the replies of a conversation rebuilt from the history', () => {
    const s = new RoomState();
    s.beginLoad();
    s.finishLoad(
      [
        { id: '0', agent: 'Ann', role: 'user', content: 'go', time: '10:00:00' },
        { id: '1', agent: 'Boss', role: 'master', content: 'done', time: '10:00:05' },
      ],
      { calls: [at('10:00:05', { cost: 0.5 })] },
    );
    const reply = s.items[1] as MessageItem;
    expect([reply.content, reply.usage?.cost]).toEqual(['done', 0.5]);
    expect((s.items[0] as MessageItem).usage).toBeUndefined();
  });
});
