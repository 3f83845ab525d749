// Browser tests of the pages: headless Debian Chromium, pages answered by the
// real asset table and policy (through kelo_web_serve), and a mocked backend
// behind the same script message handler the shell provides.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ORIGIN = 'http://kelo.test';
const CHROMIUM = ['/usr/lib/chromium/chromium', '/usr/bin/chromium'].find((p) => existsSync(p));

// --- the asset table, as the shell serves it --------------------------------
const served = new Map();
/** One URL path answered by the real table: {status, media_type, csp, body}. */
export function servedAsset(urlPath) {
  if (served.has(urlPath)) return served.get(urlPath);
  const tool = process.env.KELO_WEB_SERVE;
  assert.ok(tool, 'KELO_WEB_SERVE names the kelo_web_serve program (set by CTest)');
  const run = spawnSync(tool, [urlPath], { maxBuffer: 64 << 20 });
  assert.equal(run.status, 0, `kelo_web_serve ${urlPath}: ${run.stderr}`);
  const cut = run.stdout.indexOf(10);
  const head = JSON.parse(run.stdout.subarray(0, cut).toString('utf8'));
  const answer = { ...head, body: run.stdout.subarray(cut + 1) };
  served.set(urlPath, answer);
  return answer;
}

let browserPromise = null;
export function browser() {
  browserPromise ??= chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--autoplay-policy=no-user-gesture-required', '--font-render-hinting=none', '--disable-lcd-text', '--force-color-profile=srgb'],
  });
  return browserPromise;
}

export async function closeBrowser() {
  if (browserPromise) await (await browserPromise).close();
  browserPromise = null;
}

// --- the mocked backend ------------------------------------------------------
export class Backend {
  constructor(window, handlers = {}) {
    this.window = window;
    this.handlers = handlers;
    this.calls = [];
    this.listening = new Map(); // event → count
  }

  /** One call from the page: the shell's allow-list, then the command's handler. */
  async call(command, args) {
    const shell = command.startsWith('plugin:');
    const allowed = this.window === 'main'
      ? !shell || ['plugin:event|listen', 'plugin:event|unlisten', 'plugin:window|start_dragging'].includes(command)
      : ['plugin:event|listen', 'plugin:event|unlisten'].includes(command);
    if (!allowed) throw `Command ${command} not allowed by ACL`;
    if (command === 'plugin:event|listen') {
      this.listening.set(args.event, (this.listening.get(args.event) ?? 0) + 1);
      return args.handler;
    }
    if (command === 'plugin:event|unlisten') {
      this.listening.set(args.event, (this.listening.get(args.event) ?? 1) - 1);
      return null;
    }
    this.calls.push({ command, args });
    if (command === 'plugin:window|start_dragging') return null;
    const h = this.handlers[command];
    if (h === undefined) throw `Command ${command} not found`;
    return typeof h === 'function' ? await h(args) : h;
  }

  commands(name) {
    return this.calls.filter((c) => c.command === name);
  }
}

const INIT = `(() => {
  // Like WebKit, the message is copied by structured cloning first. Like the
  // GTK shell, the command's JSON answer becomes a value (jsc_value_new_from_json)
  // and a failure rejects with an Error carrying the text
  // (webkit_script_message_reply_return_error_message).
  const post = (message) => window.__keloMockCall(JSON.stringify(structuredClone(message))).then((r) => {
    if (r.ok) return JSON.parse(r.json);
    throw new Error(r.error);
  });
  Object.defineProperty(window, 'webkit', { value: { messageHandlers: { kelo: { postMessage: post } } } });
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__keloProblem('CSP violation: ' + e.violatedDirective + ' ' + e.blockedURI);
  });
})();`;

/**
 * Opens a page ("/" or "/pill.html") with a mocked backend. The clock is
 * installed before the page's scripts run, so timers move only when a test
 * moves them.
 */
