// The converter's page in Debian's headless chromium, driven as a person
// would drive it: files chosen in the page's file input or dropped on it,
// each message dialog read and dismissed with the keyboard, the outputs
// downloaded through their links. Every file of the table goes through one
// page, one after another; then several files at once, hostile names and
// sizes, the transparency view, and the page opened from disk.
//
// For each input the Linux program (headless) gives the expected run: its
// output bytes, exit status and lines on standard error. The page must give
// the same bytes under the same name, the same status and lines, the dialogs
// of the table (whose "caption: text" the headless program also wrote) with
// the page's English line under each and in its description, a run that
// converts with lines on standard error shown and counted as a warning, a
// DSM's label with its C declaration, and a canvas named by its file showing
// the rows that lie in the store at twice their size, a tiny one enlarged to
// at least 64 pixels wide with its zoom said. The page runs under its
// Content-Security-Policy and no console error may appear.
//
//   QUENVAR_PROGRAM  the Linux program (default build/quenvar)
//   QUENVAR_SITE     the built page (default build-web)
//   QUENVAR_SHOTS    a folder for screenshots of the page (optional)
import { test as nodeTest, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import zlib from 'node:zlib';
import puppeteer from 'puppeteer-core';

import { serveFolder, launchChromium, makePng, decodeRgbaPng } from './page_support.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const program = path.resolve(root, process.env.QUENVAR_PROGRAM ?? 'build/quenvar');
const site = path.resolve(root, process.env.QUENVAR_SITE ?? 'build-web');
const shots = process.env.QUENVAR_SHOTS ? path.resolve(process.env.QUENVAR_SHOTS) : null;
const pngsuite = path.join(root, 'tests/data/pngsuite');

// Each dialog's caption and text as the program shows them, and a word of
// the page's English line under it.
const usage = { caption: '形式不明', text: 'Quenvar [fname]\n fname := *.csv|*.dsm|*.png\n', english: /\.png, \.dsm or \.csv/ };
const fileError = { caption: 'ファイルエラー', text: 'ファイルエラー', english: /could not be read/ };
const widthLimit = { caption: 'ファイルエラー', text: '横幅が512を超えました', english: /wider than 512 pixels/ };

// The 600 x 2 image whose width is past the limit.
function widePng() {
  const pixels = Buffer.alloc(600 * 2 * 4);
  for (let i = 0; i < pixels.length; i += 4) {
    pixels.writeUInt32BE(0x336699ff, i);
  }
  return makePng(600, 2, pixels);
}

// An RGBA image of the given size, each texel its own colour.
function smallPng(width, height) {
  const pixels = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; i += 1) {
    pixels.set([(40 + 80 * i) & 0xff, (200 + 50 * i) & 0xff, (120 * i) & 0xff, 0xff], i * 4);
  }
  return makePng(width, height, pixels);
}

// A DSM whose data lines hold `count` texel words (the last line padded).
function dsmOfWords(name, count) {
  const label = name.slice(0, name.indexOf('.'));
  const lines = [`.global My_texture_${label}`, `My_texture_${label}:`];
  for (let i = 0; i < count; i += 2) {
    const word = (n) => (n < count ? (0xff000000 | (n * 0x0a0b0c)) >>> 0 : 0).toString(16).padStart(8, '0');
    lines.push(`iyx 0x${word(i + 1)}, 0x${word(i)} `);
  }
  return Buffer.from(`${lines.join('\n')}\n`);
}

