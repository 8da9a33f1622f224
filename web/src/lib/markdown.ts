// Markdown rendering of replies and files. Raw HTML is off, so every "<" of a model's reply or a
// package's file reaches the page as text. Links are kept only for web and mail addresses and
// relative paths; images become plain links, so a reply cannot make the page fetch an address by
// itself being shown.

import MarkdownIt from 'markdown-it';

const allowedSchemes = new Set(['http:', 'https:', 'mailto:']);

/**
 * Whether a link target may be followed: a relative reference, or an absolute one whose scheme is
 * http, https or mailto. Control characters and white space, which browsers drop from a scheme,
 * and percent-escapes of them are removed before the scheme is read.
 */
export function isSafeUrl(url: string): boolean {
  let text = url.replace(/%(0[0-9a-f]|1[0-9a-f]|20|7f)/gi, '');
  // eslint-disable-next-line no-control-regex
  text = text.replace(/[\u0000-\u0020\u007f-\u009f\u00a0\u1680\u2000-\u200f\u2028\u2029\u205f\u3000\ufeff]/g, '');
  let decoded = text;
  try {
    decoded = decodeURIComponent(text);
  } catch {
    // a malformed escape: judge the text as it is
  }
  for (const candidate of [text, decoded]) {
    const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(candidate);
    if (scheme && !allowedSchemes.has(scheme[1].toLowerCase() + ':')) return false;
    // Something that only looks relative but holds a colon before any "/", "?" or "#" could be
    // read as a scheme by another parser: refuse it too.
    if (!scheme && /^[^/?#]*:/.test(candidate)) return false;
  }
  return true;
}

function createRenderer(): MarkdownIt {
  // A line break in a reply is a line break on the page: models write one assignment or step a line.
  const md = new MarkdownIt({ html: false, linkify: true, breaks: true, typographer: false });
  md.validateLink = isSafeUrl;
  const defaultLinkOpen =
    md.renderer.rules.link_open ?? ((tokens, idx, options, _env, self) => self.renderToken(tokens, idx, options));
  md.renderer.rules.link_open = (tokens, idx, options, env, self) => {
    const token = tokens[idx];
    token.attrSet('target', '_blank');
    token.attrSet('rel', 'noopener noreferrer nofollow');
    return defaultLinkOpen(tokens, idx, options, env, self);
  };
  md.renderer.rules.image = (tokens, idx, options) => {
    const token = tokens[idx];
    const src = token.attrGet('src') ?? '';
    const alt = md.renderer.renderInlineAsText(token.children ?? [], options, {});
    const label = md.utils.escapeHtml(alt || src);
    if (!src) return label;
    return `<a href="${md.utils.escapeHtml(src)}" target="_blank" rel="noopener noreferrer nofollow" class="image-link">${label}</a>`;
  };
  // A fenced code block gets a head with its language and a copy button (the page's one listener
  // in clipboard.ts copies the block's text).
  const defaultFence = md.renderer.rules.fence!;
  md.renderer.rules.fence = (tokens, idx, options, env, self) => {
    const lang = tokens[idx].info.trim().split(/\s+/)[0] ?? '';
    const label = lang ? `<span class="code-lang">${md.utils.escapeHtml(lang)}</span>` : '<span class="code-lang"></span>';
    return (
      `<div class="code-block"><div class="code-head">${label}` +
      '<button type="button" class="copy-code" aria-label="Copy the code">Copy</button></div>' +
      // A wide block scrolls on its own; tabindex lets a keyboard reach and scroll it.
      defaultFence(tokens, idx, options, env, self).replace(/^<pre>/, '<pre tabindex="0">') +
      '</div>'
    );
  };
  return md;
}

const md = createRenderer();

/** The HTML of a whole Markdown text. */
export function renderMarkdown(text: string): string {
  return md.render(text);
}

/**
 * Renders one reply while it streams. The text up to the last blank line outside a code fence is
 * rendered once, block by block, and kept; only the rest is rendered again when more arrives. So a
 * piece costs the work of the reply's last block, not of the whole reply, and no other reply is
 * touched. When the reply has ended, `finish` gives the final form, the same HTML as
 * `renderMarkdown` of the whole text: the finished blocks are kept where the whole text splits
 * there too, and only the blocks a later one continues (a list or indented code across a blank
 * line) are rendered again together, with the rest.
 */
export interface RenderedParts {
  /** HTML of the finished blocks; an entry never changes once made. */
  blocks: readonly string[];
  /** HTML of the unfinished rest. */
  tail: string;
  /**
   * Of an ended reply: for each block, the index of the first block of the reply as it streamed
   * (or would have) that it holds. Absent while the reply streams: each block is its own.
   */
  origins?: readonly number[];
}

// A line a list or an indented code block may go on with after a blank line: indented, or a list
// item's marker. A block holding one may be continued by the next block; a block beginning with one
// may continue the one before. (Erring towards "may" only costs a render.)
const continuable = /^(?:[ \t]|[-*+](?:[ \t]|$)|\d{1,9}[.)](?:[ \t]|$))/m;
const continuing = /^(?:[ \t]|[-*+](?:[ \t]|$)|\d{1,9}[.)](?:[ \t]|$))/;
// A blank line as Markdown reads one: spaces and tabs only.
const blank = /^[ \t]*$/;

