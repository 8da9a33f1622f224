// Where an agent's messages go: the model settings read from its AGENT.md, shown beside it so a
// person can see which service receives the room's text and which variable holds the key.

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
 * Reads the flat keys of an AGENT.md front matter. Only what is shown is read: one-line scalars,
 * plain or quoted. A document without front matter gives empty settings.
 */
export function parseAgentFile(text: string): AgentSettings {
  const out: AgentSettings = {
    name: '',
    description: '',
    provider: '',
    model: '',
    baseUrl: '',
    apiKeyEnv: '',
    master: text.includes('role: master'),
  };
  const lines = text.replace(/\r\n/g, '\n').split('\n');
  if (lines[0]?.trim() !== '---') return out;
  for (let i = 1; i < lines.length; i++) {
    const line = lines[i];
    if (line.trim() === '---') break;
    const m = /^([A-Za-z_][A-Za-z0-9_]*):(.*)$/.exec(line);
    if (!m) continue;
    const value = scalar(m[2]);
    switch (m[1]) {
      case 'name':
        out.name = value;
        break;
      case 'description':
        out.description = value;
        break;
      case 'provider':
        out.provider = value;
        break;
      case 'model':
        out.model = value;
        break;
      case 'base_url':
        out.baseUrl = value;
        break;
      case 'api_key_env':
        out.apiKeyEnv = value;
        break;
    }
  }
  return out;
}

function scalar(raw: string): string {
  let v = raw.trim();
  if (v.length >= 2 && ((v.startsWith('"') && v.endsWith('"')) || (v.startsWith("'") && v.endsWith("'")))) {
    v = v.slice(1, -1);
  } else {
    const comment = v.search(/\s#/);
    if (comment >= 0) v = v.slice(0, comment).trim();
  }
  return v;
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
