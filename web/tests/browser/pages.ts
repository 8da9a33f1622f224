// Steps on the page that several browser tests take.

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