/**
 * A streaming reply's content as the pieces it arrived in: `content` is the first `count` entries
 * of `list` joined. The list only grows, so a later form of the same reply holds the same list.
 */
export interface Pieces {
  readonly list: readonly string[];
  readonly count: number;
}

export class StreamingMarkdown {
  private blocks: string[] = [];
  private starts: number[] = []; // where the text of each block begins
  private stableEnd = 0; // the text before this offset is rendered into blocks
  private scanned = 0; // lines before this offset have been looked at
  private fence: { char: string; length: number } | null = null;
  // The whole text, read only when the reply ends or starts anew: a string made of many appended
  // pieces is copied whole when any of it is read, which each frame of a long reply would do.
  private text = '';
  private rest = ''; // the text from `stableEnd` on, which the scan and the rest's render read

  constructor(private readonly render: (text: string) => string = renderMarkdown) {}

  /** The HTML of `text`, which must begin with the text of the previous call. */
  update(text: string): string {
    const p = this.parts(text);
    return p.blocks.join('') + p.tail;
  }

  /** The HTML of `text` in finished blocks and the rest. */
  parts(text: string): RenderedParts {
    this.take(text);
    return this.current();
  }

  /**
   * `parts` of `text`, which is the text of the previous call followed by `added`: only `added` is
   * read, never `text` itself.
   */
  grow(text: string, added: string): RenderedParts {
    this.text = text;
    this.rest += added;
    this.scan();
    return this.current();
  }

  private current(): RenderedParts {
    return { blocks: this.blocks.slice(), tail: this.render(this.rest) };
  }

  /** Takes the whole text `text`, starting anew when it does not begin with the text before. */
  private take(text: string): void {
    if (!text.startsWith(this.text)) this.reset();
    this.rest += text.slice(this.text.length);
    this.text = text;
    this.scan();
  }

  /**
   * The final form of the ended reply `text` (which must begin with the text of the previous
   * call), as blocks whose HTML joined is `renderMarkdown(text)`. Blocks that stay as they were
   * are the same strings as before. A text that may hold a link reference definition, which gives
   * links to the whole text, earlier blocks too, is rendered whole.
   */
  finish(text: string): string[] {
    return this.finishParts(text).blocks;
  }

  /** `finish`, with the index of the first streamed block each final block holds. */
  finishParts(text: string): { blocks: string[]; origins: number[] } {
    this.take(text);
    if (text.includes(']:') || text.includes('\r')) return { blocks: [this.render(text)], origins: [0] };
    const out: string[] = [];
    const origins: number[] = [];
    // The blocks [from, i) are a group; `open` when the next block may continue it.
    let from = 0;
    let open = false;
    const close = (to: number, end: number) => {
      if (to - from === 1) out.push(this.blocks[from]);
      else if (to > from) out.push(this.render(text.slice(this.starts[from], end)));
      if (to > from) origins.push(from);
      from = to;
    };
    const bounds = [...this.starts, this.stableEnd];
    for (let i = 0; i < this.blocks.length; i++) {
      if (!(open && continuing.test(this.firstLine(bounds[i], bounds[i + 1])))) {
        close(i, bounds[i]);
        open = false;
      }
      open ||= continuable.test(text.slice(bounds[i], bounds[i + 1]));
    }
    const rest = this.firstLine(this.stableEnd, text.length);
    if (rest === '') {
      close(this.blocks.length, text.length);
    } else if (open && continuing.test(rest)) {
      out.push(this.render(text.slice(bounds[from])));
      origins.push(from);
    } else {
      close(this.blocks.length, this.stableEnd);
      out.push(this.render(text.slice(this.stableEnd)));
      origins.push(this.blocks.length);
    }
    return { blocks: out, origins };
  }

