// Token usage and cost as the page shows them: the figures of one model call (a "usage" event),
// the totals the server reads from the rooms' records (GET /api/rooms/<id>/usage and
// GET /api/usage), the live totals of a room header, the bars of the per-day chart, and the
// countdown of a wait before a model call is tried again (a "retry" event). Plain TypeScript
// without a DOM, so that every rule here is unit-tested.

import type { RoomEvent } from './types';

/** The figures of one model call, as its "usage" event carries them. */
export interface CallFigures {
  agent: string;
  /** "master", "member" or "summary". */
  role: string;
  /** Local time with its offset, "2026-12-21T14:03:09+01:00". */
  time: string;
  prompt_tokens: number;
  completion_tokens: number;
  cached_tokens: number;
  estimated: boolean;
  /** In the user's currency unit; absent when the agent has no price. */
  cost?: number;
  /** "ok", "stopped", "cut" or "error". */
  outcome: string;
  attempts: number;
}

/** The sums over a set of calls, as the usage routes answer them. */
export interface UsageSum {
  calls: number;
  prompt_tokens: number;
  completion_tokens: number;
  cached_tokens: number;
  estimated_calls: number;
  priced_calls: number;
  /** Over the priced calls; null when none was priced. */
  cost: number | null;
}

export interface PeriodSums {
  today: UsageSum;
  month: UsageSum;
  all: UsageSum;
}

export interface UsageDay extends UsageSum {
  /** "YYYY-MM-DD". */
  date: string;
}

/** The answer of GET /api/rooms/<id>/usage; GET /api/usage adds `rooms`. */
export interface UsageTotals extends PeriodSums {
  agents: (PeriodSums & { agent: string })[];
  rooms?: (PeriodSums & { room: string })[];
  /** The last 30 days, oldest first, today last. */
  days: UsageDay[];
  /** Lines of the records that could not be read. */
  skipped: number;
}

export const emptySum = (): UsageSum => ({
  calls: 0,
  prompt_tokens: 0,
  completion_tokens: 0,
  cached_tokens: 0,
  estimated_calls: 0,
  priced_calls: 0,
  cost: null,
});

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);

/** The figures of a "usage" event; null for any other event or one without its figures. */
export function callFigures(ev: RoomEvent): CallFigures | null {
  if (ev.type !== 'usage') return null;
  return recordFigures(ev as unknown as Record<string, unknown>);
}

/** The figures of one usage record (GET /api/rooms/<id>/usage/calls); null when it has no time. */
export function recordFigures(o: Record<string, unknown>): CallFigures | null {
  if (!o || typeof o.time !== 'string') return null;
  const cost = typeof o.cost === 'number' && Number.isFinite(o.cost) ? o.cost : undefined;
  return {
    agent: typeof o.agent === 'string' ? o.agent : '',
    role: typeof o.role === 'string' ? o.role : '',
    time: o.time,
    prompt_tokens: num(o.prompt_tokens),
    completion_tokens: num(o.completion_tokens),
    cached_tokens: num(o.cached_tokens),
    estimated: o.estimated === true,
    ...(cost === undefined ? {} : { cost }),
    outcome: typeof o.outcome === 'string' ? o.outcome : '',
    attempts: num(o.attempts),
  };
}

/** A token count for small print: "950", "12,345", "1.2M". */
export function formatTokens(n: number): string {
  if (n >= 10_000_000) return `${(n / 1_000_000).toFixed(0)}M`;
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1).replace(/\.0$/, '')}M`;
  return Math.round(n).toLocaleString('en-US');
}

/** A token count in a few characters, for chart labels: "950", "12k", "1.2M". */
export function shortTokens(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1).replace(/\.0$/, '')}M`;
  if (n >= 10_000) return `${Math.round(n / 1000)}k`;
  if (n >= 1000) return `${(n / 1000).toFixed(1).replace(/\.0$/, '')}k`;
  return String(Math.round(n));
}

/**
 * A cost in the user's currency unit (prices are plain numbers, so no sign is shown): two decimals
 * from 1 up, three significant digits below, "0" for nothing and "<0.000001" for less.
 */
export function formatCost(x: number): string {
  if (x <= 0) return '0';
  if (x >= 1) return x.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });
  if (x < 0.000001) return '<0.000001';
  return String(Number(x.toPrecision(3)));
}

/** The small print under a finished reply: "≈ 1,200 in · 340 out · cost ≈ 0.0012". */
export function replyLine(f: CallFigures): string {
  const mark = f.estimated ? '≈ ' : '';
  let text = `${mark}${formatTokens(f.prompt_tokens)} in`;
  if (f.cached_tokens > 0) text += ` (${formatTokens(f.cached_tokens)} cached)`;
  text += ` · ${formatTokens(f.completion_tokens)} out`;
  if (f.cost !== undefined) text += ` · cost ${mark}${formatCost(f.cost)}`;
  return text;
}

/** The same for a screen reader, words instead of signs. */
export function replyLabel(f: CallFigures): string {
  const about = f.estimated ? 'about ' : '';
  let text = `${about}${formatTokens(f.prompt_tokens)} tokens in, ${formatTokens(f.completion_tokens)} out`;
  if (f.cost !== undefined) text += `, cost ${about}${formatCost(f.cost)}`;
  return f.estimated ? `${text} (estimated)` : text;
}

/** A sum's tokens and cost: "12,345 tokens · 0.42", with "≈" when some calls were estimated. */
export function sumLine(s: UsageSum): string {
  const mark = s.estimated_calls > 0 ? '≈ ' : '';
  const tokens = `${mark}${formatTokens(s.prompt_tokens + s.completion_tokens)} tokens`;
  return s.cost === null ? tokens : `${tokens} · ${formatCost(s.cost)}`;
}

