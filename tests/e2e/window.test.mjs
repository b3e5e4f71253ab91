// The main view shows only the program's pages: navigations elsewhere are refused, nothing is
// downloaded, drops from other programs are the window's, and only our own frames reach the
// command call.
import assert from 'node:assert/strict';
import { readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { buildDir, clickElement, launchApp, movePointer, pageOrigin, spawnOwned, stopOwned, waitFor, xdotool } from './harness.mjs';

const hub = 'quorvel://localhost/hub.html';

// The addresses of the downloads the program refused so far, in order.
function refusedDownloads(app) {
  return [...app.log().matchAll(/^download refused: (.*)$/gm)].map((m) => m[1]);
}

// Every file below `folder`, as paths relative to it.
function filesUnder(folder) {
  return readdirSync(folder, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => path.relative(folder, path.join(e.parentPath ?? e.path, e.name)))
    .sort();
}

// Drags `kind` ("file", "uri" or "text") with `value` from a window of another program and
// drops it on the page point (x, y); resolves with what that program reported. The button goes
// up only once the drag has begun and the window under the pointer has accepted it: before
// that, the release would cancel the drag.
async function dropFromOutside(app, kind, value, x, y) {
  const source = spawnOwned(path.join(buildDir, 'drag-source'), [kind, value],
    { env: app.env, stdio: ['ignore', 'pipe', 'ignore'] });
  let said = '';
  source.stdout.on('data', (d) => { said += d; });
  const lines = () => said.split('\n').filter(Boolean);
  let pressed = false;
  try {
    await waitFor(() => lines().includes('ready'), { what: 'the drag source' });
    const window = await waitFor(() => {
      const found = xdotool(app.display, 'search', '--onlyvisible', '--name', '^drag-source$');
      return found.status === 0 && found.stdout.trim().split('\n')[0];
    }, { what: 'the drag source window' });
    // Beside the main window, so the drag crosses onto it.
    xdotool(app.display, 'windowmove', '--sync', window, '1500', '100');
    const at = await waitFor(() => {
      const shell = Object.fromEntries(xdotool(app.display, 'getwindowgeometry', '--shell', window)
        .stdout.trim().split('\n').map((l) => l.split('=')));
      return Number(shell.X) >= 1500 && shell;
    }, { what: 'the drag source to move' });
    const from = { x: Number(at.X) + Number(at.WIDTH) / 2, y: Number(at.Y) + Number(at.HEIGHT) / 2 };
    const origin = await pageOrigin(app);
    const to = { x: origin.x + x, y: origin.y + y };
    movePointer(app.display, from.x, from.y);
    xdotool(app.display, 'mousedown', '1');
    pressed = true;
    const step = (i) => movePointer(app.display, from.x + (to.x - from.x) * i / 30, from.y + (to.y - from.y) * i / 30);
    step(1);
    await waitFor(() => lines().includes('drag-begin'), { what: 'the drag to begin' });
    for (let i = 2; i <= 30; i++) step(i);
    // The last action the window under the pointer answered with; moves over the target keep
    // the drag asking.
    let wiggle = 0;
    await waitFor(() => {
      const action = lines().filter((l) => l.startsWith('drag-action ')).at(-1);
      if (action && action !== 'drag-action 0') return true;
      movePointer(app.display, to.x + (wiggle++ % 5), to.y);
      return false;
    }, { interval: 100, what: 'the main window to accept the drag' });
    xdotool(app.display, 'mouseup', '1');
    pressed = false;
    await waitFor(() => lines().includes('drag-end'), { what: 'the drag to end' });
    return lines().filter((l) => !l.startsWith('drag-action '));
  } finally {
    if (pressed) xdotool(app.display, 'mouseup', '1');
    await stopOwned(source);
  }
}

// Lets the page act on what it was just told to do, then answers once it is all decided. A
// navigation set by script starts from a timer of its own: a timer set after it runs after it.
// The command's round trip through the program is answered after the program decided on the
// navigation (both go the same way, in order), and the driver's next command waits for a load
// the decision started. So whatever the page was asked to do has happened by then.
async function settle(app) {
  await app.executeAsync(`const done = arguments[arguments.length - 1];
    setTimeout(() => window.__QUORVEL__.core.invoke('google_drive_config').then(() => done(true), () => done(true)), 0);`);
}

describe('main view', () => {
  let app;
  before(async () => { app = await launchApp(); });
  after(async () => { await app?.stop(); });

  // A value only this page's memory holds: gone if the view navigates or reloads.
  const mark = (value) => app.execute('window.heldInMemory = arguments[0]', value);

  async function assertHubAsItWas(value, what) {
    assert.equal(await app.url(), hub, what);
    assert.equal(await app.execute('return window.heldInMemory'), value, what);
    assert.equal((await app.invoke('google_drive_config')).ok?.configured, false, what);
  }

  test('refuses navigations made by script and opens nothing for them', async () => {
    const cases = [
      ['an https address', `location.href = 'https://example.com/script'`],
      ['an http address', `location.assign('http://127.0.0.1:9/script')`],
      ['a mail address', `location.replace('mailto:someone@example.com')`],
      ['a link clicked by script', `const a = document.createElement('a');
        a.href = 'https://example.com/scripted-click'; document.body.append(a); a.click(); a.remove();`],
      ['a new window', `window.open('https://example.com/popup')`],
      ['the current window by name', `window.open('https://example.com/self', '_self')`],
      // An origin frames may show: the main frame's load is stopped before it shows anything.
      ['an origin frames may show', `location.href = 'https://accounts.google.com/o/script'`],
      ['a page of ours as a blob', `location.href = URL.createObjectURL(
        new Blob(['<p>not the hub</p>'], {type: 'text/html'}))`],
      ['a data address', `location.href = 'data:text/html,not the hub'`],
      ['a file', `location.href = 'file:///etc/hostname'`],
    ];
    for (const [i, [what, script]] of cases.entries()) {
      await mark(i);
      await app.execute(script);
      await settle(app);
      await assertHubAsItWas(i, what);
    }
    // A link clicked with real input after them all is opened: once it is, and the handler has
    // finished, any link handed out for the navigations above would be there too.
    await app.execute(`const a = document.createElement('a');
      a.id = 'after-navigations'; a.href = 'https://example.com/after-navigations'; a.textContent = 'after';
      a.style.cssText = 'display:block;position:fixed;left:40px;top:120px;width:200px;height:30px;z-index:99';
      document.body.append(a);`);
    await clickElement(app, '#after-navigations');
    await waitFor(() => app.opened().length > 0, { what: 'the link clicked after the navigations' });
    await app.openedSettled();
    assert.deepEqual(app.opened(), ['https://example.com/after-navigations']);
    await app.execute(`document.getElementById('after-navigations').remove();`);
  });

  test('brings the hub back when an empty document replaces it', async () => {
    await app.execute(`location.href = 'about:blank'`);
    await waitFor(() => app.execute('return document.readyState === "complete" && location.href')
      .then((href) => href === hub, () => false), { what: 'the hub to come back' });
    assert.equal((await app.invoke('google_drive_config')).ok?.configured, false);
    await app.openedSettled();
    assert.deepEqual(app.opened(), ['https://example.com/after-navigations']);
  });

  test('cancels every download before it writes a file', async () => {
    const home = filesUnder(app.dirs.home);
    // The page is never told; the test build names each download it refuses on stderr.
    const refusedBefore = refusedDownloads(app).length;
    await mark('downloads');
    const blob = await app.execute(`
      const blob = URL.createObjectURL(new Blob(['downloaded'], {type: 'text/plain'}));
      for (const [id, href, name] of [['blob-download', blob, 'quorvel-download-1.txt'],
          ['own-download', 'hub.html', 'quorvel-download-2.html']]) {
        const a = document.createElement('a');
        a.id = id; a.href = href; a.download = name; a.textContent = id;
        a.style.cssText = 'display:block;position:fixed;left:40px;width:200px;height:30px;z-index:99;top:' +
          (id === 'blob-download' ? 200 : 260) + 'px';
        document.body.append(a);
      }
      return blob;`);
    await clickElement(app, '#blob-download');
    await clickElement(app, '#own-download');
    const frameBlob = await app.execute(`
      document.getElementById('blob-download').download = 'quorvel-download-3.txt';
      document.getElementById('blob-download').click();
      // A response the view cannot show, in a frame.
      const frame = document.createElement('iframe');
      frame.src = URL.createObjectURL(new Blob(['bytes'], {type: 'application/octet-stream'}));
      document.body.append(frame);
      return frame.src;`);
    // A download let through is never named, and then this wait fails; once all four are
    // named, none of them can write a file any more.
    const refused = await waitFor(() => {
      const lines = refusedDownloads(app).slice(refusedBefore);
      return lines.length >= 4 && lines;
    }, { what: 'four refused downloads' }).catch((error) => {
      throw new Error(`${error.message}; refused: ${refusedDownloads(app).slice(refusedBefore).join(', ')}`);
    });
    assert.deepEqual(refused.sort(), [blob, blob, frameBlob, hub].sort());
    assert.deepEqual(filesUnder(app.dirs.home), home);
    assert.deepEqual(filesUnder(app.dirs.root).filter((f) => f.includes('quorvel-download')), []);
    await assertHubAsItWas('downloads', 'after the downloads');
    await app.execute(`for (const id of ['blob-download', 'own-download']) document.getElementById(id).remove();`);
    await app.openedSettled();
    assert.deepEqual(app.opened(), ['https://example.com/after-navigations']);
  });

  test('takes drops from other programs without the page loading or reloading', async () => {
    const file = path.join(app.dirs.root, 'dropped.txt');
    writeFileSync(file, 'dropped from another program');
    await app.execute(`window.drops = 0;
      window.addEventListener('drop', () => { window.drops++; }, true);`);
    const cases = [
      ['file', file],
      ['uri', 'https://example.com/dropped'],
      ['uri', hub],
      ['text', 'dropped text'],
    ];
    for (const [i, [kind, value]] of cases.entries()) {
      await mark(`drop ${i}`);
      const said = await dropFromOutside(app, kind, value, 600, 400);
      // The drop happened (the window took it and told the other program it is done), so the
      // page had its chance to change.
      assert.deepEqual(said, ['ready', 'drag-begin', 'drag-end'], `${kind} ${value}`);
      await settle(app);
      await assertHubAsItWas(`drop ${i}`, `${kind} ${value}`);
    }
    assert.equal(await app.execute('return window.drops'), 0);
  });

  test('leaves a drag inside the page to the page', async () => {
    await app.execute(`
      const from = document.createElement('div');
      from.id = 'drag-from'; from.draggable = true; from.textContent = 'drag';
      from.style.cssText = 'position:fixed;left:100px;top:300px;width:120px;height:60px;z-index:99;background:#cfc';
      const to = document.createElement('div');
      to.id = 'drag-to'; to.textContent = 'drop here';
      to.style.cssText = 'position:fixed;left:500px;top:300px;width:200px;height:120px;z-index:99;background:#ccf';
      document.body.append(from, to);
      window.dropped = null;
      window.dragStarted = false;
      window.overTarget = 0;
      from.addEventListener('dragstart', (e) => {
        e.dataTransfer.setData('text/plain', 'from inside');
        window.dragStarted = true;
      });
      to.addEventListener('dragover', (e) => { e.preventDefault(); window.overTarget++; });
      to.addEventListener('drop', (e) => { e.preventDefault(); window.dropped = e.dataTransfer.getData('text/plain'); });`);
    const origin = await pageOrigin(app);
    const start = { x: origin.x + 160, y: origin.y + 330 };
    const target = { x: origin.x + 600, y: origin.y + 360 };
    movePointer(app.display, start.x, start.y);
    xdotool(app.display, 'mousedown', '1');
    try {
      // The page starts its drag on a move; then the pointer goes over the target, and the button
      // goes up once the target has seen the drag there twice: the answer to the first time (it
      // takes the drop) has reached the drag by then.
      let i = 0;
      await waitFor(async () => {
        i++;
        movePointer(app.display, start.x + Math.min(i, 10) * 4, start.y + Math.min(i, 10));
        return app.execute('return window.dragStarted');
      }, { interval: 100, what: 'the page to start its drag' });
      for (let k = 1; k <= 10; k++) {
        movePointer(app.display, start.x + (target.x - start.x) * k / 10, start.y + (target.y - start.y) * k / 10);
      }
      const seen = await app.execute('return window.overTarget');
      let wiggle = 0;
      await waitFor(async () => {
        movePointer(app.display, target.x + (wiggle++ % 5), target.y);
        return (await app.execute('return window.overTarget')) >= seen + 2;
      }, { interval: 100, what: 'the drag over the target' });
    } finally {
      xdotool(app.display, 'mouseup', '1');
    }
    assert.equal(await waitFor(() => app.execute('return window.dropped'), { what: 'the drop' }), 'from inside');
    await app.execute(`document.getElementById('drag-from').remove(); document.getElementById('drag-to').remove();`);
  });

  test('gives the command call to frames of our pages only', async () => {
    const frames = await app.executeAsync(`const done = arguments[0];
      const add = (id, setup) => new Promise((resolve) => {
        const f = document.createElement('iframe');
        f.id = id;
        setup(f);
        f.onload = () => resolve();
        document.body.append(f);
      });
      const blob = () => URL.createObjectURL(new Blob(['<p>frame</p>'], {type: 'text/html'}));
      Promise.all([
        add('own', (f) => { f.src = 'hub.html'; }),
        add('blank', (f) => { f.src = 'about:blank'; }),
        add('blob', (f) => { f.src = blob(); }),
        add('opaque', (f) => { f.sandbox = 'allow-scripts'; f.src = blob(); }),
      ]).then(() => done(['own', 'blank', 'blob'].map((id) =>
        document.getElementById(id).contentWindow.location.href.split(':')[0])));`);
    // The hub's frames load what the policy allows.
    assert.deepEqual(frames, ['quorvel', 'about', 'blob']);

    const probe = `const done = arguments[0];
      const result = {global: typeof window.__QUORVEL__};
      const handler = window.webkit && window.webkit.messageHandlers.quorvel;
      Promise.all([
        window.__QUORVEL__ ? window.__QUORVEL__.core.invoke('google_drive_config')
          .then((v) => { result.invoke = v.configured; }) : null,
        handler.postMessage({cmd: 'google_drive_config', args: '{}'})
          .then((v) => { result.message = v; }),
        fetch('quorvel://localhost/.quorvel/invoke?cmd=google_drive_config', {method: 'POST',
          headers: {'Content-Type': 'application/json', 'Quorvel-Invoke': '1'}, body: '{}'})
          .then((r) => r.text()).then((t) => { result.body = t; }, () => { result.body = 'failed'; }),
      ]).then(() => done(result), (e) => done(String(e)));`;
    const refused = '{"err":"Command call refused"}';
    const cases = [
      // [frame, what its page reaches]
      ['own', { global: 'object', invoke: false, message: refused, body: 'Not Found' }],
      ['blob', { global: 'undefined', message: refused, body: 'Not Found' }],
      ['opaque', { global: 'undefined', message: refused, body: 'failed' }],
    ];
    try {
      for (const [id, reach] of cases) {
        const element = await app.request('POST', '/element', { using: 'css selector', value: '#' + id });
        await app.request('POST', '/frame', { id: element });
        assert.deepEqual(await app.executeAsync(probe), reach, id);
        await app.request('POST', '/frame', { id: null });
      }
    } finally {
      await app.request('POST', '/frame', { id: null });
      await app.execute(`for (const id of ['own', 'blank', 'blob', 'opaque']) document.getElementById(id).remove();`);
    }
  });
});
