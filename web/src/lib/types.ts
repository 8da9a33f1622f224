// Shapes of what the server sends and accepts: room events over the WebSocket and the JSON
// answers of the REST interface.

/** One room event as it arrives over `/ws/<room id>`. Empty members are left out by the server. */
export interface RoomEvent {
  type: string;
  room_id: string;
  agent?: string;
  role?: string;
  content?: string;
  streaming?: boolean;
  from?: string;
  to?: string;
  task?: string;
  feedback?: string;
  status?: string;
  active_agent?: string;
  action?: string;
  filename?: string;
  reason?: string;
  /** Of "approval_request" and "approval_settled": the request, which an answer names. */
  request_id?: string;
  /** Of "approval_settled": "approved" or "rejected". */
  decision?: string;
  /** Of an "error" sent to this page alone: the answer to an approval request it refuses. */
  refused?: string;
}

/** The message a browser sends over a room's WebSocket. */
export type ClientMessage =
  | {
      type: 'user_message' | 'interject';
      content: string;
      user_name: string;
    }
  | { type: 'stop' }
  | {
      /** content: the JSON text of the hand-overs to run; or the remark of a rejection. */
      type: 'approve' | 'reject';
      content: string;
      user_name: string;
      request_id: string;
    };

/** One entry of `GET /api/rooms`. */
export interface RoomInfo {
  id: string;
  name: string;
  type: string;
  status: string;
  master: string;
  members: string[] | null;
  color: string;
  team: string;
  /** Present (true) when the room asks the user before the master's hand-overs run. */
  approve_assignments?: boolean;
}

/** The body of `POST /api/rooms`. */
export interface RoomConfig {
  name: string;
  type?: string;
  master?: string;
  members?: string[];
  color?: string;
  team?: string;
}

/** The answer of `PUT /api/rooms/<id>/team`. */
export interface TeamBinding {
  master: string;
  members: string[] | null;
  team: string;
}

/** One message read back from today's history (`GET /api/rooms/<id>/messages`). */
export interface HistoryMessage {
  id: string;
  agent: string;
  role: string;
  content: string;
  /** HH:MM:SS of the entry, when the server gives it. */
  time?: string;
}

/** `GET /api/user`. */
export interface UserInfo {
  api_key_env: string;
  avatar_color: string;
  description: string;
  has_profile: boolean;
  model: string;
  name: string;
  provider: string;
}

/** The body of `PUT /api/user/config`: empty values leave a setting as it is. */
export interface UserConfig {
  name: string;
  description: string;
  provider: string;
  model: string;
  api_key_env: string;
  avatar_color: string;
}

/** One entry of `GET /api/teams` (`id` is missing in `GET /api/teams/<name>`). */
export interface TeamInfo {
  id?: string;
  name: string;
  description: string;
  author: string;
  repo_url: string;
  agents: string[] | null;
  skills: string[] | null;
  installed_at: string;
}

/** The answer of a successful installation. */
export interface InstalledTeam {
  Name: string;
  Description: string;
  Author: string;
  RepoURL: string;
  Agents: string[];
  Skills: string[];
  InstalledAt: string;
}

/** One agent of `GET /api/teams/<name>/endpoints`: where its key goes, never the key. */
export interface TeamEndpoint {
  agent: string;
  provider: string;
  model: string;
  endpoint: string;
  host: string;
  api_key_env: string;
  state: 'ok' | 'needs approval' | 'approved';
  approved_at?: string;
}

/** One entry of `GET /api/keys`: whether the server's environment holds a key variable. */
export interface KeyState {
  variable: string;
  set: boolean;
  used_by: string[];
  settings: boolean;
}

/** The answer of a connection check. */
export type CheckResult =
  | { ok: true; model: string; first_piece_ms: number; total_ms: number; reply: string }
  | { ok: false; error: string; hint: string };

/** One hit of `GET /api/search`. */
export interface SearchHit {
  room: string;
  day: string;
  time: string;
  id: string;
  agent: string;
  role: string;
  /** The text around the first match. */
  text: string;
}
