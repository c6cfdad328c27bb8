// The converter's page in Debian's headless chromium, driven as a person
// would drive it: a file chosen in the page's file input, each message dialog
// read and dismissed with the keyboard, the output downloaded through its
// link. Every file of the table goes through one page, one after another.
//
// For each input the Linux program (headless) gives the expected run: its
// output bytes, exit status and lines on standard error. The page must give
// the same bytes under the same name, the same status and lines, the dialogs
// of the table (whose "caption: text" the headless program also wrote), and a
// canvas showing the image at twice its size.
//
//   QUENVAR_PROGRAM  the Linux program (default build/quenvar)
//   QUENVAR_SITE     the built page (default build-web)
//   QUENVAR_SHOTS    a folder for screenshots of the page (optional)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

import { serveFolder, launchChromium, makePng, decodeRgbaPng } from './page_support.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const program = path.resolve(root, process.env.QUENVAR_PROGRAM ?? 'build/quenvar');
const site = path.resolve(root, process.env.QUENVAR_SITE ?? 'build-web');
const shots = process.env.QUENVAR_SHOTS ? path.resolve(process.env.QUENVAR_SHOTS) : null;
const pngsuite = path.join(root, 'tests/data/pngsuite');

const usage = { caption: '形式不明', text: 'Quenvar [fname]\n fname := *.csv|*.dsm|*.png\n' };
const fileError = { caption: 'ファイルエラー', text: 'ファイルエラー' };
const widthLimit = { caption: 'ファイルエラー', text: '横幅が512を超えました' };

// The 600 x 2 image whose width is past the limit.
function widePng() {
  const pixels = Buffer.alloc(600 * 2 * 4);
  for (let i = 0; i < pixels.length; i += 4) {
    pixels.writeUInt32BE(0x336699ff, i);
  }
  return makePng(600, 2, pixels);
}

// Each input: the name the page gets (the command tail), its bytes, and the
// dialogs the page shows, in order.
const cases = [
  { what: 'the example texture', name: 'wall.png', from: path.join(root, 'examples/wall.png'), dialogs: [] },
  { what: 'RGBA', name: 'basn6a08.png', from: path.join(pngsuite, 'basn6a08.png'), dialogs: [] },
  { what: 'palette', name: 'basn3p08.png', from: path.join(pngsuite, 'basn3p08.png'), dialogs: [] },
  { what: '16-bit', name: 'basn6a16.png', from: path.join(pngsuite, 'basn6a16.png'), dialogs: [] },
  { what: 'interlaced', name: 'basi6a08.png', from: path.join(pngsuite, 'basi6a08.png'), dialogs: [] },
  { what: 'wide', name: 'wide.png', bytes: widePng(), dialogs: [widthLimit] },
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

let scratch;
let server;
let browser;
let page;
let downloads; // the browser's CDP session for downloads
let runs = 0;

function inputFile(entry) {
  const folder = fs.mkdtempSync(path.join(scratch, 'input-'));
  const file = path.join(folder, entry.name);
  fs.writeFileSync(file, entry.bytes ?? fs.readFileSync(entry.from));
  return file;
}

// The Linux program's run on a copy of the input, without a display.
function expectedRun(inputPath) {
  const folder = fs.mkdtempSync(path.join(scratch, 'linux-'));
  const name = path.basename(inputPath);
  fs.copyFileSync(inputPath, path.join(folder, name));
  const run = spawnSync('env', ['-u', 'DISPLAY', '-u', 'WAYLAND_DISPLAY', program, name], { cwd: folder });
  const outputs = fs.readdirSync(folder).filter((file) => file !== name);
  const stderr = run.stderr.toString('utf8');
  return {
    status: run.status,
    stderr,
    lines: stderr.split('\n').filter((line) => line.startsWith('quenvar: ')),
    output: outputs.length > 0 ? { name: outputs[0], bytes: fs.readFileSync(path.join(folder, outputs[0])) } : null,
  };
}

// Chooses the file in the page and answers every dialog with Enter, as a
// keyboard user would. Returns the dialogs and what the page then shows.
async function convertInPage(file) {
  const input = await page.$('#file');
  await input.uploadFile(file);
  runs += 1;
  const dialogs = [];
  for (;;) {
    await page.waitForFunction(
      (count) => document.getElementById('message').open || document.body.dataset.runs === String(count),
      {},
      runs,
    );
    const open = await page.$eval('#message', (dialog) => dialog.open);
    if (!open) {
      break;
    }
    dialogs.push(
      await page.evaluate(() => ({
        caption: document.getElementById('message-caption').textContent,
        text: document.getElementById('message-text').textContent,
        focused: document.activeElement.id,
      })),
    );
    if (shots && dialogs.length === 1) {
      await page.screenshot({ path: path.join(shots, `dialog-${path.basename(file)}.png`) });
    }
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.getElementById('message').open);
  }
  const shown = await page.evaluate(() => ({
    status: Number(document.getElementById('result').dataset.exitStatus),
    lines: document.getElementById('lines').hidden ? [] : document.getElementById('lines').textContent.split('\n'),
    hasOutput: !document.getElementById('download-line').hidden,
    hasPreview: !document.getElementById('preview-box').hidden,
    focused: document.activeElement.id,
  }));
  return { dialogs, ...shown };
}

