import { describe, expect, it } from 'vitest';
import { endText, piecesOf, RoomState, type Item, type MessageItem } from '../../src/lib/conversation';
import type { HistoryMessage, RoomEvent } from '../../src/lib/types';

const room = 'alpha';
const piece = (agent: string, role: string, content: string): RoomEvent => ({
  type: 'agent_message',
  room_id: room,
  agent,
  role,
  content,
  streaming: true,
});
const status = (s: string, active_agent?: string, action?: string): RoomEvent => ({
  type: 'room_status',
  room_id: room,
  status: s,
  ...(active_agent ? { active_agent } : {}),
  ...(action ? { action } : {}),
});
const assign = (from: string, to: string, task: string): RoomEvent => ({ type: 'task_assign', room_id: room, from, to, task });

/** The items without their keys, for comparison. */
function shape(items: readonly Item[]): unknown[] {
  return items.map((it) => {
    switch (it.kind) {
      case 'message':
        return {
          msg: `${it.role}:${it.agent}`,
          content: it.content,
          ...(it.open ? { open: true } : {}),
          ...(it.placeholder ? { placeholder: true } : {}),
          ...(it.queued ? { queued: true } : {}),
        };
      case 'assign':
        return { assign: `${it.from}->${it.to}`, task: it.task, ...(it.refused ? { refused: it.refused } : {}) };
      case 'end':
        return { end: it.reason };
      case 'file':
        return { file: it.filename };
      case 'error':
        return { error: it.content };
    }
  });
}

function applyAll(state: RoomState, events: RoomEvent[]) {
  return events.map((e) => state.apply(e));
}

describe('pieces of replies', () => {
  it('appends consecutive pieces of one agent to one open bubble', () => {
    const s = new RoomState();
    applyAll(s, [piece('lead', 'master', 'Hel'), piece('lead', 'master', 'lo '), piece('lead', 'master', 'world')]);
    expect(shape(s.items)).toEqual([{ msg: 'master:lead', content: 'Hello world', open: true }]);
  });

  it('starts a new bubble when another agent or another role speaks', () => {
    const s = new RoomState();
    applyAll(s, [
      piece('lead', 'master', 'a'),
      piece('writer', 'member', 'b'),
      piece('writer', 'member', 'c'),
      piece('writer', 'master', 'd'),
    ]);
    expect(shape(s.items)).toEqual([
      { msg: 'master:lead', content: 'a' },
      { msg: 'member:writer', content: 'bc' },
      { msg: 'master:writer', content: 'd', open: true },
    ]);
  });

  it('ends a reply at an event of another kind, so the same agent then starts a new bubble', () => {
    const cases: { name: string; between: RoomEvent }[] = [
      { name: 'status', between: status('thinking') },
      { name: 'tasks_update', between: { type: 'tasks_update', room_id: room, content: '# Tasks\n\n' } },
      { name: 'task_assign', between: assign('lead', 'writer', 'x') },
      { name: 'workspace_file', between: { type: 'workspace_file', room_id: room, filename: 'f.md', content: '# f' } },
      { name: 'error', between: { type: 'error', room_id: room, content: 'boom' } },
    ];
    for (const c of cases) {
      const s = new RoomState();
      applyAll(s, [piece('lead', 'master', 'one'), c.between, piece('lead', 'master', 'two')]);
      const bubbles = s.items.filter((it) => it.kind === 'message' && !it.placeholder);
      expect(bubbles.map((b) => (b.kind === 'message' ? b.content : '')), c.name).toEqual(['one', 'two']);
      expect(bubbles[0].kind === 'message' && bubbles[0].open, c.name).toBe(false);
    }
  });

  it('keeps an empty piece as a bubble and ignores events of unknown kinds', () => {
    const s = new RoomState();
    applyAll(s, [piece('lead', 'master', ''), { type: 'feedback', room_id: room }, piece('lead', 'master', 'x')]);
    expect(shape(s.items)).toEqual([{ msg: 'master:lead', content: 'x', open: true }]);
  });

  it('builds a whole exchange: master, hand-over card, member, saved file, master again', () => {
    const s = new RoomState();
    s.addUserMessage('Ann', 'Write a haiku');
    applyAll(s, [
      status('thinking'),
      piece('lead', 'master', 'ASSIGN:poet:'),
      piece('lead', 'master', 'write it'),
      status('working', 'Poet', 'write it'),
      assign('lead', 'poet', 'write it'),
      piece('poet', 'member', '# Haiku\n'),
      piece('poet', 'member', 'old pond'),
      { type: 'workspace_file', room_id: room, filename: 'poet-20240101-120000.md', content: '# Haiku\nold pond' },
      status('thinking'),
      { type: 'tasks_update', room_id: room, content: '# Tasks\n\n- [ ] [poet] write it\n' },
      piece('lead', 'master', 'DONE: fine'),
      status('pending'),
    ]);
    expect(shape(s.items)).toEqual([
      { msg: 'user:Ann', content: 'Write a haiku' },
      { msg: 'master:lead', content: 'ASSIGN:poet:write it' },
      { assign: 'lead->poet', task: 'write it' },
      { msg: 'member:poet', content: '# Haiku\nold pond' },
      { file: 'poet-20240101-120000.md' },
      { msg: 'master:lead', content: 'DONE: fine' },
    ]);
    expect(s.tasks).toBe('# Tasks\n\n- [ ] [poet] write it\n');
    expect(s.workspace).toEqual(['poet-20240101-120000.md']);
    expect(s.workspaceContent('poet-20240101-120000.md')).toBe('# Haiku\nold pond');
    expect(s.status).toEqual({ status: 'pending', activeAgent: '', action: '', busy: false });
  });
});

