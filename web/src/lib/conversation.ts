// What a room view shows, built from room events and from the room's records: the conversation
// (messages, hand-over cards, saved-file notes, errors), the status, the task list and the
// workspace file names. Plain TypeScript without a DOM, so that every rule here is unit-tested.
//
// Rules of the event stream that shape this code:
// - Every piece of a reply is one "agent_message"; no event marks the end of a reply. A reply ends
//   when an event of another kind, or a piece of another agent, arrives.
// - The user's own message is not an event: the page that sends it shows it at once, and another
//   page learns of it from today's history when it sees an exchange start ("thinking" while idle).
// - Events are not replayed: after a reconnect the conversation is rebuilt from today's history.
// - Every model call ends with a "usage" event: its figures go under the reply, and it closes it.
//   A "retry" event (a wait before the call is tried again) shows on the agent's bubble, made
//   empty when no piece has come yet, until a piece arrives or the call ends.

import { parseHandOvers, type HandOver } from './approval';
import { parseAssignments } from './assignments';
import type { HistoryMessage, RoomEvent } from './types';
import { callFigures, matchCalls, retryWait, type CallFigures, type RetryWait } from './usage';

export interface MessageItem {
  kind: 'message';
  key: number;
  role: string;
  agent: string;
  content: string;
  /** True while pieces may still be appended to this reply. */
  open: boolean;
  /** A user message of another page whose text is being fetched from the history. */
  placeholder?: boolean;
  /** A message of this page that waits for the running exchange to end before its own starts. */
  queued?: boolean;
  /** When it was written, HH:MM:SS local time: its first piece's arrival, or its history entry. */
  time?: string;
  /** The id of its history entry, for a message read from a history file. */
  entryId?: string;
  /** The figures of the model call that wrote it, once that call has ended. */
  usage?: CallFigures;
  /** A wait before its model call is tried again, while no piece has come. */
  retry?: RetryWait;
}

export interface AssignItem {
  kind: 'assign';
  key: number;
  from: string;
  to: string;
  task: string;
  /** Why the room could not hand the task over (the name is not a member), when it could not. */
  refused?: string;
}

/** The quiet line that tells why an exchange ended. */
export interface EndItem {
  kind: 'end';
  key: number;
  reason: string;
}

export interface FileItem {
  kind: 'file';
  key: number;
  filename: string;
}

export interface ErrorItem {
  kind: 'error';
  key: number;
  content: string;
}

/** The master's hand-overs waiting for the user's approval, and once answered, the answer. */
export interface ApprovalItem {
  kind: 'approval';
  key: number;
  requestId: string;
  proposed: HandOver[];
  settled?: {
    decision: 'approved' | 'rejected';
    /** Who answered. */
    by: string;
    /** What ran, when approved. */
    approved: HandOver[];
    /** Why not, when rejected. */
    remark: string;
  };
  /** The exchange ended before anyone answered (a stop, an error). */
  ended?: boolean;
  /** Why the room refused this page's last answer (another answer came first, ...). */
  refusal?: string;
}

export type Item = MessageItem | AssignItem | FileItem | ErrorItem | EndItem | ApprovalItem;

/** The statuses of a running exchange. */
const runningStatuses = ['thinking', 'working', 'waiting for you'];

/**
 * The pieces of each streaming reply as they arrived, kept beside the item (not in it, which stays
 * plain data): its content is the first `count` entries of `list` joined. A view reads the pieces
 * added since it last looked instead of the content, which, made of many appended pieces, is
 * copied whole when any of it is read. An item made otherwise has none.
 */
const streamedPieces = new WeakMap<MessageItem, { list: string[]; count: number }>();

/** The pieces of a streaming reply's content, when known (see `streamedPieces`). */
export function piecesOf(item: MessageItem): { readonly list: readonly string[]; readonly count: number } | undefined {
  return streamedPieces.get(item);
}

