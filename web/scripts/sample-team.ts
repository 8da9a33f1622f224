// The sample team shipped with the build as dist/sample-team.zip: the demo's team package (a
// master and two members, with their souls and TEAM.md), its agents set to their provider's own
// service (DeepSeek with DEEPSEEK_API_KEY) instead of the demo's local scripted one, so that it
// works once the key is in the server's environment and needs no approval.

import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import { makeZip } from './zip';

const demoTeam = resolve(dirname(fileURLToPath(import.meta.url)), '../../scripts/demo-data');
const teamDir = join(demoTeam, 'agents/tea-team');

/** AGENT.md of a demo agent with its model settings replaced by the provider defaults. */
export function withProviderDefaults(agentMd: string): string {
  const settings = /^(provider|model|base_url|api_key_env):/;
  const lines = agentMd.split('\n').filter((l) => !settings.test(l));
  const close = lines.indexOf('---', 1);
  lines.splice(close, 0, 'provider: deepseek', 'api_key_env: DEEPSEEK_API_KEY');
  return lines.join('\n');
}

/** The files of the sample team package, under its top-level directory "tea-team". */
export function sampleTeamFiles(): Record<string, string> {
  const record = readFileSync(join(demoTeam, 'teams/tea-team/team.yaml'), 'utf8');
  const field = (key: string) => new RegExp(`^${key}: (.*)$`, 'm').exec(record)?.[1]?.trim() ?? '';
  const files: Record<string, string> = {
    'tea-team/TEAM.md': `---\nname: ${field('name')}\ndescription: ${field('description')}\nauthor: ${field('author')}\n---\n`,
  };
  for (const agent of readdirSync(teamDir).sort()) {
    const dir = join(teamDir, agent);
    if (!statSync(dir).isDirectory() || agent === 'knowledge') continue;
    files[`tea-team/agents/${agent}/AGENT.md`] = withProviderDefaults(readFileSync(join(dir, 'AGENT.md'), 'utf8'));
    files[`tea-team/agents/${agent}/SOUL.md`] = readFileSync(join(dir, 'SOUL.md'), 'utf8');
  }
  return files;
}

/** Emits sample-team.zip into the build. */
export function sampleTeam(): Plugin {
  return {
    name: 'corvane-sample-team',
    apply: 'build',
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'sample-team.zip', source: makeZip(sampleTeamFiles()) });
    },
  };
}
