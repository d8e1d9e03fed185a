// Packing slips drawn by an independent ZPL renderer (zpl-renderer-js, WebAssembly, offline): a
// slip with accented text must print its characters, each as wide as its plain twin, and keep
// every text inside its column. The pictures are kept for a person to look at.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { createRequire } from 'node:module';

const sourceDir = process.env.PRINTSERVER_SOURCE_DIR;
const slipTool = process.env.PACKLIST_ZPL;
const outDir = process.env.RENDER_DIR;
assert.ok(sourceDir && slipTool && outDir, 'PRINTSERVER_SOURCE_DIR, PACKLIST_ZPL and RENDER_DIR must be set');
const { ready } = createRequire(path.join(sourceDir, 'package.json'))('zpl-renderer-js');

// The slip's ZPL for an order, from the program that renders slips for the server.
function slipFor(orderFile) {
  return execFileSync(slipTool, [orderFile]);
}

// The renderer takes text and hands its UTF-8 bytes to the ZPL reader, so the slip is decoded as
// UTF-8: the reader then sees exactly the bytes a printer would get. A slip that is not valid
// UTF-8 cannot be handed over unchanged and fails here.
async function render(zplBytes, pngFile) {
  const zpl = new TextDecoder('utf-8', { fatal: true }).decode(zplBytes);
  const { api } = await ready;
  const png = Buffer.from(await api.zplToBase64Async(zpl), 'base64');
  fs.writeFileSync(pngFile, png);
  console.log(`rendered: ${pngFile}`);
  return decodeGreyPNG(png);
}

// An 8-bit greyscale, non-interlaced PNG (what the renderer writes) as { width, height, pixels }.
function decodeGreyPNG(png) {
  assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG');
  let width = 0, height = 0;
  const idat = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    const type = png.subarray(at + 4, at + 8).toString('latin1');
    const data = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      assert.deepEqual([...data.subarray(8, 13)], [8, 0, 0, 0, 0], 'not 8-bit grey, plain');
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const pixels = new Uint8Array(width * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (width + 1)];
    const line = raw.subarray(y * (width + 1) + 1, (y + 1) * (width + 1));
    for (let x = 0; x < width; ++x) {
      const a = x > 0 ? pixels[y * width + x - 1] : 0;
      const b = y > 0 ? pixels[(y - 1) * width + x] : 0;
      const c = x > 0 && y > 0 ? pixels[(y - 1) * width + x - 1] : 0;
      let predicted = 0;
      if (filter === 1) predicted = a;
      else if (filter === 2) predicted = b;
      else if (filter === 3) predicted = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      } else assert.equal(filter, 0, `unknown PNG filter ${filter}`);
      pixels[y * width + x] = (line[x] + predicted) & 0xff;
    }
  }
  return { width, height, pixels };
}

// The leftmost and rightmost columns with ink (dark pixels) in the box, or null when it is blank.
function inkColumns(image, { x0, x1, y0, y1 }) {
  let left = null, right = null;
  for (let x = x0; x < Math.min(x1, image.width); ++x) {
    for (let y = y0; y < Math.min(y1, image.height); ++y) {
      if (image.pixels[y * image.width + x] < 128) {
        left ??= x;
        right = x;
        break;
      }
    }
  }
  return left === null ? null : { left, right };
}

// The same order with every text character replaced by one ASCII character: accents dropped,
// anything else "?". Its slip is all ASCII, so it prints as it always has, and each of its
// fields holds as many characters as the accented one.
function asciiTwin(orderFile, twinFile) {
  const fold = (text) =>
    text.normalize('NFD').replace(/\p{M}/gu, '').replace(/[^\x00-\x7f]/gu, '?');
  const order = JSON.parse(fs.readFileSync(orderFile, 'utf8'), (key, value) =>
    typeof value === 'string' ? fold(value) : value);
  fs.writeFileSync(twinFile, JSON.stringify(order));
  return twinFile;
}

// Fields of the slip, as boxes around their line (the "^FO" position moved down by the label
// home's 20 dots, one line of font D high) and up to the next column. Each field's text begins
// and ends with a character that its ASCII twin draws just as wide.
const line = (name, x0, x1, y) => ({ name, x0, x1, y0: y + 20, y1: y + 20 + 18 });
const fields = [
  line('sender name', 32, 440, 91),
  line('sender street', 32, 440, 119),
  line('sender city', 32, 440, 155),
  line('recipient name', 140, 440, 245),
  line('recipient street, cut', 140, 440, 275),
  line('recipient city and state, cut', 140, 440, 301),
  line('user, cut', 570, 813, 305),
  line('sku with a 3- and a 4-byte character, cut', 32, 140, 510),
  line('description, first line', 140, 480, 510),
  line('description, second line', 140, 480, 540),
  line('description cut after a 2-byte character', 140, 480, 570),
  line('the rest after it', 140, 480, 600),
  line('description of 26 characters in 31 bytes', 140, 480, 630),
];
// Item rows: a description of 26 characters of font D ends by x 458 ("Crème brûlée set, 4
// rameki" does), and the price, right-aligned in x 480 to 580, begins after x 500. Nothing may
// be drawn between.
const itemRows = [510, 570, 630];
const priceGap = { x0: 462, x1: 496 };

test('an accented slip prints its characters, each field as wide as its plain twin', async () => {
  fs.mkdirSync(outDir, { recursive: true });
  const order = path.join(sourceDir, 'tests/zpl/data/packlist/utf8.json');
  const slip = slipFor(order);
  const twinSlip = slipFor(asciiTwin(order, path.join(outDir, 'slip-ascii.json')));
  assert.match(slip.toString('latin1'), /\^CI28\^LH0,20\n/);
  assert.match(twinSlip.toString('latin1'), /\^CI13\^LH0,20\n/);

  const image = await render(slip, path.join(outDir, 'slip-utf8.png'));
  const twin = await render(twinSlip, path.join(outDir, 'slip-ascii.png'));
  assert.deepEqual([image.width, image.height], [twin.width, twin.height]);

  for (const box of fields) {
    const drawn = inkColumns(image, box);
    const plain = inkColumns(twin, box);
    assert.ok(plain, `${box.name}: the plain twin draws nothing`);
    assert.ok(drawn, `${box.name}: nothing drawn`);
    // A character printed as two or more others would widen the field by 12 dots each.
    assert.ok(Math.abs(drawn.left - plain.left) <= 2 && Math.abs(drawn.right - plain.right) <= 2,
      `${box.name}: ink ${drawn.left}..${drawn.right}, its plain twin ${plain.left}..${plain.right}`);
  }
  for (const y of itemRows) {
    const gap = inkColumns(image, line(`item row at ${y}`, priceGap.x0, priceGap.x1, y));
    assert.equal(gap, null, `the description at y ${y} runs into the price column`);
  }
});
