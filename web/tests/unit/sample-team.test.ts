import { describe, expect, it } from 'vitest';
import { parse } from 'yaml';
import { sampleTeamFiles, withProviderDefaults } from '../../scripts/sample-team';

describe('the sample team shipped with the build', () => {
  it("is the demo's team with its agents on their provider's own service", () => {
    const files = sampleTeamFiles();
    expect(Object.keys(files).sort()).toEqual([
      'tea-team/TEAM.md',
      'tea-team/agents/lead/AGENT.md',
      'tea-team/agents/lead/SOUL.md',
      'tea-team/agents/reviewer/AGENT.md',
      'tea-team/agents/reviewer/SOUL.md',
      'tea-team/agents/writer/AGENT.md',
      'tea-team/agents/writer/SOUL.md',
    ]);
    expect(files['tea-team/TEAM.md']).toContain('name: Tea team');
    for (const agent of ['lead', 'reviewer', 'writer']) {
      const text = files[`tea-team/agents/${agent}/AGENT.md`];
      const front = parse(text.split('---\n')[1]);
      expect(front, agent).toMatchObject({ name: agent, provider: 'deepseek', api_key_env: 'DEEPSEEK_API_KEY' });
      expect(front.base_url, agent).toBeUndefined();
      expect(text).not.toContain('@MODEL_URL@');
    }
  });

  it('keeps everything but the model settings', () => {
    expect(withProviderDefaults('---\nname: a\nprovider: openai\nmodel: m\nbase_url: x\napi_key_env: K\nrole: master\n---\nbody\n')).toBe(
      '---\nname: a\nrole: master\nprovider: deepseek\napi_key_env: DEEPSEEK_API_KEY\n---\nbody\n',
    );
  });
});