  /** The first line of the text in [from, to) that is not blank, or "". */
  private firstLine(from: number, to: number): string {
    for (const line of this.text.slice(from, to).split('\n')) if (!blank.test(line)) return line;
    return '';
  }

  /** Whether `text` begins with the text of the previous call. */
  continues(text: string): boolean {
    return text.startsWith(this.text);
  }

  private reset(): void {
    this.blocks = [];
    this.starts = [];
    this.stableEnd = 0;
    this.scanned = 0;
    this.fence = null;
    this.text = '';
    this.rest = '';
  }

  /** Looks at each new complete line; a blank line outside a fence closes the blocks before it. */
  private scan(): void {
    for (;;) {
      const from = this.scanned - this.stableEnd; // offsets in `rest`
      const nl = this.rest.indexOf('\n', from);
      if (nl < 0) return;
      const line = this.rest.slice(from, nl);
      this.scanned = this.stableEnd + nl + 1;
      const marker = /^ {0,3}(`{3,}|~{3,})([^]*)$/.exec(line);
      if (marker) {
        const char = marker[1][0];
        if (this.fence === null) {
          if (!(char === '`' && marker[2].includes('`'))) this.fence = { char, length: marker[1].length };
        } else if (char === this.fence.char && marker[1].length >= this.fence.length && blank.test(marker[2])) {
          this.fence = null;
        }
        continue;
      }
      if (this.fence === null && blank.test(line) && this.scanned - 1 > this.stableEnd) {
        const block = this.rest.slice(0, nl + 1);
        if (block.trim() !== '') {
          this.blocks.push(this.render(block));
          this.starts.push(this.stableEnd);
        }
        this.rest = this.rest.slice(nl + 1);
        this.stableEnd = this.scanned;
      }
    }
  }
}

/**
 * The HTML of each reply of a conversation, kept per reply: a streaming reply through its own
 * `StreamingMarkdown`, an ended one rendered whole once.
 */
export class ReplyRenderer {
  private readonly streams = new Map<number, { stream: StreamingMarkdown; pieces?: Pieces; length: number }>();
  private readonly done = new Map<number, { content: string; parts: RenderedParts }>();

  constructor(private readonly render: (text: string) => string = renderMarkdown) {}

  /**
   * The parts of reply `key`. Of a streaming reply, `pieces` (when known) are the pieces its
   * content is made of: then only the pieces added since the last call are read, not the content.
   */
  parts(key: number, content: string, open: boolean, pieces?: Pieces): RenderedParts {
    if (open) {
      let shown = this.streams.get(key);
      if (!shown) {
        shown = { stream: new StreamingMarkdown(this.render), length: 0 };
        this.streams.set(key, shown);
      }
      const before = shown.pieces;
      shown.pieces = pieces;
      if (before && pieces && pieces.list === before.list && pieces.count >= before.count) {
        const added = pieces.list.slice(before.count, pieces.count).join('');
        // The lengths agree unless the content was made otherwise (the length of a string is known
        // without reading it).
        if (shown.length + added.length === content.length) {
          shown.length = content.length;
          return shown.stream.grow(content, added);
        }
      }
      shown.length = content.length;
      return shown.stream.parts(content);
    }
    const stream = this.streams.get(key)?.stream;
    this.streams.delete(key);
    const cached = this.done.get(key);
    if (cached && cached.content === content) return cached.parts;
    // A reply that has just ended keeps the blocks its stream rendered wherever they are final; one
    // shown at once is cut into the same blocks.
    const final = (stream?.continues(content) ? stream : new StreamingMarkdown(this.render)).finishParts(content);
    const parts = { ...final, tail: '' };
    this.done.set(key, { content, parts });
    return parts;
  }

  html(key: number, content: string, open: boolean): string {
    const p = this.parts(key, content, open);
    return p.blocks.join('') + p.tail;
  }

  /** Forgets the replies whose keys are not in `keep`. */
  prune(keep: Iterable<number>): void {
    const live = new Set(keep);
    for (const key of this.streams.keys()) if (!live.has(key)) this.streams.delete(key);
    for (const key of this.done.keys()) if (!live.has(key)) this.done.delete(key);
  }
}
