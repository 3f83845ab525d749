// Checks over the page sources: outside text is never rendered as markup, and
// the pages keep nothing in browser storage.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { expect, test } from 'vitest';

const root = path.resolve(__dirname, '../..');

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = path.join(dir, name);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

const sources = ['shared', 'main', 'pill'].flatMap((d) => files(path.join(root, d))).filter((f) => /\.(svelte|ts|css|html)$/.test(f));

test('there are sources to check', () => expect(sources.length).toBeGreaterThan(20));

test.each([
  ['{@html}', /\{@html\b/],
  ['innerHTML', /\.(inner|outer)HTML\b|insertAdjacentHTML/],
  ['browser storage', /\b(localStorage|sessionStorage|indexedDB|document\.cookie)\b/],
  ['eval', /\beval\(|new Function\(/],
  ['data: URLs', /["'(]data:/],
])('no %s in the page sources', (_what, pattern) => {
  const hits = sources.filter((f) => pattern.test(readFileSync(f, 'utf8'))).map((f) => path.relative(root, f));
  expect(hits).toEqual([]);
});
