// The browser interface in Chromium: the real server process, the private test printer stack
// and Debian's browser, all on loopback. Run by CTest (see CMakeLists.txt). Every page is looked
// at on a desktop window (1280 x 800) and a phone (390 x 844); screenshots go to SCREENSHOT_DIR,
// and the home page's two also to docs/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const sourceDir = process.env.PRINTSERVER_SOURCE_DIR;
const buildDir = process.env.PRINTSERVER_BUILD_DIR;
const shots = process.env.SCREENSHOT_DIR ?? path.join(buildDir, 'tests/browser/screenshots');
const chromiumPath = process.env.CHROMIUM ?? '/usr/bin/chromium';
assert.ok(sourceDir && buildDir, 'PRINTSERVER_SOURCE_DIR and PRINTSERVER_BUILD_DIR must be set');
assert.ok(fs.existsSync(chromiumPath), `${chromiumPath} is missing: run scripts/setup`);
// playwright-core from the repository's node_modules; it never downloads a browser.
const { chromium } = createRequire(path.join(sourceDir, 'package.json'))('playwright-core');

const desktop = { width: 1280, height: 800 };
const phone = { width: 390, height: 844 };
const outcomeType = 'application/vnd.printserver.outcome+json';
const rendererPath = '/static/zpl-renderer.js';

const cleanups = [];
let stack; // { env, sink, dir }

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

async function waitForPort(port, child, seconds = 20) {
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    if (child.exitCode !== null) throw new Error(`server ended with ${child.exitCode}`);
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`nothing listens on ${port}`);
}

// The jobs in the sink, oldest first.
function jobs() {
  return fs.readdirSync(stack.sink).filter((n) => /^job-\d+\.bin$/.test(n)).sort()
    .map((n) => fs.readFileSync(path.join(stack.sink, n)));
}

// Waits until the sink holds `count` jobs more than `since`; returns the new ones.
async function newJobs(since, count, seconds = 20) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const all = jobs();
    if (all.length >= since + count || Date.now() > end) return all.slice(since);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function printerStack(...args) {
  return execFileSync(path.join(sourceDir, 'scripts/printer-stack'), args, { encoding: 'utf8' });
}

// One server process in a folder of its own, as its executable's folder.
async function startServer(extraConfig = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pages-browser-'));
  fs.copyFileSync(path.join(buildDir, 'src/app/printserver'), path.join(dir, 'printserver'));
  fs.chmodSync(path.join(dir, 'printserver'), 0o755);
  fs.copyFileSync(path.join(buildDir, 'src/app/printserver-tls.so'),
    path.join(dir, 'printserver-tls.so'));
  const port = await freePort();
  const config = { host: '127.0.0.1', port: String(port), printer: 'zebra', open_browser: false,
    ...extraConfig };
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(config, null, 2));
  const child = spawn(path.join(dir, 'printserver'), [], {
    cwd: dir,
    env: { ...process.env, ...stack.env, BROWSER: 'true' },
    stdio: 'ignore',
  });
  cleanups.push(() => { child.kill('SIGKILL'); fs.rmSync(dir, { recursive: true, force: true }); });
  await waitForPort(port, child);
  return { dir, port, child, url: `http://127.0.0.1:${port}` };
}

// A print post from a program (no Origin), asking for the outcome.
async function post(srv, fields) {
  const reply = await fetch(srv.url + '/', {
    method: 'POST', headers: { Accept: outcomeType }, body: new URLSearchParams(fields),
  });
  return { status: reply.status, body: await reply.json() };
}

async function journalJob(srv, id) {
  return (await fetch(`${srv.url}/jobs/${id}`)).json();
}

// Waits until the journal's record `id` has ended.
async function finished(srv, id, seconds = 30) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    const job = await journalJob(srv, id);
    if (['completed', 'failed', 'canceled', 'expired'].includes(job.state) || Date.now() > end) return job;
    await new Promise((r) => setTimeout(r, 200));
  }
}

function base64(text) {
  return Buffer.from(text, 'latin1').toString('base64');
}

async function openBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'pages-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport: desktop,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  // Nothing but loopback: the servers under test on 127.0.0.1 and the shop on localhost.
  await context.route((url) => url.hostname !== '127.0.0.1' && url.hostname !== 'localhost',
    (route) => route.abort());
  cleanups.push(async () => { await context.close(); fs.rmSync(profile, { recursive: true, force: true }); });
  return context;
}

