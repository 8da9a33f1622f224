import { describe, expect, it } from 'vitest';
import { BlockRuns, isSafeUrl, renderMarkdown, ReplyRenderer, StreamingMarkdown } from '../../src/lib/markdown';

describe('Markdown safety', () => {
  it('shows raw HTML as text', () => {
    const cases = [
      '<script>alert(1)</script>',
      'Hello <img src=x onerror=alert(1)> there',
      '<iframe src="https://example.invalid"></iframe>',
      '<div onclick="steal()">click</div>',
      '<a href="javascript:alert(1)">x</a>',
      '`ok` <svg onload=alert(1)>',
    ];
    for (const text of cases) {
      const html = renderMarkdown(text);
      expect(html, text).not.toMatch(/<(script|img|iframe|div|svg)\b/i);
      expect(html, text).not.toMatch(/<a\b(?![^>]*href="https:\/\/example\.invalid")/i);
      for (const tag of html.matchAll(/<[a-z][^>]*>/gi)) expect(tag[0], text).not.toMatch(/\son\w+=/i);
      expect(html, text).toContain('&lt;');
    }
  });

  it('drops links whose scheme could run code or read local data', () => {
    const cases = [
      '[x](javascript:alert(1))',
      '[x](JaVaScRiPt:alert(1))',
      '[x](<java\tscript:alert(1)>)',
      '[x](java%09script:alert(1))',
      '[x](javascript&colon;alert(1))',
      '[x](&#106;avascript:alert(1))',
      '[x](vbscript:msgbox)',
      '[x](data:text/html;base64,PHNjcmlwdD4=)',
      '[x](file:///etc/passwd)',
      '<javascript:alert(1)>',
      '[x][r]\n\n[r]: javascript:alert(1)',
    ];
    for (const text of cases) {
      const html = renderMarkdown(text);
      expect(html, text).not.toMatch(/href="(?!https?:|mailto:|#|\/)/i);
      expect(html.toLowerCase(), text).not.toContain('href="javascript');
    }
  });

  it('keeps web, mail and relative links, opening them apart from the page', () => {
    const html = renderMarkdown('[a](https://example.org/x) [b](mailto:a@b.c) [c](/api/rooms) [d](#top) http://example.com');
    expect(html).toContain('href="https://example.org/x"');
    expect(html).toContain('href="mailto:a@b.c"');
    expect(html).toContain('href="/api/rooms"');
    expect(html).toContain('href="#top"');
    expect(html).toContain('href="http://example.com"');
    expect(html).toContain('rel="noopener noreferrer nofollow"');
  });

  it('shows images as links, so that showing a reply fetches nothing', () => {
    const html = renderMarkdown('![chart](https://tracker.invalid/p.png?leak=1) ![bad](javascript:alert(1))');
    expect(html).not.toContain('<img');
    expect(html).toContain('<a href="https://tracker.invalid/p.png?leak=1"');
    expect(html).not.toMatch(/href="javascript/i);
  });

  it('judges URLs', () => {
    const cases: [string, boolean][] = [
      ['https://a.b/c', true],
      ['HTTP://a', true],
      ['mailto:x@y', true],
      ['relative/path.md', true],
      ['?q=1', true],
      ['#frag', true],
      ['javascript:x', false],
      [' javascript:x', false],
      ['jav%0Aascript:x', false],
      ['ja\u200bvascript:x', false],
      ['data:image/png;base64,AAAA', false],
      ['blob:https://a/b', false],
      ['1abc:x', false],
    ];
    for (const [url, ok] of cases) expect(isSafeUrl(url), url).toBe(ok);
  });
});

describe('StreamingMarkdown', () => {
  const reply = '# Title\n\nFirst paragraph with **bold**.\n\n```js\nconst a = 1;\n\nconst b = 2;\n```\n\n- one\n- two\n\nLast line';

  it('gives the same HTML as rendering the whole text, piece by piece', () => {
    const stream = new StreamingMarkdown();
    let html = '';
    for (let i = 1; i <= reply.length; i++) html = stream.update(reply.slice(0, i));
    expect(html).toBe(renderMarkdown(reply));
  });

  it('renders each finished block once and only the last block again per piece', () => {
    const rendered: string[] = [];
    const counting = (t: string) => {
      rendered.push(t);
      return renderMarkdown(t);
    };
    const stream = new StreamingMarkdown(counting);
    const pieces = reply.match(/[\s\S]{1,3}/g)!;
    let text = '';
    for (const p of pieces) {
      text += p;
      stream.update(text);
    }
    // Every call renders either one finished block or the unfinished rest: never text that lies
    // before the last finished block.
    const longest = Math.max(...rendered.map((t) => t.length));
    expect(longest).toBeLessThan(reply.length / 2);
    expect(rendered.filter((t) => t.startsWith('# Title')).length).toBeGreaterThan(0);
    expect(rendered.filter((t) => t === '# Title\n\n').length).toBe(1);
  });

  it('does not split a code fence at its blank line', () => {
    const stream = new StreamingMarkdown();
    const html = stream.update('```\na\n\nb\n');
    expect(html.match(/<pre[ >]/g)?.length).toBe(1);
  });

  it('starts again when the text does not continue the previous one', () => {
    const stream = new StreamingMarkdown();
    stream.update('one\n\ntwo');
    expect(stream.update('other')).toBe(renderMarkdown('other'));
  });
});

describe('code blocks', () => {
  it('carry a copy button and their language, escaped, and keep the code as text', () => {
    const cases = [
      { text: '```python\nprint("<b>")\n```\n', lang: 'python' },
      { text: '```ts extra words\nlet a = 1;\n```\n', lang: 'ts' },
      { text: '```"><img src=x>\nx\n```\n', lang: '&quot;&gt;&lt;img' },
      { text: '```\nplain\n```\n', lang: '' },
    ];
    for (const c of cases) {
      const html = renderMarkdown(c.text);
      expect(html, c.text).toContain(`<span class="code-lang">${c.lang}</span>`);
      expect(html, c.text).toContain('<button type="button" class="copy-code" aria-label="Copy the code">Copy</button>');
      expect(html, c.text).toMatch(/<pre tabindex="0"><code/);
      expect(html, c.text).not.toMatch(/<img/);
    }
    expect(renderMarkdown('```python\nprint("<b>")\n```\n')).toContain('print(&quot;&lt;b&gt;&quot;)');
  });
});

describe('ReplyRenderer', () => {
  it('renders an ended reply once and caches it', () => {
    let calls = 0;
    const r = new ReplyRenderer((t) => {
      calls++;
      return renderMarkdown(t);
    });
    r.html(1, 'a', true);
    r.html(1, 'ab', true);
    const before = calls;
    const done = r.html(1, 'ab', false);
    r.html(1, 'ab', false);
    expect(calls).toBe(before + 1);
    expect(done).toBe(renderMarkdown('ab'));
  });
});

describe('BlockRuns', () => {
  it('holds every block in order as the blocks grow, and keeps the arrays of full runs', () => {
    const runs = new BlockRuns(3);
    const blocks: string[] = [];
    let before: readonly (readonly string[])[] = [];
    for (let n = 0; n <= 11; n++) {
      const got = runs.of(blocks);
      expect(got.flat()).toEqual(blocks);
      expect(got.every((r) => r.length > 0 && r.length <= 3)).toBe(true);
      // Runs full at the previous call are the same arrays.
      before.forEach((run, i) => {
        if (run.length === 3) expect(got[i]).toBe(run);
      });
      before = got;
      blocks.push(`<p>${n}</p>`);
    }
  });

  it('starts over for blocks that do not continue the previous ones', () => {
    const runs = new BlockRuns(2);
    runs.of(['a', 'b', 'c']);
    expect(runs.of(['x', 'y', 'z', 'w'])).toEqual([['x', 'y'], ['z', 'w']]);
    expect(runs.of([])).toEqual([]);
  });
});
