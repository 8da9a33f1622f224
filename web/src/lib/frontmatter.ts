// The front matter of an AGENT.md, checked in the browser before it is saved, as the server will
// read it: the YAML between the opening "---" and the next "---". A document the server cannot
// read makes the agent fail to load; a key it does not know (a typo of "provider") or a provider
// it does not know silently sends the agent's messages, and its key, to the default service.

import { isMap, isScalar, isSeq, LineCounter, parseDocument, type Node } from 'yaml';
import { knownEndpoints } from './agents';

export interface Problem {
  /** 1-based line of the whole document. */
  line: number;
  message: string;
  /** An error makes the agent fail to load; a warning loads it otherwise than meant. */
  severity: 'error' | 'warning';
}

const textKeys = [
  'name', 'description', 'provider', 'model', 'base_url', 'api_key_env',
  // How the model service is called and what its tokens cost.
  'max_retries', 'usage', 'price_input', 'price_output', 'price_cached_input',
];
const listKeys = ['skills'];
// Read by other parts of the system: team binding looks for "role: master".
const otherKeys = ['role'];
const knownKeys = [...textKeys, ...listKeys, ...otherKeys];

export interface FrontMatter {
  /** The keys with plain text values, as the server reads them. */
  values: Record<string, string>;
  problems: Problem[];
}

export function checkAgentFrontMatter(document: string): FrontMatter {
  const values: Record<string, string> = {};
  const problems: Problem[] = [];
  if (!document.startsWith('---')) {
    problems.push({ line: 1, message: 'missing front matter: the file must begin with "---"', severity: 'error' });
    return { values, problems };
  }
  const end = document.indexOf('---', 3);
  if (end < 0) {
    problems.push({ line: 1, message: 'invalid front matter: no closing "---"', severity: 'error' });
    return { values, problems };
  }
  // The YAML text starts on the document's first line, just after its "---".
  const lines = new LineCounter();
  const doc = parseDocument(document.slice(3, end), { lineCounter: lines, uniqueKeys: false, prettyErrors: false });
  const lineOf = (offset: number | undefined) => (offset === undefined ? 1 : lines.linePos(offset).line);
  for (const e of doc.errors) {
    problems.push({ line: lineOf(e.pos[0]), message: firstLine(e.message), severity: 'error' });
  }
  if (problems.length > 0) return { values, problems };
  const root = doc.contents;
  if (root === null || (isScalar(root) && (root.value === null || root.value === ''))) return { values, problems };
  if (!isMap(root)) {
    problems.push({ line: lineOf(root.range?.[0]), message: 'the front matter must be a mapping of keys to values', severity: 'error' });
    return { values, problems };
  }
  for (const pair of root.items) {
    if (!isScalar(pair.key)) continue;
    const key = String(pair.key.value);
    const line = lineOf(pair.key.range?.[0]);
    const value = pair.value as Node | null;
    if (textKeys.includes(key)) {
      if (value !== null && !(isScalar(value))) {
        problems.push({ line, message: `"${key}" must be text, not ${isSeq(value) ? 'a list' : 'a mapping'}`, severity: 'error' });
      } else if (value !== null && value.value !== null) {
        values[key] = String(value.value);
      }
    } else if (listKeys.includes(key)) {
      if (value !== null && !isSeq(value) && !(isScalar(value) && value.value === null)) {
        problems.push({ line, message: `"${key}" must be a list`, severity: 'error' });
      }
    } else if (!otherKeys.includes(key)) {
      const near = knownKeys.find((k) => distance(k, key.toLowerCase()) <= 2);
      problems.push({
        line,
        message: `"${key}" is not a key the server reads${near ? `: did you mean "${near}"?` : ''}`,
        severity: 'warning',
      });
    }
  }
  const provider = values.provider;
  if (provider !== undefined && provider !== '' && !(provider in knownEndpoints)) {
    const line = lineOfKey(document, 'provider');
    problems.push({
      line,
      message: `"${provider}" is not a known provider (${Object.keys(knownEndpoints).join(', ')}): without a base_url its messages go to deepseek's service`,
      severity: 'warning',
    });
  }
  return { values, problems: problems.sort((a, b) => a.line - b.line) };
}

function firstLine(text: string): string {
  return text.split('\n')[0].trim();
}

function lineOfKey(document: string, key: string): number {
  const at = document.split('\n').findIndex((l) => l.startsWith(`${key}:`));
  return at < 0 ? 1 : at + 1;
}

/** Edit distance of two short texts. */
function distance(a: string, b: string): number {
  const row = Array.from({ length: b.length + 1 }, (_, i) => i);
  for (let i = 1; i <= a.length; i++) {
    let prev = row[0];
    row[0] = i;
    for (let j = 1; j <= b.length; j++) {
      const here = row[j];
      row[j] = Math.min(row[j] + 1, row[j - 1] + 1, prev + (a[i - 1] === b[j - 1] ? 0 : 1));
      prev = here;
    }
  }
  return row[b.length];
}
