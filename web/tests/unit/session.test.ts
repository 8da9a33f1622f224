import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backoffDelay, RoomSession, roomSocketUrl, type SessionApi, type SocketLike } from '../../src/lib/session';
import type { HistoryMessage, RoomEvent } from '../../src/lib/types';

class FakeSocket implements SocketLike {
  readyState = 0;
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  sent: string[] = [];
  closed = false;
  constructor(readonly url: string) {}
  send(data: string) {
    this.sent.push(data);
  }
  close() {
    this.closed = true;
    this.readyState = 3;
  }
  serverOpens() {
    this.readyState = 1;
    this.onopen?.({});
  }
  serverSends(ev: RoomEvent) {
    this.onmessage?.({ data: JSON.stringify(ev) });
  }
  drops() {
    this.readyState = 3;
    this.onclose?.({});
  }
}

class FakeApi implements SessionApi {
  history: HistoryMessage[] | null = [];
  tasksText = '';
  files: string[] | null = null;
  calls = 0;
  async messages() {
    this.calls++;
    return this.history ? this.history.map((m) => ({ ...m })) : null;
  }
  async tasks() {
    return this.tasksText;
  }
  async workspace() {
    return this.files;
  }
}

describe('RoomSession', () => {
  let sockets: FakeSocket[];
  let api: FakeApi;
  let session: RoomSession;

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    sockets = [];
    api = new FakeApi();
    session = new RoomSession('alpha', api, {
      url: 'ws://127.0.0.1:1/ws/alpha',
      connect: (url) => {
        const s = new FakeSocket(url);
        sockets.push(s);
        return s;
      },
    });
  });

  afterEach(() => {
    session.stop();
    vi.useRealTimers();
  });

  async function settle() {
    await vi.runOnlyPendingTimersAsync();
  }

  it('loads today\'s messages and the records when it starts, then applies live events', async () => {
    api.history = [{ id: '1', agent: 'Ann', role: 'user', content: 'earlier' }];
    api.tasksText = '# Tasks\n\n- [ ] [w] t\n';
    api.files = ['w-1.md'];
    session.start();
    expect(session.connection).toBe('connecting');
    sockets[0].serverOpens();
    await settle();
    sockets[0].serverSends({ type: 'agent_message', room_id: 'alpha', agent: 'lead', role: 'master', content: 'hi', streaming: true });
    expect(session.connection).toBe('open');
    expect(session.state.items.map((i) => (i.kind === 'message' ? i.content : i.kind))).toEqual(['earlier', 'hi']);
    expect(session.state.tasks).toBe(api.tasksText);
    expect(session.state.workspace).toEqual(['w-1.md']);
  });

  it('sends the user message with the user name and shows it', async () => {
    session.start();
    expect(session.send('too early', 'Ann')).toBe(false);
    sockets[0].serverOpens();
    await settle();
    expect(session.send('Hello team', 'Ann')).toBe(true);
    expect(JSON.parse(sockets[0].sent[0])).toEqual({ type: 'user_message', content: 'Hello team', user_name: 'Ann' });
    expect(session.state.items.at(-1)).toMatchObject({ kind: 'message', role: 'user', agent: 'Ann', content: 'Hello team' });
  });

  it('reconnects with a growing delay and resets it after a connection succeeds', async () => {
    session.start();
    sockets[0].drops();
    expect(session.connection).toBe('reconnecting');
    const waits: number[] = [];
    for (let i = 0; i < 4; i++) {
      const before = sockets.length;
      waits.push(session.nextAttemptAt - Date.now());
      await vi.advanceTimersByTimeAsync(session.nextAttemptAt - Date.now());
      expect(sockets.length).toBe(before + 1);
      sockets.at(-1)!.drops();
    }
    expect(waits).toEqual([500, 1000, 2000, 4000]);
    await vi.advanceTimersByTimeAsync(session.nextAttemptAt - Date.now());
    sockets.at(-1)!.serverOpens();
    expect(session.connection).toBe('open');
    sockets.at(-1)!.drops();
    expect(session.nextAttemptAt - Date.now()).toBe(500);
  });

  it('caps the delay', () => {
    expect(backoffDelay(0)).toBe(500);
    expect(backoffDelay(3)).toBe(4000);
    expect(backoffDelay(20)).toBe(10_000);
  });

  it('rebuilds the conversation from /messages after a reconnect', async () => {
    session.start();
    sockets[0].serverOpens();
    await settle();
    session.send('hi', 'Ann');
    sockets[0].serverSends({ type: 'room_status', room_id: 'alpha', status: 'thinking' });
    sockets[0].serverSends({ type: 'agent_message', room_id: 'alpha', agent: 'lead', role: 'master', content: 'ASSIGN:w:go', streaming: true });
    sockets[0].drops();
    // While away: the member ran and its reply is in the history.
    api.history = [
      { id: '1', agent: 'Ann', role: 'user', content: 'hi' },
      { id: '2', agent: 'lead', role: 'master', content: 'ASSIGN:w:go' },
      { id: '3', agent: 'w', role: 'member', content: 'done' },
    ];
    const callsBefore = api.calls;
    await vi.advanceTimersByTimeAsync(500);
    sockets[1].serverOpens();
    await settle();
    expect(api.calls).toBe(callsBefore + 1);
    const shape = session.state.items.map((i) => (i.kind === 'message' ? `${i.agent}: ${i.content}` : i.kind === 'assign' ? `${i.from}->${i.to}` : i.kind));
    expect(shape).toEqual(['Ann: hi', 'lead: ASSIGN:w:go', 'lead->w', 'w: done']);
    // The master's final reply streams in after the reconnect; at the end the history is read again.
    sockets[1].serverSends({ type: 'room_status', room_id: 'alpha', status: 'thinking' });
    sockets[1].serverSends({ type: 'agent_message', room_id: 'alpha', agent: 'lead', role: 'master', content: 'DONE: ok', streaming: true });
    api.history = [...api.history, { id: '4', agent: 'lead', role: 'master', content: 'DONE: ok' }];
    const callsAtEnd = api.calls;
    sockets[1].serverSends({ type: 'room_status', room_id: 'alpha', status: 'pending' });
    await settle();
    expect(api.calls).toBe(callsAtEnd + 1);
    expect(session.state.items.filter((i) => i.kind === 'message').length).toBe(4);
  });

  it('fills in the message of another page from the history', async () => {
    session.start();
    sockets[0].serverOpens();
    await settle();
    api.history = [{ id: '1', agent: 'Bob', role: 'user', content: 'from elsewhere' }];
    sockets[0].serverSends({ type: 'room_status', room_id: 'alpha', status: 'thinking' });
    await settle();
    expect(session.state.items[0]).toMatchObject({ role: 'user', agent: 'Bob', content: 'from elsewhere', placeholder: false });
  });

  it('ignores frames that are not events and stops cleanly', async () => {
    session.start();
    sockets[0].serverOpens();
    await settle();
    sockets[0].onmessage?.({ data: 'not json' });
    sockets[0].onmessage?.({ data: '{"no_type":1}' });
    sockets[0].onmessage?.({ data: new ArrayBuffer(2) });
    expect(session.state.items).toEqual([]);
    session.stop();
    expect(sockets[0].closed).toBe(true);
    expect(session.connection).toBe('closed');
    await vi.advanceTimersByTimeAsync(20_000);
    expect(sockets.length).toBe(1);
  });

  it('builds the socket address from the page address', () => {
    expect(roomSocketUrl('my room', { protocol: 'http:', host: '127.0.0.1:8080' })).toBe('ws://127.0.0.1:8080/ws/my%20room');
    expect(roomSocketUrl('a', { protocol: 'https:', host: 'h' })).toBe('wss://h/ws/a');
  });
});

