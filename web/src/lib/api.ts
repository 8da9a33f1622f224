// The REST interface under /api. Every call resolves with the decoded answer or rejects with an
// ApiError that carries the server's own text ({"error": ...} or {"message": ...}).

import type {
  CheckResult,
  HistoryMessage,
  InstalledTeam,
  KeyState,
  RoomConfig,
  RoomInfo,
  SearchHit,
  TeamBinding,
  TeamEndpoint,
  TeamInfo,
  UserConfig,
  UserInfo,
} from './types';
import { noteStatus } from './signin';
import { recordFigures, type CallFigures, type UsageTotals } from './usage';

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

/** The text of a failed answer: its "error" or "message" member, or the status line. */
export function errorText(status: number, statusText: string, body: string): string {
  try {
    const parsed: unknown = JSON.parse(body);
    if (parsed && typeof parsed === 'object') {
      const o = parsed as Record<string, unknown>;
      if (typeof o.error === 'string' && o.error) return o.error;
      if (typeof o.message === 'string' && o.message) return o.message;
    }
  } catch {
    // not JSON: fall through
  }
  const trimmed = body.trim();
  if (trimmed && trimmed.length < 300) return trimmed;
  return `${status} ${statusText}`.trim();
}

const seg = (s: string) => encodeURIComponent(s);

async function call<T>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, headers: {} };
  if (body !== undefined) {
    init.body = JSON.stringify(body);
    (init.headers as Record<string, string>)['Content-Type'] = 'application/json';
  }
  let res: Response;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new ApiError(0, `the server cannot be reached (${(e as Error).message})`);
  }
  noteStatus(res.status);
  const text = await res.text();
  if (!res.ok) throw new ApiError(res.status, errorText(res.status, res.statusText, text));
  if (text.trim() === '') return null as T;
  try {
    return JSON.parse(text) as T;
  } catch {
    throw new ApiError(res.status, `the server's answer is not JSON: ${text.slice(0, 120)}`);
  }
}

const list = <T>(v: T[] | null): T[] => v ?? [];