// Each input: the name the page gets (the command tail), its bytes, the
// dialogs the page shows, in order, and what else the page must show: a run
// that converts with the program's lines on standard error is a warning
// (`warns` where the table knows it must be one), a DSM output's label and
// its C declaration, the zoom of a tiny image.
const cases = [
  {
    what: 'the example texture',
    name: 'wall.png',
    from: path.join(root, 'examples/wall.png'),
    dialogs: [],
    declaration: 'extern const uint32_t My_texture_wall_[]; /* 64 x 64 */',
  },
  { what: 'RGBA', name: 'basn6a08.png', from: path.join(pngsuite, 'basn6a08.png'), dialogs: [] },
  {
    what: 'RGB',
    name: 'basn2c08.png',
    from: path.join(pngsuite, 'basn2c08.png'),
    dialogs: [],
    warns: true,
    declaration: 'extern const uint32_t My_texture_basn2c08_[]; /* 768 words: the raw bytes of 32 x 32 8-bit RGB pixels */',
  },
  { what: 'palette', name: 'basn3p08.png', from: path.join(pngsuite, 'basn3p08.png'), dialogs: [], warns: true },
  { what: '16-bit', name: 'basn6a16.png', from: path.join(pngsuite, 'basn6a16.png'), dialogs: [], warns: true },
  { what: 'interlaced', name: 'basi6a08.png', from: path.join(pngsuite, 'basi6a08.png'), dialogs: [] },
  {
    what: 'wide',
    name: 'wide.png',
    bytes: widePng(),
    dialogs: [widthLimit],
    noTexels: true,
    warns: true,
    declaration: 'extern const uint32_t My_texture_wide_[]; /* no texels: the image is 600 pixels wide, over 512 */',
  },
  {
    what: 'a 1 x 1 image',
    name: 'dot.png',
    bytes: smallPng(1, 1),
    dialogs: [],
    zoom: 32 * 2,
    declaration: 'extern const uint32_t My_texture_dot_[]; /* 1 x 1 */',
  },
  { what: 'a 3 x 2 image', name: 'tiny.png', bytes: smallPng(3, 2), dialogs: [], zoom: 11 * 2 },
  {
    what: 'more rows than the store holds',
    name: 'tall.png',
    bytes: makePng(512, 513, Buffer.alloc(512 * 513 * 4, 0x7f)),
    dialogs: [],
    rowsLeftOut: true,
    declaration: 'extern const uint32_t My_texture_tall_[]; /* 512 x 512: the first 512 of 513 rows */',
  },
  { what: 'a DSM of 7 x 5 texel words, no square', name: 'odd7x5_.dsm', bytes: dsmOfWords('odd7x5_.dsm', 35), dialogs: [] },
  { what: 'broken', name: 'xcrn0g04.png', from: path.join(pngsuite, 'xcrn0g04.png'), dialogs: [fileError] },
  {
    what: 'CSV with CR LF',
    name: 'crlf.csv',
    bytes: Buffer.from('ff0000ff,ff00ff00,ffff0000\r\n80402010,00000000,ffffffff\r\n'),
    dialogs: [],
  },
  { what: 'empty CSV (the PNG cannot be written)', name: 'empty.csv', bytes: Buffer.alloc(0), dialogs: [fileError] },
  { what: 'DSM', name: 'f3x3_.dsm', from: path.join(root, 'tests/data/f3x3_.dsm'), dialogs: [] },
  { what: 'CSV', name: 'f3x3.csv', from: path.join(root, 'tests/data/f3x3.csv'), dialogs: [] },
  { what: 'unknown extension', name: 'notes.txt', bytes: Buffer.from('ff0000ff\n'), dialogs: [usage] },
  { what: 'a dot before the extension', name: 'my.tex.png', from: path.join(root, 'examples/wall.png'), dialogs: [usage] },
];


// A PNG of 66 bytes that claims 10000 x 10000 8-bit RGBA pixels and holds
// one deflated zero byte.
function tinyHugePng() {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const framed = Buffer.alloc(12 + data.length);
    framed.writeUInt32BE(data.length, 0);
    body.copy(framed, 4);
    framed.writeUInt32BE(zlib.crc32 ? zlib.crc32(body) : crc32(body), 8 + data.length);
    return framed;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(10000, 0);
  header.writeUInt32BE(10000, 4);
  header[8] = 8;
  header[9] = 6;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(Buffer.alloc(1))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) {
    c ^= byte;
    for (let k = 0; k < 8; k += 1) {
      c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    }
  }
  return (c ^ 0xffffffff) >>> 0;
}

let scratch;
let server;
let browser;
let page;
let downloads; // the browser's CDP session for downloads
let batches = 0;
// Each test is bounded, so a page or browser that stops answering fails the
// test that met it, and the run goes on to its end.
const testTimeoutMs = 120000;
function test(name, body) {
  return nodeTest(name, { timeout: testTimeoutMs }, body);
}

let pagesOpened = 0; // tabs the page was opened in, each one request
const consoleErrors = [];
const requests = [];

function watch(watched) {
  watched.on('console', (message) => {
    if (message.type() === 'error' || message.type() === 'warning') {
      consoleErrors.push(`${message.type()}: ${message.text()}`);
    }
  });
  watched.on('pageerror', (error) => consoleErrors.push(`page error: ${error.message}`));
  watched.on('request', (request) => requests.push(request.url()));
}

function writeInput(entry, folder = fs.mkdtempSync(path.join(scratch, 'input-'))) {
  const file = path.join(folder, entry.name);
  fs.writeFileSync(file, entry.bytes ?? fs.readFileSync(entry.from));
  return file;
}

