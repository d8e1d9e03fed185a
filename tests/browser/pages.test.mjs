// The browser interface in Chromium: the real server process, the private test printer stack
// and Debian's browser, all on loopback. Run by CTest (see CMakeLists.txt).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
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

const cleanups = [];
let stack; // { env, sink }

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
  return { dir, port, url: `http://127.0.0.1:${port}` };
}

async function openBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'pages-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  // Nothing but the server under test: any other address fails in the browser.
  await context.route((url) => url.hostname !== '127.0.0.1', (route) => route.abort());
  cleanups.push(async () => { await context.close(); fs.rmSync(profile, { recursive: true, force: true }); });
  return context;
}

async function shot(page, name) {
  fs.mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
}

async function openMenu(page) {
  await page.click('#menu');
  await page.waitForSelector('.dropdown-menu', { state: 'visible' });
}

let server;
let context;

before(async () => {
  const stackDir = fs.mkdtempSync(path.join(os.tmpdir(), 'pages-stack-'));
  const out = execFileSync(path.join(sourceDir, 'scripts/printer-stack'),
    ['start', '--dir', stackDir, '--remove-at-stop', '--owner', String(process.pid),
      '--sink', path.join(buildDir, 'tools/print_sink'), 'zebra', 'second'],
    { encoding: 'utf8' });
  const env = {};
  for (const m of out.matchAll(/^export (\w+)=(.*)$/gm)) env[m[1]] = m[2].replace(/^'(.*)'$/, '$1');
  stack = { env, sink: env.PRINT_SINK_DIR, dir: env.PRINTER_STACK_DIR };
  assert.ok(stack.sink && env.CUPS_SERVER, `printer-stack said: ${out}`);
  cleanups.push(() => execFileSync(path.join(sourceDir, 'scripts/printer-stack'), ['stop', stack.dir]));
  server = await startServer();
  context = await openBrowser();
});

after(async () => {
  for (const clean of cleanups.reverse()) {
    try { await clean(); } catch (e) { console.error(e); }
  }
});

test('home page lists the test printers and marks the default', async () => {
  const page = await context.newPage();
  await page.goto(server.url + '/');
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
  await shot(page, 'home');
  await page.click('#aboutButton');
  await page.waitForSelector('#about', { state: 'visible' });
  assert.equal(await page.textContent('#about .printer_name'), 'zebra');
  await page.waitForTimeout(400); // the dialog's fade
  await shot(page, 'about');
  await page.close();
});

test('choosing another printer shows the success message once', async () => {
  const page = await context.newPage();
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
  await page.close();
});

test('the menu prints the test label and the configuration label', async () => {
  const page = await context.newPage();
  await page.goto(server.url + '/');
  const sample = Buffer.from((await (await page.request.get(server.url + '/static/sample-label-epl2.txt')).text()), 'base64');
  assert.ok(sample.toString('latin1').includes('q812'));

  let since = jobs().length;
  await openMenu(page);
  await page.click('#printTestLabel');
  await page.waitForFunction(() => document.querySelector('#messages').textContent.length > 0);
  assert.equal(await page.textContent('#messages'), 'Sent label to printer: [second]');
  assert.equal(await page.textContent('#messages strong'), 'second');
  let got = await newJobs(since, 1);
  assert.equal(got.length, 1);
  assert.ok(got[0].equals(sample), 'the sink holds the EPL2 sample');
  await shot(page, 'test-label-sent');

  since = jobs().length;
  await openMenu(page);
  await page.click('#printConfigLabel');
  await page.waitForFunction(() => document.querySelector('#messages').textContent.startsWith('Sent config'));
  assert.equal(await page.textContent('#messages'), 'Sent config label to printer: [second]');
  got = await newJobs(since, 1);
  assert.equal(got.length, 1);
  assert.equal(got[0].toString('latin1'), '~WC');
  await page.close();
});