export const api = {
  rooms: async (): Promise<RoomInfo[]> => list(await call<RoomInfo[] | null>('GET', '/api/rooms')),
  createRoom: (cfg: RoomConfig) => call<{ id: string }>('POST', '/api/rooms', cfg),
  bindTeam: (id: string, team: string) => call<TeamBinding>('PUT', `/api/rooms/${seg(id)}/team`, { team }),
  renameRoom: (id: string, name: string) => call<RoomInfo>('PATCH', `/api/rooms/${seg(id)}`, { name }),
  setApproval: (id: string, on: boolean) =>
    call<RoomInfo>('PATCH', `/api/rooms/${seg(id)}`, { approve_assignments: on }),
  deleteRoom: (id: string) => call<{ status: string; trash: string }>('DELETE', `/api/rooms/${seg(id)}`),

  messages: (id: string) => call<HistoryMessage[] | null>('GET', `/api/rooms/${seg(id)}/messages`),
  dayMessages: async (id: string, date: string): Promise<HistoryMessage[]> =>
    list(await call<HistoryMessage[] | null>('GET', `/api/rooms/${seg(id)}/history/${seg(date)}`)),
  tasks: async (id: string): Promise<string> =>
    (await call<{ content: string }>('GET', `/api/rooms/${seg(id)}/tasks`))?.content ?? '',
  workspace: (id: string) => call<string[] | null>('GET', `/api/rooms/${seg(id)}/workspace`),
  workspaceFile: async (id: string, file: string): Promise<string> =>
    (await call<{ content: string }>('GET', `/api/rooms/${seg(id)}/workspace/${seg(file)}`)).content,
  history: async (id: string): Promise<string[]> =>
    list(await call<string[] | null>('GET', `/api/rooms/${seg(id)}/history`)),
  roomUsage: (id: string) => call<UsageTotals>('GET', `/api/rooms/${seg(id)}/usage`),
  usageCalls: async (id: string, day = ''): Promise<CallFigures[]> =>
    list(
      await call<Record<string, unknown>[] | null>(
        'GET',
        `/api/rooms/${seg(id)}/usage/calls${day ? `?day=${seg(day)}` : ''}`,
      ),
    )
      .map(recordFigures)
      .filter((f): f is CallFigures => f !== null),
  allUsage: () => call<UsageTotals>('GET', '/api/usage'),

  search: (q: string, room = '') =>
    call<{ hits: SearchHit[]; truncated: boolean }>(
      'GET',
      `/api/search?${new URLSearchParams(room ? { q, room } : { q }).toString()}`,
    ),

  user: () => call<UserInfo>('GET', '/api/user'),
  profile: async (): Promise<string> => (await call<{ content: string }>('GET', '/api/user/profile')).content,
  saveProfile: (content: string) => call<unknown>('PUT', '/api/user/profile', { content }),
  saveUserConfig: (cfg: UserConfig) => call<unknown>('PUT', '/api/user/config', cfg),

  agents: async (): Promise<string[]> =>
    list(await call<{ name: string }[] | null>('GET', '/api/agents')).map((a) => a.name),
  agentFile: async (name: string, file: string): Promise<string> =>
    (await call<{ content: string }>('GET', `/api/agents/${seg(name)}/files/${seg(file)}`)).content,
  saveAgentFile: (name: string, file: string, content: string) =>
    call<unknown>('PUT', `/api/agents/${seg(name)}/files/${seg(file)}`, { content }),
  createAgent: (name: string) => call<{ name: string }>('POST', '/api/agents', { name }),
  deleteAgent: (name: string) => call<unknown>('DELETE', `/api/agents/${seg(name)}`),

  teams: async (): Promise<TeamInfo[]> => list(await call<TeamInfo[] | null>('GET', '/api/teams')),
  team: (name: string) => call<TeamInfo>('GET', `/api/teams/${seg(name)}`),
  teamAgentFile: async (team: string, agent: string, file: string): Promise<string> =>
    (await call<{ content: string }>('GET', `/api/teams/${seg(team)}/agents/${seg(agent)}/files/${seg(file)}`))
      .content,
  saveTeamAgentFile: (team: string, agent: string, file: string, content: string) =>
    call<unknown>('PUT', `/api/teams/${seg(team)}/agents/${seg(agent)}/files/${seg(file)}`, { content }),
  knowledge: async (team: string): Promise<string[]> =>
    list(await call<string[] | null>('GET', `/api/teams/${seg(team)}/knowledge`)),
  knowledgeFile: async (team: string, file: string): Promise<string> =>
    (await call<{ content: string }>('GET', `/api/teams/${seg(team)}/knowledge/${seg(file)}`)).content,
  saveKnowledgeFile: (team: string, file: string, content: string) =>
    call<unknown>('PUT', `/api/teams/${seg(team)}/knowledge/${seg(file)}`, { content }),
  deleteTeam: (name: string) => call<unknown>('DELETE', `/api/teams/${seg(name)}`),
  endpoints: async (team: string): Promise<TeamEndpoint[]> =>
    list(await call<TeamEndpoint[] | null>('GET', `/api/teams/${seg(team)}/endpoints`)),
  approveEndpoint: (team: string, agent: string) =>
    call<TeamEndpoint>('POST', `/api/teams/${seg(team)}/endpoints/approve`, { agent }),
  keys: async (): Promise<KeyState[]> => list(await call<KeyState[] | null>('GET', '/api/keys')),
  checkAgent: (name: string) => call<CheckResult>('POST', `/api/agents/${seg(name)}/check`),
  checkTeamAgent: (team: string, agent: string) =>
    call<CheckResult>('POST', `/api/teams/${seg(team)}/agents/${seg(agent)}/check`),
  checkUser: () => call<CheckResult>('POST', '/api/user/check'),
  installTeam: (repo: string) => call<InstalledTeam>('POST', '/api/hub/install', { repo }),
  installZip,
};

/**
 * Uploads a team archive as the form field "file". XMLHttpRequest rather than fetch, because only
 * it reports upload progress. `onProgress` gets the fraction sent; when all is sent the server is
 * installing, and the promise resolves when it answers.
 */
function installZip(file: File, onProgress: (sent: number) => void): Promise<InstalledTeam> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/hub/install-zip');
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && e.total > 0) onProgress(e.loaded / e.total);
    };
    xhr.upload.onload = () => onProgress(1);
    xhr.onerror = () => reject(new ApiError(0, 'the upload failed: the server cannot be reached'));
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status < 300) {
        try {
          resolve(JSON.parse(xhr.responseText) as InstalledTeam);
        } catch {
          reject(new ApiError(xhr.status, "the server's answer is not JSON"));
        }
      } else {
        reject(new ApiError(xhr.status, errorText(xhr.status, xhr.statusText, xhr.responseText)));
      }
    };
    const form = new FormData();
    form.append('file', file, file.name);
    xhr.send(form);
  });
}

export type Api = typeof api;