// A page that fails its test on any script error or dialog it did not expect.
const pageProblems = new WeakMap();
async function newPage(viewport = desktop) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  const problems = [];
  pageProblems.set(page, problems);
  page.on('pageerror', (e) => problems.push(`script error: ${e.message}`));
  // The pages' policy must fit what they load: anything it blocks fails the test.
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} blocked ${e.blockedURI || 'inline code'} ` +
        `in ${e.sourceFile || e.documentURI}:${e.lineNumber}`);
    });
  });
  page.on('console', (m) => {
    if (/Content Security Policy|CSP violation/.test(m.text())) problems.push(`policy: ${m.text()}`);
  });
  page.on('dialog', async (d) => {
    if (page.listenerCount('dialog') > 1) return; // a test is handling it
    problems.push(`unexpected ${d.type()}: ${d.message()}`);
    await d.dismiss();
  });
  return page;
}

async function done(page) {
  const problems = pageProblems.get(page) ?? [];
  await page.close();
  assert.deepEqual(problems, []);
}

async function shot(page, name, { fullPage = true } = {}) {
  fs.mkdirSync(shots, { recursive: true });
  const file = path.join(shots, `${name}.png`);
  await page.screenshot({ path: file, fullPage });
  return file;
}

async function openMenu(page) {
  if (await page.isVisible('#menuToggle')) {
    await page.click('#menuToggle');
    await page.waitForSelector('#navbarMenu.in', { state: 'visible' });
  } else {
    await page.click('#menu');
  }
  await page.waitForSelector('.dropdown-menu', { state: 'visible' });
}

// The text of `selector` once it matches `pattern`.
async function waitText(page, selector, pattern, timeout = 30000) {
  await page.waitForFunction(([s, source, flags]) => {
    const el = document.querySelector(s);
    return el !== null && new RegExp(source, flags).test(el.textContent);
  }, [selector, pattern.source, pattern.flags], { timeout });
  return (await page.textContent(selector)).replace(/\s+/g, ' ').trim();
}

// The ZPL renderer's requests a page made.
function rendererRequests(page) {
  const seen = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === rendererPath) seen.push(r.url()); });
  return seen;
}

// Decodes a label of the form ^XA ^FOx,y ^GFA,total,total,bytesPerRow,DATA ^FS ^XZ, as the
// printer reads ZPL's compressed hex: G-Y repeat the next digit 1-19 times, g-z 20-400 times,
// "," ends the row with 0s, "!" with 1s, ":" repeats the row above.
function decodeGraphicLabel(text) {
  const joined = text.replace(/[\r\n]/g, '');
  const m = /^\^XA\^FO(\d+),(\d+)\^GFA,(\d+),(\d+),(\d+),(.*)\^FS\^XZ$/.exec(joined);
  assert.ok(m, `not a one-graphic label: ${joined.slice(0, 80)}`);
  const [x, y, total, , bytesPerRow] = m.slice(1, 6).map(Number);
  const data = m[6];
  const rowDigits = bytesPerRow * 2;
  const rows = [];
  let row = '';
  let previous = '';
  let count = 0;
  const endRow = () => { rows.push(row); previous = row; row = ''; };
  for (const c of data) {
    if (c >= 'G' && c <= 'Y') count += c.charCodeAt(0) - 'F'.charCodeAt(0);
    else if (c >= 'g' && c <= 'z') count += (c.charCodeAt(0) - 'f'.charCodeAt(0)) * 20;
    else if (/[0-9A-F]/.test(c)) {
      row += c.repeat(count || 1);
      count = 0;
      assert.ok(row.length <= rowDigits, 'a row runs over');
      if (row.length === rowDigits) endRow();
    } else if (c === ',' || c === '!') {
      row = row.padEnd(rowDigits, c === ',' ? '0' : 'F');
      endRow();
    } else if (c === ':') {
      assert.equal(row, '', '":" inside a row');
      row = previous;
      endRow();
    } else {
      assert.fail(`unexpected ${c} in the graphic field`);
    }
  }
  assert.equal(row, '', 'the data ends inside a row');
  const bytes = Buffer.from(rows.join(''), 'hex');
  assert.equal(bytes.length, total);
  return {
    x, y, width: bytesPerRow * 8, height: rows.length,
    black: (px, py) => (bytes[py * bytesPerRow + (px >> 3)] >> (7 - (px & 7))) & 1,
  };
}

// The dark dots of an image in the page, read back through a canvas.
async function imageDots(page, selector) {
  const { width, height, packed } = await page.$eval(selector, (img) => {
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const g = canvas.getContext('2d');
    g.drawImage(img, 0, 0);
    const rgba = g.getImageData(0, 0, canvas.width, canvas.height).data;
    const bits = new Uint8Array(Math.ceil((canvas.width * canvas.height) / 8));
    for (let i = 0; i < canvas.width * canvas.height; ++i) {
      if (rgba[i * 4] < 128) bits[i >> 3] |= 0x80 >> (i & 7);
    }
    let binary = '';
    for (const b of bits) binary += String.fromCharCode(b);
    return { width: canvas.width, height: canvas.height, packed: btoa(binary) };
  });
  const bits = Buffer.from(packed, 'base64');
  return { width, height, dark: (x, y) => (bits[(y * width + x) >> 3] >> (7 - ((y * width + x) & 7))) & 1 };
}

// The boxes of the fixed menu bar and of every shown element matching `selector`.
async function boxes(page, selector) {
  return page.evaluate((s) => {
    const bar = document.querySelector('#navbar').getBoundingClientRect();
    const shown = [...document.querySelectorAll(s)].filter((el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
    });
    return {
      bar: { top: bar.top, bottom: bar.bottom },
      items: shown.map((el) => {
        const r = el.getBoundingClientRect();
        return { what: `${el.tagName.toLowerCase()}#${el.id}.${el.className}: ${el.textContent.trim().slice(0, 40)}`,
          top: r.top, bottom: r.bottom, left: r.left, right: r.right };
      }),
    };
  }, selector);
}

// Nothing that carries a message or a heading starts under the fixed menu bar.
async function assertClearOfMenuBar(page, where) {
  await page.evaluate(() => window.scrollTo(0, 0));
  const { bar, items } = await boxes(page, '#messages > *, .alert, h1, h2, h3, h4, .card');
  assert.ok(items.length > 0, `${where}: nothing to look at`);
  for (const item of items) {
    if (item.what.startsWith('h4#aboutTitle') || item.what.startsWith('h4#previewTitle')) continue;
    assert.ok(item.top >= bar.bottom, `${where}: ${item.what} starts at ${item.top}, under the bar (to ${bar.bottom})`);
  }
}

let server;
let context;

before(async () => {
  const stackDir = fs.mkdtempSync(path.join(os.tmpdir(), 'pages-stack-'));
  const out = printerStack('start', '--dir', stackDir, '--remove-at-stop', '--owner', String(process.pid),
    '--sink', path.join(buildDir, 'tools/print_sink'), 'zebra', 'second');
  const env = {};
  for (const m of out.matchAll(/^export (\w+)=(.*)$/gm)) env[m[1]] = m[2].replace(/^'(.*)'$/, '$1');
  stack = { env, sink: env.PRINT_SINK_DIR, dir: env.PRINTER_STACK_DIR, status: env.PRINT_SINK_STATUS };
  assert.ok(stack.sink && env.CUPS_SERVER && stack.status, `printer-stack said: ${out}`);
  cleanups.push(() => printerStack('stop', stack.dir));
  server = await startServer();
  context = await openBrowser();
});

after(async () => {
  for (const clean of cleanups.reverse()) {
    try { await clean(); } catch (e) { console.error(e); }
  }
});

