import { describe, expect, it } from 'vitest';
import { parse } from 'yaml';
import { createStarterTeam, freeName, starterAgentFile } from '../../src/lib/starter';
import type { RoomConfig } from '../../src/lib/types';

describe('the starter team', () => {
  it('suffixes names that are taken', () => {
    expect(freeName('planner', new Set())).toBe('planner');
    expect(freeName('planner', new Set(['planner']))).toBe('planner-2');
    expect(freeName('planner', new Set(['planner', 'planner-2', 'planner-3']))).toBe('planner-4');
  });

  it('writes AGENT.md with the user settings, values that read back as written', () => {
    const cases = [
      { provider: 'openai', model: 'gpt-4o-mini', apiKeyEnv: 'OPENAI_API_KEY' },
      { provider: 'ollama', model: 'qwen2.5:7b', apiKeyEnv: '' },
      { provider: 'kimi', model: '', apiKeyEnv: 'MOONSHOT_API_KEY' },
    ];
    for (const s of cases) {
      const text = starterAgentFile('planner', 'Plans: then delegates # carefully', s, true);
      expect(text.startsWith('---\n') && text.endsWith('---\n'), text).toBe(true);
      const front = parse(text.slice(4, text.lastIndexOf('---\n')));
      expect(front).toMatchObject({ name: 'planner', description: 'Plans: then delegates # carefully', role: 'master', provider: s.provider });
      expect(front.model ?? '').toBe(s.model);
      expect(front.api_key_env).toBe(s.apiKeyEnv || 'DEEPSEEK_API_KEY');
    }
  });

  it('makes three agents and a room through the API, without overwriting anything', async () => {
    const calls: string[] = [];
    const rooms: RoomConfig[] = [];
    const fake = {
      createAgent: async (name: string) => {
        calls.push(`create ${name}`);
        return { name };
      },
      saveAgentFile: async (name: string, file: string) => {
        calls.push(`save ${name}/${file}`);
        return null;
      },
      createRoom: async (cfg: RoomConfig) => {
        rooms.push(cfg);
        return { id: cfg.name };
      },
    };
    const user = { provider: 'openai', model: 'gpt-4o', api_key_env: 'OPENAI_API_KEY', avatar_color: '', description: '', has_profile: false, name: 'Ann' };
    const team = await createStarterTeam(fake, user, ['writer', 'writer-2', 'tea-team'], ['starter']);
    expect(team).toEqual({ room: 'starter-2', master: 'planner', members: ['writer-3', 'critic'] });
    expect(calls.filter((c) => c.startsWith('create'))).toEqual(['create planner', 'create writer-3', 'create critic']);
    expect(calls).toContain('save writer-3/SOUL.md');
    expect(rooms).toEqual([{ name: 'starter-2', type: 'dept', master: 'planner', members: ['writer-3', 'critic'] }]);
  });
});