export async function openPage(urlPath, { window = 'main', handlers = {}, viewport = { width: 1160, height: 760 },
  colorScheme = 'light', time = Date.UTC(2026, 2, 10, 14, 30), initScripts = [] } = {}) {
  const b = await browser();
  const context = await b.newContext({ viewport, colorScheme, reducedMotion: 'reduce', deviceScaleFactor: 1,
    locale: 'en-US', timezoneId: 'Europe/Berlin' });
  const backend = new Backend(window, handlers);
  const problems = [];
  await context.route(`${ORIGIN}/**`, (route) => {
    const url = new URL(route.request().url());
    let answer;
    try {
      answer = servedAsset(url.pathname);
    } catch (error) {
      problems.push(String(error));
      return route.abort();
    }
    const headers = { 'content-type': answer.media_type };
    if (answer.csp) headers['content-security-policy'] = answer.csp;
    return route.fulfill({ status: answer.status, headers, body: answer.body });
  });
  await context.route((url) => !url.href.startsWith(ORIGIN), (route) => {
    problems.push(`request outside the page's origin: ${route.request().url()}`);
    return route.abort();
  });
  await context.exposeBinding('__keloMockCall', async (_source, text) => {
    const { command, args } = JSON.parse(text);
    try {
      const value = await backend.call(command, args ?? {});
      // The dispatcher answers JSON text; "null" when there is no result.
      return { ok: true, json: JSON.stringify(value ?? null) };
    } catch (error) {
      return { ok: false, error: typeof error === 'string' ? error : String(error?.message ?? error) };
    }
  });
  await context.exposeBinding('__keloProblem', (_source, text) => problems.push(text));
  await context.addInitScript(INIT);
  // A test's own scripts run after the mocked handler exists (they may wrap it).
  for (const script of initScripts) await context.addInitScript(script);
  context.setDefaultTimeout(10_000);
  context.setDefaultNavigationTimeout(30_000);
  const page = await context.newPage();
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error' || /Content Security Policy/i.test(msg.text())) problems.push(`console: ${msg.text()}`);
  });
  await page.clock.install({ time });
  await page.goto(`${ORIGIN}${urlPath}`);
  const session = {
    page,
    backend,
    problems,
    /** Delivers an event the way the shell does: its fixed script parses the JSON text and calls the global function. */
    emit: (name, payload) => shellEvent(page, name, JSON.stringify(payload)),
    /** The same with a payload text as the backend gave it: text that is not JSON never reaches the page. */
    emitRaw: (name, text) => shellEvent(page, name, text),
    /** Waits until the page subscribed to an event. */
    async listening(name) {
      await waitUntil(() => (backend.listening.get(name) ?? 0) > 0, `a subscription to ${name}`);
    },
    async close() {
      await context.close();
      assert.deepEqual(problems, [], 'no page errors and no policy violations');
    },
  };
  return session;
}

/** The shell's fixed event script: `if (typeof window.__keloEvent === 'function') window.__keloEvent(name, JSON.parse(payload))`. */
async function shellEvent(page, name, text) {
  await page.evaluate(([n, p]) => {
    let value;
    try {
      value = JSON.parse(p);
    } catch {
      return; // the script throws before the page sees anything
    }
    if (typeof window.__keloEvent === 'function') window.__keloEvent(n, value);
  }, [name, text]);
}

/** Polls a condition on the Node side (events from the page arrive asynchronously). */
export async function waitUntil(condition, what, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setImmediate(r));
  }
}

// --- screenshots -------------------------------------------------------------
const SHOTS = path.join(here, 'screenshots');

/**
 * Compares a screenshot with the committed one (KELO_UPDATE_SCREENSHOTS=1
 * writes it instead). Pixels may differ by a little each, and a few may
 * differ more, so that anti-aliasing on another machine does not fail.
 */
export async function matchScreenshot(target, name) {
  // Let timers settle first: level bars reach their targets, toasts expire.
  if (target.clock) await target.clock.runFor(5000);
  const png = await target.screenshot({ animations: 'disabled', caret: 'hide' });
  const file = path.join(SHOTS, `${name}.png`);
  if (process.env.KELO_UPDATE_SCREENSHOTS === '1' || !existsSync(file)) {
    mkdirSync(SHOTS, { recursive: true });
    writeFileSync(file, png);
    if (process.env.KELO_UPDATE_SCREENSHOTS !== '1') assert.fail(`no committed screenshot ${name}.png: written now, look at it and commit it`);
    return;
  }
  const expected = readFileSync(file);
  if (expected.equals(png)) return;
  const b = await browser();
  const page = await b.newPage();
  try {
    const diff = await page.evaluate(async ([a, e]) => {
      const load = (b64) => new Promise((resolve, reject) => {
        const img = new Image();
        img.onload = () => resolve(img);
        img.onerror = reject;
        img.src = 'data:image/png;base64,' + b64;
      });
      const [ia, ie] = await Promise.all([load(a), load(e)]);
      if (ia.width !== ie.width || ia.height !== ie.height) return { size: `${ia.width}x${ia.height} vs ${ie.width}x${ie.height}` };
      const pixels = (img) => {
        const c = document.createElement('canvas');
        c.width = img.width; c.height = img.height;
        const ctx = c.getContext('2d');
        ctx.drawImage(img, 0, 0);
        return ctx.getImageData(0, 0, img.width, img.height).data;
      };
      const pa = pixels(ia), pe = pixels(ie);
      let bad = 0;
      for (let i = 0; i < pa.length; i += 4) {
        const d = Math.max(Math.abs(pa[i] - pe[i]), Math.abs(pa[i + 1] - pe[i + 1]), Math.abs(pa[i + 2] - pe[i + 2]), Math.abs(pa[i + 3] - pe[i + 3]));
        if (d > 48) bad++;
      }
      return { bad, total: pa.length / 4 };
    }, [png.toString('base64'), expected.toString('base64')]);
    if (diff.size) assert.fail(`screenshot ${name}: size differs (${diff.size})`);
    if (diff.bad > diff.total * 0.002) {
      writeFileSync(path.join(SHOTS, `${name}.actual.png`), png);
      assert.fail(`screenshot ${name}: ${diff.bad} of ${diff.total} pixels differ (see ${name}.actual.png)`);
    }
  } finally {
    await page.close();
  }
}