test('home page lists the test printers and marks the default, without the ZPL renderer', async () => {
  const page = await newPage();
  const renderer = rendererRequests(page);
  await page.goto(server.url + '/');
  assert.equal(await page.title(), 'Status · Wexlow Print Server');
  await openMenu(page);
  const entries = await page.$$eval('a.printer-choice', (as) => as.map((a) => ({
    text: a.textContent.trim(), href: a.getAttribute('href'),
    chevron: !!a.querySelector('.glyphicon-chevron-right') })));
  assert.deepEqual(entries.map((e) => e.text).sort(), ['second', 'zebra']);
  for (const e of entries) {
    assert.equal(e.href, `/printer/${e.text}`);
    assert.equal(e.chevron, e.text === 'zebra', `chevron on ${e.text}`);
  }
  // The style sheets and fonts loaded: the menu icons have a width.
  const iconWidth = await page.$eval('#printTestLabel .glyphicon', (el) => el.getBoundingClientRect().width);
  assert.ok(iconWidth > 0);
  // The configured default is installed: no banner.
  assert.equal(await page.$('#printerMissing'), null);
  await page.waitForSelector('#printerTable tr[data-printer="zebra"]');
  await shot(page, 'home');
  await page.click('#aboutButton');
  await page.waitForSelector('#about', { state: 'visible' });
  assert.equal(await page.textContent('#about .printer_name'), 'zebra');
  await page.waitForTimeout(400); // the dialog's fade
  await shot(page, 'about');
  assert.deepEqual(renderer, [], 'the ZPL renderer is loaded only for a preview');
  await done(page);
});

test('every page has its title, the icon and a focus mark on the menu button', async () => {
  const page = await newPage();
  const titles = [['/', 'Status'], ['/test', 'Test labels'], ['/config', 'Configuration'], ['/log', 'Log'],
    ['/certificate', 'HTTPS certificate']];
  for (const [route, title] of titles) {
    await page.goto(server.url + route);
    assert.equal(await page.title(), `${title} · Wexlow Print Server`, route);
    const icon = await page.$eval('link[rel="icon"]', (l) => l.href);
    const reply = await page.request.get(icon);
    assert.equal(reply.status(), 200, icon);
    assert.match(reply.headers()['content-type'], /^image\/svg\+xml/);
    assert.match(await reply.text(), /^<svg /);
  }
  // The keyboard reaches the menu button, and the button shows it.
  for (const [viewport, button] of [[desktop, 'menu'], [phone, 'menuToggle']]) {
    await page.setViewportSize(viewport);
    await page.goto(server.url + '/test');
    let focused = '';
    for (let i = 0; i < 10 && focused !== button; ++i) {
      await page.keyboard.press('Tab');
      focused = await page.evaluate(() => document.activeElement.id);
    }
    assert.equal(focused, button);
    const outline = await page.$eval('#' + button, (el) => {
      const s = getComputedStyle(el);
      return { style: s.outlineStyle, width: parseFloat(s.outlineWidth) };
    });
    assert.notEqual(outline.style, 'none', `${button} shows no focus`);
    assert.ok(outline.width >= 1, `${button}'s outline is ${outline.width} px`);
  }
  await done(page);
});

test('choosing another printer shows the success message once', async () => {
  const page = await newPage();
  await page.goto(server.url + '/');
  await openMenu(page);
  await Promise.all([page.waitForNavigation(), page.click('a.printer-choice[href="/printer/second"]')]);
  assert.equal(new URL(page.url()).pathname, '/');
  const alert = await page.textContent('.alert-success');
  assert.equal(alert.trim(), 'Default printer is now set to second');
  assert.equal(await page.textContent('.alert-success strong'), 'second');
  await shot(page, 'printer-chosen');
  await page.reload();
  assert.equal(await page.$('.alert-success'), null);
  await openMenu(page);
  assert.ok(await page.$('a.printer-choice[href="/printer/second"] .glyphicon-chevron-right'));
  await done(page);
});

test('the menu prints the test label and the configuration label and says how it went', async () => {
  const page = await newPage();
  await page.goto(server.url + '/');
  const sample = Buffer.from((await (await page.request.get(server.url + '/static/sample-label-epl2.txt')).text()), 'base64');
  assert.ok(sample.toString('latin1').includes('q812'));

  for (const [entry, bytes, name] of [['#printTestLabel', sample, 'test-label'],
    ['#printConfigLabel', Buffer.from('~WC'), 'config-label']]) {
    const since = jobs().length;
    await openMenu(page);
    await page.click(entry);
    // First sent, then followed to the printer: the job number is the spooler's.
    const text = await waitText(page, '#messages', /^Printed 1 label on second \(job \d+\)$/);
    assert.equal(await page.textContent('#messages strong'), 'second');
    assert.ok(await page.$('#messages .alert-success'));
    const got = await newJobs(since, 1);
    assert.equal(got.length, 1);
    assert.ok(got[0].equals(bytes), `the sink holds what ${entry} sends`);
    const jobId = text.match(/job (\d+)/)[1];
    const listed = await (await fetch(`${server.url}/jobs?limit=1`)).json();
    assert.equal(listed.jobs[0].spooler_job, jobId);
    assert.equal(listed.jobs[0].source, 'page');
    await shot(page, `${name}-printed`);
  }
  await done(page);
});

