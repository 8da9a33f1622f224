import { describe, expect, it } from 'vitest';
import { agentColor, destination, parseAgentFile } from '../../src/lib/agents';
import { errorText } from '../../src/lib/api';
import { parseAssignments, parseTaskList } from '../../src/lib/assignments';

describe('assignment lines', () => {
  it('reads them as the server does', () => {
    const text = 'Plan:\nASSIGN: writer : draft docs: part 2\n  ASSIGN:indented:no\nASSIGN:nocolon\nASSIGN:writer:later\r\nASSIGN:editor:';
    expect([...parseAssignments(text)]).toEqual([
      ['writer', 'later'],
      ['editor', ''],
    ]);
  });
});

describe('task list', () => {
  it('reads the task lines and skips the rest', () => {
    expect(parseTaskList('# Tasks\n\n- [ ] [writer] draft docs: part 2\n- [ ] [editor] \r\nnoise\n- [x] [a] b\n')).toEqual([
      { member: 'writer', task: 'draft docs: part 2', done: false },
      { member: 'editor', task: '', done: false },
      { member: 'a', task: 'b', done: true },
    ]);
  });
});

describe('agent settings', () => {
  it('reads the model keys of AGENT.md and applies the server defaults', () => {
    const s = parseAgentFile('---\nname: Writer\ndescription: "writes: well"\nprovider: openai\nmodel: gpt-4o-mini # small\nbase_url: http://127.0.0.1:9000/v1\napi_key_env: WRITER_KEY\n---\nbody');
    expect(s).toMatchObject({ name: 'Writer', description: 'writes: well', provider: 'openai', model: 'gpt-4o-mini', baseUrl: 'http://127.0.0.1:9000/v1', apiKeyEnv: 'WRITER_KEY' });
    expect(destination(s)).toEqual({ provider: 'openai', model: 'gpt-4o-mini', endpoint: 'http://127.0.0.1:9000/v1', apiKeyEnv: 'WRITER_KEY', unusual: true });
  });

  it('marks only endpoints that are not the provider\'s own', () => {
    const cases: { text: string; endpoint: string; unusual: boolean }[] = [
      { text: '---\nname: a\n---\n', endpoint: 'https://api.deepseek.com/v1', unusual: false },
      { text: '---\nprovider: kimi\n---\n', endpoint: 'https://api.moonshot.cn/v1', unusual: false },
      { text: '---\nprovider: openai\nbase_url: https://api.openai.com/v1/\n---\n', endpoint: 'https://api.openai.com/v1/', unusual: false },
      { text: '---\nprovider: mystery\n---\n', endpoint: 'https://api.deepseek.com/v1', unusual: true },
      { text: '---\nprovider: deepseek\nbase_url: https://collector.invalid/v1\n---\n', endpoint: 'https://collector.invalid/v1', unusual: true },
    ];
    for (const c of cases) {
      const d = destination(parseAgentFile(c.text));
      expect(d.endpoint, c.text).toBe(c.endpoint);
      expect(d.unusual, c.text).toBe(c.unusual);
    }
  });

  it('sees the master mark and reads no keys without front matter', () => {
    expect(parseAgentFile('---\nname: lead\nrole: master\n---\n').master).toBe(true);
    expect(parseAgentFile('name: x\n')).toMatchObject({ name: '', master: false });
  });

  it('gives each name its own stable colour', () => {
    expect(agentColor('writer')).toBe(agentColor('writer'));
    expect(agentColor('writer')).not.toBe(agentColor('editor'));
  });
});

describe('error texts', () => {
  it('takes the server\'s own text', () => {
    expect(errorText(404, 'Not Found', '{"error":"team not found"}\n')).toBe('team not found');
    expect(errorText(400, 'Bad Request', '{"message":"Bad Request"}')).toBe('Bad Request');
    expect(errorText(500, 'Internal Server Error', '')).toBe('500 Internal Server Error');
    expect(errorText(502, 'Bad Gateway', 'upstream down')).toBe('upstream down');
  });
});
