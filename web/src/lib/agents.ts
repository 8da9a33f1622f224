// Where an agent's messages go: the model settings read from its AGENT.md, shown beside it so a
// person can see which service receives the room's text and which variable holds the key.

import { checkAgentFrontMatter } from './frontmatter';

/** The endpoint each known provider sends to when AGENT.md names no base_url. */
export const knownEndpoints: Readonly<Record<string, string>> = {
  deepseek: 'https://api.deepseek.com/v1',
  kimi: 'https://api.moonshot.cn/v1',
  ollama: 'http://localhost:11434/v1',
  openai: 'https://api.openai.com/v1',
};

export const defaultModels: Readonly<Record<string, string>> = {
  deepseek: 'deepseek-chat',
  kimi: 'moonshot-v1-8k',
  ollama: 'qwen2.5',
  openai: 'gpt-4o',
};

/** The environment variable that usually holds each provider's key; ollama needs none. */
export const keyVariables: Readonly<Record<string, string>> = {
  deepseek: 'DEEPSEEK_API_KEY',
  kimi: 'MOONSHOT_API_KEY',
  ollama: '',
  openai: 'OPENAI_API_KEY',
};

/** The four providers with a line for choosing among them. */
export const providerChoices: readonly { key: string; label: string }[] = [
  { key: 'deepseek', label: 'DeepSeek' },
  { key: 'kimi', label: 'Kimi (Moonshot)' },
  { key: 'openai', label: 'OpenAI' },
  { key: 'ollama', label: 'Ollama, on this machine' },
];

export interface AgentSettings {
  name: string;
  description: string;
  provider: string;
  model: string;
  baseUrl: string;
  apiKeyEnv: string;
  /** True when AGENT.md carries "role: master" (how team binding picks the master). */
  master: boolean;
}

export interface Destination {
  provider: string;
  model: string;
  endpoint: string;
  apiKeyEnv: string;
  /** The endpoint is not the known one of the provider (a base_url, or an unknown provider). */
  unusual: boolean;
}

/**
 * The settings of an AGENT.md as the server reads its front matter. A document the server cannot
 * read gives empty settings.
 */
export function parseAgentFile(text: string): AgentSettings {
  const { values, problems } = checkAgentFrontMatter(text);
  const broken = problems.some((p) => p.severity === 'error');
  const v = (key: string) => (broken ? '' : (values[key] ?? ''));
  return {
    name: v('name'),
    description: v('description'),
    provider: v('provider'),
    model: v('model'),
    baseUrl: v('base_url'),
    apiKeyEnv: v('api_key_env'),
    master: text.includes('role: master'),
  };
}

/** The service an agent's messages go to, with the defaults the server applies. */
export function destination(s: AgentSettings): Destination {
  const provider = s.provider || 'deepseek';
  const known = knownEndpoints[provider];
  const endpoint = s.baseUrl || known || knownEndpoints.deepseek;
  return {
    provider,
    model: s.model || defaultModels[provider] || 'deepseek-chat',
    endpoint,
    apiKeyEnv: s.apiKeyEnv || 'DEEPSEEK_API_KEY',
    unusual: known === undefined || trimSlash(endpoint) !== trimSlash(known),
  };
}

function trimSlash(u: string): string {
  return u.replace(/\/+$/, '').toLowerCase();
}

/** A stable colour for an agent that has none of its own, from its name. */
export function agentColor(name: string): string {
  let h = 2166136261;
  for (let i = 0; i < name.length; i++) {
    h ^= name.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  const hue = (h >>> 0) % 360;
  return `hsl(${hue} 55% 45%)`;
}

/** What changed in where an agent's messages go, in words; '' when nothing did. */
export function destinationChange(before: AgentSettings | null | undefined, after: AgentSettings | null): string {
  if (!before || !after) return '';
  const a = destination(before);
  const b = destination(after);
  if (a.provider === b.provider && a.model === b.model && a.endpoint === b.endpoint && a.apiKeyEnv === b.apiKeyEnv) return '';
  return `Its messages now go to ${b.provider} (model ${b.model}, ${b.endpoint}, key from ${b.apiKeyEnv}) instead of ${a.provider} (model ${a.model}, ${a.endpoint}, key from ${a.apiKeyEnv}).`;
}