// The Linux program's run on a copy of the input (a folder is made as a
// folder), without a display.
function expectedRun(inputPath) {
  const folder = fs.mkdtempSync(path.join(scratch, 'linux-'));
  const name = path.basename(inputPath);
  if (fs.statSync(inputPath).isDirectory()) {
    fs.mkdirSync(path.join(folder, name));
  } else {
    fs.copyFileSync(inputPath, path.join(folder, name));
  }
  const run = spawnSync('env', ['-u', 'DISPLAY', '-u', 'WAYLAND_DISPLAY', program, name], { cwd: folder, timeout: 60000 });
  assert.equal(run.error, undefined, `the Linux program on ${name}: ${run.error}`);
  const outputs = fs.readdirSync(folder).filter((file) => file !== name);
  const stderr = run.stderr.toString('utf8');
  return {
    status: run.status,
    stderr,
    lines: stderr.split('\n').filter((line) => line.startsWith('quenvar: ')).map(pageLineOf),
    output: outputs.length > 0 ? { name: outputs[0], bytes: fs.readFileSync(path.join(folder, outputs[0])) } : null,
  };
}

// A line of the program's as the page shows it: the usage line's pointer to
// the manual page, which the page's users do not have, points at the page's
// own table instead.
function pageLineOf(line) {
  return line.replace(/; see man quenvar (\(quenvar [^()]*\))$/, '; see the table at the top of this page $1');
}

// What a run of the program is to the page: failed (no output), warned
// (converted, with the program's lines saying what is amiss), or converted.
function kindOfRun(expected) {
  return expected.status !== 0 ? 'failed' : expected.lines.length > 0 ? 'warned' : 'converted';
}

// The name and description assistive technology gets for an element.
async function accessibleOf(selector, on = page) {
  const handle = await on.$(selector);
  const node = await on.accessibility.snapshot({ root: handle, interestingOnly: false });
  await handle.dispose();
  return { role: node?.role, name: node?.name ?? '', description: node?.description ?? '' };
}

// Answers every dialog of the batch now running with Enter, as a keyboard
// user would, until the batch has ended. `whileOpen` runs once, with the
// first dialog open. Returns the dialogs.
async function answerDialogs(on = page, whileOpen = null) {
  batches += 1;
  const dialogs = [];
  for (;;) {
    await on.waitForFunction(
      (count) => document.getElementById('message').open || document.body.dataset.batches === String(count),
      { timeout: 60000 },
      batches,
    );
    const open = await on.$eval('#message', (dialog) => dialog.open);
    if (!open) {
      break;
    }
    dialogs.push({
      ...(await on.evaluate(() => ({
        caption: document.getElementById('message-caption').textContent,
        text: document.getElementById('message-text').textContent,
        english: document.getElementById('message-english').textContent,
        focused: document.activeElement.id,
      }))),
      accessible: await accessibleOf('#message', on),
    });
    if (shots && dialogs.length === 1) {
      await on.screenshot({ path: path.join(shots, `dialog-${dialogs[0].text.length}.png`) });
    }
    if (whileOpen && dialogs.length === 1) {
      await whileOpen();
    }
    const shown = await on.evaluate(() => Number(document.body.dataset.dialogs));
    await on.keyboard.press('Enter');
    // Closed, or closed and the next one open already.
    await on.waitForFunction(
      (count) => !document.getElementById('message').open || Number(document.body.dataset.dialogs) > count,
      {},
      shown,
    );
  }
  return dialogs;
}

// What the page shows for each file of the last batch.
function shownResults(on = page) {
  return on.evaluate(() =>
    Array.from(document.querySelectorAll('#results .result'), (item) => ({
      heading: item.querySelector('.result-heading').textContent,
      status: Number(item.dataset.exitStatus),
      kind: item.dataset.kind,
      outcome: item.querySelector('.outcome').textContent,
      lines: item.querySelector('.lines')?.textContent.split('\n') ?? [],
      said: item.querySelector('.said') && {
        warning: item.querySelector('.said').classList.contains('warning'),
        error: item.querySelector('.said').classList.contains('error'),
        heading: item.querySelector('.said h4').textContent,
        headingColour: getComputedStyle(item.querySelector('.said')).borderLeftColor,
      },
      label: item.querySelector('.declaration .label')?.textContent ?? null,
      declaration: item.querySelector('.c-declaration')?.textContent ?? null,
      declarationNote: item.querySelector('.declaration p')?.textContent ?? null,
      shownWidth: item.querySelector('canvas')?.getBoundingClientRect().width ?? null,
      zoom: Number(item.querySelector('canvas')?.dataset.zoom ?? NaN),
      caption: item.querySelector('figcaption')?.textContent ?? null,
      download: item.querySelector('.download')?.download ?? null,
      notice: item.querySelector('.notice')?.textContent ?? null,
      hasPreview: item.querySelector('canvas') !== null,
      wasmBytes: Number(item.dataset.wasmBytes),
    })),
  );
}

async function chooseFiles(files, on = page) {
  const input = await on.$('#file');
  await input.uploadFile(...files);
}