test('a default printer that is not installed: the banner offers the installed ones', async () => {
  const firstRun = await startServer({ printer: 'my_printer9000' });
  for (const [viewport, suffix] of [[desktop, ''], [phone, '-phone']]) {
    const page = await newPage(viewport);
    await page.goto(firstRun.url + '/');
    const banner = await page.textContent('#printerMissing');
    assert.match(banner, /The default printer my_printer9000 is not installed/);
    const offers = await page.$$eval('#printerMissing a.printer-offer', (as) => as.map((a) => [a.textContent, a.getAttribute('href')]));
    assert.deepEqual(offers.sort(), [['second', '/printer/second'], ['zebra', '/printer/zebra']]);
    await assertClearOfMenuBar(page, `first run${suffix}`);
    // The test label fails, and the page says why in the spooler's words.
    await openMenu(page);
    await page.click('#printTestLabel');
    const text = await waitText(page, '#messages', /^Not printed/);
    assert.match(text, /^Not printed on my_printer9000: .*does not exist/i);
    assert.ok(await page.$('#messages .alert-danger'));
    // On a phone the menu folds away after the choice.
    if (viewport === phone) await page.waitForSelector('#navbarMenu', { state: 'hidden' });
    await shot(page, `first-run${suffix}`);
    await done(page);
  }
  const page = await newPage();
  await page.goto(firstRun.url + '/');
  await Promise.all([page.waitForNavigation(), page.click('#printerMissing a.printer-offer[href="/printer/zebra"]')]);
  assert.equal(await page.$('#printerMissing'), null);
  assert.equal((await page.textContent('.alert-success')).trim(), 'Default printer is now set to zebra');

  // Shutdown asks first: no, and the server goes on; yes, and it says goodbye.
  await openMenu(page);
  page.once('dialog', (d) => d.dismiss());
  await page.click('#shutdown');
  assert.equal(new URL(page.url()).pathname, '/');
  assert.equal((await fetch(firstRun.url + '/info')).status, 200);
  await openMenu(page);
  let question = '';
  page.once('dialog', (d) => { question = d.message(); d.accept(); });
  await Promise.all([page.waitForNavigation(), page.click('#shutdown')]);
  assert.match(question, /Stop the print server\?/);
  assert.match(await page.textContent('body'), /Goodbye/);
  const status = await new Promise((resolve) => {
    if (firstRun.child.exitCode !== null) resolve(firstRun.child.exitCode);
    else firstRun.child.once('exit', resolve);
  });
  assert.equal(status, 0);
  await done(page);
});

test('the test page prints a typed label and pictures and says so in the page', async () => {
  const page = await newPage();
  await page.goto(server.url + '/test');
  await shot(page, 'test-page');
  const zpl = '^XA^FO50,50^A0N,40,40^FDtyped in the browser^FS^XZ';
  let since = jobs().length;
  await page.fill('#label', base64(zpl));
  await page.click('#print-label');
  await waitText(page, '#labelResult', /^Printed 1 label on second \(job \d+\)$/);
  assert.equal(new URL(page.url()).pathname, '/test', 'the page stays');
  let got = await newJobs(since, 1);
  assert.equal(got.length, 1);
  assert.equal(got[0].toString('latin1'), zpl);

  // An uploaded picture, at the page's default 203 dpi.
  const logo = path.join(sourceDir, 'src/embed/files/logo1x.png');
  await page.goto(server.url + '/test');
  since = jobs().length;
  await page.setInputFiles('#file', logo);
  await page.click('#print-label');
  await waitText(page, '#labelResult', /^Printed 1 label on second/);
  got = await newJobs(since, 1);
  assert.equal(got.length, 1);
  const label = got[0].toString('latin1');
  assert.ok(label.startsWith('^XA') && label.includes('^GFA') && label.trimEnd().endsWith('^XZ'), label.slice(0, 80));
  // Left unticked, the box posts nothing: the picture printed at its own size.
  assert.ok(label.includes('^GFA,2385,2385,45,'), label.slice(0, 80));

  // The same picture dithered: the choice reaches the server (the logo's transparent corners
  // print white now, its soft edges as dots), so the label differs.
  await page.goto(server.url + '/test');
  since = jobs().length;
  await page.selectOption('#dither', 'ordered');
  await page.setInputFiles('#file', logo);
  await page.click('#print-label');
  await waitText(page, '#labelResult', /^Printed 1 label/);
  got = await newJobs(since, 1);
  assert.equal(got.length, 1);
  const dithered = got[0].toString('latin1');
  assert.ok(dithered.includes('^GFA'), dithered.slice(0, 80));
  assert.notEqual(dithered, label);

  // Scaled to the label at 300 dpi: the 358 x 53 logo fills the 1200 dots of the label's
  // width (150 bytes a row) and keeps its proportions (53 * 1200 / 358 = 177 rows), in the
  // middle of the 1800 dots of its height ((1800 - 177) / 2 = 811.5, rounded up).
  await page.goto(server.url + '/test');
  since = jobs().length;
  await page.check('#fit');
  await page.selectOption('#dpi', '300');
  await page.setInputFiles('#file', logo);
  await page.click('#print-label');
  await waitText(page, '#labelResult', /^Printed 1 label/);
  got = await newJobs(since, 1);
  assert.equal(got.length, 1);
  const contained = got[0].toString('latin1');
  assert.ok(contained.startsWith('^XA\n^FO0,812\n^GFA,26550,26550,150,'), contained.slice(0, 80));
  await shot(page, 'test-page-printed');
  await done(page);
});

test('a failed upload shows its reason', async () => {
  const page = await newPage();
  await page.goto(server.url + '/test');
  const since = jobs().length;
  await page.setInputFiles('#file', path.join(sourceDir, 'tests/pictures/data/broken_wide.jpg'));
  await page.click('#print-label');
  const text = await waitText(page, '#labelResult', /^Not printed/);
  assert.match(text, /^Not printed on second: Unable to decode uploaded image: JPEG: .*premature end/i);
  assert.ok(await page.$('#labelResult .alert-danger'));
  assert.equal(jobs().length, since, 'nothing reached the printer');
  // Its preview says the same.
  await page.click('#preview-label');
  assert.match(await waitText(page, '#preview', /Cannot be previewed/),
    /^Cannot be previewed: Unable to decode uploaded image: JPEG: .*premature end/i);
  // Nothing to print at all is said before anything is sent.
  await page.goto(server.url + '/test');
  await page.click('#print-label');
  assert.equal(await waitText(page, '#labelResult', /first/), 'Paste a label or choose a file first.');
  await shot(page, 'test-page-failed');
  await done(page);
});

