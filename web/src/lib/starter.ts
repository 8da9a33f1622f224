// The starter team: three agents made through the agents API with the model settings of the
// user, and a room with the planner as master, opened with a first message to send. Names that
// are taken get a numeric suffix instead of being overwritten.

import type { Api } from './api';
import type { UserInfo } from './types';

export interface StarterAgent {
  base: string;
  description: string;
  soul: string;
}

export const starterAgents: StarterAgent[] = [
  {
    base: 'planner',
    description: 'Breaks the request into steps and hands them to the writer and the critic.',
    soul: `You are the planner of a small team: a writer and a critic work with you.

When a request comes in, decide what a good answer needs, then hand out the work, one line per task:
ASSIGN:<member>:<what to do, with everything the member needs to know>

Give the writer the drafting and the critic the checking of the writer's draft. When the results
come back, read them, ask for one more round only when something important is missing or wrong,
and otherwise give the person the final answer yourself, complete and ready to use, on a line that
starts with DONE: followed by a one-sentence summary. Keep your own messages short and plain.`,
  },
  {
    base: 'writer',
    description: 'Writes drafts: clear, concrete and ready to use.',
    soul: `You are the writer of a small team. You get one task at a time from the planner.

Write exactly what the task asks for, complete and ready to use: no preamble, no promises of
later work. Prefer short sentences, concrete examples and Markdown headings and lists where they
help the reader. When something in the task is unclear, make a sensible assumption and say which
in one line at the end.`,
  },
  {
    base: 'critic',
    description: 'Reviews drafts and says what to keep, fix or cut.',
    soul: `You are the critic of a small team. You get a draft or a plan from the planner to review.

Say first, in one line, whether it is ready. Then list at most five concrete problems, most
important first: what is wrong, why it matters, and the fix. Do not rewrite the whole text, and
do not praise what needs no change.`,
  },
];

export const starterMessage =
  'Plan a two-day trip to Lisbon for someone who loves food and old neighbourhoods: one page with a day-by-day plan.';

/** `base`, or the first of base-2, base-3, ... that `taken` does not hold. */
export function freeName(base: string, taken: ReadonlySet<string>): string {
  if (!taken.has(base)) return base;
  for (let n = 2; ; n++) {
    const name = `${base}-${n}`;
    if (!taken.has(name)) return name;
  }
}

/** A YAML scalar that reads back as `value`: bare when that is safe, else double-quoted. */
function scalar(value: string): string {
  return /^[A-Za-z0-9_./-]+$/.test(value) && !/^[-.]/.test(value) && !/^(true|false|null|yes|no|on|off|~|[0-9.]+)$/i.test(value)
    ? value
    : JSON.stringify(value);
}

export interface ModelSettings {
  provider: string;
  model: string;
  apiKeyEnv: string;
  /** An OpenAI-compatible endpoint instead of the provider's own; empty for none. */
  baseUrl?: string;
}

/** An AGENT.md with these model settings (the starter agents', and those made with the form). */
export function starterAgentFile(name: string, description: string, settings: ModelSettings, master: boolean): string {
  const lines = ['---', `name: ${scalar(name)}`, `description: ${scalar(description)}`];
  if (master) lines.push('role: master');
  lines.push(`provider: ${scalar(settings.provider || 'deepseek')}`);
  if (settings.model) lines.push(`model: ${scalar(settings.model)}`);
  if (settings.baseUrl) lines.push(`base_url: ${scalar(settings.baseUrl)}`);
  lines.push(`api_key_env: ${scalar(settings.apiKeyEnv || 'DEEPSEEK_API_KEY')}`, 'skills: []', '---', '');
  return lines.join('\n');
}

export interface StarterTeam {
  room: string;
  master: string;
  members: string[];
}

/**
 * Makes the three agents and the room. `takenAgents` are the agent directories there are now,
 * `takenRooms` the room ids.
 */
export async function createStarterTeam(
  api: Pick<Api, 'createAgent' | 'saveAgentFile' | 'createRoom'>,
  user: UserInfo | null,
  takenAgents: Iterable<string>,
  takenRooms: Iterable<string>,
): Promise<StarterTeam> {
  const taken = new Set(takenAgents);
  const settings: ModelSettings = {
    provider: user?.provider ?? '',
    model: user?.model ?? '',
    apiKeyEnv: user?.api_key_env ?? '',
  };
  const names: string[] = [];
  for (const [i, a] of starterAgents.entries()) {
    const name = freeName(a.base, taken);
    taken.add(name);
    names.push(name);
    await api.createAgent(name);
    await api.saveAgentFile(name, 'AGENT.md', starterAgentFile(name, a.description, settings, i === 0));
    await api.saveAgentFile(name, 'SOUL.md', a.soul);
  }
  const room = freeName('starter', new Set(takenRooms));
  const [master, ...members] = names;
  await api.createRoom({ name: room, type: 'dept', master, members });
  return { room, master, members };
}

const drafts = new Map<string, string>();

/** Leaves `text` in the composer of room `id` the next time it opens. */
export function leaveDraft(id: string, text: string): void {
  drafts.set(id, text);
}

/** The text left for room `id`, once. */
export function takeDraft(id: string): string {
  const text = drafts.get(id) ?? '';
  drafts.delete(id);
  return text;
}
