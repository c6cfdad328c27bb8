// The page around the converter. Files chosen or dropped join a queue and
// are converted in turn by an instance of the module, a new one after any run
// that grew its memory (so that memory is given back): the file is copied
// into the instance's in-memory folder under its own name,
// which becomes the command tail; after the run its messages are shown one
// after another, then its result: what happened (a conversion the program
// warned about counted apart from a clean one), the program's lines on
// standard error as warnings or as the error, the output to download, a
// DSM's label and its C declaration, and the preview. A batch of several
// outputs is also offered as one zip.
'use strict';

(function () {
  const folder = '/quenvar';
  // The file systems the program meets on Linux take names of up to 255
  // bytes; the in-memory one has no limit of its own.
  const nameMax = 255;
  const errnoNameTooLong = 37; // the module's ENAMETOOLONG
  // Wider canvases are refused by some browsers.
  const canvasSideMax = 16384;
  const checkerCell = 8;
  // A preview narrower than the first (in CSS pixels) is enlarged by whole
  // pixels, as a 1 x 1 image would be a dot, as long as it stays no taller
  // than the second.
  const previewWidthMin = 64;
  const previewHeightMax = 512;
  const checkerColours = [0xff, 0xcc];
  const initialMemory = 32 * 1024 * 1024; // the module's, as linked

  const fileInput = document.getElementById('file');
  const dropZone = document.getElementById('drop');
  const status = document.getElementById('status');
  const batch = document.getElementById('batch');
  const batchHeading = document.getElementById('batch-heading');
  const zipLine = document.getElementById('zip-line');
  const zipLink = document.getElementById('zip');
  const transparencySwitch = document.getElementById('transparency-switch');
  const transparency = document.getElementById('transparency');
  const resultList = document.getElementById('results');
  const dialog = document.getElementById('message');
  const dialogCaption = document.getElementById('message-caption');
  const dialogText = document.getElementById('message-text');
  const dialogEnglish = document.getElementById('message-english');

  // The messages the program shows, in the page's own words.
  const englishLines = [
    {
      text: '横幅が512を超えました',
      english: 'The image is wider than 512 pixels, the most a DSM texture takes: its DSM is written without texels.',
    },
    {
      text: 'ファイルエラー',
      english: 'The file could not be read, or its output could not be written: the result below says why.',
    },
    {
      starts: 'Quenvar [fname]',
      english: 'This converter takes only names that end in .png, .dsm or .csv, with no other "." before that ending.',
    },
  ];

  // The program's usage line points at its manual page, which the page's
  // users do not have; the page points at its own table instead.
  function pageLineOf(line) {
    return line.replace(/; see man quenvar (\(quenvar [^()]*\))$/, '; see the table at the top of this page $1');
  }

  // What the running conversion hands over.
  let run = null;
  const hooks = {
    print: () => {},
    printErr: (line) => run?.stderr.push(line),
    quenvarShowMessage: (caption, text) => run?.messages.push({ caption, text }),
    quenvarShowPreview: (title, pixels, width, height) => {
      if (run) {
        run.preview = { title, pixels, width, height };
      }
    },
    quenvarRunFacts: (facts) => {
      if (run) {
        run.facts = facts;
      }
    },
  };

  let compiled = null; // the module compiled once from the page's own bytes
  let nextConverter = null; // a promise of the instance for the next run
  const queue = [];
  let working = false;
  let batchResults = [];
  let blobUrls = [];
  const previews = new Map(); // canvas -> the pixels it shows
  let finishedRuns = 0;
  let finishedBatches = 0;
  let shownDialogs = 0;
  let lineIds = 0;

  function moduleBytes() {
    const text = document.getElementById('quenvar-wasm').textContent.trim();
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) {
      bytes[i] = binary.charCodeAt(i);
    }
    return bytes;
  }

  function utf8Length(text) {
    return new TextEncoder().encode(text).length;
  }

  // Names longer than the limit are refused as a Linux file system refuses
  // them, wherever a path is resolved (every call that names a file does).
  // The saving's temporary file (the output's name and ".quenvar-N") stands
  // for the program's own, which has a short name or none.
  function limitNameLength(FS) {
    const lookupPath = FS.lookupPath;
    FS.lookupPath = function (path, options) {
      for (const name of String(path).split('/')) {
        if (utf8Length(name.replace(/\.quenvar-\d+$/, '')) > nameMax) {
          throw new FS.ErrnoError(errnoNameTooLong);
        }
      }
      return lookupPath.call(this, path, options);
    };
  }

  async function makeConverter() {
    if (!compiled) {
      compiled = await WebAssembly.compile(moduleBytes());
    }
    const converter = await createQuenvar({
      ...hooks,
      instantiateWasm(imports, receive) {
        WebAssembly.instantiate(compiled, imports).then((instance) => receive(instance, compiled));
        return {};
      },
    });
    converter.FS.mkdir(folder);
    converter.FS.chdir(folder);
    limitNameLength(converter.FS);
    return converter;
  }

  function englishLineFor(message) {
    const known = englishLines.find((line) =>
      line.text !== undefined ? message.text === line.text : message.text.startsWith(line.starts),
    );
    return known ? known.english : 'A message from the converter.';
  }

  // Each message waits for OK (or Escape) before the next one opens.
  function showMessage(message) {
    return new Promise((resolve) => {
      dialogCaption.textContent = message.caption;
      dialogText.textContent = message.text;
      dialogEnglish.textContent = englishLineFor(message);
      dialog.addEventListener('close', () => resolve(), { once: true });
      dialog.showModal();
      shownDialogs += 1;
      document.body.dataset.dialogs = String(shownDialogs);
    });
  }

  // The name the browser gives a download: it replaces the characters that
  // some systems refuse, and drops leading and trailing dots.
  function savedNameOf(name) {
    const saved = name.replace(/[\u0000-\u001f\u007f"*/:<>?\\|]/g, '_').replace(/^\.+|\.+$/g, '');
    return saved === '' ? 'download' : saved;
  }

  function blobUrl(bytes, type) {
    const url = URL.createObjectURL(new Blob([bytes], { type }));
    blobUrls.push(url);
    return url;
  }

  // The preview's pixels, opaque as the program shows them, or with their
  // alpha over a checkerboard.
  function drawPreview(canvas) {
    const preview = previews.get(canvas);
    const shown = new Uint8ClampedArray(preview.pixels);
    const overChecks = transparency.checked;
    for (let at = 0; at < shown.length; at += 4) {
      if (overChecks) {
        const pixel = at / 4;
        const x = pixel % preview.width;
        const y = Math.floor(pixel / preview.width);
        const back = checkerColours[(Math.floor(x / checkerCell) + Math.floor(y / checkerCell)) % 2];
        const alpha = shown[at + 3];
        for (let colour = 0; colour < 3; colour += 1) {
          shown[at + colour] = Math.round((shown[at + colour] * alpha + back * (255 - alpha)) / 255);
        }
      }
      shown[at + 3] = 255;
    }
    canvas.getContext('2d').putImageData(new ImageData(shown, preview.width, preview.height), 0, 0);
  }

  function element(tag, className, text) {
    const made = document.createElement(tag);
    if (className) {
      made.className = className;
    }
    if (text !== undefined) {
      made.textContent = text;
    }
    return made;
  }

  // The program's own lines on standard error, as the page shows them.
  function ownLinesOf(done) {
    return done.stderr.filter((line) => line.startsWith('quenvar: ')).map(pageLineOf);
  }

  function rowsLeftOut(done) {
    return done.facts !== null && !done.facts.overWidthLimit && done.facts.rowsStored < done.facts.height;
  }

  // "converted", "warned" (converted, but the output is not what it may seem:
  // the program said why on standard error, or rows were left out) or
  // "failed".
  function kindOf(done) {
    if (done.exitStatus !== 0) {
      return 'failed';
    }
    return ownLinesOf(done).length > 0 || rowsLeftOut(done) ? 'warned' : 'converted';
  }

  // What happened, in a few words.
  function outcomeOf(done) {
    const time = `${done.milliseconds.toFixed(1)} ms`;
    const kind = kindOf(done);
    if (kind === 'failed') {
      return `Not converted (exit status ${done.exitStatus}): the message and the error below say why.`;
    }
    if (kind === 'converted') {
      return `Converted in ${time}.`;
    }
    const facts = done.facts;
    const count = ownLinesOf(done).length;
    const warned = `Converted with ${count > 1 ? 'warnings' : 'a warning'} in ${time}`;
    if (facts?.overWidthLimit) {
      return `${warned}: the DSM holds no texels, as the image is ${facts.width} pixels wide, over the limit of 512.`;
    }
    if (rowsLeftOut(done)) {
      return `${warned}: only the first ${facts.rowsStored} of the ${facts.height} rows fit; the output and the preview hold those.`;
    }
    return `${warned}: the output may not be what you expect; ${count > 1 ? 'the warnings below say' : 'the warning below says'} why.`;
  }

  // The program's lines under a heading that says what they are: warnings
  // after a conversion, the error after a failed one.
  function addOwnLines(item, done) {
    const lines = ownLinesOf(done);
    if (lines.length === 0) {
      return;
    }
    const failed = done.exitStatus !== 0;
    const box = element('section', failed ? 'said error' : 'said warning');
    const heading = element('h4', 'said-heading', failed ? 'Error' : lines.length > 1 ? 'Warnings' : 'Warning');
    heading.id = `said-${(lineIds += 1)}`;
    box.setAttribute('aria-labelledby', heading.id);
    box.append(heading, element('pre', 'lines', lines.join('\n')));
    item.append(box);
  }

  // A C identifier, as GCC takes it: letters, digits, "_" and "$", and
  // characters beyond ASCII written in UTF-8 (not the C1 controls).
  function isCIdentifier(name) {
    return /^[A-Za-z_$][A-Za-z0-9_$\u00a0-\u{10ffff}]*$/u.test(name);
  }

  // What the label of a DSM output holds, for the declaration's comment.
  function labelContentsOf(facts) {
    if (facts.overWidthLimit) {
      return `no texels: the image is ${facts.width} pixels wide, over 512`;
    }
    if (facts.pixelFormat !== '8-bit RGBA') {
      const words = 2 * Math.ceil(facts.texelBytes / 8);
      return `${words} words: the raw bytes of ${facts.width} x ${facts.rowsStored} ${facts.pixelFormat} pixels`;
    }
    if (facts.rowsStored < facts.height) {
      return `${facts.width} x ${facts.rowsStored}: the first ${facts.rowsStored} of ${facts.height} rows`;
    }
    return `${facts.width} x ${facts.height}`;
  }

  // The label a DSM output defines (its ".global" line), and the C
  // declaration a program pastes to reach the texels through it.
  function addDeclaration(item, done) {
    const text = new TextDecoder().decode(done.output.bytes.subarray(0, 4096));
    const global = /^\.global (.*)$/m.exec(text);
    if (!global || !done.facts) {
      return;
    }
    const label = global[1];
    const box = element('div', 'declaration');
    const said = element('p', null, 'Label: ');
    said.append(element('code', 'label', label));
    if (!isCIdentifier(label)) {
      said.append('. It is no name a C program can declare: rename the PNG to letters, digits and “_” alone.');
      box.append(said);
    } else {
      said.append('. Declare it in C (with <stdint.h>):');
      const declaration = element('pre', 'c-declaration');
      declaration.append(
        element('code', null, `extern const uint32_t ${label}[]; /* ${labelContentsOf(done.facts)} */`),
      );
      box.append(said, declaration);
    }
    item.append(box);
  }

  function addDownload(item, done) {
    const name = done.output.name;
    const line = element('p', 'download-line');
    const link = element('a', 'download', `Download ${name} (${done.output.bytes.length.toLocaleString('en')} bytes)`);
    link.href = blobUrl(done.output.bytes, 'application/octet-stream');
    link.download = name;
    line.append(link);
    item.append(line);
    const saved = savedNameOf(name);
    if (saved !== name) {
      const label = name.endsWith('.dsm') ? ' The label inside the DSM is made from the name shown.' : '';
      item.append(
        element(
          'p',
          'notice',
          `Your browser saves it as “${saved}”, not “${name}”: browsers replace < > : " / \\ | ? * and control ` +
            `characters in saved names with “_” and drop leading and trailing dots.${label}`,
        ),
      );
    }
  }

  function addPreview(item, name, preview, facts) {
    if (facts?.overWidthLimit) {
      return; // nothing is stored: the rows drawn are the store's zeros
    }
    if (preview.width > canvasSideMax || preview.height > canvasSideMax) {
      item.append(
        element(
          'p',
          'notice',
          `No preview: at ${preview.width} × ${preview.height} pixels it is larger than a browser's canvas; ` +
            'the download holds the whole output.',
        ),
      );
      return;
    }
    const figure = element('figure', 'preview');
    const canvas = element('canvas');
    canvas.width = preview.width;
    canvas.height = preview.height;
    // The program draws the image at twice its size; a narrow one is
    // enlarged further, by whole pixels.
    const enlarged = Math.max(
      1,
      Math.min(Math.ceil(previewWidthMin / preview.width), Math.floor(previewHeightMax / preview.height)),
    );
    canvas.style.width = `${preview.width * enlarged}px`;
    canvas.style.height = `${preview.height * enlarged}px`;
    const imageWidth = facts?.width > 0 ? facts.width : preview.width / 2;
    const zoom = (preview.width * enlarged) / imageWidth;
    const rows = facts ? facts.rowsStored : preview.height / 2;
    const size = `${imageWidth} × ${rows} pixel${imageWidth * rows === 1 ? '' : 's'}`;
    const caption = `${size}, shown at ${zoom} times ${imageWidth * rows === 1 ? 'its' : 'their'} size`;
    const why = enlarged > 1 ? ' (the program’s preview shows the image at twice its size; enlarged here so that it can be seen)' : '';
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', `${name}: ${caption}`);
    canvas.dataset.zoom = String(zoom);
    previews.set(canvas, preview);
    drawPreview(canvas);
    const figureCaption = element('figcaption', null, `${caption}${why}.`);
    figureCaption.setAttribute('aria-hidden', 'true');
    figure.append(canvas, figureCaption);
    item.append(figure);
    transparencySwitch.hidden = false;
  }

  function showResult(name, done) {
    const item = element('li', `result ${kindOf(done)}`);
    item.dataset.kind = kindOf(done);
    item.dataset.exitStatus = String(done.exitStatus);
    item.dataset.milliseconds = done.milliseconds.toFixed(3);
    item.dataset.wasmBytes = String(done.wasmBytes);
    const heading = element('h3', 'result-heading', done.output ? `${name} → ${done.output.name}` : `${name}: no output`);
    heading.tabIndex = -1;
    item.append(heading, element('p', 'outcome', outcomeOf(done)));
    addOwnLines(item, done);
    if (done.output) {
      addDownload(item, done);
      if (done.output.name.endsWith('.dsm')) {
        addDeclaration(item, done);
      }
    }
    if (done.preview && done.exitStatus === 0) {
      addPreview(item, name, done.preview, done.facts);
    }
    resultList.append(item);
    return item;
  }

  // Puts the input where the program will look for it: its bytes under its
  // own name, a folder as a folder, nothing when it cannot be read.
  async function placeInput(converter, entry) {
    const path = `${folder}/${entry.file.name}`;
    try {
      if (entry.isFolder) {
        converter.FS.mkdir(path);
      } else {
        converter.FS.writeFile(path, new Uint8Array(await entry.file.arrayBuffer()));
      }
    } catch (error) {
      // A file gone or a name the folder refuses: the program finds nothing
      // there and says so.
    }
  }

  function clearFolder(converter) {
    for (const name of converter.FS.readdir(folder)) {
      if (name !== '.' && name !== '..') {
        const path = `${folder}/${name}`;
        if (converter.FS.isDir(converter.FS.stat(path).mode)) {
          converter.FS.rmdir(path);
        } else {
          converter.FS.unlink(path);
        }
      }
    }
  }

  // Runs the converter on one input and returns what the run left: exit
  // status, output file, messages, preview and facts. An instance whose
  // memory the run grew is let go, so that memory goes back to the browser,
  // and the next run gets a new one; the others serve the next run too.
  async function convertFile(entry) {
    const converter = await nextConverter;
    await placeInput(converter, entry);
    run = { messages: [], stderr: [], preview: null, facts: null };
    const start = performance.now();
    const exitStatus = converter.ccall('quenvar_convert', 'number', ['string'], [entry.file.name]);
    const milliseconds = performance.now() - start;
    const outputs = converter.FS.readdir(folder).filter(
      (name) => name !== '.' && name !== '..' && name !== entry.file.name,
    );
    const output = outputs.length > 0 ? { name: outputs[0], bytes: converter.FS.readFile(`${folder}/${outputs[0]}`) } : null;
    const done = { exitStatus, milliseconds, output, wasmBytes: converter.HEAPU8.length, ...run };
    run = null;
    clearFolder(converter);
    if (converter.HEAPU8.length > initialMemory) {
      nextConverter = makeConverter();
    }
    return done;
  }

  async function convertInTurn(entry, position) {
    const name = entry.file.name;
    status.textContent = `Converting ${name} (${position} of ${position + queue.length})…`;
    let done;
    try {
      done = await convertFile(entry);
    } catch (error) {
      run = null;
      nextConverter = makeConverter();
      done = { exitStatus: -1, milliseconds: 0, output: null, stderr: [], messages: [], preview: null, facts: null };
      done.stderr.push(`quenvar: ${name}: the converter stopped (${error})`);
    }
    for (const message of done.messages) {
      await showMessage(message);
    }
    const item = showResult(name, done);
    item.dataset.shownMilliseconds = (performance.now() - entry.taken).toFixed(3);
    batchResults.push({ name, done });
    finishedRuns += 1;
    document.body.dataset.runs = String(finishedRuns);
  }

  function startBatch() {
    for (const url of blobUrls) {
      URL.revokeObjectURL(url);
    }
    blobUrls = [];
    previews.clear();
    resultList.replaceChildren();
    batchResults = [];
    zipLine.hidden = true;
    transparencySwitch.hidden = true;
    batch.hidden = false;
    batchHeading.textContent = 'Converting…';
  }

  // A stored (uncompressed) zip of the outputs, each under its own name; a
  // name met again goes into a numbered folder.
  function zipOf(files) {
    const table = crcTable();
    const now = new Date();
    const time = (now.getHours() << 11) | (now.getMinutes() << 5) | (now.getSeconds() >> 1);
    const date = ((Math.max(now.getFullYear(), 1980) - 1980) << 9) | ((now.getMonth() + 1) << 5) | now.getDate();
    const parts = [];
    const central = [];
    const used = new Map();
    let offset = 0;
    for (const file of files) {
      const count = (used.get(file.name) ?? 0) + 1;
      used.set(file.name, count);
      const name = new TextEncoder().encode(count === 1 ? file.name : `${count}/${file.name}`);
      const crc = crc32(table, file.bytes);
      const local = new DataView(new ArrayBuffer(30));
      const entry = new DataView(new ArrayBuffer(46));
      for (const [header, at] of [[local, 4], [entry, 6]]) {
        header.setUint16(at, 20, true); // version needed
        header.setUint16(at + 2, 0x0800, true); // names in UTF-8
        header.setUint16(at + 6, time, true);
        header.setUint16(at + 8, date, true);
        header.setUint32(at + 10, crc, true);
        header.setUint32(at + 14, file.bytes.length, true);
        header.setUint32(at + 18, file.bytes.length, true);
        header.setUint16(at + 22, name.length, true);
      }
      local.setUint32(0, 0x04034b50, true);
      entry.setUint32(0, 0x02014b50, true);
      entry.setUint16(4, 0x0314, true); // made by: Unix, 2.0
      entry.setUint32(38, 0o100644 << 16, true);
      entry.setUint32(42, offset, true);
      parts.push(local, name, file.bytes);
      central.push(entry, name);
      offset += 30 + name.length + file.bytes.length;
    }
    const centralSize = central.reduce((size, part) => size + part.byteLength, 0);
    const end = new DataView(new ArrayBuffer(22));
    end.setUint32(0, 0x06054b50, true);
    end.setUint16(8, files.length, true);
    end.setUint16(10, files.length, true);
    end.setUint32(12, centralSize, true);
    end.setUint32(16, offset, true);
    return new Blob([...parts, ...central, end], { type: 'application/zip' });
  }

  function crcTable() {
    return Array.from({ length: 256 }, (_, n) => {
      let c = n;
      for (let k = 0; k < 8; k += 1) {
        c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      }
      return c >>> 0;
    });
  }

  function crc32(table, bytes) {
    let c = 0xffffffff;
    for (let i = 0; i < bytes.length; i += 1) {
      c = table[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
    }
    return (c ^ 0xffffffff) >>> 0;
  }

  function finishBatch() {
    const outputs = batchResults.filter((entry) => entry.done.output).map((entry) => entry.done.output);
    const total = batchResults.length;
    const counts = { converted: 0, warned: 0, failed: 0 };
    for (const entry of batchResults) {
      counts[kindOf(entry.done)] += 1;
    }
    const words = (kind, count) =>
      ({
        converted: 'converted',
        warned: count === 1 ? 'converted with a warning' : 'converted with warnings',
        failed: 'not converted',
      })[kind];
    let summary;
    if (total === 1) {
      const [only] = batchResults;
      summary = `${only.name}: ${words(kindOf(only.done), Math.max(1, ownLinesOf(only.done).length))}`;
    } else {
      const parts = Object.keys(counts)
        .filter((kind) => counts[kind] > 0)
        .map((kind) => `${counts[kind]} ${words(kind, counts[kind])}`);
      summary = `${total} files: ${parts.join(', ')}`;
    }
    batchHeading.textContent = summary;
    status.textContent = 'Ready for more files.';
    if (outputs.length > 1) {
      const zip = zipOf(outputs);
      zipLink.href = URL.createObjectURL(zip);
      blobUrls.push(zipLink.href);
      zipLink.download = 'quenvar-outputs.zip';
      zipLink.textContent = `Download all ${outputs.length} outputs as quenvar-outputs.zip (${zip.size.toLocaleString('en')} bytes)`;
      zipLine.hidden = false;
    }
    finishedBatches += 1;
    document.body.dataset.batches = String(finishedBatches);
    (total === 1 ? resultList.querySelector('.result-heading') : batchHeading).focus();
  }

  async function work() {
    working = true;
    startBatch();
    let position = 0;
    while (queue.length > 0) {
      position += 1;
      await convertInTurn(queue.shift(), position);
    }
    finishBatch();
    working = false;
  }

  // Inputs join the queue; a queue that was idle starts a new batch.
  function enqueue(entries) {
    if (entries.length === 0 || !nextConverter) {
      return;
    }
    const taken = performance.now();
    queue.push(...entries.map((entry) => ({ ...entry, taken })));
    if (!working) {
      work();
    }
  }

  fileInput.addEventListener('change', () => {
    enqueue(Array.from(fileInput.files, (file) => ({ file, isFolder: false })));
    fileInput.value = '';
  });

  // The drop's items are read at once: they are gone after the event.
  function droppedEntries(transfer) {
    const entries = [];
    if (transfer.items && transfer.items.length > 0) {
      for (const item of transfer.items) {
        const file = item.kind === 'file' ? item.getAsFile() : null;
        if (file) {
          const fileEntry = typeof item.webkitGetAsEntry === 'function' ? item.webkitGetAsEntry() : null;
          entries.push({ file, isFolder: Boolean(fileEntry?.isDirectory) });
        }
      }
    } else {
      for (const file of transfer.files) {
        entries.push({ file, isFolder: false });
      }
    }
    return entries;
  }

  // The whole page takes drops, so a file dropped beside the zone is not
  // opened by the browser instead.
  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    dropZone.classList.add('over');
  });
  document.addEventListener('dragleave', (event) => {
    if (event.relatedTarget === null) {
      dropZone.classList.remove('over');
    }
  });
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    dropZone.classList.remove('over');
    enqueue(droppedEntries(event.dataTransfer));
  });

  transparency.addEventListener('change', () => {
    for (const canvas of previews.keys()) {
      drawPreview(canvas);
    }
  });

  nextConverter = makeConverter();
  nextConverter.then(
    () => {
      fileInput.disabled = false;
      status.textContent = 'Ready.';
      document.body.dataset.ready = 'true';
    },
    () => {
      nextConverter = null;
      status.textContent = 'The converter could not be loaded in this browser.';
    },
  );
})();
