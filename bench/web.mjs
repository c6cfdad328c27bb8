// The web page's figures: transfer size, time to ready (served and opened
// from disk), and the time of a 512x512 conversion on each route in the page
// beside the native program. Run through bench/web.sh, which builds what it
// needs.
//
//   node bench/web.mjs PROGRAM SITE RUNS
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';
import zlib from 'node:zlib';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(root, 'tests/web/package.json'));
const puppeteer = (await import(pathToFileURL(require.resolve('puppeteer-core')))).default;
const { serveFolder, launchChromium, makePng } = await import(pathToFileURL(path.join(root, 'tests/web/page_support.mjs')));

const [programArgument, siteArgument, runsText] = process.argv.slice(2);
const program = path.resolve(programArgument);
const site = path.resolve(siteArgument);
const runs = Number(runsText ?? 11);
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quenvar-web-bench-'));

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// Seeded noise, alpha included, as bench/run.sh's "noise" inputs.
function noisePixels(side) {
  const pixels = Buffer.alloc(side * side * 4);
  let state = 12345;
  for (let i = 0; i < pixels.length; i += 1) {
    state = (state * 1103515245 + 12345) >>> 0;
    pixels[i] = state >>> 24;
  }
  return pixels;
}

const headless = { ...process.env };
delete headless.DISPLAY;
delete headless.WAYLAND_DISPLAY;

function makeInputs() {
  const side = 512;
  const pixels = noisePixels(side);
  fs.writeFileSync(path.join(scratch, 'noise_512.png'), makePng(side, side, pixels));
  const lines = [];
  for (let y = 0; y < side; y += 1) {
    const words = [];
    for (let x = 0; x < side; x += 1) {
      words.push(pixels.readUInt32LE((y * side + x) * 4).toString(16).padStart(8, '0'));
    }
    lines.push(words.join(','));
  }
  fs.writeFileSync(path.join(scratch, 'noise_512_t.csv'), lines.join('\n') + '\n');
  spawnSync(program, ['noise_512.png'], { cwd: scratch, env: headless });
  return ['noise_512.png', 'noise_512_.dsm', 'noise_512_t.csv'];
}

// Wall time of whole headless runs of the native program, each on a fresh
// copy of the input.
function nativeMilliseconds(name) {
  const times = [];
  for (let i = 0; i < runs; i += 1) {
    const folder = fs.mkdtempSync(path.join(scratch, 'native-'));
    fs.copyFileSync(path.join(scratch, name), path.join(folder, name));
    const start = process.hrtime.bigint();
    const run = spawnSync(program, [name], { cwd: folder, env: headless });
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (run.status !== 0) {
      throw new Error(`${program} ${name}: exit status ${run.status}`);
    }
    fs.rmSync(folder, { recursive: true });
  }
  return median(times);
}

// Load time: navigation start to the converter being ready, fresh each time
// (no cache), with the files sent compressed or not, and optionally over an
// emulated link.
async function loadMilliseconds(browser, compress, network) {
  const server = await serveFolder(site, { compress });
  const times = [];
  let sentPerLoad = 0;
  for (let i = 0; i < runs; i += 1) {
    const page = await browser.newPage();
    await page.setCacheEnabled(false);
    if (network) {
      await page.emulateNetworkConditions(network);
    }
    const before = server.sent();
    await page.goto(server.url);
    await page.waitForFunction(() => document.body.dataset.ready === 'true');
    times.push(await page.evaluate(() => performance.now()));
    sentPerLoad = server.sent() - before;
    await page.close();
  }
  server.close();
  return { milliseconds: median(times), bytes: sentPerLoad };
}

// Time to ready of the page opened from disk (a file:// address).
async function diskMilliseconds(browser) {
  const times = [];
  for (let i = 0; i < runs; i += 1) {
    const page = await browser.newPage();
    await page.setCacheEnabled(false);
    await page.goto(pathToFileURL(path.join(site, 'index.html')).href);
    await page.waitForFunction(() => document.body.dataset.ready === 'true');
    times.push(await page.evaluate(() => performance.now()));
    await page.close();
  }
  return median(times);
}

// In-page time of the conversion call (reading the input from the in-memory
// folder, converting, writing the output there), as the page reports it,
// the time from the page taking the file to its result shown (reading the
// file, the call, the result and preview drawn), as the page reports it,
// and the time from the benchmark choosing the file (through the browser's
// remote protocol) to seeing the result.
async function pageMilliseconds(page, name, counter) {
  const calls = [];
  const wholes = [];
  const shown = [];
  const input = await page.$('#file');
  for (let i = 0; i < runs; i += 1) {
    const start = process.hrtime.bigint();
    await input.uploadFile(path.join(scratch, name));
    counter.runs += 1;
    await page.waitForFunction((count) => document.body.dataset.runs === String(count), { timeout: 60000, polling: 1 }, counter.runs);
    wholes.push(Number(process.hrtime.bigint() - start) / 1e6);
    const result = await page.$eval('#results .result:last-child', (item) => ({ ...item.dataset }));
    calls.push(Number(result.milliseconds));
    shown.push(Number(result.shownMilliseconds));
  }
  return { call: median(calls), shown: median(shown), whole: median(wholes) };
}

const inputs = makeInputs();
const browser = await launchChromium(puppeteer, path.join(scratch, 'profile'));
try {
  const sizes = Object.fromEntries(
    fs.readdirSync(site).map((file) => [file, fs.statSync(path.join(site, file)).size]),
  );
  console.log('files:', JSON.stringify(sizes));
  const pageBytes = fs.readFileSync(path.join(site, 'index.html'));
  console.log(`index.html gzip -9: ${zlib.gzipSync(pageBytes, { level: 9 }).length} bytes`);
  const plain = await loadMilliseconds(browser, false, null);
  const gzip = await loadMilliseconds(browser, true, null);
  const slow = await loadMilliseconds(browser, true, { download: 10e6 / 8, upload: 5e6 / 8, latency: 40 });
  console.log(`load, loopback, uncompressed: ${plain.milliseconds.toFixed(1)} ms, ${plain.bytes} bytes`);
  console.log(`load, loopback, gzip -9: ${gzip.milliseconds.toFixed(1)} ms, ${gzip.bytes} bytes`);
  console.log(`load, 10 Mbit/s with 40 ms latency, gzip -9: ${slow.milliseconds.toFixed(1)} ms`);
  console.log(`load, opened from disk: ${(await diskMilliseconds(browser)).toFixed(1)} ms`);

  const server = await serveFolder(site);
  const page = await browser.newPage();
  await page.goto(server.url);
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  const counter = { runs: 0 };
  for (const name of inputs) {
    const inPage = await pageMilliseconds(page, name, counter);
    const native = nativeMilliseconds(name);
    console.log(
      `${name}: page call ${inPage.call.toFixed(1)} ms, page taken to shown ${inPage.shown.toFixed(1)} ms, ` +
        `chosen to seen ${inPage.whole.toFixed(1)} ms, ` +
        `native whole run ${native.toFixed(1)} ms, call/native ${(inPage.call / native).toFixed(2)}`,
    );
  }
  server.close();
} finally {
  await browser.close();
  fs.rmSync(scratch, { recursive: true, force: true });
}
