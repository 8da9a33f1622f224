// Agents of installed teams that wait for the person's approval of their endpoint: the text the
// server reports when an exchange is held, and the team name an installation gives.

export interface Hold {
  agent: string;
  team: string;
  variable: string;
  host: string;
}

const holdPattern = /^agent (.+) of team (.+) sends (\S+) to (.+): approve it under Teams first$/s;

/** The parts of a held exchange's error text, or null for any other error. */
export function parseHold(text: string): Hold | null {
  const m = holdPattern.exec(text);
  if (!m) return null;
  return { agent: m[1], team: m[2], variable: m[3], host: m[4] };
}

/** The team name the server installs an archive under, from the archive's file name. */
export function teamNameFromArchive(fileName: string): string {
  let name = fileName.slice(fileName.lastIndexOf('/') + 1);
  for (const suffix of ['.zip', '-main', '-master']) {
    if (name.endsWith(suffix)) name = name.slice(0, -suffix.length);
  }
  return name;
}
