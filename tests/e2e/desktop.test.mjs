// The program as the desktop sees it: its window class names its desktop entry, and its window
// carries the program's own icon, the same images the pages serve.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { inflateSync } from 'node:zlib';
import { after, before, describe, test } from 'node:test';
import { launchApp } from './harness.mjs';

const identifier = 'com.quorvel.desktop';
const www = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../www');

function xprop(display, ...args) {
  const out = spawnSync('xprop', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8',
    maxBuffer: 64 << 20 });
  assert.equal(out.status, 0, out.stderr);
  return out.stdout;
}

// An 8-bit RGBA PNG as {width, height, rgba}.
function decodePng(bytes) {
  assert.equal(bytes.subarray(0, 8).toString('latin1'), '\x89PNG\r\n\x1a\n');
  let width = 0, height = 0;
  const data = [];
  for (let at = 8; at < bytes.length;) {
    const length = bytes.readUInt32BE(at);
    const kind = bytes.toString('latin1', at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (kind === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.deepEqual([body[8], body[9], body[12]], [8, 6, 0], 'an 8-bit RGBA PNG, not interlaced');
    } else if (kind === 'IDAT') {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * 4;
  const rgba = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= 4 ? rgba[y * stride + x - 4] : 0;
      const b = y > 0 ? rgba[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? rgba[(y - 1) * stride + x - 4] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
      const predictor = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      rgba[y * stride + x] = (v + predictor) & 0xff;
    }
  }
  return { width, height, rgba };
}

// _NET_WM_ICON: width, height, then width × height ARGB values, for each image.
function windowIcons(text) {
  assert.match(text, /=/, `no icon on the window: ${text}`);
  const values = text.slice(text.indexOf('=') + 1).split(/[\s,]+/).filter(Boolean).map(Number);
  const icons = [];
  for (let i = 0; i + 2 <= values.length;) {
    const [width, height] = [values[i], values[i + 1]];
    icons.push({ width, height, argb: values.slice(i + 2, i + 2 + width * height) });
    i += 2 + width * height;
  }
  return icons;
}

// Pixels compared premultiplied, so an invisible pixel's colour does not count and the
// rounding of half-transparent edges stays within a step or two. GTK 4.8 hands the window
// system premultiplied values although the property wants straight ones; either form passes.
function differingPixels(icon, png) {
  let differing = 0;
  const near = (xs, ys) => xs.every((x, k) => Math.abs(x - ys[k]) <= 2);
  icon.argb.forEach((v, i) => {
    const alpha = v >>> 24;
    const seen = [(v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff];
    const a = png.rgba[i * 4 + 3];
    const want = [0, 1, 2].map((k) => png.rgba[i * 4 + k] * a / 255);
    const colour = near(seen.map((c) => c * alpha / 255), want) || near(seen, want);
    if (Math.abs(alpha - a) > 2 || !colour) differing++;
  });
  return differing;
}

describe('the program on the desktop', () => {
  let app;
  before(async () => { app = await launchApp(); });
  after(async () => { await app?.stop(); });

  test('the window class and instance name are the application identifier', async () => {
    const window = await app.windowId();
    assert.equal(xprop(app.display, '-id', window, 'WM_CLASS').trim(),
      `WM_CLASS(STRING) = "${identifier}", "${identifier}"`);
  });

  test('the window icon is the program\'s own images', async () => {
    const window = await app.windowId();
    const icons = windowIcons(xprop(app.display, '-id', window, '-notype', '32c', '_NET_WM_ICON'));
    const ours = new Map([16, 48, 128].map((size) =>
      [size, decodePng(readFileSync(path.join(www, `icon${size}.png`)))]));
    assert.ok(icons.some((icon) => icon.width === 48 && icon.height === 48),
      `a 48 x 48 image among ${icons.map((i) => `${i.width}x${i.height}`)}`);
    for (const icon of icons) {
      const png = ours.get(icon.width);
      if (!png || icon.height !== icon.width) continue;
      assert.equal(icon.argb.length, png.width * png.height);
      assert.equal(differingPixels(icon, png), 0, `${icon.width} x ${icon.height} image`);
    }
  });

  test('the pages serve the same images as PNG', async () => {
    const names = ['icon16.png', 'icon48.png', 'icon128.png', 'logo.png'];
    const served = await app.executeAsync(`const done = arguments[arguments.length - 1];
      Promise.all(arguments[0].map((name) => fetch('/' + name).then(async (r) =>
        ({status: r.status, type: r.headers.get('Content-Type'),
          bytes: Array.from(new Uint8Array(await r.arrayBuffer()))}))))
        .then(done, (e) => done(String(e)));`, names);
    names.forEach((name, i) => {
      assert.equal(served[i].status, 200, name);
      assert.match(served[i].type, /^image\/png/, name);
      assert.ok(Buffer.from(served[i].bytes).equals(readFileSync(path.join(www, name))), name);
    });
  });
});