/** `sum` with the figures of one more call. */
export function addCall(sum: UsageSum, f: CallFigures): UsageSum {
  const priced = f.cost !== undefined;
  return {
    calls: sum.calls + 1,
    prompt_tokens: sum.prompt_tokens + f.prompt_tokens,
    completion_tokens: sum.completion_tokens + f.completion_tokens,
    cached_tokens: sum.cached_tokens + f.cached_tokens,
    estimated_calls: sum.estimated_calls + (f.estimated ? 1 : 0),
    priced_calls: sum.priced_calls + (priced ? 1 : 0),
    // Whole pico-units would be exact, but the page only rounds for display: sums of a few calls'
    // doubles stay far within that rounding.
    cost: priced ? (sum.cost ?? 0) + (f.cost as number) : sum.cost,
  };
}

/**
 * A room header's totals for today and this month: those the server read, plus the calls whose
 * events arrived after its answer. `calls` is every call seen since the page opened, in order;
 * `counted` how many of them the answer already held (the events that had arrived by then: each
 * call's record is written before its event goes out).
 */
export function liveTotals(
  base: Pick<PeriodSums, 'today' | 'month'>,
  calls: readonly CallFigures[],
  counted: number,
  today: string,
): { today: UsageSum; month: UsageSum } {
  let t = base.today;
  let m = base.month;
  for (const f of calls.slice(counted)) {
    const day = f.time.slice(0, 10);
    if (day === today) t = addCall(t, f);
    if (day.slice(0, 7) === today.slice(0, 7)) m = addCall(m, f);
  }
  return { today: t, month: m };
}

/** One bar of the per-day chart. */
export interface DayBar {
  date: string;
  value: number;
  /** 0..1 of the tallest bar. */
  height: number;
  /** The day's figure as its label says it. */
  label: string;
}

/** The bars of the per-day chart, by tokens or by cost. */
export function dayBars(days: readonly UsageDay[], by: 'tokens' | 'cost'): DayBar[] {
  const values = days.map((d) => (by === 'tokens' ? d.prompt_tokens + d.completion_tokens : (d.cost ?? 0)));
  const max = Math.max(0, ...values);
  return days.map((d, i) => ({
    date: d.date,
    value: values[i],
    height: max > 0 ? values[i] / max : 0,
    label: by === 'tokens' ? `${formatTokens(values[i])} tokens` : formatCost(values[i]),
  }));
}

/** "Dec 21" for "2026-12-21". */
export function shortDate(date: string): string {
  const [y, m, d] = date.split('-').map(Number);
  if (!y || !m || !d) return date;
  return new Date(y, m - 1, d).toLocaleDateString('en-US', { month: 'short', day: 'numeric' });
}

/** A wait before a model call is tried again, from its "retry" event. */
export interface RetryWait {
  agent: string;
  role: string;
  /** The server's sentence, e.g. "deepseek answered 429 (rate limited); trying again in 12 s (attempt 2 of 4)". */
  text: string;
  /** When the wait ends (Date.now() time). */
  until: number;
}

/** The wait of a "retry" event that arrived at `now`; null for any other event. */
export function retryWait(ev: RoomEvent, now: number): RetryWait | null {
  if (ev.type !== 'retry') return null;
  const o = ev as unknown as Record<string, unknown>;
  const wait = typeof o.wait_ms === 'number' && o.wait_ms > 0 ? o.wait_ms : 0;
  return { agent: ev.agent ?? '', role: ev.role ?? '', text: ev.content ?? '', until: now + wait };
}

/** Whole seconds left of the wait at `now`, rounded up. */
export function secondsLeft(w: RetryWait, now: number): number {
  return Math.max(0, Math.ceil((w.until - now) / 1000));
}

/** The wait's sentence with its seconds counting down. */
export function retryText(w: RetryWait, now: number): string {
  const left = secondsLeft(w, now);
  const counted = w.text.replace(/\bin \d+ s\b/, `in ${left} s`);
  if (counted !== w.text || /\bin \d+ s\b/.test(w.text)) return counted;
  return w.text ? `${w.text} (${left} s)` : `trying again in ${left} s`;
}

/** The seconds of the day of "HH:MM:SS", or of the clock in a record's time; NaN for neither. */
function secondsOfDay(clock: string): number {
  const m = /^(\d\d):(\d\d):(\d\d)/.exec(clock);
  return m ? Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]) : NaN;
}

/**
 * The call behind each reply read from the history: a reply's entry is written just after its call
 * ends, when the call's record is written, so a reply takes the first call of its agent and role
 * ending up to two seconds before its entry's time (both in order of time). `messages` and the
 * result are parallel; a message without a call (a user's, or one whose record is lost) gets
 * undefined. Calls without a reply (failed ones, memory summaries) are passed over.
 */
export function matchCalls(
  messages: readonly { agent: string; role: string; time?: string }[],
  calls: readonly CallFigures[],
): (CallFigures | undefined)[] {
  const window = 2;
  let next = 0;
  return messages.map((m) => {
    if (m.role === 'user' || !m.time) return undefined;
    const at = secondsOfDay(m.time);
    for (let i = next; i < calls.length; i++) {
      const c = calls[i];
      const ended = secondsOfDay(c.time.slice(11));
      if (ended > at) break;
      if (at - ended > window || c.agent !== m.agent || c.role !== m.role) continue;
      next = i + 1;
      return c;
    }
    return undefined;
  });
}
