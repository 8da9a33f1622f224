// The access token from the browser's side. A device beyond the server's own machine must sign in
// once the server listens on the network: its /api answers 401 until the browser holds the token
// cookie, which POST /api/session sets (HttpOnly: the page never sees the token again). After ten
// wrong tokens a minute the server answers 429 to that device for a while.

type Fetch = (input: string, init?: RequestInit) => Promise<Response>;

/** What the page does at start: show the app, or the sign-in form with an optional notice. */
export type Access = { signIn: false } | { signIn: true; notice: string };

/** The words for a refused sign-in or a refused page, from the answer's status. */
export function refusalText(status: number, retryAfter: string | null): string {
  if (status === 401) return 'That is not the access token. Check it and try again.';
  if (status === 429) {
    const seconds = Number.parseInt(retryAfter ?? '', 10);
    const wait = Number.isFinite(seconds) && seconds > 0 ? `${seconds} second${seconds === 1 ? '' : 's'}` : 'a minute';
    return `Too many wrong tokens from this device. Wait ${wait}, then try again.`;
  }
  return `The server refused the sign-in (${status}).`;
}

/**
 * Asks the server whether this browser may use it: a 401 from /api calls for the sign-in form, a
 * 429 too (with the wait). Anything else, a failure to reach the server included, starts the app,
 * which shows such failures itself.
 */
export async function checkAccess(get: Fetch = fetch): Promise<Access> {
  let res: Response;
  try {
    res = await get('/api/user', { credentials: 'same-origin' });
  } catch {
    return { signIn: false };
  }
  if (res.status === 401) return { signIn: true, notice: '' };
  if (res.status === 429) return { signIn: true, notice: refusalText(429, res.headers.get('Retry-After')) };
  return { signIn: false };
}

/** Sends the token; resolves with "" once the server has set its cookie, else with the reason. */
export async function submitToken(token: string, post: Fetch = fetch): Promise<string> {
  const trimmed = token.trim();
  if (!trimmed) return 'Paste the access token first.';
  let res: Response;
  try {
    res = await post('/api/session', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ token: trimmed }),
    });
  } catch (e) {
    return `The server cannot be reached (${(e as Error).message}).`;
  }
  if (res.ok) return '';
  return refusalText(res.status, res.headers.get('Retry-After'));
}

let unauthorized: (() => void) | null = null;

/** Runs `listener` once when an /api answer says the browser is signed out (the token changed). */
export function onSignedOut(listener: () => void): void {
  unauthorized = listener;
}

/** Notes an /api answer's status. */
export function noteStatus(status: number): void {
  if (status !== 401 || !unauthorized) return;
  const listener = unauthorized;
  unauthorized = null;
  listener();
}
