import { describe, expect, it } from 'vitest';
import {
  approvedList,
  draftOf,
  editTask,
  moveRow,
  parseHandOvers,
  setKept,
  unchanged,
  type HandOver,
} from '../../src/lib/approval';
import { RoomState, type ApprovalItem } from '../../src/lib/conversation';
import type { RoomEvent } from '../../src/lib/types';

const proposal: HandOver[] = [
  { member: 'writer', task: 'draft' },
  { member: 'critic', task: 'review' },
  { member: 'coder', task: 'build' },
];

describe('the approval card', () => {
  it('reads the proposal and ignores what is not a hand-over', () => {
    const cases: { name: string; content: string | undefined; want: HandOver[] }[] = [
      { name: 'a list', content: JSON.stringify(proposal), want: proposal },
      {
        name: 'odd items left out',
        content: '[{"member":"a","task":"b","extra":1},{"member":"x"},"y",null,{"member":2,"task":"t"}]',
        want: [{ member: 'a', task: 'b' }],
      },
      { name: 'not JSON', content: 'ASSIGN:a:b', want: [] },
      { name: 'an object', content: '{"member":"a","task":"b"}', want: [] },
      { name: 'nothing', content: undefined, want: [] },
    ];
    for (const c of cases) expect(parseHandOvers(c.content), c.name).toEqual(c.want);
  });

  it('approves the proposal as it is, in the master order', () => {
    const rows = draftOf(proposal);
    expect(unchanged(rows)).toBe(true);
    expect(approvedList(rows)).toEqual(proposal);
  });

  it('sends each kept task as edited, in the order the user gave', () => {
    const cases: { name: string; steps: (rows: ReturnType<typeof draftOf>) => ReturnType<typeof draftOf>; want: HandOver[] }[] = [
      {
        name: 'edited',
        steps: (r) => editTask(r, 1, 'review twice'),
        want: [proposal[0], { member: 'critic', task: 'review twice' }, proposal[2]],
      },
      { name: 'one dropped', steps: (r) => setKept(r, 0, false), want: [proposal[1], proposal[2]] },
      { name: 'dropped and kept again', steps: (r) => setKept(setKept(r, 0, false), 0, true), want: proposal },
      { name: 'last moved first', steps: (r) => moveRow(r, 2, 0), want: [proposal[2], proposal[0], proposal[1]] },
      { name: 'moved down past the end stays last', steps: (r) => moveRow(r, 2, 5), want: proposal },
      { name: 'moved from nowhere', steps: (r) => moveRow(r, 7, 0), want: proposal },
      {
        name: 'moved, then edited by identity',
        steps: (r) => editTask(moveRow(r, 0, 2), 0, 'draft again'),
        want: [proposal[1], proposal[2], { member: 'writer', task: 'draft again' }],
      },
      { name: 'all dropped', steps: (r) => [0, 1, 2].reduce((acc, id) => setKept(acc, id, false), r), want: [] },
    ];
    for (const c of cases) {
      const rows = c.steps(draftOf(proposal));
      expect(approvedList(rows), c.name).toEqual(c.want);
      expect(unchanged(rows), c.name).toBe(JSON.stringify(c.want) === JSON.stringify(proposal));
    }
  });

  it('counts an edit put back as no change', () => {
    expect(unchanged(editTask(editTask(draftOf(proposal), 0, 'x'), 0, 'draft'))).toBe(true);
  });
});

describe('approval requests in the room state', () => {
  const room = 'alpha';
  const request: RoomEvent = { type: 'approval_request', room_id: room, content: JSON.stringify(proposal), request_id: '7' };
  const approvals = (s: RoomState) => s.items.filter((i): i is ApprovalItem => i.kind === 'approval');
  const start = (): RoomState => {
    const s = new RoomState();
    s.addUserMessage('Ann', 'go');
    for (const ev of [
      { type: 'room_status', room_id: room, status: 'thinking' },
      { type: 'agent_message', room_id: room, agent: 'lead', role: 'master', content: 'ASSIGN:writer:draft', streaming: true },
      { type: 'room_status', room_id: room, status: 'waiting for you' },
      request,
    ] as RoomEvent[])
      s.apply(ev);
    return s;
  };

  it('shows a waiting card while the room waits, busy, the reply closed', () => {
    const s = start();
    expect(s.status).toMatchObject({ status: 'waiting for you', busy: true });
    const [card] = approvals(s);
    expect(card).toMatchObject({ requestId: '7', proposed: proposal });
    expect(card.settled).toBeUndefined();
    const reply = s.items.find((i) => i.kind === 'message' && i.role === 'master');
    expect(reply).toMatchObject({ open: false });
  });

  it('settles the card with who answered and what', () => {
    const cases: { name: string; ev: Partial<RoomEvent>; want: ApprovalItem['settled'] }[] = [
      {
        name: 'approved',
        ev: { decision: 'approved', agent: 'Bo', content: JSON.stringify([proposal[1]]) },
        want: { decision: 'approved', by: 'Bo', approved: [proposal[1]], remark: '' },
      },
      {
        name: 'rejected',
        ev: { decision: 'rejected', agent: 'Ann', content: 'too vague' },
        want: { decision: 'rejected', by: 'Ann', approved: [], remark: 'too vague' },
      },
    ];
    for (const c of cases) {
      const s = start();
      s.apply({ type: 'approval_settled', room_id: room, role: 'user', request_id: '7', ...c.ev });
      expect(approvals(s)[0].settled, c.name).toEqual(c.want);
    }
  });

  it('keeps the request waiting when the room refuses this page its answer', () => {
    const s = start();
    s.apply({ type: 'error', room_id: room, content: 'these hand-overs have already been answered', refused: 'approve' });
    expect(approvals(s)[0]).toMatchObject({ refusal: 'these hand-overs have already been answered' });
    expect(approvals(s)[0].ended).toBeUndefined();
    expect(s.status).toMatchObject({ status: 'waiting for you', busy: true });
    expect(s.items.some((i) => i.kind === 'error')).toBe(false);
  });

  it('marks a request nobody answered once the exchange ends', () => {
    const s = start();
    s.apply({ type: 'exchange_end', room_id: room, reason: 'stopped' });
    s.apply({ type: 'room_status', room_id: room, status: 'pending' });
    expect(approvals(s)[0]).toMatchObject({ ended: true });
    expect(s.status.busy).toBe(false);
  });

  it('takes the status of a room that waits when it is opened as busy', () => {
    const s = new RoomState();
    s.setInitialStatus('waiting for you');
    expect(s.status.busy).toBe(true);
  });
});
