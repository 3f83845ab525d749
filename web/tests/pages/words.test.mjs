// Words a Linux user would not recognise: names of another desktop's
// settings panes, permissions and parts. Neither the built pages (as the
// windows are served them) nor the program's own strings may use them.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { servedAsset } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../../..');

export const FOREIGN_WORDS = [
  /\bSystem Settings\b/,
  /\bAccessibility\b/,
  /\bFinder\b/,
  /\bDock\b/,
  /\b[Mm]enu bar\b/,
  /\b[Aa]pp bundle\b/,
  /\bNotification Settings\b/,
  /\bScreen & System Audio Recording\b/,
  /\bthis Mac\b/,
];

// Texts another change is rewording, kept here until it lands: {where, text}.
const ALLOWED = [];

/** Each foreign word in `text`, with a little context around it. */
export function foreignWords(text) {
  const found = [];
  for (const word of FOREIGN_WORDS) {
    const re = new RegExp(word.source, 'g');
    for (const m of text.matchAll(re)) {
      found.push({ word: m[0], context: text.slice(Math.max(0, m.index - 40), m.index + m[0].length + 40) });
    }
  }
  return found;
}

/** The string literals of C++ source text, comments left out. */
export function stringLiterals(source) {
  const out = [];
  let i = 0;
  while (i < source.length) {
    const c = source[i];
    if (c === '/' && source[i + 1] === '/') {
      i = source.indexOf('\n', i);
      if (i < 0) break;
    } else if (c === '/' && source[i + 1] === '*') {
      i = source.indexOf('*/', i + 2);
      if (i < 0) break;
      i += 2;
    } else if (c === 'R' && source[i + 1] === '"' && !/[\w]/.test(source[i - 1] ?? '')) {
      const open = source.indexOf('(', i + 2);
      const delimiter = source.slice(i + 2, open);
      const end = source.indexOf(`)${delimiter}"`, open + 1);
      if (open < 0 || end < 0) break;
      out.push(source.slice(open + 1, end));
      i = end + delimiter.length + 2;
    } else if (c === '"' || c === "'") {
      let j = i + 1;
      while (j < source.length && source[j] !== c && source[j] !== '\n') j += source[j] === '\\' ? 2 : 1;
      if (c === '"') out.push(source.slice(i + 1, j));
      i = j + 1;
    } else {
      i += 1;
    }
  }
  return out;
}

/** The files the windows are served: both pages and every asset they reach. */
function servedPages() {
  const files = new Map();
  const pending = ['/index.html', '/pill.html'];
  while (pending.length > 0) {
    const urlPath = pending.shift();
    if (files.has(urlPath)) continue;
    const answer = servedAsset(urlPath);
    assert.equal(answer.status, 200, `${urlPath} is served`);
    const text = answer.body.toString('utf8');
    files.set(urlPath, text);
    for (const m of text.matchAll(/(?:\/assets\/|["'`]\.\/)([\w.-]+\.(?:js|css))/g)) pending.push(`/assets/${m[1]}`);
  }
  return files;
}

const SOURCE_DIRS = ['app', 'audio', 'core', 'engine-adapter', 'ipc', 'platform', 'system-audio', 'vault', 'web/context'];

function* programSources(dir) {
  for (const name of readdirSync(dir)) {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) {
      if (name !== 'tests' && name !== 'benchmarks') yield* programSources(full);
    } else if (/\.(cpp|h)$/.test(name)) {
      yield full;
    }
  }
}

function allowed(where, context) {
  return ALLOWED.some((a) => where.endsWith(a.where) && context.includes(a.text));
}

describe('words of another desktop', () => {
  test('the check finds each word in text and in string literals, and not in identifiers or comments', () => {
    for (const [text, words] of [
      ['Open System Settings › Privacy', ['System Settings']],
      ['Grant Accessibility access on this Mac', ['Accessibility', 'this Mac']],
      ['Reveal in Finder; keep it in the Dock and the menu bar', ['Finder', 'Dock', 'menu bar']],
      ['Unavailable without an app bundle. Open Notification Settings', ['app bundle', 'Notification Settings']],
      ['turn kelo on in Screen & System Audio Recording.', ['Screen & System Audio Recording']],
      ['accessibility_status AccessibilityBanner .dock this Machine findersKeepers', []],
    ]) {
      assert.deepEqual(foreignWords(text).map((f) => f.word), words, text);
    }
    const source = [
      '// Opens System Settings, as the other desktop calls it.',
      '/* the Dock */ auto s = "Open the desktop\'s settings"; char q = \'"\';',
      'auto t = R"x(turn it on in System Settings)x"; auto u = "a \\"Finder\\" window";',
    ].join('\n');
    assert.deepEqual(stringLiterals(source), ["Open the desktop's settings", 'turn it on in System Settings', 'a \\"Finder\\" window']);
    assert.deepEqual(stringLiterals(source).flatMap((s) => foreignWords(s).map((f) => f.word)), ['System Settings', 'Finder']);
  });

  test('the built pages use none of them', () => {
    const files = servedPages();
    assert.ok([...files.keys()].some((p) => p.endsWith('.js')), 'the pages reach their scripts');
    const found = [...files].flatMap(([where, text]) =>
      foreignWords(text).filter((f) => !allowed(where, f.context)).map((f) => `${where}: "${f.word}" in …${f.context}…`));
    assert.deepEqual(found, []);
  });

  test("the program's strings use none of them", () => {
    const found = [];
    let files = 0;
    for (const dir of SOURCE_DIRS) {
      for (const file of programSources(path.join(repo, dir))) {
        files += 1;
        const where = path.relative(repo, file);
        for (const literal of stringLiterals(readFileSync(file, 'utf8'))) {
          for (const f of foreignWords(literal)) if (!allowed(where, literal)) found.push(`${where}: "${f.word}" in "${literal}"`);
        }
      }
    }
    assert.ok(files > 100, `the program's sources were found (${files} files)`);
    assert.deepEqual(found, []);
  });
});
