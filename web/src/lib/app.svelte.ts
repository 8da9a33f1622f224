// What several views share: the room list with each room's last known status, the user, the agent
// directories and the installed teams. Each is read again after a change that affects it.

import { api } from './api';
import type { RoomInfo, TeamInfo, UserInfo } from './types';

export const app = $state({
  rooms: [] as RoomInfo[],
  /** True once the room list has been read from the server at least once. */
  roomsLoaded: false,
  roomsError: '',
  /** Status of a room as its open WebSocket reports it, newer than the room list's. */
  liveStatus: {} as Record<string, string>,
  user: null as UserInfo | null,
  agents: [] as string[],
  teams: [] as TeamInfo[],
  /** True once the team list has been read (or failed): team directories are known then. */
  teamsLoaded: false,
});

export async function refreshRooms(): Promise<void> {
  try {
    const rooms = await api.rooms();
    rooms.sort((a, b) => (a.name || a.id).localeCompare(b.name || b.id));
    app.rooms = rooms;
    app.roomsLoaded = true;
    app.roomsError = '';
  } catch (e) {
    app.roomsError = (e as Error).message;
  }
}

export async function refreshUser(): Promise<void> {
  try {
    app.user = await api.user();
  } catch {
    // the settings view shows the failure when it is opened
  }
}

export async function refreshAgents(): Promise<void> {
  try {
    app.agents = await api.agents();
  } catch {
    app.agents = [];
  }
}

export async function refreshTeams(): Promise<void> {
  try {
    app.teams = await api.teams();
  } catch {
    app.teams = [];
  }
  app.teamsLoaded = true;
}

/** The names in the agents directory that are installed teams rather than agents. */
export function teamDirectories(): Set<string> {
  return new Set(app.teams.map((t) => t.id ?? '').filter(Boolean));
}

/** Status shown for a room: its socket's when it is open, else the room list's. */
export function roomStatus(room: RoomInfo): string {
  return app.liveStatus[room.id] ?? room.status;
}

let polling: ReturnType<typeof setInterval> | null = null;
let listSocket: WebSocket | null = null;
let listAttempt = 0;
/** True while the room list's event stream is open: then the list is not polled for statuses. */
export const listStream = $state({ open: false });

/**
 * Keeps the room list's statuses current: through the server's stream of status changes (/ws),
 * and, while that is not open, by reading the room list every few seconds while the page is
 * visible. The list itself (names, new rooms) is read again once a minute either way.
 */
export function startPolling(): void {
  if (polling !== null) return;
  let ticks = 0;
  polling = setInterval(() => {
    ticks++;
    if (document.visibilityState !== 'visible') return;
    if (!listStream.open || ticks % 12 === 0) void refreshRooms();
  }, 5000);
  openListStream();
}

function openListStream(): void {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  let socket: WebSocket;
  try {
    socket = new WebSocket(`${scheme}//${location.host}/ws`);
  } catch {
    retryListStream();
    return;
  }
  listSocket = socket;
  socket.onopen = () => {
    listAttempt = 0;
    listStream.open = true;
    void refreshRooms(); // what changed before the stream opened
  };
  socket.onmessage = (ev) => {
    let event: { type?: string; id?: string; status?: string };
    try {
      event = JSON.parse(String(ev.data));
    } catch {
      return;
    }
    if (event.type === 'room_status' && typeof event.id === 'string') app.liveStatus[event.id] = event.status ?? '';
  };
  socket.onclose = () => {
    if (listSocket !== socket) return;
    listSocket = null;
    listStream.open = false;
    retryListStream();
  };
}

function retryListStream(): void {
  const delay = Math.min(30_000, 1000 * 2 ** Math.min(listAttempt++, 5));
  setTimeout(openListStream, delay);
}
