// The days of a room's history: which days there are, the day before or after another, and a
// day's conversation written back as the Markdown text of its history file.

import type { HistoryMessage } from './types';

/** The local date of `d` as YYYY-MM-DD, as history files are named. */
export function localDate(d: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

/** The dates of the history file names ("2024-01-02.md"), newest first; other names left out. */
export function historyDays(files: readonly string[]): string[] {
  return files
    .map((f) => /^(\d{4}-\d{2}-\d{2})\.md$/.exec(f)?.[1])
    .filter((d): d is string => d !== undefined)
    .sort()
    .reverse();
}

/** The latest day of `days` before `date`, or null. */
export function dayBefore(days: readonly string[], date: string): string | null {
  let best: string | null = null;
  for (const d of days) if (d < date && (best === null || d > best)) best = d;
  return best;
}

/** The earliest day of `days` after `date`, or null. */
export function dayAfter(days: readonly string[], date: string): string | null {
  let best: string | null = null;
  for (const d of days) if (d > date && (best === null || d < best)) best = d;
  return best;
}

/** A day as people read it: "Tuesday, 2 January 2024". */
export function dayLabel(date: string): string {
  const [y, m, d] = date.split('-').map(Number);
  return new Date(y, m - 1, d).toLocaleDateString('en-GB', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
}

/** The conversation of a day as a Markdown file, entry by entry as the history records them. */
export function dayMarkdown(messages: readonly HistoryMessage[]): string {
  return messages.map((m) => `\n**[${m.time || '--:--:--'}] ${m.agent}** (${m.role})\n\n${m.content}\n`).join('');
}

/** Offers `text` as a file download named `name`. */
export function download(name: string, text: string): void {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/markdown;charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}
