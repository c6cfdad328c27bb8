// Makes the page one self-contained index.html, which works from a web
// server and opened from disk alike: the module's bytes as base64 in a data
// block, the module's JavaScript and the page's script in one inline script,
// the icons as data addresses, and a Content-Security-Policy that allows
// that one script and that one style by their hashes, and nothing else.
//
//   node make_page.mjs TEMPLATE PAGE_JS MODULE_JS MODULE_WASM ICON_16 ICON_32 OUTPUT
import crypto from 'node:crypto';
import fs from 'node:fs';

const [template, pageJs, moduleJs, moduleWasm, icon16, icon32, output] = process.argv.slice(2);

function fail(why) {
  console.error(`make_page: ${why}`);
  process.exit(1);
}

function sha256(text) {
  return `'sha256-${crypto.createHash('sha256').update(text, 'utf8').digest('base64')}'`;
}

function base64(file) {
  return fs.readFileSync(file).toString('base64');
}

const script = `${fs.readFileSync(moduleJs, 'utf8').trim()}\n${fs.readFileSync(pageJs, 'utf8').trim()}\n`;
if (/<\/script|<!--/i.test(script)) {
  fail('the script holds text that would end its element early');
}
let page = fs.readFileSync(template, 'utf8');
const style = /<style>([\s\S]*?)<\/style>/.exec(page);
if (!style) {
  fail(`no <style> element in ${template}`);
}
const policy = [
  "default-src 'none'",
  `script-src ${sha256(script)} 'wasm-unsafe-eval'`,
  `style-src ${sha256(style[1])}`,
  'img-src data:',
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');
const fills = {
  '@CONTENT_SECURITY_POLICY@': policy,
  '@ICON_16@': base64(icon16),
  '@ICON_32@': base64(icon32),
  '@QUENVAR_WASM@': base64(moduleWasm),
  '@PAGE_SCRIPT@': script,
};
for (const [mark, text] of Object.entries(fills)) {
  if (page.split(mark).length !== 2) {
    fail(`${template} must hold ${mark} once`);
  }
  page = page.replace(mark, () => text);
}
fs.writeFileSync(output, page);
