import { describe, expect, it } from 'vitest';
import { clonePlan } from '../../src/lib/hub';

describe('the URL a git installation clones', () => {
  it('completes a short reference, keeps URLs and names the team as the server does', () => {
    const cases = [
      { ref: 'owner/writers', url: 'https://github.com/owner/writers', team: 'writers' },
      { ref: 'https://git.example.invalid/a/writers.git', url: 'https://git.example.invalid/a/writers.git', team: 'writers' },
      { ref: 'git@host.invalid:a/writers.git', url: 'git@host.invalid:a/writers.git', team: 'writers' },
      // Case matters: "HTTP" is not "http", so the base is put in front.
      { ref: 'HTTP/x', url: 'https://github.com/HTTP/x', team: 'x' },
      { ref: 'owner/', url: 'https://github.com/owner/', team: '' },
      { ref: 'owner/..', url: 'https://github.com/owner/..', team: '' },
      // A password in the URL is never shown.
      { ref: 'https://me:secret@host.invalid/t.git', url: 'https://host.invalid/t.git', team: 't' },
    ];
    for (const c of cases) expect(clonePlan(c.ref), c.ref).toEqual({ url: c.url, team: c.team });
  });
});