describe('status', () => {
  it('follows thinking, working with agent and task, and pending', () => {
    const s = new RoomState();
    s.addUserMessage('Ann', 'hi');
    s.apply(status('thinking'));
    expect(s.status).toEqual({ status: 'thinking', activeAgent: '', action: '', busy: true });
    s.apply(status('working', 'Writer', 'draft docs'));
    expect(s.status).toEqual({ status: 'working', activeAgent: 'Writer', action: 'draft docs', busy: true });
    s.apply(status('pending'));
    expect(s.status.busy).toBe(false);
    expect(s.status.status).toBe('pending');
  });

  it('takes the status of the room list before any event', () => {
    const s = new RoomState();
    s.setInitialStatus('working');
    expect(s.status.busy).toBe(true);
    s.setInitialStatus('pending');
    expect(s.status.busy).toBe(false);
  });
});

describe('error event', () => {
  it('shows the error, ends the busy state and closes the open reply', () => {
    const s = new RoomState();
    s.addUserMessage('Ann', 'hi');
    applyAll(s, [status('thinking'), piece('lead', 'master', 'partial'), { type: 'error', room_id: room, content: 'llm stream: 401 Unauthorized' }]);
    expect(shape(s.items)).toEqual([
      { msg: 'user:Ann', content: 'hi' },
      { msg: 'master:lead', content: 'partial' },
      { error: 'llm stream: 401 Unauthorized' },
    ]);
    expect(s.status).toEqual({ status: 'error', activeAgent: '', action: 'llm stream: 401 Unauthorized', busy: false });
  });

  it('lets the next exchange start normally after an error', () => {
    const s = new RoomState();
    s.addUserMessage('Ann', 'one');
    applyAll(s, [status('thinking'), { type: 'error', room_id: room, content: 'boom' }]);
    s.addUserMessage('Ann', 'two');
    expect(s.apply(status('thinking'))).toBeNull(); // this page's own message: nothing to fetch
    expect(s.status.busy).toBe(true);
  });
});

describe('messages of other pages', () => {
  it('asks for the user entry when an exchange starts that this page did not send', () => {
    const s = new RoomState();
    const effect = s.apply(status('thinking'));
    expect(effect?.kind).toBe('fetch-user-entry');
    expect(shape(s.items)).toEqual([{ msg: 'user:', content: '', placeholder: true }]);
    s.apply(piece('lead', 'master', 'answer'));
    if (effect?.kind !== 'fetch-user-entry') throw new Error('unreachable');
    s.fillPlaceholder(effect.key, { id: '1', agent: 'Bob', role: 'user', content: 'question' });
    expect(shape(s.items)).toEqual([
      { msg: 'user:Bob', content: 'question' },
      { msg: 'master:lead', content: 'answer', open: true },
    ]);
  });

  it('removes the placeholder when the history has no user entry', () => {
    const s = new RoomState();
    const effect = s.apply(status('thinking'));
    if (effect?.kind !== 'fetch-user-entry') throw new Error('expected a fetch');
    s.fillPlaceholder(effect.key, null);
    expect(s.items).toEqual([]);
  });

  it('does not take a thinking inside a running exchange for a new message', () => {
    const s = new RoomState();
    s.addUserMessage('Ann', 'hi');
    const effects = applyAll(s, [status('thinking'), status('working', 'W', 't'), status('thinking'), status('thinking')]);
    expect(effects).toEqual([null, null, null, null]);
  });

  it('expects one exchange per message sent, also for one sent while the room is busy', () => {
    const s = new RoomState();
    s.addUserMessage('Ann', 'first');
    s.apply(status('thinking'));
    s.addUserMessage('Ann', 'second, sent while busy');
    expect(s.apply(status('pending'))).toBeNull();
    // The server runs the second message after the first: its start is this page's own.
    expect(s.apply(status('thinking'))).toBeNull();
    s.apply(status('pending'));
    // A later exchange started elsewhere is recognised as such.
    expect(s.apply(status('thinking'))?.kind).toBe('fetch-user-entry');
  });

  it('counts an error without a start as the answer to a sent message', () => {
    const s = new RoomState();
    s.addUserMessage('Ann', 'to a room without master');
    s.apply({ type: 'error', room_id: room, content: 'room has no master agent configured' });
    expect(s.apply(status('thinking'))?.kind).toBe('fetch-user-entry');
  });
});

