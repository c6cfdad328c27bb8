// The page around the converter: a file chosen or dropped is copied into the
// module's in-memory folder under its own name, which becomes the command
// tail; after the run its messages are shown one after another, then the
// output to download, the program's lines on standard error and the preview.
'use strict';

(function () {
  const folder = '/quenvar';
  const fileInput = document.getElementById('file');
  const dropZone = document.getElementById('drop');
  const status = document.getElementById('status');
  const result = document.getElementById('result');
  const heading = document.getElementById('result-heading');
  const downloadLine = document.getElementById('download-line');
  const download = document.getElementById('download');
  const lines = document.getElementById('lines');
  const previewBox = document.getElementById('preview-box');
  const canvas = document.getElementById('preview');
  const dialog = document.getElementById('message');
  const dialogCaption = document.getElementById('message-caption');
  const dialogText = document.getElementById('message-text');

  // What the running conversion hands over.
  let run = { messages: [], stderr: [], preview: null };
  let converter = null;
  let busy = false;
  let downloadUrl = null;
  let finishedRuns = 0;

  const hooks = {
    print: () => {},
    printErr: (line) => run.stderr.push(line),
    quenvarShowMessage: (caption, text) => run.messages.push({ caption, text }),
    quenvarShowPreview: (title, pixels, width, height) => {
      run.preview = { title, pixels, width, height };
    },
  };

  function clearFolder() {
    for (const name of converter.FS.readdir(folder)) {
      if (name !== '.' && name !== '..') {
        converter.FS.unlink(folder + '/' + name);
      }
    }
  }

  // Each message waits for OK (or Escape) before the next one opens.
  function showMessage(message) {
    return new Promise((resolve) => {
      dialogCaption.textContent = message.caption;
      dialogText.textContent = message.text;
      dialog.addEventListener('close', () => resolve(), { once: true });
      dialog.showModal();
    });
  }

  function showPreview(preview) {
    canvas.width = preview.width;
    canvas.height = preview.height;
    canvas.getContext('2d').putImageData(new ImageData(preview.pixels, preview.width, preview.height), 0, 0);
    canvas.setAttribute('aria-label', `${preview.title}: the image at twice its size, ${preview.width} × ${preview.height} pixels`);
  }

  function showDownload(name, bytes) {
    if (downloadUrl) {
      URL.revokeObjectURL(downloadUrl);
    }
    downloadUrl = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
    download.href = downloadUrl;
    download.download = name;
    download.textContent = `Download ${name} (${bytes.length.toLocaleString('en')} bytes)`;
  }

  // Runs the converter on the file under its own name and returns what the
  // run left: exit status, output file, messages, preview.
  async function convertFile(file) {
    let bytes = null;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch (error) {
      bytes = null; // the converter finds no file and says so
    }
    clearFolder();
    if (bytes) {
      try {
        converter.FS.writeFile(folder + '/' + file.name, bytes);
      } catch (error) {
        // a name the folder cannot hold: the converter finds no file either
      }
    }
    run = { messages: [], stderr: [], preview: null };
    const start = performance.now();
    const exitStatus = converter.ccall('quenvar_convert', 'number', ['string'], [file.name]);
    const milliseconds = performance.now() - start;
    const outputs = converter.FS.readdir(folder).filter((name) => name !== '.' && name !== '..' && name !== file.name);
    const output = outputs.length > 0 ? { name: outputs[0], bytes: converter.FS.readFile(folder + '/' + outputs[0]) } : null;
    clearFolder();
    return { exitStatus, milliseconds, output, ...run };
  }

  async function convert(file) {
    if (busy || !converter) {
      return;
    }
    busy = true;
    fileInput.disabled = true;
    result.hidden = true;
    status.textContent = `Converting ${file.name}…`;
    let done;
    try {
      done = await convertFile(file);
    } catch (error) {
      // The module has stopped (out of memory, say): start a new one.
      busy = false;
      loadConverter(`${file.name} could not be converted (${error}).`);
      return;
    }
    for (const message of done.messages) {
      await showMessage(message);
    }

    heading.textContent = done.output ? `${file.name} → ${done.output.name}` : `${file.name}: no output`;
    result.dataset.exitStatus = String(done.exitStatus);
    downloadLine.hidden = !done.output;
    if (done.output) {
      showDownload(done.output.name, done.output.bytes);
    }
    const ownLines = done.stderr.filter((line) => line.startsWith('quenvar: '));
    lines.textContent = ownLines.join('\n');
    lines.hidden = ownLines.length === 0;
    previewBox.hidden = !done.preview;
    if (done.preview) {
      showPreview(done.preview);
    }
    result.hidden = false;
    status.textContent = done.exitStatus === 0
      ? `${file.name} converted in ${done.milliseconds.toFixed(1)} ms.`
      : `${file.name} was not converted (exit status ${done.exitStatus}).`;
    status.dataset.milliseconds = done.milliseconds.toFixed(3);
    busy = false;
    fileInput.disabled = false;
    fileInput.value = '';
    finishedRuns += 1;
    document.body.dataset.runs = String(finishedRuns);
    heading.focus();
  }

  fileInput.addEventListener('change', () => {
    if (fileInput.files.length > 0) {
      convert(fileInput.files[0]);
    }
  });
  dropZone.addEventListener('dragover', (event) => {
    event.preventDefault();
    dropZone.classList.add('over');
  });
  dropZone.addEventListener('dragleave', () => dropZone.classList.remove('over'));
  dropZone.addEventListener('drop', (event) => {
    event.preventDefault();
    dropZone.classList.remove('over');
    if (event.dataTransfer.files.length > 0) {
      convert(event.dataTransfer.files[0]);
    }
  });

  // Starts the converter; `note` says why it is started again.
  function loadConverter(note = '') {
    converter = null;
    fileInput.disabled = true;
    status.textContent = `${note} Loading the converter…`.trim();
    // A fresh object each time: the module keeps its own state on it.
    createQuenvar({ ...hooks }).then((module) => {
      converter = module;
      converter.FS.mkdir(folder);
      converter.FS.chdir(folder);
      fileInput.disabled = false;
      status.textContent = `${note} Ready.`.trim();
      document.body.dataset.ready = 'true';
    }, () => {
      status.textContent = 'The converter could not be loaded in this browser.';
    });
  }

  loadConverter();
})();
