import { describe, expect, it } from 'vitest';
import { checkAgentFrontMatter } from '../../src/lib/frontmatter';

describe('the AGENT.md check before saving', () => {
  it('finds each fault at its line', () => {
    const cases = [
      { name: 'good', text: '---\nname: w\nprovider: openai\nmodel: gpt-4o\nskills: []\nrole: master\n---\nbody', problems: [] },
      { name: 'no marker', text: 'name: w\n', problems: [{ line: 1, severity: 'error', message: /missing front matter/ }] },
      { name: 'not closed', text: '---\nname: w\n', problems: [{ line: 1, severity: 'error', message: /no closing/ }] },
      { name: 'bad YAML', text: '---\nname: w\nmodel: a: b\n---\n', problems: [{ line: 3, severity: 'error', message: /./ }] },
      { name: 'tab indent', text: '---\nname: w\n\tmodel: x\n---\n', problems: [{ line: 3, severity: 'error', message: /./ }] },
      { name: 'list for text', text: '---\nname: w\nmodel:\n  - a\n---\n', problems: [{ line: 3, severity: 'error', message: /"model" must be text/ }] },
      { name: 'typo', text: '---\nname: w\nprovder: openai\n---\n', problems: [{ line: 3, severity: 'warning', message: /did you mean "provider"/ }] },
      { name: 'unknown provider', text: '---\nname: w\n\nprovider: opnai\n---\n', problems: [{ line: 4, severity: 'warning', message: /not a known provider/ }] },
      {
        name: 'retries, usage and prices',
        text: '---\nname: w\nmax_retries: 5\nusage: false\nprice_input: 0.27\nprice_output: 1.1\nprice_cached_input: 0.07\n---\n',
        problems: [],
      },
      { name: 'not a mapping', text: '---\n- a\n- b\n---\n', problems: [{ line: 2, severity: 'error', message: /mapping/ }] },
    ];
    for (const c of cases) {
      const got = checkAgentFrontMatter(c.text).problems;
      expect(got.length, c.name).toBe(c.problems.length);
      c.problems.forEach((p, i) => {
        expect(got[i], c.name).toMatchObject({ line: p.line, severity: p.severity });
        expect(got[i].message, c.name).toMatch(p.message);
      });
    }
  });

  it('reads the values as the server does: the last of a repeated key, quotes removed', () => {
    const { values } = checkAgentFrontMatter('---\nprovider: kimi\nprovider: "openai"\nmodel: gpt-4o # small\n---\n');
    expect(values).toEqual({ provider: 'openai', model: 'gpt-4o' });
  });
});
