// Short notices at the bottom of the page ("Copied"), read out politely by screen readers.

export interface Toast {
  id: number;
  text: string;
  error: boolean;
}

export const toasts = $state({ list: [] as Toast[] });

let nextId = 1;

/** Shows `text` for a few seconds. */
export function toast(text: string, options: { error?: boolean; ms?: number } = {}): void {
  const id = nextId++;
  toasts.list = [...toasts.list.slice(-2), { id, text, error: options.error ?? false }];
  setTimeout(() => {
    toasts.list = toasts.list.filter((t) => t.id !== id);
  }, options.ms ?? 2500);
}
