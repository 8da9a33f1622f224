// What the browser tests stand on: the real server and the scripted model service, each started
// from its built program on 127.0.0.1 with a temporary data tree, and headless Chromium from PATH.
// Every wait has a deadline; every process started here is stopped by its own handle.

import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page } from 'playwright-core';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const demoData = join(repoRoot, 'scripts/demo-data');
export const screenshotDir = process.env.CORVANE_SCREENSHOTS ?? join(repoRoot, 'build/web-screenshots');

/** The first of the candidate paths that is an executable file. */
function findProgram(envName: string, candidates: string[]): string {
  const fromEnv = process.env[envName];
  if (fromEnv) {
    if (!existsSync(fromEnv)) throw new Error(`${envName}=${fromEnv}: no such file`);
    return resolve(fromEnv);
  }
  const found = candidates.map((c) => join(repoRoot, c)).filter((p) => existsSync(p) && statSync(p).isFile());
  if (found.length === 0) {
    throw new Error(`${envName} is not set and none of ${candidates.join(', ')} exists: build the programs first`);
  }
  // The newest build wins.
  found.sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
  return found[0];
}

export function serverProgram(): string {
  return findProgram('CORVANE_SERVER', ['build/web/corvane-server', 'build/test/corvane-server', 'build/release/corvane-server', 'build/demo/corvane-server']);
}

export function fakeModelProgram(): string {
  return findProgram('CORVANE_FAKE_MODEL', [
    'build/web/tests/support/corvane-fake-model',
    'build/test/tests/support/corvane-fake-model',
    'build/demo/tests/support/corvane-fake-model',
  ]);
}

export function chromiumProgram(): string {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    const r = spawnSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' });
    if (r.status === 0 && r.stdout.trim()) return r.stdout.trim();
  }
  throw new Error('chromium is not on PATH (scripts/setup installs it)');
}

/** One entry of a room's history, as GET /api/rooms/:id/messages answers it. */
export interface HistoryEntry {
  role: string;
  agent: string;
  content: string;
}

/** Waits for `check` to return a value other than undefined/false, up to `ms`. */
export async function waitFor<T>(what: string, check: () => Promise<T | undefined | false> | T | undefined | false, ms = 15_000): Promise<T> {
  const deadline = Date.now() + ms;
  let last: unknown;
  for (;;) {
    try {
      const v = await check();
      if (v !== undefined && v !== false) return v as T;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ''}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function freePort(): Promise<number> {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.once('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const addr = srv.address();
      const port = typeof addr === 'object' && addr ? addr.port : 0;
      srv.close(() => res(port));
    });
  });
}

class Proc {
  output = '';
  exited: number | null = null;
  constructor(readonly name: string, readonly child: ChildProcess) {
    child.stdout?.on('data', (d) => (this.output += String(d)));
    child.stderr?.on('data', (d) => (this.output += String(d)));
    child.on('exit', (code, signal) => (this.exited = code ?? (signal ? 128 : -1)));
  }
  async stop(): Promise<void> {
    if (this.exited !== null) return;
    this.child.kill('SIGTERM');
    try {
      await waitFor(`${this.name} to stop`, () => this.exited !== null, 5000);
    } catch {
      this.child.kill('SIGKILL');
    }
  }
}

export interface ModelService {
  port: number;
  url: string;
  proc: Proc;
}

