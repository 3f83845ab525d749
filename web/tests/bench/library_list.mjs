// Benchmark of the library list: the first screen of a list of 1,000 and of
// 100,000 entries, and scrolling it to the middle and the end by scroller and
// keyboard, each checked for the rows it builds. Prints the times and the
// ratio of the large list to the small one (the goal is at most 1.5).
//   KELO_WEB_SERVE=build/test/web/kelo_web_serve node web/tests/bench/library_list.mjs
import { closeBrowser } from '../pages/harness.mjs';
import { inPageList, openLibrary } from '../pages/library_double.mjs';

const ROUNDS = 5;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measure(n) {
  const s = await openLibrary({}, { initScripts: [inPageList(n), `(() => {
    const kelo = window.webkit.messageHandlers.kelo;
    const post = kelo.postMessage;
    kelo.postMessage = (m) => post(m).then((v) => { if (m.command === 'list_recordings') window.__answered = performance.now(); return v; });
  })();`] });
  const { page } = s;
  await page.clock.resume();
  const firsts = [];
  const stops = { middle: [], end: [], keyEnd: [], keyHome: [] };
  let drawn = 0;
  for (let round = 0; round < ROUNDS; round++) {
    // Another view, then back: the list is loaded and drawn from nothing.
    await page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: 'Captures' }).click();
    await page.locator('.row').first().waitFor({ state: 'detached' });
    await page.evaluate(() => (window.__answered = null));
    await page.getByRole('navigation', { name: 'Sidebar' }).getByRole('button', { name: 'Dictations' }).click();
    firsts.push(await page.evaluate(() => new Promise((resolve) => {
      const check = () => {
        if (window.__answered !== null && document.querySelector('.row')) {
          void document.body.offsetHeight;
          resolve(performance.now() - window.__answered);
        } else setTimeout(check, 0);
      };
      check();
    })));
    for (const [name, fraction] of [['middle', 0.5], ['end', 1]]) {
      stops[name].push(await page.evaluate((f) => new Promise((resolve) => {
        const sc = document.querySelector('.scroller');
        const t0 = performance.now();
        sc.addEventListener('scroll', () => queueMicrotask(() => {
          void document.body.offsetHeight;
          resolve(performance.now() - t0);
        }), { once: true });
        sc.scrollTop = f * (sc.scrollHeight - sc.clientHeight);
      }), fraction));
      drawn = Math.max(drawn, await page.locator('.row, .day').count());
    }
    for (const [name, key] of [['keyHome', 'Home'], ['keyEnd', 'End']]) {
      stops[name].push(await page.evaluate((k) => new Promise((resolve) => {
        const row = document.querySelector('.row');
        row.focus();
        const t0 = performance.now();
        row.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
        const check = () => {
          const id = document.activeElement?.dataset?.id;
          if (id && id !== row.dataset.id) resolve(performance.now() - t0);
          else setTimeout(check, 0);
        };
        check();
      }), key));
    }
  }
  await s.close();
  return { first: median(firsts), middle: median(stops.middle), end: median(stops.end), keyHome: median(stops.keyHome),
    keyEnd: median(stops.keyEnd), drawn };
}

const small = await measure(1_000);
const large = await measure(100_000);
await closeBrowser();
console.log('what               1,000 (ms)   100,000 (ms)   ratio');
for (const k of ['first', 'middle', 'end', 'keyHome', 'keyEnd']) {
  const ratio = large[k] / Math.max(small[k], 0.1);
  console.log(`${k.padEnd(16)} ${small[k].toFixed(1).padStart(12)} ${large[k].toFixed(1).padStart(14)} ${ratio.toFixed(2).padStart(7)}`);
}
console.log(`rows and headers in the DOM at most: ${small.drawn} (1,000), ${large.drawn} (100,000)`);