describe('the pieces of a streaming reply', () => {
  const joined = (item: Item) => {
    const p = piecesOf(item as MessageItem);
    return p && p.list.slice(0, p.count).join('');
  };

  it('make up its content at every step, for each reply, after a wait too', () => {
    const s = new RoomState(() => new Date(0));
    const retry = { type: 'retry', room_id: room, agent: 'lead', role: 'master', content: 'waiting', attempt: 2, max_attempts: 3, wait_ms: 10 } as RoomEvent;
    const events = [piece('lead', 'master', 'Hel'), piece('lead', 'master', 'lo'), piece('writer', 'member', 'Dra'), piece('writer', 'member', 'ft'), retry, piece('lead', 'master', 'Aga'), piece('lead', 'master', 'in')];
    const seen: Item[] = [];
    for (const e of events) {
      s.apply(e);
      const last = s.items.at(-1)!;
      seen.push(last);
      expect(joined(last) ?? '', JSON.stringify(e)).toBe((last as MessageItem).content);
    }
    // An earlier form of a reply keeps its own count of the shared list; the waiting bubble, which
    // no piece made, has none.
    expect(seen.map(joined)).toEqual(['Hel', 'Hello', 'Dra', 'Draft', undefined, 'Aga', 'Again']);
    expect(s.items.map((it) => (it as MessageItem).content)).toEqual(['Hello', 'Draft', 'Again']);
  });

  it('are not known of a message made otherwise', () => {
    const s = new RoomState();
    s.beginLoad();
    s.finishLoad([{ id: '1', agent: 'lead', role: 'master', content: 'from the history' }]);
    s.addUserMessage('Ann', 'a question');
    expect(s.items.map((it) => piecesOf(it as MessageItem))).toEqual([undefined, undefined]);
  });
});

describe('history', () => {
  const history: HistoryMessage[] = [
    { id: '1', agent: 'Ann', role: 'user', content: 'Plan the docs' },
    { id: '2', agent: 'lead', role: 'master', content: 'On it.\nASSIGN:writer:draft docs\nASSIGN:ghost:nothing' },
    { id: '3', agent: 'writer', role: 'member', content: '# Docs' },
    { id: '4', agent: 'lead', role: 'master', content: 'DONE: ok' },
  ];

  it('rebuilds messages with a hand-over card before each assigned member reply', () => {
    const s = new RoomState();
    s.beginLoad();
    s.finishLoad(history);
    expect(shape(s.items)).toEqual([
      { msg: 'user:Ann', content: 'Plan the docs' },
      { msg: 'master:lead', content: 'On it.\nASSIGN:writer:draft docs\nASSIGN:ghost:nothing' },
      { assign: 'lead->writer', task: 'draft docs' },
      { msg: 'member:writer', content: '# Docs' },
      { msg: 'master:lead', content: 'DONE: ok' },
    ]);
  });

  it('accepts the null and empty answers of an empty history', () => {
    for (const h of [null, []]) {
      const s = new RoomState();
      s.addUserMessage('Ann', 'local');
      s.beginLoad();
      s.finishLoad(h);
      // The message still waits for its exchange: only it is shown.
      expect(shape(s.items)).toEqual([{ msg: 'user:Ann', content: 'local' }]);
    }
  });

  it('holds events back while loading and applies them after the history', () => {
    const s = new RoomState();
    s.beginLoad();
    expect(s.apply(piece('lead', 'master', 'live'))).toBeNull();
    expect(s.items).toEqual([]);
    s.finishLoad(history.slice(0, 1), { tasks: '# Tasks\n\n', workspace: ['b.md', 'a.md'] });
    expect(shape(s.items)).toEqual([
      { msg: 'user:Ann', content: 'Plan the docs' },
      { msg: 'master:lead', content: 'live', open: true },
    ]);
    expect(s.tasks).toBe('# Tasks\n\n');
    expect(s.workspace).toEqual(['a.md', 'b.md']);
  });

  it('drops held-back pieces of a reply that the history already holds whole', () => {
    const s = new RoomState();
    s.beginLoad();
    applyAll(s, [piece('lead', 'master', 'DONE:'), piece('lead', 'master', ' ok'), status('pending')]);
    s.finishLoad(history);
    expect(shape(s.items).at(-1)).toEqual({ msg: 'master:lead', content: 'DONE: ok' });
    expect(s.items.length).toBe(5);
  });

  it('keeps held-back events of a new exchange after the history', () => {
    const s = new RoomState();
    s.beginLoad();
    applyAll(s, [status('thinking'), piece('lead', 'master', 'DONE: ok')]);
    const effects = s.finishLoad(history);
    expect(effects.map((e) => e.kind)).toEqual(['fetch-user-entry']);
    expect(shape(s.items).slice(5)).toEqual([
      { msg: 'user:', content: '', placeholder: true },
      { msg: 'master:lead', content: 'DONE: ok', open: true },
    ]);
  });
});