/** Starts the scripted model service with the rules of `scriptPath`, on `port` (0: a free one). */
export async function startModel(scriptPath: string, fixedPort = 0): Promise<ModelService> {
  const child = spawn(fakeModelProgram(), ['--script', scriptPath, '--port', String(fixedPort)], { stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = new Proc('model service', child);
  const port = await waitFor('the model service port', () => {
    if (proc.exited !== null) throw new Error(`model service exited: ${proc.output}`);
    const m = /^(\d+)\s*$/m.exec(proc.output);
    return m ? Number(m[1]) : undefined;
  });
  return { port, url: `http://127.0.0.1:${port}/v1`, proc };
}

export interface DataTree {
  root: string;
  agents: string;
  skills: string;
  rooms: string;
  users: string;
  teams: string;
}

/** A temporary data tree, empty or holding the demo's sample team bound to the model service. */
export function makeDataTree(options: { demo?: ModelService } = {}): DataTree {
  const root = mkdtempSync(join(tmpdir(), 'corvane-web-test-'));
  const tree: DataTree = {
    root,
    agents: join(root, 'agents'),
    skills: join(root, 'skills'),
    rooms: join(root, 'rooms'),
    users: join(root, 'users'),
    teams: join(root, 'teams'),
  };
  for (const d of [tree.agents, tree.skills, tree.rooms, tree.users, tree.teams]) mkdirSync(d, { recursive: true });
  if (options.demo) {
    for (const d of ['agents', 'rooms', 'teams']) cpSync(join(demoData, d), join(root, d), { recursive: true });
    const files = readdirSync(join(tree.agents, 'tea-team')).map((agent) => join(tree.agents, 'tea-team', agent, 'AGENT.md'));
    // The demo approves the local service as the sample team's endpoint.
    files.push(join(tree.teams, 'tea-team', 'approved.yaml'));
    for (const file of files) {
      if (existsSync(file)) writeFileSync(file, readFileSync(file, 'utf8').replaceAll('@MODEL_URL@', options.demo.url));
    }
  }
  return tree;
}

/** Writes an agent directory whose replies come from the model service under `model`. */
export function writeAgent(tree: DataTree, name: string, model: ModelService, modelName: string, extra = ''): void {
  const dir = join(tree.agents, name);
  mkdirSync(dir, { recursive: true });
  writeFileSync(
    join(dir, 'AGENT.md'),
    `---\nname: ${name}\ndescription: test agent ${name}\nprovider: openai\nmodel: ${modelName}\nbase_url: ${model.url}\napi_key_env: CORVANE_TEST_KEY\n${extra}---\n`,
  );
  writeFileSync(join(dir, 'SOUL.md'), `You are ${name}.`);
}

export interface Server {
  url: string;
  proc: Proc;
  tree: DataTree;
}

/** The server's environment: the data tree of `tree`, listening on `addr`, nothing else of ours set. */
export function serverEnvironment(tree: DataTree, addr: string): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    AGENTS_DIR: tree.agents,
    SKILLS_DIR: tree.skills,
    ROOMS_DIR: tree.rooms,
    USERS_DIR: tree.users,
    TEAMS_DIR: tree.teams,
    ADDR: addr,
  };
  for (const name of ['CORVANE_TEST_KEY', 'ACCESS_TOKEN', 'TLS_CERT', 'TLS_KEY']) delete env[name];
  return env;
}

/** Starts the server on a free loopback port, serving web/dist of the repository. */
export async function startServer(tree: DataTree, fixedPort?: number): Promise<Server> {
  if (!existsSync(join(repoRoot, 'web/dist/index.html'))) throw new Error('web/dist is not built (web/scripts/build.sh)');
  const port = fixedPort ?? (await freePort());
  const env = serverEnvironment(tree, `127.0.0.1:${port}`);
  const child = spawn(serverProgram(), [], { cwd: repoRoot, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = new Proc('server', child);
  const url = `http://127.0.0.1:${port}`;
  await waitFor('the server to answer', async () => {
    if (proc.exited !== null) throw new Error(`server exited: ${proc.output}`);
    const res = await fetch(`${url}/api/rooms`);
    return res.ok;
  });
  return { url, proc, tree };
}

/** REST calls of the tests themselves. */
export async function rest<T = unknown>(server: Server, method: string, path: string, body?: unknown): Promise<T> {
  const res = await fetch(server.url + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return (text.trim() ? JSON.parse(text) : null) as T;
}

export async function launchBrowser(): Promise<Browser> {
  const args = ['--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: chromiumProgram(), headless: true, args });
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: join(screenshotDir, `${name}.png`), fullPage: false });
}

export function writeReport(name: string, data: unknown): void {
  mkdirSync(screenshotDir, { recursive: true });
  writeFileSync(join(screenshotDir, name), JSON.stringify(data, null, 2) + '\n');
}

/** Writes a model service script to a temporary file. */
export function writeScript(tree: DataTree, rules: unknown[]): string {
  const path = join(tree.root, 'replies.json');
  writeFileSync(path, JSON.stringify({ rules }));
  return path;
}

export async function cleanup(...things: ({ proc: Proc } | DataTree | Browser | undefined)[]): Promise<void> {
  for (const t of things) {
    if (!t) continue;
    if ('proc' in t) await t.proc.stop();
    else if ('close' in t) await t.close();
    else rmSync(t.root, { recursive: true, force: true });
  }
}

/** Pages report their own errors; a test fails on any. */
export function watchPageErrors(page: Page): string[] {
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    // Failed answers the page shows on purpose (an install that fails) log a resource error.
    if (m.type() === 'error' && !/WebSocket connection to .* failed|Failed to load resource/.test(m.text())) errors.push(m.text());
  });
  return errors;
}