test('the preview of a picture shows the very dots that print, with its size', async () => {
  const page = await newPage();
  const renderer = rendererRequests(page);
  await page.goto(server.url + '/test');
  await page.selectOption('#dither', 'floyd-steinberg');
  await page.check('#fit');
  await page.setInputFiles('#file', path.join(sourceDir, 'src/embed/files/logo1x.png'));
  const since = jobs().length;
  await page.click('#preview-label');
  await page.waitForSelector('#preview img');
  assert.equal(jobs().length, since, 'a preview prints nothing');
  assert.equal(await page.textContent('#preview figcaption'), '4 × 6 in at 203 dpi (812 × 1218 dots)');
  const preview = await imageDots(page, '#preview img');
  assert.deepEqual([preview.width, preview.height], [812, 1218]);
  await shot(page, 'preview-picture');

  await page.click('#print-label');
  await waitText(page, '#labelResult', /^Printed 1 label/);
  const [printed] = await newJobs(since, 1);
  const g = decodeGraphicLabel(printed.toString('latin1'));
  let black = 0;
  const wrong = [];
  for (let y = 0; y < preview.height; ++y) {
    for (let x = 0; x < preview.width; ++x) {
      const inside = x >= g.x && x < g.x + g.width && y >= g.y && y < g.y + g.height;
      const expected = inside ? g.black(x - g.x, y - g.y) : 0;
      black += expected;
      if (preview.dark(x, y) !== expected && wrong.length < 5) wrong.push(`(${x},${y})`);
    }
  }
  assert.ok(black > 5000, `only ${black} black dots printed`);
  assert.deepEqual(wrong, [], 'the preview differs from the printed dots');
  // Pictures come drawn from the server: the renderer was not needed.
  assert.deepEqual(renderer, []);
  await done(page);
});

test('the preview of raw ZPL loads the renderer then, and draws at the chosen dpi', async () => {
  const page = await newPage();
  const renderer = rendererRequests(page);
  await page.goto(server.url + '/test');
  assert.deepEqual(renderer, [], 'not with the page');
  // A box 300 x 200 dots with a 20-dot frame, 100 dots from the corner.
  await page.fill('#label', base64('^XA^FO100,100^GB300,200,20^FS^XZ'));
  const started = Date.now();
  await page.click('#preview-label');
  await page.waitForSelector('#preview img', { timeout: 60000 });
  const shown = Date.now() - started;
  assert.equal(renderer.length, 1, 'the renderer was fetched once, for the preview');
  const timing = await page.evaluate((p) => {
    const entry = performance.getEntriesByType('resource').find((e) => new URL(e.name).pathname === p);
    return entry ? { fetched: entry.duration, size: entry.decodedBodySize } : null;
  }, rendererPath);
  // The figures for docs/web-server.md; a measurement, not a check.
  console.log(`zpl-renderer.js: ${timing && timing.size} bytes fetched in ${timing && Math.round(timing.fetched)} ms;` +
    ` preview shown ${shown} ms after the click`);
  assert.equal(await page.textContent('#preview figcaption'), '4 × 6 in at 203 dpi (812 × 1218 dots)');
  const dots = await imageDots(page, '#preview img');
  assert.deepEqual([dots.width, dots.height], [812, 1218]);
  const at = (x, y) => dots.dark(x, y);
  assert.deepEqual([at(105, 105), at(395, 295), at(250, 200), at(50, 50), at(450, 350)], [1, 1, 0, 0, 0],
    'frame dark, inside and outside white');
  await shot(page, 'preview-zpl');

  // 300 dpi: the same label is 1200 x 1800 dots, and the box keeps its dots.
  await page.selectOption('#dpi', '300');
  await page.click('#preview-label');
  await page.waitForFunction(() => document.querySelector('#preview figcaption')?.textContent.includes('300 dpi'));
  assert.equal(await page.textContent('#preview figcaption'), '4 × 6 in at 300 dpi (1200 × 1800 dots)');
  const fine = await imageDots(page, '#preview img');
  assert.deepEqual([fine.width, fine.height, fine.dark(105, 105), fine.dark(250, 200)], [1200, 1800, 1, 0]);
  assert.equal(renderer.length, 1, 'loaded once');
  await done(page);
});

test('the packing slip shows its outcome, and what is wrong with what it cannot read', async () => {
  const page = await newPage();
  const sent = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/packlist') sent.push(r.url()); });
  await page.goto(server.url + '/test');
  // The box starts with a sample order that prints as it is.
  const sample = JSON.parse(await page.inputValue('#packlist-req'));
  assert.equal(sample.items[0].Desc, 'Blue widget');
  let since = jobs().length;
  await page.click('#print-packlist');
  await waitText(page, '#packlistResult', /^Printed 1 label on second \(job \d+\)$/);
  const got = await newJobs(since, 1);
  assert.equal(got.length, 1);
  assert.ok(got[0].toString('latin1').includes('Blue widget'));
  assert.equal(new URL(page.url()).pathname, '/test');
  await shot(page, 'packlist-printed');

  const many = JSON.stringify({ items: Array.from({ length: 501 }, (_, i) => ({ Sku: `S${i}`, Qty: 1 })) });
  const cases = [
    // [the box's text, what the page says, whether it reaches the server, whether it prints]
    ['{"items": [', /^This is not JSON the server can read, so nothing was sent: .*JSON/, false, false],
    ['{"items": "three boxes"}', /The server read the slip with a complaint: ./, true, true],
    [many, /^Not printed: Packing slip too large: 501 items, at most 500$/, true, false],
  ];
  for (const [body, says, reaches, prints] of cases) {
    const asked = sent.length;
    since = jobs().length;
    await page.fill('#packlist-req', body);
    await page.click('#print-packlist');
    await waitText(page, '#packlistResult', says);
    assert.equal(sent.length - asked, reaches ? 1 : 0, body.slice(0, 30));
    if (prints) assert.equal((await newJobs(since, 1)).length, 1, body.slice(0, 30));
    else assert.equal(jobs().length, since, body.slice(0, 30));
  }
  await done(page);
});