test('the test page prints a typed label and an uploaded picture, then comes back', async () => {
  const page = await context.newPage();
  await page.goto(server.url + '/test');
  await shot(page, 'test-page');
  const zpl = '^XA^FO50,50^A0N,40,40^FDtyped in the browser^FS^XZ';
  let since = jobs().length;
  await page.fill('#label', Buffer.from(zpl).toString('base64'));
  await Promise.all([page.waitForNavigation(), page.click('#print-label')]);
  assert.equal(new URL(page.url()).pathname, '/');
  let got = await newJobs(since, 1);
  assert.equal(got.length, 1);
  assert.equal(got[0].toString('latin1'), zpl);

  await page.goto(server.url + '/test');
  since = jobs().length;
  await page.setInputFiles('#file', path.join(sourceDir, 'src/embed/files/logo1x.png'));
  await Promise.all([page.waitForNavigation(), page.click('#print-label')]);
  assert.equal(new URL(page.url()).pathname, '/');
  got = await newJobs(since, 1);
  assert.equal(got.length, 1);
  const label = got[0].toString('latin1');
  assert.ok(label.startsWith('^XA') && label.includes('^GFA') && label.trimEnd().endsWith('^XZ'), label.slice(0, 80));

  // The same picture dithered: the choice reaches the server (the logo's transparent corners
  // print white now, its soft edges as dots), so the label differs.
  await page.goto(server.url + '/test');
  since = jobs().length;
  await page.selectOption('#dither', 'ordered');
  await page.setInputFiles('#file', path.join(sourceDir, 'src/embed/files/logo1x.png'));
  await Promise.all([page.waitForNavigation(), page.click('#print-label')]);
  got = await newJobs(since, 1);
  assert.equal(got.length, 1);
  const dithered = got[0].toString('latin1');
  assert.ok(dithered.includes('^GFA'), dithered.slice(0, 80));
  assert.notEqual(dithered, label);

  // Scaled to the label: the 358 x 53 logo fills the 800 dots of the label's width (100 bytes
  // a row) and keeps its proportions (53 * 800 / 358 = 118 rows), in the middle of its height.
  // Left unticked, the box posts nothing: the picture printed above stayed at its own size.
  assert.ok(label.includes('^GFA,2385,2385,45,'), label.slice(0, 80));
  await page.goto(server.url + '/test');
  since = jobs().length;
  await page.check('#fit');
  await page.setInputFiles('#file', path.join(sourceDir, 'src/embed/files/logo1x.png'));
  await Promise.all([page.waitForNavigation(), page.click('#print-label')]);
  got = await newJobs(since, 1);
  assert.equal(got.length, 1);
  const contained = got[0].toString('latin1');
  assert.ok(contained.startsWith('^XA\n^FO0,541\n^GFA,11800,11800,100,'), contained.slice(0, 80));
  await page.close();
});

test('the packing-slip button shows the reply in an alert', async () => {
  const page = await context.newPage();
  await page.goto(server.url + '/test');
  const request = fs.readFileSync(path.join(sourceDir, 'tests/zpl/data/packlist/worked_example.json'), 'utf8');
  await page.fill('#packlist-req', request);
  const since = jobs().length;
  const dialog = new Promise((resolve) => page.once('dialog', async (d) => {
    const text = d.message();
    await d.accept();
    resolve(text);
  }));
  await page.click('#print-packlist');
  const text = await dialog;
  assert.ok(text.startsWith('data: '), text);
  assert.deepEqual(JSON.parse(text.slice('data: '.length)).Status, 'OK');
  const got = await newJobs(since, 1);
  assert.equal(got.length, 1);
  assert.ok(got[0].toString('latin1').includes('Blue widget'));
  // The page stayed where it was.
  assert.equal(new URL(page.url()).pathname, '/test');
  await page.close();
});

test('the configuration editor saves and warns once', async () => {
  const page = await context.newPage();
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
  assert.equal(await page.textContent('.printer_name'), 'second');
  await page.close();
});

test('login with a wrong and then the right password', async () => {
  const guarded = await startServer({ username: 'admin', password: 'correct horse' });
  const page = await context.newPage();
  await page.goto(guarded.url + '/');
  assert.equal(new URL(page.url()).pathname, '/login');
  await shot(page, 'login');
  await page.fill('#username', 'admin');
  await page.fill('#password', 'wrong');
  await Promise.all([page.waitForNavigation(), page.click('#loginButton')]);
  assert.equal((await page.content()).includes('Print Test Label'), false);
  await page.goto(guarded.url + '/');
  assert.equal(new URL(page.url()).pathname, '/login');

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
  await page.close();
});