describe('reconnect', () => {
  it('asks for a rebuild from the history when the exchange that lost events ends', () => {
    const s = new RoomState();
    s.addUserMessage('Ann', 'hi');
    applyAll(s, [status('thinking'), piece('lead', 'master', 'par')]);
    s.markGap();
    s.beginLoad();
    s.finishLoad([{ id: '1', agent: 'Ann', role: 'user', content: 'hi' }]);
    s.apply(piece('lead', 'master', 'tial'));
    expect(s.apply(status('pending'))).toEqual({ kind: 'resync' });
    s.beginLoad();
    s.finishLoad([
      { id: '1', agent: 'Ann', role: 'user', content: 'hi' },
      { id: '2', agent: 'lead', role: 'master', content: 'partial' },
    ]);
    expect(shape(s.items)).toEqual([
      { msg: 'user:Ann', content: 'hi' },
      { msg: 'master:lead', content: 'partial' },
    ]);
  });

  it('asks for nothing after a reconnect while the room was idle', () => {
    const s = new RoomState();
    s.markGap();
    s.addUserMessage('Ann', 'x');
    s.apply(status('thinking'));
    expect(s.apply(status('pending'))).toBeNull();
  });
});

describe('times of messages', () => {
  it('stamps a reply at its first piece, a sent message when sent, and takes history entries\' own times', () => {
    let clock = new Date(2026, 0, 2, 9, 5, 7);
    const s = new RoomState(() => clock);
    s.finishLoad([
      { id: '1', agent: 'Ada', role: 'user', content: 'hi', time: '08:00:01' },
      { id: '2', agent: 'lead', role: 'master', content: 'hello' },
    ]);
    s.addUserMessage('Ada', 'again');
    clock = new Date(2026, 0, 2, 23, 59, 30);
    s.apply(status('thinking'));
    s.apply(piece('lead', 'master', 'a'));
    clock = new Date(2026, 0, 3, 0, 0, 1);
    s.apply(piece('lead', 'master', 'b'));
    const times = s.items.map((i) => (i.kind === 'message' ? i.time : 'card'));
    expect(times).toEqual(['08:00:01', undefined, '09:05:07', '23:59:30']);
  });
});

