// Steps on the page that several browser tests take.

import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Page } from 'playwright-core';
import { renderMarkdown } from '../../src/lib/markdown';
import type { Server } from './harness';

export async function openRoom(page: Page, server: Server, id: string): Promise<void> {
  await page.goto(`${server.url}/#/room/${encodeURIComponent(id)}`);
  await page.locator('[data-testid=connection][data-state=open]').waitFor({ timeout: 15_000 });
}

export async function sendMessage(page: Page, text: string): Promise<void> {
  const box = page.locator('[data-testid=composer]');
  await box.fill(text);
  await box.press('Enter');
}

export async function waitForStatus(page: Page, status: string, timeout = 30_000): Promise<void> {
  await page.locator(`[data-testid=activity][data-status=${status}]`).waitFor({ timeout });
}

export interface Bubble {
  agent: string;
  role: string;
  text: string;
  open?: boolean;
}

/** Every bubble of the conversation: who wrote it and its text as shown. */
export async function bubbles(page: Page): Promise<Bubble[]> {
  return page.locator('[data-testid=bubble]').evaluateAll((els) =>
    els.map((el) => ({
      agent: el.getAttribute('data-agent') ?? '',
      role: el.getAttribute('data-role') ?? '',
      text: (el.querySelector('[data-testid=bubble-text]')?.textContent ?? '').trim(),
      open: el.getAttribute('data-open') === 'true',
    })),
  );
}

/** The text a reply shows once rendered, as the page's own DOM reads it. */
export async function textOfMarkdown(page: Page, markdown: string): Promise<string> {
  const html = renderMarkdown(markdown);
  return page.evaluate((h) => {
    const div = document.createElement('div');
    div.innerHTML = h;
    return (div.textContent ?? '').trim();
  }, html);
}

/** Today's date in local time, as history files are named. */
export function localDate(d: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

/** One history entry as the server writes it. */
export function historyEntry(time: string, name: string, role: string, content: string): string {
  return `\n**[${time}] ${name}** (${role})\n\n${content}\n`;
}

/** Why the page is wider than its window, or '' when it is not. */
export async function overflow(page: Page): Promise<string> {
  return page.evaluate(() => {
    const doc = document.documentElement;
    if (doc.scrollWidth <= window.innerWidth && document.body.scrollWidth <= window.innerWidth) return '';
    const wide = [...document.querySelectorAll('body *')]
      .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 0.5)
      .slice(0, 5)
      .map((el) => `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`);
    return `scrollWidth ${doc.scrollWidth} > ${window.innerWidth}: ${wide.join(', ')}`;
  });
}

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

/** The serious and critical findings of axe-core on the page as it is now. */
export async function axeFindings(page: Page): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: axeSource });
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (ctx: Document, opts: object) => Promise<{ violations: { id: string; impact: string; help: string; nodes: { target: string[] }[] }[] }> } }).axe;
    const result = await axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.help}: ${v.nodes.slice(0, 4).map((n) => n.target.join(' ')).join(' | ')}`);
  });
}
