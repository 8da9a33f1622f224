// Unsaved edits: editors report whether they hold changes, and whoever is about to replace an
// editor's content (navigation, another file) asks first.

const dirty = new Set<symbol>();

export function setDirty(token: symbol, isDirty: boolean): void {
  if (isDirty) dirty.add(token);
  else dirty.delete(token);
}

export function hasUnsavedChanges(): boolean {
  return dirty.size > 0;
}

/** True when there is nothing unsaved, or the person agrees to drop it. */
export function confirmDiscard(): boolean {
  if (dirty.size === 0) return true;
  const ok = window.confirm('You have unsaved changes. Discard them?');
  if (ok) dirty.clear();
  return ok;
}

if (typeof window !== 'undefined') {
  window.addEventListener('beforeunload', (e) => {
    if (dirty.size > 0) {
      e.preventDefault();
      e.returnValue = '';
    }
  });
}
