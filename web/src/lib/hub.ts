// What a team installation from git will do with what the person typed, shown before it is sent:
// the URL the server clones and the team name it installs under. The rules are the server's.

/** The base the server puts before a short "owner/name" reference. */
export const defaultRepoBase = 'https://github.com/';

export interface ClonePlan {
  url: string;
  /** The team name, or '' when the reference gives none the server accepts. */
  team: string;
}

export function clonePlan(ref: string): ClonePlan {
  const url = ref.startsWith('http') || ref.startsWith('git@') ? ref : defaultRepoBase + ref;
  let team = url.slice(url.lastIndexOf('/') + 1);
  if (team.endsWith('.git')) team = team.slice(0, -4);
  if (team === '.' || team === '..' || team.includes('\0')) team = '';
  return { url: withoutUserInfo(url), team };
}

/** `url` with any "user:password@" before its host removed, for showing it. */
export function withoutUserInfo(url: string): string {
  return url.replace(/^([a-z][a-z0-9+.-]*:\/\/)[^/@]*@/i, '$1');
}