test('the status page shows paper out and a stopped queue, and cancels a held job', async () => {
  fs.writeFileSync(stack.status, 'paper_out\n');
  printerStack('disable', stack.dir, 'second', 'Out for lunch');
  try {
    const held = await post(server, { label: base64('^XA^FDheld^XZ'), printer: 'second' });
    assert.equal(held.status, 200);
    const heldId = held.body.labels[0].journal_id;
    for (const [viewport, suffix] of [[desktop, ''], [phone, '-phone']]) {
      const page = await newPage(viewport);
      await page.goto(server.url + '/');
      await page.waitForSelector('#printerTable tr[data-printer="second"][data-state="stopped"]');
      await page.waitForSelector('#printerTable tr[data-printer="zebra"] [data-flag="paper_out"]');
      const second = (await page.textContent('#printerTable tr[data-printer="second"]')).replace(/\s+/g, ' ');
      assert.match(second, /Stopped/);
      assert.match(second, /The queue is stopped: Out for lunch/);
      const zebra = (await page.textContent('#printerTable tr[data-printer="zebra"]')).replace(/\s+/g, ' ');
      assert.match(zebra, /Ready.*Paper out/);
      await page.waitForSelector(`#jobTable tr[data-job="${heldId}"][data-state="sent"] .cancel-job`);
      await assertClearOfMenuBar(page, `status${suffix}`);
      await shot(page, `status-problems${suffix}`);
      await done(page);
    }
    const page = await newPage();
    await page.goto(server.url + '/');
    await page.click(`#jobTable tr[data-job="${heldId}"] .cancel-job`);
    assert.equal(await waitText(page, '#messages', /Canceled/), `Canceled job #${heldId} on second.`);
    await page.waitForSelector(`#jobTable tr[data-job="${heldId}"][data-state="canceled"]`);
    assert.equal((await journalJob(server, heldId)).state, 'canceled');
    await done(page);
  } finally {
    fs.writeFileSync(stack.status, '');
    printerStack('enable', stack.dir, 'second');
  }
  // Back to ready, and the page sees it on its own.
  const page = await newPage();
  await page.goto(server.url + '/');
  await page.waitForSelector('#printerTable tr[data-printer="second"][data-state="idle"]');
  assert.equal(await page.$('#printerTable [data-flag="paper_out"]'), null);
  await done(page);
});

test('the status page follows new jobs, previews them and reprints one', async () => {
  const page = await newPage();
  const renderer = rendererRequests(page);
  await page.goto(server.url + '/');
  const zpl = '^XA^FO80,80^GB400,300,30^FS^XZ';
  const sent = await post(server, { label: base64(zpl), printer: 'zebra' });
  const id = sent.body.labels[0].journal_id;
  assert.equal((await finished(server, id)).state, 'completed');
  // The page shows the job without being reloaded.
  const row = `#jobTable tr[data-job="${id}"]`;
  await page.waitForSelector(`${row}[data-state="completed"]`);
  const cells = await page.$$eval(`${row} td`, (tds) => tds.map((td) => td.textContent.replace(/\s+/g, ' ').trim()));
  assert.equal(cells[1], 'A program or shop');
  assert.equal(cells[2], 'zebra');
  assert.equal(cells[3], 'Printer language');
  assert.equal(cells[4], 'completed');
  // Its thumbnail names the language until a preview brings the renderer.
  await waitText(page, `${row} .thumb`, /^ZPL$/);
  assert.deepEqual(renderer, []);
  // A picture's job comes drawn by the server.
  const picture = await page.$('#jobTable tr[data-state="completed"] .thumb img');
  assert.ok(picture, 'a picture job has a drawn thumbnail');

  await page.click(`${row} .thumb`);
  await page.waitForSelector('#previewDialog #preview img', { timeout: 60000 });
  assert.equal(renderer.length, 1);
  const dots = await imageDots(page, '#previewDialog #preview img');
  assert.deepEqual([dots.dark(85, 85), dots.dark(250, 200)], [1, 0], 'frame dark, inside white');
  await page.waitForTimeout(400); // the dialog's fade
  await shot(page, 'status-preview');
  await page.click('#previewDialog .close');
  await page.waitForSelector('#previewDialog', { state: 'hidden' });
  await page.waitForSelector(`${row} .thumb img`);

  const since = jobs().length;
  await page.click(`${row} .reprint`);
  const text = await waitText(page, '#messages', /^Printed 1 label on zebra \(job \d+\)$/);
  const [again] = await newJobs(since, 1);
  assert.equal(again.toString('latin1'), zpl);
  const listed = await (await fetch(`${server.url}/jobs?limit=1`)).json();
  assert.equal(listed.jobs[0].reprint_of, id);
  assert.equal(listed.jobs[0].spooler_job, text.match(/job (\d+)/)[1]);
  await page.waitForSelector(`#jobTable tr[data-job="${listed.jobs[0].id}"]`);
  assert.match(await page.textContent(`#jobTable tr[data-job="${listed.jobs[0].id}"]`), /Reprint\s*of #\d+/);
  await done(page);
});

test('the shop example prints from another origin, with fetch and with a form', async () => {
  // The shop on its own port, addressed as localhost: another origin and another site.
  const shopPage = fs.readFileSync(path.join(sourceDir, 'docs/examples/shop.html'));
  const shop = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(shopPage);
  });
  await new Promise((resolve) => shop.listen(0, '127.0.0.1', resolve));
  // The browser may hold a connection it opened ahead and never used: close those too.
  cleanups.push(() => new Promise((resolve) => { shop.close(resolve); shop.closeAllConnections(); }));
  const shopOrigin = `http://localhost:${shop.address().port}`;
  const order = String(Date.now() % 100000);
  const keyed = async (key) => (await (await fetch(`${server.url}/jobs?limit=100`)).json())
    .jobs.filter((j) => j.idempotency_key === key);

  const page = await newPage();
  await page.goto(`${shopOrigin}/shop.html?server=${encodeURIComponent(server.url)}&order=${order}`);
  let since = jobs().length;
  await page.click('#printFetch');
  // The default printer, which an earlier test chose.
  assert.match(await waitText(page, '#result', /^Sent to|^Not printed/), /^Sent to second \(job \d+\), (sent|completed)\.$/);
  let got = await newJobs(since, 1);
  assert.equal(got.length, 1);
  assert.match(got[0].toString('latin1'), new RegExp(`\\^FDOrder ${order}\\^FS`));
  // A retry with the same key prints nothing and says when it was printed.
  await page.click('#printFetch');
  await waitText(page, '#result', /^Already printed at \S+, not printed again\. Sent to second/);
  let records = await keyed(`order-${order}-label`);
  assert.equal(records.length, 1);
  assert.equal(records[0].origin, shopOrigin);
  await shot(page, 'shop-fetch');

  // The form post goes to the server and comes back; the shop reads its job from the journal.
  since = jobs().length;
  await Promise.all([page.waitForURL((u) => u.searchParams.has('printed')), page.click('#printFormButton')]);
  assert.equal(new URL(page.url()).origin, shopOrigin);
  await waitText(page, '#result', /^Sent to second \(job \d+\), (sent|completed)\.$/);
  got = await newJobs(since, 1);
  assert.equal(got.length, 1);
  await Promise.all([page.waitForNavigation(), page.click('#printFormButton')]);
  await waitText(page, '#result', /^Sent to second/);
  records = await keyed(`order-${order}-form`);
  assert.equal(records.length, 1, 'the form posted twice printed once');
  assert.equal(records[0].origin, shopOrigin);
  // The shop reads only the jobs it sent.
  const seen = await page.evaluate(async (url) => (await (await fetch(url + '/jobs?limit=100')).json()).jobs
    .map((j) => j.origin), server.url);
  assert.ok(seen.length >= 2 && seen.every((o) => o === shopOrigin), seen.join(' '));
  await shot(page, 'shop-form');
  await done(page);
});

