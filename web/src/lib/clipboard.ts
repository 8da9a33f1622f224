// Copying text to the clipboard, and the copy buttons of rendered code blocks. The page may be
// served from a plain-HTTP address that is not loopback, where the asynchronous clipboard is
// missing: then a selected, hidden text field is copied instead.

import { toast } from './toast.svelte';

export async function copyText(text: string): Promise<boolean> {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // fall back below
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}

/** Copies `text` and says so in a toast. */
export async function copyWithToast(text: string, what: string): Promise<void> {
  if (await copyText(text)) toast(`Copied ${what}`);
  else toast('Copying is not allowed here', { error: true });
}

/**
 * One listener for the copy buttons of every rendered code block on the page: the blocks are
 * rendered HTML, so their buttons cannot carry handlers of their own.
 */
export function installCodeCopy(): void {
  document.addEventListener('click', (e) => {
    const button = (e.target as Element | null)?.closest?.('button.copy-code');
    if (!button) return;
    const code = button.closest('.code-block')?.querySelector('pre code');
    if (code) void copyWithToast(code.textContent ?? '', 'the code');
  });
}
