// One open room: its WebSocket, reconnected with backoff when it drops, and the room state fed by
// its events and by the room's records. Socket and REST calls are passed in, so the whole flow
// runs in unit tests against fakes.

import type { HandOver } from './approval';
import { RoomState, type Effect } from './conversation';
import type { ClientMessage, HistoryMessage, RoomEvent } from './types';
import type { CallFigures } from './usage';

export type ConnectionState = 'connecting' | 'open' | 'reconnecting' | 'closed';

/** The part of a browser WebSocket that the session uses. */
export interface SocketLike {
  readonly readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  send(data: string): void;
  close(): void;
}

export interface SessionApi {
  messages(id: string): Promise<HistoryMessage[] | null>;
  tasks(id: string): Promise<string>;
  workspace(id: string): Promise<string[] | null>;
  /** Today's model calls of the room, whose figures go under the replies they wrote. */
  usageCalls?(id: string): Promise<CallFigures[]>;
}

export interface SessionOptions {
  /** Opens a socket; the default opens a browser WebSocket. */
  connect?: (url: string) => SocketLike;
  /** The WebSocket URL of the room; the default is /ws/<id> on the page's host. */
  url?: string;
  /** The status the room list reported when the room was opened. */
  initialStatus?: string;
}

const OPEN = 1;

/** Delay before reconnect attempt `attempt` (0-based): 0.5 s doubling up to 10 s. */
export function backoffDelay(attempt: number): number {
  return Math.min(10_000, 500 * 2 ** Math.min(attempt, 10));
}