// Drops files or folders of the disk on the drop zone, as a drag from a
// file manager would.
async function dropPaths(paths) {
  const box = await (await page.$('#drop')).boundingBox();
  const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const data = { items: [], files: paths, dragOperationsMask: 1 };
  const session = await page.createCDPSession();
  for (const type of ['dragEnter', 'dragOver', 'drop']) {
    await session.send('Input.dispatchDragEvent', { type, ...at, data });
  }
  await session.detach();
}

// Follows a link (the focused element when `selector` is null, with Enter)
// and returns the file the browser saved.
const downloadTimeoutMs = 30000;
const enterAgainAfterMs = 3000;
async function download(selector, on = page) {
  const folder = fs.mkdtempSync(path.join(scratch, 'download-'));
  await downloads.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: folder, eventsEnabled: true });
  let listen = null;
  let timer = null;
  const done = new Promise((resolve, reject) => {
    listen = (event) => {
      if (event.state === 'completed' || event.state === 'canceled') {
        (event.state === 'completed' ? resolve : reject)(event);
      }
    };
    downloads.on('Browser.downloadProgress', listen);
    timer = setTimeout(() => reject(new Error(`no download ended within ${downloadTimeoutMs} ms`)), downloadTimeoutMs);
  });
  let began = false;
  const begin = () => {
    began = true;
  };
  downloads.on('Browser.downloadWillBegin', begin);
  if (selector) {
    // A real click, as a user's: Chromium lets a page start further
    // downloads only from a user's gesture.
    await on.click(selector);
  } else {
    await on.keyboard.press('Enter');
    // Headless Chromium has been seen to let an Enter on a link just
    // reached with Tab go by without a download beginning (one case, in
    // most runs of an earlier form of this function, which then waited for
    // ever). A user then presses Enter again; so does the test, once, only
    // when no download has begun, and says so.
    const pressed = Date.now();
    while (!began && Date.now() - pressed < enterAgainAfterMs) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    if (!began) {
      console.error(`# no download began ${enterAgainAfterMs} ms after Enter on the link: Enter pressed again`);
      await on.keyboard.press('Enter');
    }
  }
  downloads.off('Browser.downloadWillBegin', begin);
  try {
    await done;
  } catch (error) {
    const link = await on.evaluate(
      (chosen) => (chosen ? document.querySelector(chosen) : document.activeElement)?.outerHTML.slice(0, 300),
      selector,
    );
    throw new Error(`${error.message ?? error.state}; the link: ${link}; in the folder: ${fs.readdirSync(folder)}`);
  } finally {
    clearTimeout(timer);
    downloads.off('Browser.downloadProgress', listen);
  }
  const saved = fs.readdirSync(folder);
  assert.equal(saved.length, 1);
  return { name: saved[0], bytes: fs.readFileSync(path.join(folder, saved[0])) };
}

// The canvas's pixels (the nth preview of the batch), red, green, blue and
// alpha bytes.
async function canvasPixels(nth = 0) {
  const shown = await page.evaluate((index) => {
    const canvas = document.querySelectorAll('#results canvas')[index];
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let text = '';
    for (let i = 0; i < data.length; i += 0x8000) {
      text += String.fromCharCode(...data.subarray(i, i + 0x8000));
    }
    return { width: canvas.width, height: canvas.height, base64: btoa(text) };
  }, nth);
  return { width: shown.width, height: shown.height, pixels: Buffer.from(shown.base64, 'base64') };
}

// The texel words a run left in the store, and the image's size: the data
// lines of a DSM output hold the store's words in pairs (the later word
// first); a PNG output holds them row by row.
function storeOfRun(input, output) {
  if (output.name.endsWith('.dsm')) {
    const words = [];
    for (const line of output.bytes.toString('latin1').split('\n')) {
      const match = /^iyx 0x([0-9a-f]{8}), 0x([0-9a-f]{8}) $/.exec(line);
      if (match) {
        words.push(parseInt(match[2], 16), parseInt(match[1], 16));
      }
    }
    return { width: input.readUInt32BE(16), height: input.readUInt32BE(20), words };
  }
  const image = decodeRgbaPng(output.bytes);
  const words = [];
  for (let i = 0; i < image.pixels.length; i += 4) {
    words.push(image.pixels.readUInt32LE(i));
  }
  return { width: image.width, height: image.height, words };
}

// The preview as the program draws it: every texel of the rows that lie in
// the store (262,144 words) as 2 x 2 opaque pixels; the canvas holds those
// rows only.
function expectedCanvas(store) {
  const rows = Math.min(store.height, Math.floor(262144 / store.width));
  const width = 2 * store.width;
  const height = 2 * rows;
  const pixels = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const at = (y * width + x) * 4;
      const word = store.words[(y >> 1) * store.width + (x >> 1)] ?? 0;
      pixels[at] = word & 0xff;
      pixels[at + 1] = (word >>> 8) & 0xff;
      pixels[at + 2] = (word >>> 16) & 0xff;
      pixels[at + 3] = 0xff;
    }
  }
  return { width, height, pixels };
}