test('another site cannot frame the pages, and the server\'s own page can', async () => {
  // A page of another origin (localhost on a port of its own) that frames the status page, as
  // a site would to have its visitors click the menu through it.
  const framing = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><title>framing</title>
      <iframe id="victim" src="${server.url}/" width="900" height="600"></iframe>`);
  });
  await new Promise((resolve) => framing.listen(0, '127.0.0.1', resolve));
  cleanups.push(() => new Promise((resolve) => { framing.close(resolve); framing.closeAllConnections(); }));
  const page = await newPage();
  const answered = [];
  page.on('response', (r) => { if (r.url() === `${server.url}/`) answered.push(r.status()); });
  await page.goto(`http://localhost:${framing.address().port}/`);
  const victim = await (await page.$('#victim')).contentFrame();
  // The server answered, and the browser kept its page out of the frame: nothing of it to click.
  assert.deepEqual(answered, [200]);
  assert.notEqual(victim.url(), `${server.url}/`);
  const shown = await victim.evaluate(() => document.querySelector('#printTestLabel') !== null)
    .catch(() => false);
  assert.equal(shown, false, 'the menu of the status page showed in another site\'s frame');
  // The browser says why; that message is this test's to expect, not a fault of the page.
  const problems = pageProblems.get(page);
  const refused = problems.filter((p) => /frame-ancestors/.test(p));
  problems.splice(0, problems.length, ...problems.filter((p) => !/frame-ancestors/.test(p)));
  await done(page);

  // The same frame in a page of the server itself shows the status page.
  const own = await newPage();
  await own.goto(`${server.url}/test`);
  await own.evaluate((src) => {
    const frame = document.createElement('iframe');
    frame.id = 'own';
    frame.src = src;
    document.body.appendChild(frame);
  }, `${server.url}/`);
  const ownFrame = await (await own.waitForSelector('#own')).contentFrame();
  await ownFrame.waitForSelector('#printTestLabel', { state: 'attached' });
  assert.equal(ownFrame.url(), `${server.url}/`);
  await done(own);
  // The browser said the frame was refused for the pages' policy, not for any other reason.
  assert.ok(refused.some((p) => /^policy: Framing .* violates .*"frame-ancestors 'self'"/.test(p)),
    refused.join('\n'));
});

test('the log page shows the log as text', async () => {
  await post(server, { label: base64('^XA^FD<b>bold in the log</b>^FS^XZ') });
  const page = await newPage();
  await page.goto(server.url + '/');
  await openMenu(page);
  await Promise.all([page.waitForNavigation(), page.click('#showLog')]);
  assert.equal(new URL(page.url()).pathname, '/log');
  assert.equal(await page.textContent('#logFile'), path.join(server.dir, 'log.log'));
  const lines = await page.textContent('#logLines');
  assert.ok(lines.includes('^XA^FD<b>bold in the log</b>^FS^XZ'), lines.slice(-400));
  assert.equal(await page.$('#logLines b'), null, 'log text is never markup');
  await shot(page, 'log');
  await done(page);
});

// The footer closes the page below its last card.
async function assertFooterAtEnd(page, where) {
  const footer = await page.$eval('footer.version', (f) => ({
    position: getComputedStyle(f).position, top: f.getBoundingClientRect().top,
    cards: Math.max(...[...document.querySelectorAll('.card')].map((c) => c.getBoundingClientRect().bottom)),
  }));
  assert.equal(footer.position, 'static', where);
  assert.ok(footer.top >= footer.cards, `${where}: the footer starts at ${footer.top}, above a card's end ${footer.cards}`);
}

test('nothing hides under the menu bar on a phone, and the footer covers nothing', async () => {
  const page = await newPage(phone);
  for (const route of ['/', '/test', '/config', '/log', '/certificate']) {
    await page.goto(server.url + route);
    // The menu is folded away behind its button.
    assert.equal(await page.isVisible('#navbarMenu'), false, `${route}: the menu is open`);
    assert.equal(await page.isVisible('#menuToggle'), true);
    await assertClearOfMenuBar(page, route);
    await assertFooterAtEnd(page, route);
    await shot(page, `phone-${route.slice(1) || 'home'}`);
  }
  // A message from the menu: the menu folds away and the message shows below the bar.
  await page.goto(server.url + '/');
  await openMenu(page);
  await shot(page, 'phone-menu-open', { fullPage: false });
  assert.ok(await page.isVisible('#printTestLabel'), 'one tap shows every entry');
  await page.click('#printTestLabel');
  await waitText(page, '#messages', /^Printed 1 label/);
  await page.waitForSelector('#navbarMenu', { state: 'hidden' });
  await assertClearOfMenuBar(page, 'message');
  // A flash message after choosing a printer.
  await openMenu(page);
  await Promise.all([page.waitForNavigation(), page.click('a.printer-choice[href="/printer/zebra"]')]);
  await assertClearOfMenuBar(page, 'printer chosen');
  // About: each label above its value.
  await openMenu(page);
  await page.click('#aboutButton');
  await page.waitForSelector('#about', { state: 'visible' });
  await page.waitForTimeout(400);
  const rows = await page.$$eval('#about .about-row', (rs) => rs.map((r) => {
    const dt = r.querySelector('dt').getBoundingClientRect();
    const dd = r.querySelector('dd').getBoundingClientRect();
    return { label: r.querySelector('dt').textContent, dtBottom: dt.bottom, ddTop: dd.top, dtLeft: dt.left, ddLeft: dd.left };
  }));
  assert.equal(rows.length, 4);
  for (const r of rows) {
    assert.ok(r.dtBottom <= r.ddTop + 1 && Math.abs(r.dtLeft - r.ddLeft) < 1, `${r.label} is not above its value`);
  }
  await shot(page, 'phone-about', { fullPage: false });
  await done(page);

  // On a wide window each label sits beside its value, and the footer still closes the page.
  const wide = await newPage(desktop);
  await wide.goto(server.url + '/');
  await wide.waitForSelector('#jobTable tr[data-job]');
  await wide.click('#aboutButton');
  await wide.waitForSelector('#about', { state: 'visible' });
  const beside = await wide.$$eval('#about .about-row', (rs) => rs.map((r) => {
    const dt = r.querySelector('dt').getBoundingClientRect();
    const dd = r.querySelector('dd').getBoundingClientRect();
    return Math.abs(dt.top - dd.top) < 1 && dt.right <= dd.left + 1;
  }));
  assert.deepEqual(beside, [true, true, true, true]);
  await assertFooterAtEnd(wide, 'desktop');
  await done(wide);
});

