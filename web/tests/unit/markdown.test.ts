import { describe, expect, it } from 'vitest';
import { isSafeUrl, renderMarkdown, ReplyRenderer, StreamingMarkdown } from '../../src/lib/markdown';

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

describe('the final form of a streamed reply', () => {
  // Texts whose blocks a later block may continue or change, cut into pieces of several sizes.
  const texts = [
    'para one\n\npara two\n\n## Heading\n\ntext ending mid-blo',
    '```ts\nconst a = 1;\n\nconst b = 2;\n```\n\nafter',
    '```\nnever closed\n\nstill code\n',
    '~~~~\n```\n\n~~~\n\n~~~~\nout',
    '- one\n- two\n\n- three\n\nafter the list',
    '- one\n\n  more of one\n\n- two\n',
    '1. first\n\n2. second\n\n10) other kind\n',
    '* a\n\n      indented code in an item\n\n* b',
    '    code\n\n    more code\n\nparagraph\n\n    code again',
    '| a | b |\n|---|---|\n| 1 | 2 |\n\n| c |\n|---|\n| 3 |\n\ntail',
    'Title\n=====\n\n---\n\n***\n\n- - -\n\ntext',
    '> quote\n\n> another quote\n\n> - item\n\n- item\n\n> after',
    'text with [a link][ref]\n\nmore\n\n[ref]: https://example.com\n',
    'a\n\u00a0\nb\n\nc\n \t\nd',
    'line one\r\n\r\nline two\r\n',
    '```\u2028\ncode\n\nmore\n```\n\nend',
    '- a\n```\nx\n\ny\n```\n\n- b\n',
    '\n\n\nstarts with blank lines\n\n\n\nand more\n\n\n',
    '# H1\n\n## H2\n\n### H3\n\nwords *soft* `code`\n\n- item **1** \n- item **2** \n\n',
  ];
  const pieceSizes = [1, 3, 7, 40, 1000];

  function streamed(text: string, size: number): { blocks: string[]; before: readonly string[] } {
    const stream = new StreamingMarkdown();
    let shown = '';
    let before: readonly string[] = [];
    for (let at = 0; at < text.length; at += size) {
      shown = text.slice(0, at + size);
      before = stream.parts(shown).blocks;
    }
    return { blocks: stream.finish(text), before };
  }

  it('is the HTML of the whole text rendered at once, however the text arrived', () => {
    for (const text of texts) {
      for (const size of pieceSizes) {
        expect(streamed(text, size).blocks.join(''), `${JSON.stringify(text)} in pieces of ${size}`).toBe(renderMarkdown(text));
      }
    }
  });

  it('holds for texts made of random Markdown lines', () => {
    const lines = ['', '', 'word', '- item', '1. item', '  indented', '    code', '```', '~~~', '> quote', '| a |', '|---|', '## head', '===', '* * *', '\t- tab'];
    let seed = 7;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    for (let round = 0; round < 400; round++) {
      const count = 3 + random(14);
      const text = Array.from({ length: count }, () => lines[random(lines.length)]).join('\n') + (random(2) ? '\n' : '');
      const size = 1 + random(9);
      expect(streamed(text, size).blocks.join(''), JSON.stringify(text)).toBe(renderMarkdown(text));
    }
  });

  it('keeps the finished blocks of plain text and renders only the last block', () => {
    const text = Array.from({ length: 100 }, (_, i) => `paragraph ${i} with *words*`).join('\n\n') + '\n\n## last';
    const rendered: string[] = [];
    const stream = new StreamingMarkdown((t) => {
      rendered.push(t);
      return renderMarkdown(t);
    });
    for (let at = 1; at <= text.length; at += 5) stream.parts(text.slice(0, at));
    const before = stream.parts(text).blocks;
    rendered.length = 0;
    const final = stream.finish(text);
    expect(final.join('')).toBe(renderMarkdown(text));
    expect(final.slice(0, -1)).toEqual(before);
    expect(rendered).toEqual(['## last']);
  });

  it('renders again, together, only a list that goes on across blank lines', () => {
    const text = 'intro\n\n- a\n\n- b\n\nend\n\nlast';
    const rendered: string[] = [];
    const stream = new StreamingMarkdown((t) => {
      rendered.push(t);
      return renderMarkdown(t);
    });
    for (let at = 1; at <= text.length; at++) stream.parts(text.slice(0, at));
    rendered.length = 0;
    expect(stream.finish(text).join('')).toBe(renderMarkdown(text));
    expect(rendered).toEqual(['- a\n\n- b\n\n', 'last']);
  });

  it('is what a reply renderer gives for a reply told by its pieces, and each step is too', () => {
    for (const text of texts) {
      for (const size of [1, 7, 40]) {
        const r = new ReplyRenderer();
        // After the first call only the pieces are read while they agree with the content's
        // length: a content of other characters gives the parts of the text the pieces tell.
        const blind = new ReplyRenderer();
        const whole = new StreamingMarkdown();
        const list: string[] = [];
        for (let at = 0; at < text.length; at += size) {
          list.push(text.slice(at, at + size));
          const shown = list.join('');
          const label = `${JSON.stringify(text)} in pieces of ${size}, at ${at}`;
          const expected = whole.parts(shown);
          expect(r.parts(1, shown, true, { list, count: list.length }), label).toEqual(expected);
          expect(blind.parts(1, at === 0 ? shown : 'x'.repeat(shown.length), true, { list, count: list.length }), label).toEqual(expected);
        }
        expect(r.html(1, text, false), `${JSON.stringify(text)} in pieces of ${size}`).toBe(renderMarkdown(text));
      }
    }
  });

  it('reads the content of a streaming reply whole when its pieces do not tell it', () => {
    // Each after the same first call; the pieces, if read, would tell a text other than the content.
    const list = ['one\n\n', 'two'];
    const cases = [
      { why: 'no pieces', content: 'one\n\ntwo', pieces: undefined },
      { why: 'another list', content: 'one\n\nxyz', pieces: { list: ['abc\n\n', 'def'], count: 2 } },
      { why: 'a length the pieces do not make', content: 'one\n\ntwo!!', pieces: { list, count: 2 } },
      { why: 'fewer pieces than before', content: 'uno\n\n', pieces: { list, count: 0 } },
    ];
    for (const { why, content, pieces } of cases) {
      const r = new ReplyRenderer();
      r.parts(1, 'one\n\n', true, { list, count: 1 });
      expect(r.parts(1, content, true, pieces), why).toEqual(new StreamingMarkdown().parts(content));
    }
  });

  it('is what a reply renderer gives for a reply that has just ended', () => {
    const r = new ReplyRenderer();
    const text = '- a\n\n- b\n\ncode:\n\n```\nx\n\ny\n```\n\nend';
    for (let at = 1; at <= text.length; at += 2) r.parts(1, text.slice(0, at), true);
    expect(r.html(1, text, false)).toBe(renderMarkdown(text));
    // An ended reply whose text is not the streamed one is rendered whole.
    r.parts(2, 'abc\n\ndef', true);
    expect(r.html(2, 'other\n\ntext', false)).toBe(renderMarkdown('other\n\ntext'));
  });
});