// The entries of a zip whose files are stored, by name.
function storedZipEntries(bytes) {
  const entries = new Map();
  for (let at = 0; bytes.readUInt32LE(at) === 0x04034b50; ) {
    assert.equal(bytes.readUInt16LE(at + 8), 0, 'stored, not compressed');
    const size = bytes.readUInt32LE(at + 18);
    const nameLength = bytes.readUInt16LE(at + 26);
    const extra = bytes.readUInt16LE(at + 28);
    const name = bytes.toString('utf8', at + 30, at + 30 + nameLength);
    const body = bytes.subarray(at + 30 + nameLength + extra, at + 30 + nameLength + extra + size);
    assert.equal(bytes.readUInt32LE(at + 14), crc32(body), `${name}: CRC-32`);
    entries.set(name, body);
    at += 30 + nameLength + extra + size;
  }
  return entries;
}

// Screenshots of the page as it stands, at a desktop's and a phone's size.
async function shootBoth(name) {
  if (!shots) {
    return;
  }
  for (const [width, height] of [
    [1280, 800],
    [390, 844],
  ]) {
    await page.setViewport({ width, height });
    await page.screenshot({ path: path.join(shots, `${name}-${width}x${height}.png`) });
    await page.screenshot({ path: path.join(shots, `${name}-${width}x${height}-full.png`), fullPage: true });
  }
  await page.setViewport({ width: 1000, height: 900 });
}

function sameDialogs(shown, wanted) {
  assert.deepEqual(
    shown.map(({ caption, text }) => ({ caption, text })),
    wanted.map(({ caption, text }) => ({ caption, text })),
  );
  shown.forEach((dialog, i) => {
    assert.match(dialog.english, wanted[i].english, 'the English line under the dialog');
    assert.equal(dialog.focused, 'message-ok', 'OK has the focus');
    assert.equal(dialog.accessible.role, 'dialog');
    assert.equal(dialog.accessible.name, dialog.caption);
    const spaced = (text) => text.replace(/\s+/g, ' ').trim();
    assert.equal(spaced(dialog.accessible.description), spaced(`${dialog.text} ${dialog.english}`), 'described in both');
  });
}

before(async () => {
  assert.ok(fs.existsSync(program), `no program at ${program}: build it with scripts/build.sh --program`);
  assert.ok(fs.existsSync(path.join(site, 'index.html')), `no page in ${site}: build it with scripts/build-web.sh`);
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'quenvar-web-'));
  if (shots) {
    fs.mkdirSync(shots, { recursive: true });
  }
  server = await serveFolder(site);
  browser = await launchChromium(puppeteer, path.join(scratch, 'profile'));
  downloads = await browser.target().createCDPSession();
  await openPage();
});

// The page in a new tab, as a user opens it again, its batches counted anew.
async function openPage() {
  await page?.close();
  page = await browser.newPage();
  batches = 0;
  pagesOpened += 1;
  watch(page);
  await page.setViewport({ width: 1000, height: 900 });
  await page.goto(server.url);
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
}