test('the configuration editor saves and warns once', async () => {
  const page = await newPage();
  await page.goto(server.url + '/config');
  const before = fs.readFileSync(path.join(server.dir, 'config.json'), 'utf8');
  assert.equal(await page.inputValue('#config'), before);
  assert.equal(await page.$('.alert-warning'), null);
  await shot(page, 'config');
  const edited = before.replace('"zebra"', '"edited in the browser"');
  await page.fill('#config', edited);
  await Promise.all([page.waitForNavigation(), page.click('#saveConfig')]);
  assert.equal(new URL(page.url()).pathname, '/config');
  assert.equal((await page.textContent('.alert-warning')).trim(),
    'Changes will take effect the next time you restart the Wexlow Print Server.');
  await shot(page, 'config-saved');
  // A browser sends a text area's line ends as CR LF.
  assert.equal(fs.readFileSync(path.join(server.dir, 'config.json'), 'utf8'), edited.replace(/\r?\n/g, '\r\n'));
  await page.reload();
  assert.equal(await page.$('.alert-warning'), null);
  // The running server keeps the printer it had.
  assert.equal(await page.textContent('.printer_name'), 'zebra');
  await done(page);
});

test('save and restart: the same server comes back with the new configuration', async () => {
  const srv = await startServer();
  const page = await newPage();
  await page.goto(srv.url + '/config');
  const before = fs.readFileSync(path.join(srv.dir, 'config.json'), 'utf8');
  await page.fill('#config', before.replace('"zebra"', '"second"'));
  await Promise.all([page.waitForNavigation(), page.click('#saveRestart')]);
  assert.match(await page.textContent('#restartStatus'), /Waiting for the\s+server at/);
  await shot(page, 'config-restarting');
  // Once the new run answers, the page opens the editor there, now showing the new printer.
  await page.waitForFunction(() => document.querySelector('#restartStatus') === null &&
    document.querySelector('#config') !== null, null, { timeout: 60000 });
  assert.equal(new URL(page.url()).pathname, '/config');
  assert.equal(await page.textContent('.printer_name'), 'second');
  assert.equal(srv.child.exitCode, null, 'the process runs on in its new run');
  const info = await fetch(srv.url + '/info');
  assert.equal(info.status, 200);
  await done(page);
});

test('login: a wrong password says so, the page offers nothing else, and log out ends it', async () => {
  const guarded = await startServer({ username: 'admin', password: 'correct horse' });
  for (const [viewport, suffix] of [[desktop, ''], [phone, '-phone']]) {
    const page = await newPage(viewport);
    await page.goto(guarded.url + '/');
    assert.equal(new URL(page.url()).pathname, '/login');
    assert.equal(await page.title(), 'Log in · Wexlow Print Server');
    // No actions and no About values before a login.
    for (const hidden of ['#menu', '#menuToggle', '#aboutButton', '#about', '.printer_name', '#version']) {
      assert.equal(await page.$(hidden), null, `${hidden} on the login page`);
    }
    assert.equal(await page.$('#loginError'), null);
    await page.fill('#username', 'admin');
    await page.fill('#password', 'wrong');
    await Promise.all([page.waitForNavigation(), page.click('#loginButton')]);
    assert.equal((await page.textContent('#loginError')).trim(), 'Wrong user name or password');
    assert.equal(await page.$('#menu'), null);
    await assertClearOfMenuBar(page, `login${suffix}`);
    await shot(page, `login-failed${suffix}`);
    await done(page);
  }
  const page = await newPage();
  await page.goto(guarded.url + '/login');
  await page.fill('#username', 'admin');
  await page.fill('#password', 'correct horse');
  await Promise.all([page.waitForNavigation(), page.click('#loginButton')]);
  assert.equal(new URL(page.url()).pathname, '/');
  assert.ok(await page.$('#printTestLabel'));
  const cookies = await context.cookies(guarded.url);
  const session = cookies.find((c) => c.name === 'session');
  assert.ok(session && session.httpOnly && session.sameSite === 'Lax');
  await page.goto(guarded.url + '/config');
  assert.equal(new URL(page.url()).pathname, '/config');
  await openMenu(page);
  await Promise.all([page.waitForNavigation(), page.click('#logout')]);
  assert.equal(new URL(page.url()).pathname, '/login');
  await page.goto(guarded.url + '/');
  assert.equal(new URL(page.url()).pathname, '/login', 'the session has ended');
  await done(page);
});

test('pictures of the home page for the documentation', async () => {
  for (const [viewport, name] of [[desktop, 'home'], [phone, 'home-phone']]) {
    const page = await newPage(viewport);
    await page.goto(server.url + '/');
    await page.waitForSelector('#printerTable tr[data-printer]');
    await page.waitForSelector('#jobTable tr[data-job] .thumb img');
    const file = await shot(page, `docs-${name}`, { fullPage: false });
    fs.copyFileSync(file, path.join(sourceDir, 'docs', `${name}.png`));
    await done(page);
  }
});
