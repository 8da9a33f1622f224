// Compressed copies of the built text files, made once at build time beside each file as
// <name>.br and <name>.gz, so that the server sends them to browsers that accept the coding
// without compressing anything while it serves. A copy is kept only where it saves bytes; brotli
// only where it beats gzip.

import { readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { extname, join, resolve } from 'node:path';
import { brotliCompressSync, constants, gzipSync } from 'node:zlib';
import type { Plugin } from 'vite';

/** The kinds of file worth compressing: text. Images, fonts and archives are compressed already. */
const compressible = new Set(['.html', '.js', '.mjs', '.css', '.svg', '.json', '.map', '.txt', '.webmanifest', '.xml']);

/** A copy must be at most this share of its file to be worth a second request path. */
const worthIt = 0.9;

/** Writes the compressed copies of every compressible file under `dir`; returns the files written. */
export function compressTree(dir: string): string[] {
  const written: string[] = [];
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) {
      written.push(...compressTree(path));
      continue;
    }
    if (!compressible.has(extname(name).toLowerCase())) continue;
    const data = readFileSync(path);
    const gz = gzipSync(data, { level: 9 });
    if (gz.length > data.length * worthIt) continue;
    writeFileSync(`${path}.gz`, gz);
    written.push(`${path}.gz`);
    const br = brotliCompressSync(data, {
      params: {
        [constants.BROTLI_PARAM_MODE]: constants.BROTLI_MODE_TEXT,
        [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
        [constants.BROTLI_PARAM_SIZE_HINT]: data.length,
      },
    });
    if (br.length < gz.length) {
      writeFileSync(`${path}.br`, br);
      written.push(`${path}.br`);
    }
  }
  return written;
}

/** Compresses the build's output once every file of it is written. */
export function precompress(): Plugin {
  let outDir = 'dist';
  return {
    name: 'corvane-precompress',
    apply: 'build',
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    closeBundle() {
      compressTree(outDir);
    },
  };
}