/** The text of the line that closes an exchange, by the reason its end event gives. */
export function endText(reason: string): string {
  switch (reason) {
    case 'stopped':
      return 'Stopped';
    case 'reply_limit':
      return 'Stopped after 5 master replies: the limit';
    case 'done':
      return 'Done: the master is satisfied';
    case 'no_assignments':
      return 'Ended: the master handed nothing over';
    case 'error':
      return 'Ended by an error';
    default:
      return 'Ended';
  }
}

export interface RoomStatus {
  /** "", "thinking", "working", "waiting for you", "pending", or "error" after an error event. */
  status: string;
  activeAgent: string;
  action: string;
  /** True while an exchange runs: between "thinking" and "pending" or an error. */
  busy: boolean;
  /** This page asked the running exchange to stop and has not yet seen it end. */
  stopping?: boolean;
  /** A model call waits before it is tried again. */
  retry?: RetryWait;
}

/** Work that the room state asks its owner to do after an event. */
export type Effect =
  | { kind: 'fetch-user-entry'; key: number }
  | { kind: 'resync' };

export interface RoomSnapshot {
  items: readonly Item[];
  status: RoomStatus;
  tasks: string;
  workspace: readonly string[];
  /** The figures of every model call seen since the page opened, in order. */
  calls: readonly CallFigures[];
}

const idle: RoomStatus = { status: '', activeAgent: '', action: '', busy: false };