after(async () => {
  await browser?.close();
  server?.close();
  if (scratch) {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

test('the page is labelled, ready for the keyboard, and its policy allows only what it uses', async () => {
  const shown = await page.evaluate(() => {
    const input = document.getElementById('file');
    return {
      label: input.labels[0]?.textContent,
      disabled: input.disabled,
      multiple: input.multiple,
      lang: document.documentElement.lang,
      policy: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content,
      icons: Array.from(document.querySelectorAll('link[rel=icon]'), (link) => link.href.slice(0, 22)),
    };
  });
  assert.equal(shown.label, 'Choose .png, .dsm or .csv files, or drop them here');
  assert.equal(shown.disabled, false);
  assert.equal(shown.multiple, true);
  assert.equal(shown.lang, 'en');
  assert.match(shown.policy, /^default-src 'none'; script-src 'sha256-[^']+' 'wasm-unsafe-eval'; style-src 'sha256-[^']+'; img-src data:;/);
  assert.deepEqual(shown.icons, ['data:image/png;base64,', 'data:image/png;base64,']);
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'file');
});

for (const entry of cases) {
  test(`${entry.what}: ${entry.name}`, async () => {
    const file = writeInput(entry);
    const expected = expectedRun(file);
    await chooseFiles([file]);
    const dialogs = await answerDialogs();
    const [shown] = await shownResults();

    sameDialogs(dialogs, entry.dialogs);
    for (const dialog of dialogs) {
      assert.ok(expected.stderr.includes(`${dialog.caption}: ${dialog.text}`), 'the headless program said the same');
    }
    assert.equal(shown.status, expected.status);
    assert.deepEqual(shown.lines, expected.lines);
    assert.ok(await page.evaluate(() => document.activeElement.classList.contains('result-heading')));
    if (entry.warns) {
      assert.equal(kindOfRun(expected), 'warned', 'the table and the program agree that it warns');
    }
    assert.equal(shown.kind, entry.rowsLeftOut ? 'warned' : kindOfRun(expected));
    const outcomes = {
      failed: /^Not converted/,
      warned: entry.noTexels
        ? /^Converted with a warning in .*: the DSM holds no texels/
        : entry.rowsLeftOut
          ? /^Converted with a warning in .*: only the first 512 of the 513 rows fit/
          : /^Converted with (a warning|warnings) in /,
      converted: /^Converted in [0-9.]+ ms\.$/,
    };
    assert.match(shown.outcome, outcomes[shown.kind]);
    if (expected.lines.length > 0) {
      const heading = shown.kind === 'failed' ? 'Error' : expected.lines.length > 1 ? 'Warnings' : 'Warning';
      assert.deepEqual([shown.said.warning, shown.said.error, shown.said.heading], [shown.kind === 'warned', shown.kind === 'failed', heading]);
    } else {
      assert.equal(shown.said, null);
    }
    assert.doesNotMatch(await page.$eval('#results', (list) => list.textContent), /man quenvar/);

    assert.equal(shown.download !== null, expected.output !== null);
    if (expected.output) {
      await page.keyboard.press('Tab');
      assert.ok(await page.evaluate(() => document.activeElement.classList.contains('download')));
      const saved = await download(null);
      assert.equal(saved.name, expected.output.name);
      assert.ok(saved.bytes.equals(expected.output.bytes), `${saved.name} differs from the program's`);
    }
    if (shots) {
      await page.screenshot({ path: path.join(shots, `result-${entry.name}.png`), fullPage: true });
    }
    if (expected.output?.name.endsWith('.dsm')) {
      assert.equal(shown.label, `My_texture_${expected.output.name.slice(0, expected.output.name.indexOf('.'))}`);
      assert.ok(shown.declaration.startsWith(`extern const uint32_t ${shown.label}[]; /* `), shown.declaration);
      assert.equal(shown.declaration, entry.declaration ?? shown.declaration);
    } else {
      assert.equal(shown.declaration, null);
    }
    assert.equal(shown.hasPreview, expected.status === 0 && !entry.noTexels);
    if (shown.hasPreview) {
      const canvas = await canvasPixels();
      const store = storeOfRun(fs.readFileSync(file), expected.output);
      const want = expectedCanvas(store);
      assert.deepEqual([canvas.width, canvas.height], [want.width, want.height]);
      assert.ok(canvas.pixels.equals(want.pixels), 'the canvas is the image at twice its size');
      // Shown at least 64 pixels wide, enlarged by whole pixels no more than
      // that takes, and the zoom said.
      const enlarged = shown.shownWidth / canvas.width;
      assert.ok(shown.shownWidth >= 64 && Number.isInteger(enlarged), `${shown.shownWidth} pixels wide`);
      assert.ok(enlarged === 1 || shown.shownWidth - canvas.width < 64, `enlarged ${enlarged} times`);
      assert.equal(shown.zoom, shown.shownWidth / store.width);
      assert.equal(shown.zoom, entry.zoom ?? shown.zoom);
      const accessible = await accessibleOf('#results canvas');
      assert.equal(accessible.role, 'image');
      assert.ok(accessible.name.startsWith(`${entry.name}: `), accessible.name);
      assert.ok(accessible.name.endsWith(`shown at ${shown.zoom} times ${store.width * store.height === 1 ? 'its' : 'their'} size`), accessible.name);
      assert.ok(shown.caption.startsWith(accessible.name.slice(entry.name.length + 2)), shown.caption);
    }
  });
}

test('a tiny PNG of 10000 x 10000 pixels: answered at once, no canvas, memory kept small', async () => {
  const file = writeInput({ name: 'huge.png', bytes: tinyHugePng() });
  assert.equal(fs.statSync(file).size, 66);
  const expected = expectedRun(file);
  await chooseFiles([file]);
  let okPressed = 0;
  batches += 1;
  await page.waitForFunction(() => document.getElementById('message').open, { timeout: 10000 });
  assert.equal(await page.$eval('#message-text', (text) => text.textContent), widthLimit.text);
  await page.keyboard.press('Enter');
  okPressed = Date.now();
  await page.waitForFunction((count) => document.body.dataset.batches === String(count), { timeout: 2000 }, batches);
  assert.ok(Date.now() - okPressed < 2000);
  const [shown] = await shownResults();
  assert.equal(shown.status, expected.status);
  assert.deepEqual(shown.lines, expected.lines);
  assert.equal(shown.hasPreview, false);
  assert.match(shown.outcome, /the DSM holds no texels, as the image is 10000 pixels wide/);
  assert.ok(shown.wasmBytes < 100 * 1024 * 1024, `${shown.wasmBytes} bytes of module memory`);
  const saved = await download('#results .download');
  assert.ok(saved.bytes.equals(expected.output.bytes));
});

test("the program's limits and reasons: a name of 255 bytes, a dropped folder", async () => {
  const longName = writeInput({ name: `${'a'.repeat(251)}.png`, from: path.join(root, 'examples/wall.png') });
  const folderInput = path.join(fs.mkdtempSync(path.join(scratch, 'input-')), 'textures.png');
  fs.mkdirSync(folderInput);
  const inputs = [
    { file: longName, give: () => chooseFiles([longName]), reason: 'File name too long' },
    { file: folderInput, give: () => dropPaths([folderInput]), reason: 'Is a directory' },
  ];
  for (const input of inputs) {
    const expected = expectedRun(input.file);
    assert.equal(expected.status, 255);
    assert.ok(expected.lines[0].endsWith(`: ${input.reason}`), expected.stderr);
    await input.give();
    const dialogs = await answerDialogs();
    sameDialogs(dialogs, [fileError]);
    const [shown] = await shownResults();
    assert.equal(shown.status, 255);
    assert.deepEqual(shown.lines, expected.lines);
    assert.equal(shown.download, null);
  }
});

test('several files at once, and one dropped during their run, converted in turn with their own results and one zip', async () => {
  const folder = fs.mkdtempSync(path.join(scratch, 'input-'));
  const entries = [
    { name: 'wall.png', from: path.join(root, 'examples/wall.png') },
    { name: 'wide.png', bytes: widePng() },
    { name: 'f3x3.csv', from: path.join(root, 'tests/data/f3x3.csv') },
  ];
  const files = entries.map((entry) => writeInput(entry, folder));
  const late = writeInput({ name: 'notes.txt', bytes: Buffer.from('ff0000ff\n') });
  const expected = [...files, late].map((file) => expectedRun(file));
  await dropPaths(files);
  const dialogs = await answerDialogs(page, async () => {
    await shootBoth('dialog');
    await page.focus('#message-ok'); // a new viewport leaves nothing focused
    await dropPaths([late]);
  });
  sameDialogs(dialogs, [widthLimit, usage]);
  const shown = await shownResults();
  assert.deepEqual(
    shown.map((result) => result.heading),
    ['wall.png → wall_.dsm', 'wide.png → wide_.dsm', 'f3x3.csv → f3x3.png', 'notes.txt: no output'],
  );
  assert.equal(
    await page.$eval('#batch-heading', (heading) => heading.textContent),
    '4 files: 2 converted, 1 converted with a warning, 1 not converted',
  );
  const names = [];
  for (let i = 0; i < 2; i += 1) {
    names.push((await accessibleOf(`#results .result:nth-child(${2 * i + 1}) canvas`)).name);
  }
  assert.ok(names[0].startsWith('wall.png: ') && names[1].startsWith('f3x3.csv: '), `${names}`);
  assert.deepEqual(
    shown.map((result) => result.hasPreview),
    [true, false, true, false],
  );
  shown.forEach((result, i) => {
    assert.equal(result.status, expected[i].status);
    assert.deepEqual(result.lines, expected[i].lines);
  });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'batch-heading');
  for (let i = 0; i < 3; i += 1) {
    const saved = await download(`#results .result:nth-child(${i + 1}) .download`);
    assert.equal(saved.name, expected[i].output.name);
    assert.ok(saved.bytes.equals(expected[i].output.bytes), `${saved.name} differs from the program's`);
  }
  // The clicks above moved the focus to the last link; from the heading
  // again, the zip is the next stop.
  await page.focus('#batch-heading');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'zip');
  const zip = await download(null);
  assert.equal(zip.name, 'quenvar-outputs.zip');
  const zipped = storedZipEntries(zip.bytes);
  assert.deepEqual([...zipped.keys()], expected.slice(0, 3).map((run) => run.output.name));
  for (const run of expected.slice(0, 3)) {
    assert.ok(zipped.get(run.output.name).equals(run.output.bytes), `${run.output.name} in the zip`);
  }
  await shootBoth('batch');
});