describe('control of a running exchange', () => {
  const end = (reason: string): RoomEvent => ({ type: 'exchange_end', room_id: room, reason });

  it('keeps a message sent mid-reply after the exchange, and moves it in when its own starts', () => {
    const s = new RoomState();
    s.addUserMessage('Ann', 'first');
    applyAll(s, [status('thinking'), piece('lead', 'master', 'Hel')]);
    s.addUserMessage('Ann', 'second');
    applyAll(s, [piece('lead', 'master', 'lo')]);
    expect(shape(s.items)).toEqual([
      { msg: 'user:Ann', content: 'first' },
      { msg: 'master:lead', content: 'Hello', open: true },
      { msg: 'user:Ann', content: 'second', queued: true },
    ]);
    applyAll(s, [end('no_assignments'), status('pending'), status('thinking'), piece('lead', 'master', 'Again')]);
    expect(shape(s.items)).toEqual([
      { msg: 'user:Ann', content: 'first' },
      { msg: 'master:lead', content: 'Hello' },
      { end: 'no_assignments' },
      { msg: 'user:Ann', content: 'second' },
      { msg: 'master:lead', content: 'Again', open: true },
    ]);
  });

  it('marks a refused hand-over and ends with the reason, stopping cleared by the end', () => {
    const s = new RoomState();
    s.addUserMessage('Ann', 'go');
    applyAll(s, [status('thinking'), piece('lead', 'master', 'ASSIGN:ghost:boo')]);
    s.markStopping();
    expect(s.status.stopping).toBe(true);
    applyAll(s, [
      { type: 'task_refused', room_id: room, from: 'lead', to: 'ghost', task: 'boo', content: 'not a member of this room (members: writer)' },
      status('thinking'),
    ]);
    expect(s.status.stopping).toBe(true);
    applyAll(s, [end('stopped')]);
    expect(s.status.stopping).toBeFalsy();
    applyAll(s, [status('pending')]);
    expect(shape(s.items).slice(2)).toEqual([
      { assign: 'lead->ghost', task: 'boo', refused: 'not a member of this room (members: writer)' },
      { end: 'stopped' },
    ]);
    expect(endText('stopped')).toBe('Stopped');
    expect(endText('reply_limit')).toBe('Stopped after 5 master replies: the limit');
  });

  it('replaces the running exchange of the history by its catch-up', () => {
    // The history holds the exchange's message and the master's first reply; the catch-up
    // replays the whole exchange, the reply being written included from its first character.
    const history: HistoryMessage[] = [
      { id: 'e1', role: 'user', agent: 'Ann', content: 'earlier' },
      { id: 'e2', role: 'master', agent: 'lead', content: 'old answer' },
      { id: 'e3', role: 'user', agent: 'Ann', content: 'go' },
      { id: 'e4', role: 'master', agent: 'lead', content: 'ASSIGN:writer:draft' },
    ];
    const events: RoomEvent[] = [
      { type: 'catch_up', room_id: room, agent: 'Ann', role: 'user', content: 'go' },
      status('thinking'),
      piece('lead', 'master', 'ASSIGN:writer:draft'),
      status('working', 'Writer', 'draft'),
      assign('lead', 'writer', 'draft'),
      piece('writer', 'member', '# Dra'),
    ];
    for (const historyFirst of [true, false]) {
      const s = new RoomState();
      s.setInitialStatus('working');
      s.beginLoad();
      if (historyFirst) {
        s.finishLoad(history);
        applyAll(s, events);
      } else {
        applyAll(s, events);
        s.finishLoad(history);
      }
      applyAll(s, [piece('writer', 'member', 'ft')]);
      expect(shape(s.items)).toEqual([
        { msg: 'user:Ann', content: 'earlier' },
        { msg: 'master:lead', content: 'old answer' },
        { msg: 'user:Ann', content: 'go' },
        { msg: 'master:lead', content: 'ASSIGN:writer:draft' },
        { assign: 'lead->writer', task: 'draft' },
        { msg: 'member:writer', content: '# Draft', open: true },
      ]);
    }
  });

  it('shows an interjection as a user bubble where it was said, between the replies', () => {
    const s = new RoomState();
    s.addUserMessage('Ann', 'go');
    applyAll(s, [
      status('thinking'),
      piece('lead', 'master', 'Hel'),
      { type: 'interjection', room_id: room, agent: 'Ann', role: 'user', content: 'be brief' },
      piece('lead', 'master', 'lo'),
    ]);
    expect(shape(s.items)).toEqual([
      { msg: 'user:Ann', content: 'go' },
      { msg: 'master:lead', content: 'Hel' },
      { msg: 'user:Ann', content: 'be brief' },
      { msg: 'master:lead', content: 'lo', open: true },
    ]);
  });

  it('adds the message of a catch-up that the history did not hold yet', () => {
    const s = new RoomState();
    s.beginLoad();
    s.finishLoad([
      { id: 'e1', role: 'user', agent: 'Ann', content: 'earlier' },
      { id: 'e2', role: 'master', agent: 'lead', content: 'ok' },
    ]);
    applyAll(s, [{ type: 'catch_up', room_id: room, agent: 'Bo', role: 'user', content: 'new' }, status('thinking')]);
    expect(shape(s.items)).toEqual([
      { msg: 'user:Ann', content: 'earlier' },
      { msg: 'master:lead', content: 'ok' },
      { msg: 'user:Bo', content: 'new' },
    ]);
  });
});