export function roomSocketUrl(id: string, loc: { protocol: string; host: string }): string {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${loc.host}/ws/${encodeURIComponent(id)}`;
}

export class RoomSession {
  readonly state = new RoomState();
  private socket: SocketLike | null = null;
  private conn: ConnectionState = 'closed';
  private attempt = 0;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private retryAt = 0;
  private stopped = false;
  private everOpened = false;
  private loadGeneration = 0;
  private readonly listeners = new Set<() => void>();
  private readonly connect: (url: string) => SocketLike;
  private readonly url: string;

  constructor(
    readonly roomId: string,
    private readonly api: SessionApi,
    options: SessionOptions = {},
  ) {
    this.connect = options.connect ?? ((url) => new WebSocket(url) as unknown as SocketLike);
    this.url = options.url ?? roomSocketUrl(roomId, window.location);
    if (options.initialStatus) this.state.setInitialStatus(options.initialStatus);
  }

  get connection(): ConnectionState {
    return this.conn;
  }

  /** When the next reconnect attempt is due (Date.now() time), while reconnecting. */
  get nextAttemptAt(): number {
    return this.retryAt;
  }

  get attempts(): number {
    return this.attempt;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  start(): void {
    this.stopped = false;
    void this.load();
    this.open();
  }

  stop(): void {
    this.stopped = true;
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    const s = this.socket;
    this.socket = null;
    if (s) {
      s.onopen = s.onclose = s.onerror = s.onmessage = null;
      s.close();
    }
    this.setConnection('closed');
    this.listeners.clear();
  }

  /** Reconnects now instead of waiting for the backoff. */
  retryNow(): void {
    if (this.stopped || this.conn !== 'reconnecting') return;
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.open();
  }

  /** Sends a user message; false when the socket is not open. */
  send(content: string, userName: string): boolean {
    const s = this.socket;
    if (!s || this.conn !== 'open' || s.readyState !== OPEN) return false;
    const msg: ClientMessage = { type: 'user_message', content, user_name: userName };
    try {
      s.send(JSON.stringify(msg));
    } catch {
      return false;
    }
    this.state.addUserMessage(userName, content);
    this.notify();
    return true;
  }

  /**
   * Adds a remark to the running exchange; false when the socket is not open. It shows when the
   * room's event for it comes back (into an idle room the server starts an exchange with it).
   */
  interject(content: string, userName: string): boolean {
    return this.sendMessage({ type: 'interject', content, user_name: userName });
  }

  /** Answers approval request `requestId`: run `handOvers`; false when the socket is not open. */
  approve(requestId: string, handOvers: HandOver[], userName: string): boolean {
    return this.sendMessage({ type: 'approve', content: JSON.stringify(handOvers), user_name: userName, request_id: requestId });
  }

  /** Rejects approval request `requestId`, with `remark` for the master; false when not open. */
  reject(requestId: string, remark: string, userName: string): boolean {
    return this.sendMessage({ type: 'reject', content: remark, user_name: userName, request_id: requestId });
  }

  private sendMessage(msg: ClientMessage): boolean {
    const s = this.socket;
    if (!s || this.conn !== 'open' || s.readyState !== OPEN) return false;
    try {
      s.send(JSON.stringify(msg));
    } catch {
      return false;
    }
    return true;
  }

  /** Asks the room to stop its running exchange; false when the socket is not open. */
  stopExchange(): boolean {
    if (!this.sendMessage({ type: 'stop' })) return false;
    this.state.markStopping();
    this.notify();
    return true;
  }

  /** Reads today's history and the records again and rebuilds the room state from them. */
  async load(): Promise<void> {
    const generation = ++this.loadGeneration;
    this.state.beginLoad();
    this.notify();
    const [history, tasks, workspace, calls] = await Promise.all([
      this.api.messages(this.roomId).catch(() => undefined),
      this.api.tasks(this.roomId).catch(() => undefined),
      this.api.workspace(this.roomId).catch(() => undefined),
      this.api.usageCalls ? this.api.usageCalls(this.roomId).catch(() => undefined) : undefined,
    ]);
    if (this.stopped || generation !== this.loadGeneration) return;
    const effects = this.state.finishLoad(history, { tasks, workspace, calls });
    this.notify();
    for (const e of effects) void this.run(e);
  }

  private open(): void {
    this.setConnection(this.everOpened ? 'reconnecting' : 'connecting');
    let s: SocketLike;
    try {
      s = this.connect(this.url);
    } catch {
      this.scheduleRetry();
      return;
    }
    this.socket = s;
    s.onopen = () => {
      if (this.socket !== s) return;
      const reconnected = this.everOpened;
      this.everOpened = true;
      this.attempt = 0;
      this.retryAt = 0;
      this.setConnection('open');
      if (reconnected) {
        // Events of the time without a connection are lost: rebuild from the history, and once
        // more when the exchange that may still be running has ended.
        this.state.markGap();
        void this.load();
      }
    };
    s.onmessage = (ev) => {
      if (this.socket !== s) return;
      this.receive(ev.data);
    };
    s.onerror = () => {
      // onclose follows and decides
    };
    s.onclose = () => {
      if (this.socket !== s) return;
      this.socket = null;
      if (this.stopped) return;
      this.scheduleRetry();
    };
  }

  private scheduleRetry(): void {
    const delay = backoffDelay(this.attempt);
    this.attempt++;
    this.retryAt = Date.now() + delay;
    this.setConnection('reconnecting');
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (!this.stopped) this.open();
    }, delay);
  }

  private receive(data: unknown): void {
    if (typeof data !== 'string') return;
    let ev: RoomEvent;
    try {
      ev = JSON.parse(data) as RoomEvent;
    } catch {
      return;
    }
    if (!ev || typeof ev !== 'object' || typeof ev.type !== 'string') return;
    const effect = this.state.apply(ev);
    this.notify();
    if (effect) void this.run(effect);
  }

  private async run(effect: Effect): Promise<void> {
    if (effect.kind === 'resync') {
      await this.load();
      return;
    }
    let entry: HistoryMessage | null = null;
    try {
      const history = (await this.api.messages(this.roomId)) ?? [];
      for (let i = history.length - 1; i >= 0; i--) {
        if (history[i].role === 'user') {
          entry = history[i];
          break;
        }
      }
    } catch {
      entry = null;
    }
    if (this.stopped) return;
    this.state.fillPlaceholder(effect.key, entry);
    this.notify();
  }

  private setConnection(c: ConnectionState): void {
    if (this.conn === c) return;
    this.conn = c;
    this.notify();
  }

  private notify(): void {
    for (const l of this.listeners) l();
  }
}
