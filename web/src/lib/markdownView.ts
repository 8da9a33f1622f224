// The rendered Markdown of one reply in its element, changed as little as each update needs.

/** The HTML of a reply in finished blocks and the rest (as `ReplyRenderer.parts` gives it). */
export interface ViewParts {
  blocks: readonly string[];
  tail: string;
  origins?: readonly number[];
}

/**
 * Shows a reply's HTML in `element`, which it alone fills. The blocks stand in runs of `size`, and
 * the runs in groups of `groupSize` (plain wrappers that margins collapse through, each a layer of
 * its own, see styles.css), so that the browser lays out, styles and paints a few groups, the runs
 * of the last group and the rest instead of every block of a long reply: block i of the reply as it
 * streams is in run i / size, run r in group r / groupSize. While the reply streams, each finished
 * block is parsed once and added; the unfinished rest and the caret follow the groups. When the
 * reply ends, the blocks that are final as they stand keep their nodes: only blocks whose final
 * form differs, and the rest, are parsed again, each into the run of the first streamed block it
 * holds (`origins`). An ended reply shown at once is cut into the same blocks, runs and groups, so
 * its element holds the same markup as after streaming. A group is not larger because, when the
 * reply ends and the caret goes, the last group becomes the element's last child, and the browser
 * then styles all of it again (`:last-child` in styles.css): 3 ms for 4 runs of 32 blocks, 8 ms
 * for 16.
 */
export class MarkdownView {
  private shown: string[] = []; // the HTML of each block in the element
  private nodes: Node[][] = []; // the nodes of each block
  private runs: HTMLElement[] = [];
  private groups: HTMLElement[] = [];
  private tail: Node[] = [];
  private caret: HTMLElement | null = null;
  private last: ViewParts | null = null;
  private streaming = false;

  constructor(
    private readonly element: HTMLElement,
    private readonly size = 32,
    private readonly groupSize = 4,
  ) {}

  update(parts: ViewParts, open: boolean): void {
    if (parts === this.last && open === this.streaming) return;
    this.last = parts;
    if (open) this.stream(parts);
    else if (this.streaming) this.finish(parts);
    else this.whole(parts);
  }

  private stream(parts: ViewParts): void {
    const n = this.shown.length;
    const continues = this.streaming && parts.blocks.length >= n && (n === 0 || (parts.blocks[0] === this.shown[0] && parts.blocks[n - 1] === this.shown[n - 1]));
    if (!continues) {
      this.clear();
      this.streaming = true;
      this.caret = document.createElement('span');
      this.caret.className = 'caret';
      this.caret.setAttribute('aria-hidden', 'true');
      this.element.append(this.caret);
    }
    for (let i = this.shown.length; i < parts.blocks.length; i++) {
      const fragment = parse(parts.blocks[i]);
      this.nodes.push([...fragment.childNodes]);
      this.shown.push(parts.blocks[i]);
      this.run(Math.floor(i / this.size)).append(fragment);
    }
    this.setTail(parts.tail, this.caret);
  }

  /** From the streamed form to the final blocks `parts.blocks`, keeping the nodes of equal blocks. */
  private finish(parts: ViewParts): void {
    this.setTail('', null);
    this.caret?.remove();
    this.caret = null;
    this.streaming = false;
    const shown = this.shown;
    const nodes = this.nodes;
    this.shown = [];
    this.nodes = [];
    let i = 0;
    const final = parts.blocks;
    const remove = (to: number) => {
      for (; i < to; i++) for (const node of nodes[i]) node.parentNode?.removeChild(node);
    };
    for (let j = 0; j < final.length; j++) {
      if (i < shown.length && shown[i] === final[j]) {
        this.shown.push(shown[i]);
        this.nodes.push(nodes[i]);
        i++;
        continue;
      }
      // A block of the final form that stands for the blocks up to the next one kept.
      let k = i;
      while (k < shown.length && (j + 1 >= final.length || shown[k] !== final[j + 1])) k++;
      const fragment = parse(final[j]);
      this.shown.push(final[j]);
      this.nodes.push([...fragment.childNodes]);
      const run = this.run(Math.floor((parts.origins?.[j] ?? j) / this.size));
      const before = firstNode(nodes, i);
      run.insertBefore(fragment, before?.parentNode === run ? before : null);
      remove(k);
    }
    remove(shown.length);
    this.dropEmpty();
    if (parts.tail !== '') this.setTail(parts.tail, null);
  }

  /** The run `r`, made (with those before it, and their groups) at the end of the runs when missing. */
  private run(r: number): HTMLElement {
    while (this.runs.length <= r) {
      const g = Math.floor(this.runs.length / this.groupSize);
      while (this.groups.length <= g) {
        const group = document.createElement('div');
        group.className = 'runs';
        this.element.insertBefore(group, this.tail[0] ?? this.caret);
        this.groups.push(group);
      }
      const run = document.createElement('div');
      run.className = 'run';
      this.groups[g].append(run);
      this.runs.push(run);
    }
    return this.runs[r];
  }

  /** Takes away the runs left empty, and the groups. */
  private dropEmpty(): void {
    for (const run of this.runs) if (!run.firstChild) run.remove();
    for (const group of this.groups) if (!group.firstChild) group.remove();
    this.runs = this.runs.filter((run) => run.parentNode !== null);
    this.groups = this.groups.filter((group) => group.parentNode !== null);
  }

  /** Whether the element holds the reply's final markup. */
  get settled(): boolean {
    return !this.streaming;
  }

  private whole(parts: ViewParts): void {
    this.clear();
    parts.blocks.forEach((html, j) => {
      const fragment = parse(html);
      this.shown.push(html);
      this.nodes.push([...fragment.childNodes]);
      this.run(Math.floor((parts.origins?.[j] ?? j) / this.size)).append(fragment);
    });
    this.dropEmpty();
    this.setTail(parts.tail, null);
  }

  private setTail(html: string, before: Node | null): void {
    for (const node of this.tail) node.parentNode?.removeChild(node);
    const fragment = parse(html);
    this.tail = [...fragment.childNodes];
    this.element.insertBefore(fragment, before);
  }

  private clear(): void {
    this.element.replaceChildren();
    this.shown = [];
    this.nodes = [];
    this.runs = [];
    this.groups = [];
    this.tail = [];
    this.caret = null;
    this.streaming = false;
  }
}

/** The first node of the blocks from `i` on, or null. */
function firstNode(nodes: readonly Node[][], i: number): Node | null {
  for (; i < nodes.length; i++) if (nodes[i].length > 0) return nodes[i][0];
  return null;
}

let template: HTMLTemplateElement | null = null;

/** The nodes of `html`, in a fragment to insert (it empties as its nodes are inserted). */
function parse(html: string): DocumentFragment {
  template ??= document.createElement('template');
  template.innerHTML = html;
  return template.content;
}

/** The view as an action: `use:markdownView={{ parts, open }}`. */
export function markdownView(element: HTMLElement, shown: { parts: ViewParts; open: boolean }) {
  const view = new MarkdownView(element);
  view.update(shown.parts, shown.open);
  return { update: (next: { parts: ViewParts; open: boolean }) => view.update(next.parts, next.open) };
}
