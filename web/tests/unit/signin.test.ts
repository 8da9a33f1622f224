import { describe, expect, it } from 'vitest';
import { checkAccess, noteStatus, onSignedOut, refusalText, submitToken } from '../../src/lib/signin';

interface Call {
  url: string;
  init?: RequestInit;
}

/** A fetch that records its calls and answers with `status` (or fails to connect). */
function fakeFetch(status: number | 'offline', headers: Record<string, string> = {}) {
  const calls: Call[] = [];
  const fn = async (url: string, init?: RequestInit): Promise<Response> => {
    calls.push({ url, init });
    if (status === 'offline') throw new TypeError('Failed to fetch');
    return new Response(status === 200 ? '{"status":"ok"}\n' : '{"message":"x"}\n', { status, headers });
  };
  return { fn, calls };
}

describe('refusalText', () => {
  it.each([
    [401, null, 'That is not the access token. Check it and try again.'],
    [429, '42', 'Too many wrong tokens from this device. Wait 42 seconds, then try again.'],
    [429, '1', 'Too many wrong tokens from this device. Wait 1 second, then try again.'],
    [429, null, 'Too many wrong tokens from this device. Wait a minute, then try again.'],
    [429, 'soon', 'Too many wrong tokens from this device. Wait a minute, then try again.'],
    [400, null, 'The server refused the sign-in (400).'],
    [500, null, 'The server refused the sign-in (500).'],
  ])('%i with Retry-After %s', (status, retryAfter, text) => {
    expect(refusalText(status, retryAfter)).toBe(text);
  });
});

describe('checkAccess', () => {
  it.each([
    [200, { signIn: false }],
    [401, { signIn: true, notice: '' }],
    [429, { signIn: true, notice: 'Too many wrong tokens from this device. Wait 30 seconds, then try again.' }],
    [500, { signIn: false }],
    ['offline' as const, { signIn: false }],
  ])('an answer %s', async (status, access) => {
    const f = fakeFetch(status, { 'Retry-After': '30' });
    expect(await checkAccess(f.fn)).toEqual(access);
    expect(f.calls.map((c) => c.url)).toEqual(['/api/user']);
  });
});

describe('submitToken', () => {
  it('posts the trimmed token as JSON and resolves with no error once signed in', async () => {
    const f = fakeFetch(200);
    expect(await submitToken('  abc123 \n', f.fn)).toBe('');
    expect(f.calls).toHaveLength(1);
    expect(f.calls[0].url).toBe('/api/session');
    expect(f.calls[0].init?.method).toBe('POST');
    expect((f.calls[0].init?.headers as Record<string, string>)['Content-Type']).toBe('application/json');
    expect(JSON.parse(String(f.calls[0].init?.body))).toEqual({ token: 'abc123' });
  });

  it.each([
    [401, 'That is not the access token. Check it and try again.'],
    [429, 'Too many wrong tokens from this device. Wait 59 seconds, then try again.'],
    ['offline' as const, 'The server cannot be reached (Failed to fetch).'],
  ])('a refusal %s says why', async (status, text) => {
    expect(await submitToken('abc', fakeFetch(status, { 'Retry-After': '59' }).fn)).toBe(text);
  });

  it('sends nothing for an empty token', async () => {
    const f = fakeFetch(200);
    expect(await submitToken(' \n', f.fn)).toBe('Paste the access token first.');
    expect(f.calls).toHaveLength(0);
  });
});

describe('noteStatus', () => {
  it('tells the listener once, at the first 401', () => {
    let told = 0;
    onSignedOut(() => told++);
    noteStatus(200);
    noteStatus(404);
    noteStatus(429);
    expect(told).toBe(0);
    noteStatus(401);
    noteStatus(401);
    expect(told).toBe(1);
  });
});
