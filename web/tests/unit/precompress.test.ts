import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { brotliDecompressSync, gunzipSync } from 'node:zlib';
import { afterEach, describe, expect, it } from 'vitest';
import { compressTree } from '../../scripts/precompress';

describe('compressTree', () => {
  let dir = '';
  afterEach(() => rmSync(dir, { recursive: true, force: true }));

  it('writes copies of text files that decode to the file, where they save bytes', () => {
    dir = mkdtempSync(join(tmpdir(), 'precompress-'));
    mkdirSync(join(dir, 'assets'));
    const js = 'export const greeting = "hello";\n'.repeat(200);
    writeFileSync(join(dir, 'assets/index-abc12345.js'), js);
    writeFileSync(join(dir, 'index.html'), `<!doctype html>${'<p>text</p>'.repeat(50)}`);
    writeFileSync(join(dir, 'tiny.css'), 'a{}');
    writeFileSync(join(dir, 'logo.png'), Buffer.alloc(4000));
    writeFileSync(join(dir, 'noise.txt'), randomBytes(4000));

    compressTree(dir);

    expect(readdirSync(dir).sort()).toEqual(['assets', 'index.html', 'index.html.br', 'index.html.gz', 'logo.png', 'noise.txt', 'tiny.css']);
    expect(readdirSync(join(dir, 'assets')).sort()).toEqual(['index-abc12345.js', 'index-abc12345.js.br', 'index-abc12345.js.gz']);
    const file = join(dir, 'assets/index-abc12345.js');
    expect(gunzipSync(readFileSync(`${file}.gz`)).toString()).toBe(js);
    expect(brotliDecompressSync(readFileSync(`${file}.br`)).toString()).toBe(js);
    expect(readFileSync(`${file}.br`).length).toBeLessThan(readFileSync(`${file}.gz`).length);
  });
});
