// The approval card's logic: the master's proposed hand-overs as the user edits them before they
// run (task text, dropped or kept, order), and the list the page sends back. Plain TypeScript, so
// every rule is unit-tested.

/** One hand-over as the server proposes it and takes it back: `[{"member":…,"task":…}, …]`. */
export interface HandOver {
  member: string;
  task: string;
}

/** One row of the card. */
export interface DraftRow {
  /** Stable through reordering: the row's place in the proposal. */
  id: number;
  member: string;
  task: string;
  /** The task as the master wrote it. */
  proposed: string;
  keep: boolean;
}

/**
 * The proposed hand-overs of an approval request's content (the JSON text of a list). Items that
 * are not hand-overs are left out; anything that is not a list gives none.
 */
export function parseHandOvers(content: string | undefined): HandOver[] {
  let list: unknown;
  try {
    list = JSON.parse(content ?? '');
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  return list
    .filter((h): h is HandOver => !!h && typeof h === 'object' && typeof h.member === 'string' && typeof h.task === 'string')
    .map((h) => ({ member: h.member, task: h.task }));
}

/** The card's rows for `proposal`, every one kept, in the master's order. */
export function draftOf(proposal: readonly HandOver[]): DraftRow[] {
  return proposal.map((h, id) => ({ id, member: h.member, task: h.task, proposed: h.task, keep: true }));
}

/** `rows` with the row at `from` moved to `to` (both clamped to the list). */
export function moveRow(rows: readonly DraftRow[], from: number, to: number): DraftRow[] {
  const out = rows.slice();
  if (from < 0 || from >= out.length) return out;
  const target = Math.max(0, Math.min(out.length - 1, to));
  const [row] = out.splice(from, 1);
  out.splice(target, 0, row);
  return out;
}

/** `rows` with the task of row `id` set to `task`. */
export function editTask(rows: readonly DraftRow[], id: number, task: string): DraftRow[] {
  return rows.map((r) => (r.id === id ? { ...r, task } : r));
}

/** `rows` with row `id` kept or dropped. */
export function setKept(rows: readonly DraftRow[], id: number, keep: boolean): DraftRow[] {
  return rows.map((r) => (r.id === id ? { ...r, keep } : r));
}

/** What an approval runs: the kept rows, in the card's order, each task as edited. */
export function approvedList(rows: readonly DraftRow[]): HandOver[] {
  return rows.filter((r) => r.keep).map((r) => ({ member: r.member, task: r.task }));
}

/** True when the approval would run exactly what the master proposed. */
export function unchanged(rows: readonly DraftRow[]): boolean {
  return rows.every((r, i) => r.keep && r.id === i && r.task === r.proposed);
}