/** The local time of day of `d` as HH:MM:SS, as history entries record it. */
export function clockTime(d: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

export class RoomState {
  /** The clock that stamps messages as they arrive; tests pass their own. */
  constructor(private readonly now: () => Date = () => new Date()) {}

  private list: Item[] = [];
  private nextKey = 1;
  private roomStatus: RoomStatus = { ...idle };
  private taskText = '';
  private files: string[] = [];
  private readonly fileContents = new Map<string, string>();
  /** Messages this page sent that no exchange start has answered yet, oldest first. */
  private sends: MessageItem[] = [];
  /** True between an exchange's first "thinking" and its end. */
  private started = false;
  /** Set when events may have been missed during the running exchange. */
  private gap = false;
  /** Set when a catch-up replaced what the history held of the running exchange. */
  private caughtUp = false;
  private buffer: RoomEvent[] | null = null;
  private version = 0;
  private callList: CallFigures[] = [];

  /** The conversation, then this page's messages that wait for their exchange to start. */
  get items(): readonly Item[] {
    if (this.sends.length === 0) return this.list;
    return this.list.concat(this.sends.map((m, i) => ({ ...m, queued: this.roomStatus.busy || i > 0 })));
  }

  get status(): RoomStatus {
    return this.roomStatus;
  }

  get tasks(): string {
    return this.taskText;
  }

  get workspace(): readonly string[] {
    return this.files;
  }

  /** Counts every change; a view redraws when it moves. */
  get changes(): number {
    return this.version;
  }

  get loading(): boolean {
    return this.buffer !== null;
  }

  snapshot(): RoomSnapshot {
    return {
      items: this.items.slice(),
      status: this.roomStatus,
      tasks: this.taskText,
      workspace: this.files.slice(),
      calls: this.callList.slice(),
    };
  }

  /** The content of a workspace file that arrived with its event, if any. */
  workspaceContent(filename: string): string | undefined {
    return this.fileContents.get(filename);
  }

  /** Takes the status the room list reports, before any event of this page has arrived. */
  setInitialStatus(status: string): void {
    this.roomStatus = {
      status,
      activeAgent: '',
      action: '',
      busy: runningStatuses.includes(status),
    };
    this.changed();
  }

  /** Events from now on are held back until `finishLoad` has put today's history in place. */
  beginLoad(): void {
    if (this.buffer === null) this.buffer = [];
  }

  /**
   * Replaces the conversation with today's history (and the records, when given), then applies
   * the events that arrived meanwhile. Items of those events that the history already holds (a
   * reply that ended while the history was being read) are dropped.
   */
  finishLoad(
    history: HistoryMessage[] | null | undefined,
    records: { tasks?: string; workspace?: string[] | null; calls?: readonly CallFigures[] } = {},
  ): Effect[] {
    const held = this.buffer ?? [];
    this.buffer = null;
    if (history !== undefined) this.list = this.itemsFromHistory(history ?? [], records.calls ?? []);
    if (records.tasks !== undefined) this.taskText = records.tasks;
    if (records.workspace !== undefined) this.files = [...(records.workspace ?? [])].sort(byBytes);
    const historyEnd = this.list.length;
    const effects: Effect[] = [];
    this.caughtUp = false;
    for (const ev of held) {
      const effect = this.apply(ev);
      if (effect) effects.push(effect);
    }
    // A catch-up replaces the running exchange's part of the history: nothing is repeated.
    if (history !== undefined && !this.caughtUp) this.dropReplayed(historyEnd);
    this.changed();
    return effects;
  }

  /** The running exchange may have lost events; rebuild from the history once it ends. */
  markGap(): void {
    if (this.roomStatus.busy) this.gap = true;
  }

  /**
   * Shows a message this page is sending. The server runs a room's messages one after another:
   * each one sent starts one exchange, after the running one has ended. Until its exchange starts
   * the message stays after the conversation, so the reply being streamed goes on in its bubble.
   */
  addUserMessage(name: string, content: string): void {
    this.sends.push({
      kind: 'message',
      key: this.nextKey++,
      role: 'user',
      agent: name,
      content,
      open: false,
      time: clockTime(this.now()),
    });
    this.changed();
  }

  /** Marks the running exchange as asked to stop, until its end arrives. */
  markStopping(): void {
    if (!this.roomStatus.busy) return;
    this.roomStatus = { ...this.roomStatus, stopping: true };
    this.changed();
  }

  /** The oldest waiting message of this page has been answered: it joins the conversation. */
  private takeSend(): boolean {
    const sent = this.sends.shift();
    if (!sent) return false;
    this.closeOpen();
    this.list.push(sent);
    return true;
  }

  /** Fills the placeholder of another page's message, or removes it when there is nothing. */
  fillPlaceholder(key: number, entry: HistoryMessage | null): void {
    const at = this.list.findIndex((it) => it.key === key);
    if (at < 0) return;
    const item = this.list[at];
    if (item.kind !== 'message' || !item.placeholder) return;
    if (entry) {
      this.list[at] = {
        ...item,
        agent: entry.agent,
        content: entry.content,
        placeholder: false,
        ...(entry.time ? { time: entry.time } : {}),
      };
    } else {
      this.list.splice(at, 1);
    }
    this.changed();
  }

  /** Applies one room event. Returns work for the owner, or null. */
  apply(ev: RoomEvent): Effect | null {
    if (this.buffer !== null) {
      this.buffer.push(ev);
      return null;
    }
    let effect: Effect | null = null;
    switch (ev.type) {
      case 'agent_message':
        this.markBusy();
        this.appendPiece(ev.agent ?? '', ev.role ?? '', ev.content ?? '');
        break;
      case 'task_assign':
        this.markBusy();
        this.closeOpen();
        this.push({ kind: 'assign', from: ev.from ?? '', to: ev.to ?? '', task: ev.task ?? '' });
        break;
      case 'room_status':
        this.closeOpen();
        effect = this.setStatus(ev.status ?? '', ev.active_agent ?? '', ev.action ?? '');
        break;
      case 'workspace_file': {
        this.closeOpen();
        const name = ev.filename ?? '';
        this.push({ kind: 'file', filename: name });
        this.fileContents.set(name, ev.content ?? '');
        if (!this.files.includes(name)) this.files = [...this.files, name].sort(byBytes);
        break;
      }
      case 'tasks_update':
        this.closeOpen();
        this.taskText = ev.content ?? '';
        break;
      case 'error':
        // The room refused this page's answer to an approval request: the request still waits.
        if (ev.refused) {
          this.refuseAnswer(ev.content ?? '');
          break;
        }
        this.endApprovals();
        // An exchange that fails before it starts (a room without master) answers a message too.
        if (!this.started) this.takeSend();
        this.closeOpen();
        this.clearWait();
        this.push({ kind: 'error', content: ev.content ?? '' });
        this.roomStatus = { status: 'error', activeAgent: '', action: ev.content ?? '', busy: false };
        this.started = false;
        this.gap = false;
        break;
      case 'task_refused':
        this.closeOpen();
        this.push({
          kind: 'assign',
          from: ev.from ?? '',
          to: ev.to ?? '',
          task: ev.task ?? '',
          refused: ev.content ?? 'refused',
        });
        break;
      case 'exchange_end':
        this.closeOpen();
        this.endApprovals();
        this.push({ kind: 'end', reason: ev.reason ?? '' });
        this.clearWait();
        if (this.roomStatus.stopping) this.roomStatus = { ...this.roomStatus, stopping: false };
        break;
      case 'interjection':
        // A remark the user added to the running exchange, where it was said.
        this.closeOpen();
        this.push({ kind: 'message', role: 'user', agent: ev.agent ?? '', content: ev.content ?? '', open: false, time: clockTime(this.now()) });
        break;
      case 'approval_request':
        this.markBusy();
        this.closeOpen();
        this.push({ kind: 'approval', requestId: ev.request_id ?? '', proposed: parseHandOvers(ev.content) });
        break;
      case 'approval_settled':
        this.closeOpen();
        this.settleApproval(ev);
        break;
      case 'catch_up':
        this.catchUp(ev.agent ?? '', ev.content ?? '');
        break;
      case 'usage': {
        const figures = callFigures(ev);
        if (!figures) return null;
        this.callList.push(figures);
        this.endCall(figures);
        break;
      }
      case 'retry': {
        const wait = retryWait(ev, this.now().getTime());
        if (!wait) return null;
        this.markBusy();
        this.showWait(wait);
        break;
      }
      default:
        return null; // a kind this page does not know: ignored, the open reply stays open
    }
    this.changed();
    return effect;
  }

  /**
   * The server replays the running exchange to a page that connects while it runs, starting with
   * the user's message that started it: what the history holds of that exchange is dropped, so its
   * replies are shown once, each from its first character.
   */
  private catchUp(userName: string, content: string): void {
    let at = this.list.length - 1;
    while (at >= 0 && !(this.list[at].kind === 'message' && (this.list[at] as MessageItem).role === 'user')) at--;
    const last = at >= 0 ? (this.list[at] as MessageItem) : null;
    if (last && last.agent === userName && last.content === content) {
      this.list.length = at + 1;
    } else {
      this.closeOpen();
      this.push({ kind: 'message', role: 'user', agent: userName, content, open: false, time: clockTime(this.now()) });
    }
    this.started = true;
    this.caughtUp = true;
    this.gap = false; // Nothing was missed: no rebuild from the history when it ends.
    this.roomStatus = { ...this.roomStatus, busy: true };
  }

  /** The approval card of the request `ev` settles (the last one waiting when it names none). */
  private settleApproval(ev: RoomEvent): void {
    const at = this.findApproval((it) => (ev.request_id ? it.requestId === ev.request_id : !it.settled));
    if (at < 0) return;
    const item = this.list[at] as ApprovalItem;
    const approved = ev.decision === 'approved';
    this.list[at] = {
      ...item,
      refusal: undefined,
      settled: {
        decision: approved ? 'approved' : 'rejected',
        by: ev.agent ?? '',
        approved: approved ? parseHandOvers(ev.content) : [],
        remark: approved ? '' : (ev.content ?? ''),
      },
    };
  }

  private refuseAnswer(reason: string): void {
    const at = this.findApproval(() => true);
    if (at >= 0) this.list[at] = { ...(this.list[at] as ApprovalItem), refusal: reason };
  }

  /** Requests still waiting when their exchange ends are no longer answered. */
  private endApprovals(): void {
    this.list = this.list.map((it) => (it.kind === 'approval' && !it.settled && !it.ended ? { ...it, ended: true } : it));
  }

  /** The index of the last approval card for which `match` holds, or -1. */
  private findApproval(match: (it: ApprovalItem) => boolean): number {
    for (let i = this.list.length - 1; i >= 0; i--) {
      const it = this.list[i];
      if (it.kind === 'approval' && match(it)) return i;
    }
    return -1;
  }

  private setStatus(status: string, activeAgent: string, action: string): Effect | null {
    const wasBusy = this.roomStatus.busy;
    const busy = runningStatuses.includes(status);
    const stopping = busy && this.roomStatus.stopping === true;
    this.roomStatus = stopping ? { status, activeAgent, action, busy, stopping } : { status, activeAgent, action, busy };
    if (status === 'thinking' && !wasBusy) {
      // An exchange starts: for a message of this page, or of another page.
      this.started = true;
      if (this.takeSend()) return null;
      const key = this.push({
        kind: 'message',
        role: 'user',
        agent: '',
        content: '',
        open: false,
        placeholder: true,
        time: clockTime(this.now()),
      });
      return { kind: 'fetch-user-entry', key };
    }
    if (!busy) {
      this.started = false;
      if (this.gap) {
        this.gap = false;
        return { kind: 'resync' };
      }
    }
    return null;
  }

  /** Pieces and hand-overs only come from a running exchange. */
  private markBusy(): void {
    if (!this.roomStatus.busy) this.roomStatus = { ...this.roomStatus, busy: true };
  }

  private appendPiece(agent: string, role: string, piece: string): void {
    const at = this.list.length - 1;
    const last = this.list[at];
    if (this.roomStatus.retry?.agent === agent) this.clearWait();
    if (last && last.kind === 'message' && last.open && last.agent === agent && last.role === role) {
      const { retry: _waited, ...rest } = last;
      const item: MessageItem = { ...rest, content: last.content + piece };
      this.list[at] = item;
      // The list of pieces is shared by the forms of one reply, each using its first `count`.
      const pieces = streamedPieces.get(last);
      if (pieces && pieces.count === pieces.list.length) {
        pieces.list.push(piece);
        streamedPieces.set(item, { list: pieces.list, count: pieces.count + 1 });
      } else if (last.content === '') {
        streamedPieces.set(item, { list: [piece], count: 1 });
      }
      return;
    }
    this.closeOpen();
    this.push({ kind: 'message', role, agent, content: piece, open: true, time: clockTime(this.now()) });
    const item = this.list[this.list.length - 1] as MessageItem;
    streamedPieces.set(item, { list: [piece], count: 1 });
  }

  /**
   * A model call ended: its figures go under the reply it wrote in this exchange (the last message
   * of its agent and role since the user's message), which is closed. A bubble that only showed a
   * wait, with nothing written, goes. The memory summary writes no reply.
   */
  private endCall(f: CallFigures): void {
    if (this.roomStatus.retry?.agent === f.agent) this.clearWait();
    if (f.role === 'summary') return;
    for (let i = this.list.length - 1; i >= 0; i--) {
      const it = this.list[i];
      if (it.kind !== 'message') continue;
      if (it.role === 'user') return;
      if (it.agent !== f.agent || it.role !== f.role || it.usage) continue;
      if (it.retry && it.content === '') {
        this.list.splice(i, 1);
        return;
      }
      const { retry: _waited, ...rest } = it;
      this.list[i] = { ...rest, open: false, usage: f };
      return;
    }
  }

  /** Shows a wait on the agent's bubble (an empty one when it has written nothing yet) and in the status. */
  private showWait(wait: RetryWait): void {
    this.roomStatus = { ...this.roomStatus, retry: wait };
    const at = this.list.length - 1;
    const last = this.list[at];
    if (last && last.kind === 'message' && last.open && last.agent === wait.agent && last.role === wait.role) {
      this.list[at] = { ...last, retry: wait };
      return;
    }
    this.closeOpen();
    this.push({
      kind: 'message',
      role: wait.role,
      agent: wait.agent,
      content: '',
      open: true,
      retry: wait,
      time: clockTime(this.now()),
    });
  }

  private clearWait(): void {
    if (!this.roomStatus.retry) return;
    const { retry: _ended, ...rest } = this.roomStatus;
    this.roomStatus = rest;
  }

  private closeOpen(): void {
    const at = this.list.length - 1;
    const last = this.list[at];
    if (last && last.kind === 'message' && last.open) {
      const { retry: _waited, ...rest } = last;
      this.list[at] = { ...rest, open: false };
    }
  }

  private push(item: DistributiveOmit<Item, 'key'>): number {
    const key = this.nextKey++;
    this.list.push({ ...item, key } as Item);
    return key;
  }

  /**
   * Messages of the history, with a hand-over card before each member reply it assigned, and the
   * figures of the call behind each reply when `calls` holds it.
   */
  private itemsFromHistory(history: HistoryMessage[], calls: readonly CallFigures[]): Item[] {
    const figures = matchCalls(history, calls);
    const out: Item[] = [];
    let master = '';
    let assigned = new Map<string, string>();
    for (const [index, m] of history.entries()) {
      if (m.role === 'master') {
        master = m.agent;
        assigned = parseAssignments(m.content);
      } else if (m.role === 'member') {
        const task = assigned.get(m.agent);
        if (task !== undefined) {
          out.push({ kind: 'assign', key: this.nextKey++, from: master, to: m.agent, task });
          assigned.delete(m.agent);
        }
      } else {
        assigned = new Map();
      }
      out.push({
        kind: 'message',
        key: this.nextKey++,
        role: m.role,
        agent: m.agent,
        content: m.content,
        open: false,
        ...(m.time ? { time: m.time } : {}),
        entryId: m.id,
        ...(figures[index] ? { usage: figures[index] } : {}),
      });
    }
    return out;
  }

  /**
   * Drops items after `historyEnd` that repeat what the history already holds for the current
   * exchange: a reply whose pieces were held back while the history was read, and that the
   * history then contained whole.
   */
  private dropReplayed(historyEnd: number): void {
    let exchangeStart = 0;
    for (let i = 0; i < historyEnd; i++) {
      const it = this.list[i];
      if (it.kind === 'message' && it.role === 'user') exchangeStart = i + 1;
    }
    const known = this.list.slice(exchangeStart, historyEnd);
    const replayed = (it: Item): boolean => {
      if (it.kind === 'message') {
        const text = it.content.trim();
        if (text === '' || it.role === 'user') return false;
        return known.some(
          (k) => k.kind === 'message' && k.role === it.role && k.agent === it.agent && k.content.endsWith(text),
        );
      }
      if (it.kind === 'assign') {
        return known.some((k) => k.kind === 'assign' && k.from === it.from && k.to === it.to && k.task === it.task);
      }
      return false;
    };
    // Only the exchange the history ends with can be repeated: a user message held back starts
    // a new one, whose replies are all new.
    let newExchange = false;
    const tail = this.list.slice(historyEnd).filter((it) => {
      if (it.kind === 'message' && it.role === 'user') newExchange = true;
      return newExchange || !replayed(it);
    });
    this.list = this.list.slice(0, historyEnd).concat(tail);
  }

  private changed(): void {
    this.version++;
  }
}

type DistributiveOmit<T, K extends PropertyKey> = T extends unknown ? Omit<T, K> : never;

function byBytes(a: string, b: string): number {
  // Names sorted as the server sorts them: by UTF-8 bytes, which for these names is code-unit
  // order outside the surrogate range.
  return a < b ? -1 : a > b ? 1 : 0;
}