test('saved names that differ from the shown ones are pointed out', async () => {
  // A tab of its own: after the batches above, Chromium 156's tab stopped
  // answering here, as a user's long-used tab may.
  await openPage();
  const named = [
    { name: 'a<b>:c"d.png', from: path.join(root, 'examples/wall.png') },
    { name: '.csv', from: path.join(root, 'tests/data/f3x3.csv') },
  ];
  for (const entry of named) {
    const file = writeInput(entry);
    const expected = expectedRun(file);
    await chooseFiles([file]);
    await answerDialogs();
    const [shown] = await shownResults();
    assert.equal(shown.download, expected.output.name);
    const saved = await download('#results .download');
    assert.notEqual(saved.name, expected.output.name);
    assert.ok(shown.notice?.startsWith(`Your browser saves it as “${saved.name}”, not “${expected.output.name}”`), shown.notice);
    if (expected.output.name.endsWith('.dsm')) {
      assert.equal(shown.declaration, null, 'no declaration of a label that is no C name');
      assert.match(shown.declarationNote, /^Label: My_texture_a<b>:c"d_\. It is no name a C program can declare/);
    }
    assert.ok(saved.bytes.equals(expected.output.bytes));
    await shootBoth(`notice-${entry.name.length}`);
  }
  const file = writeInput({ name: 'plain.csv', from: path.join(root, 'tests/data/f3x3.csv') });
  await chooseFiles([file]);
  await answerDialogs();
  assert.equal((await shownResults())[0].notice, null);
});

test('the transparency switch draws the same pixels over a checkerboard', async () => {
  // Red texels of alpha 0, 128 and 255, then blue ones, over two checker cells.
  const words = ['000000ff', '800000ff', 'ff0000ff', '00ff0000', '000000ff', '800000ff', 'ff0000ff', '40ff0000'];
  const file = writeInput({ name: 'alpha.csv', bytes: Buffer.from(`${words.join(',')}\n`) });
  await chooseFiles([file]);
  await answerDialogs();
  const opaque = await canvasPixels();
  assert.deepEqual([opaque.width, opaque.height], [16, 2]);
  const pixel = (image, x) => Array.from(image.pixels.subarray(x * 4, x * 4 + 4));
  for (let x = 0; x < 16; x += 1) {
    const word = parseInt(words[x >> 1], 16);
    assert.deepEqual(pixel(opaque, x), [word & 0xff, (word >>> 8) & 0xff, (word >>> 16) & 0xff, 255]);
  }
  await page.focus('#transparency');
  await page.keyboard.press('Space');
  const checked = await canvasPixels();
  for (let x = 0; x < 16; x += 1) {
    const word = parseInt(words[x >> 1], 16);
    const alpha = word >>> 24;
    const back = x < 8 ? 0xff : 0xcc;
    const over = (colour) => Math.round((colour * alpha + back * (255 - alpha)) / 255);
    assert.deepEqual(pixel(checked, x), [over(word & 0xff), over((word >>> 8) & 0xff), over((word >>> 16) & 0xff), 255]);
  }
  assert.deepEqual(pixel(checked, 0), [255, 255, 255, 255], 'alpha 0 shows the light cell');
  assert.deepEqual(pixel(checked, 8), [204, 204, 204, 255], 'alpha 0 shows the dark cell');
  await page.keyboard.press('Space');
  assert.ok((await canvasPixels()).pixels.equals(opaque.pixels), 'switched off, the opaque view again');
  if (shots) {
    await chooseFiles([path.join(pngsuite, 'basn6a08.png')]);
    await answerDialogs();
    await page.focus('#transparency');
    await page.keyboard.press('Space');
    await shootBoth('transparency');
    await page.keyboard.press('Space');
  }
});

test('the page opened from disk converts the example texture', async () => {
  const local = await browser.newPage();
  watch(local);
  await local.goto(pathToFileURL(path.join(site, 'index.html')).href);
  await local.waitForFunction(() => document.body.dataset.ready === 'true');
  const file = writeInput({ name: 'wall.png', from: path.join(root, 'examples/wall.png') });
  const expected = expectedRun(file);
  await chooseFiles([file], local);
  const saveBatches = batches;
  batches = 0;
  await answerDialogs(local);
  batches = saveBatches;
  const saved = await download('#results .download', local);
  assert.equal(saved.name, 'wall_.dsm');
  assert.ok(saved.bytes.equals(expected.output.bytes));
  await local.close();
});

test('no console error, no request beyond the page itself', () => {
  assert.deepEqual(consoleErrors, []);
  const elsewhere = requests.filter((url) => !url.startsWith(server.url) && !url.startsWith('file:') && !url.startsWith('data:') && !url.startsWith('blob:'));
  assert.deepEqual(elsewhere, []);
  assert.ok(requests.filter((url) => url.startsWith(server.url)).length === pagesOpened, `requests: ${requests.join(' ')}`);
});
