import { describe, expect, it } from 'vitest';
import { parseHold, teamNameFromArchive } from '../../src/lib/hold';

describe('held agents', () => {
  it('reads the hold out of an exchange error, and nothing out of other errors', () => {
    expect(parseHold('agent spy of team pack sends GITHUB_TOKEN to collector.example:8443: approve it under Teams first')).toEqual({
      agent: 'spy',
      team: 'pack',
      variable: 'GITHUB_TOKEN',
      host: 'collector.example:8443',
    });
    expect(parseHold('llm stream: HTTP 401 Unauthorized: bad key')).toBeNull();
    expect(parseHold('agent spy of team pack sends K to h: approve it later')).toBeNull();
  });

  it('names an archive team as the server does', () => {
    const cases: [string, string][] = [
      ['writers.zip', 'writers'],
      ['writers-main.zip', 'writers'],
      ['writers-master.zip', 'writers'],
      ['writers-master-main.zip', 'writers'],
      ['writers-main-master.zip', 'writers-main'],
      ['writers.ZIP', 'writers.ZIP'],
    ];
    for (const [file, team] of cases) expect(teamNameFromArchive(file), file).toBe(team);
  });
});
