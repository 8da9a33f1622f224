// Assignment lines ("ASSIGN:<member>:<task>") as the server reads them from a master's reply, and
// the task list it writes ("- [ ] [member] task").

/** The assignments of one reply: member name to task, a later line replacing an earlier one. */
export function parseAssignments(text: string): Map<string, string> {
  const out = new Map<string, string>();
  for (const line of text.split('\n')) {
    if (!line.startsWith('ASSIGN:')) continue;
    const rest = line.slice('ASSIGN:'.length);
    const colon = rest.indexOf(':');
    if (colon < 0) continue;
    out.set(rest.slice(0, colon).trim(), rest.slice(colon + 1).trim());
  }
  return out;
}

export interface TaskLine {
  member: string;
  task: string;
  done: boolean;
}

const taskLine = /^- \[( |x|X)\] \[([^\]]*)\] ?(.*)$/;

/** The task lines of a task list text; lines of any other shape are left out. */
export function parseTaskList(text: string): TaskLine[] {
  const out: TaskLine[] = [];
  for (const raw of text.split('\n')) {
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    const m = taskLine.exec(line);
    if (m) out.push({ done: m[1] !== ' ', member: m[2], task: m[3] });
  }
  return out;
}