// Follows the download link from the keyboard (Tab from the result's heading,
// Enter) and returns the file the browser saved.
async function downloadOutput() {
  const folder = fs.mkdtempSync(path.join(scratch, 'download-'));
  await downloads.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: folder, eventsEnabled: true });
  const done = new Promise((resolve, reject) => {
    const listen = (event) => {
      if (event.state === 'completed' || event.state === 'canceled') {
        downloads.off('Browser.downloadProgress', listen);
        (event.state === 'completed' ? resolve : reject)(event);
      }
    };
    downloads.on('Browser.downloadProgress', listen);
  });
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'download');
  await page.keyboard.press('Enter');
  await done;
  const saved = fs.readdirSync(folder);
  assert.equal(saved.length, 1);
  return { name: saved[0], bytes: fs.readFileSync(path.join(folder, saved[0])) };
}

// The canvas's pixels, red, green, blue and alpha bytes.
async function canvasPixels() {
  const shown = await page.$eval('#preview', (canvas) => {
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let text = '';
    for (let i = 0; i < data.length; i += 0x8000) {
      text += String.fromCharCode(...data.subarray(i, i + 0x8000));
    }
    return { width: canvas.width, height: canvas.height, base64: btoa(text) };
  });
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
// the store (262,144 words) as 2 x 2 opaque pixels, black below them.
function expectedCanvas(store) {
  const width = 2 * store.width;
  const height = 2 * store.height;
  const rows = Math.min(store.height, Math.floor(262144 / store.width));
  const pixels = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      const at = (y * width + x) * 4;
      const word = (y >> 1) < rows ? (store.words[(y >> 1) * store.width + (x >> 1)] ?? 0) : 0;
      pixels[at] = word & 0xff;
      pixels[at + 1] = (word >>> 8) & 0xff;
      pixels[at + 2] = (word >>> 16) & 0xff;
      pixels[at + 3] = 0xff;
    }
  }
  return { width, height, pixels };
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
  page = await browser.newPage();
  await page.setViewport({ width: 1000, height: 900 });
  await page.goto(server.url);
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
});

after(async () => {
  await browser?.close();
  server?.close();
  if (scratch) {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

test('the page is labelled and ready for the keyboard', async () => {
  const labelled = await page.evaluate(() => {
    const input = document.getElementById('file');
    return { label: input.labels[0]?.textContent, disabled: input.disabled, lang: document.documentElement.lang };
  });
  assert.equal(labelled.label, 'Choose a .png, .dsm or .csv file, or drop one here');
  assert.equal(labelled.disabled, false);
  assert.equal(labelled.lang, 'en');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'file');
});

for (const entry of cases) {
  test(`${entry.what}: ${entry.name}`, async () => {
    const file = inputFile(entry);
    const expected = expectedRun(file);
    const shown = await convertInPage(file);

    assert.deepEqual(
      shown.dialogs.map(({ caption, text }) => ({ caption, text })),
      entry.dialogs,
    );
    for (const dialog of shown.dialogs) {
      assert.equal(dialog.focused, 'message-ok', 'OK has the focus');
      assert.ok(expected.stderr.includes(`${dialog.caption}: ${dialog.text}`), 'the headless program said the same');
    }
    assert.equal(shown.status, expected.status);
    assert.deepEqual(shown.lines, expected.lines);
    assert.equal(shown.focused, 'result-heading');

    assert.equal(shown.hasOutput, expected.output !== null);
    if (expected.output) {
      const saved = await downloadOutput();
      assert.equal(saved.name, expected.output.name);
      assert.ok(saved.bytes.equals(expected.output.bytes), `${saved.name} differs from the program's`);
    }
    if (shots) {
      await page.screenshot({ path: path.join(shots, `result-${entry.name}.png`), fullPage: true });
    }
    assert.equal(shown.hasPreview, expected.status === 0);
    if (shown.hasPreview) {
      const canvas = await canvasPixels();
      const want = expectedCanvas(storeOfRun(fs.readFileSync(file), expected.output));
      assert.deepEqual([canvas.width, canvas.height], [want.width, want.height]);
      assert.ok(canvas.pixels.equals(want.pixels), 'the canvas is the image at twice its size');
    }
  });
}

test('a file dropped on the page is converted as a chosen one', async () => {
  const csv = fs.readFileSync(path.join(root, 'tests/data/f3x3.csv')).toString('latin1');
  runs += 1;
  await page.evaluate((text) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([text], 'dropped.csv'));
    const zone = document.getElementById('drop');
    zone.dispatchEvent(new DragEvent('dragover', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    zone.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, csv);
  await page.waitForFunction((count) => document.body.dataset.runs === String(count), {}, runs);
  const shown = await page.evaluate(() => ({
    heading: document.getElementById('result-heading').textContent,
    download: document.getElementById('download').download,
    status: document.getElementById('result').dataset.exitStatus,
  }));
  assert.deepEqual(shown, { heading: 'dropped.csv → dropped.png', download: 'dropped.png', status: '0' });
});
