// The real program under Xvfb: its window, its pages under the policy, the command call,
// link clicks to the default handler and the single running instance.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { clickElement, launchApp, makeUserFolders, programPath, removeUserFolders, spawnOwned, startDisplay, stopOwned, userEnv, waitFor, xdotool } from './harness.mjs';

describe('main window', () => {
  let app;
  before(async () => { app = await launchApp(); });
  after(async () => { await app?.stop(); });

  test('opens at 1360 x 900 titled Quorvel and cannot shrink below 980 x 650', async () => {
    assert.equal(await app.title(), 'Quorvel');
    const rect = await app.windowRect();
    assert.deepEqual([rect.width, rect.height], [1360, 900]);
    await app.setWindowRect({ width: 500, height: 400 });
    const small = await waitFor(async () => {
      const r = await app.windowRect();
      return r.width !== 1360 && r.height !== 900 && r;
    }, { what: 'the resize' });
    assert.deepEqual([small.width, small.height], [980, 650]);
    // Back to the first size before the tests that click at page points.
    await app.setWindowRect({ width: 1360, height: 900 });
    await waitFor(async () => {
      const r = await app.windowRect();
      return r.width === 1360 && r.height === 900;
    }, { what: 'the size to come back' });
  });

  test('shows hub.html from the compiled-in pages with the policy header', async () => {
    assert.equal(await app.url(), 'quorvel://localhost/hub.html');
    const served = await app.executeAsync(`const done = arguments[0];
      Promise.all(['hub.html', 'no-such-page.html'].map((p) => fetch(p).then((r) =>
        ({status: r.status, type: r.headers.get('Content-Type'),
          policy: r.headers.get('Content-Security-Policy')}))))
        .then(done, (e) => done(String(e)));`);
    assert.equal(served[0].status, 200);
    assert.match(served[0].type, /^text\/html/);
    assert.match(served[0].policy, /script-src 'self' .*'sha256-/);
    assert.equal(served[1].status, 404);
    // The page's own script ran.
    assert.equal(await app.execute('return typeof window.QVDesktop'), 'object');
  });

  test('refuses inline script, inline handlers and string eval in the page and its frames', async () => {
    const outcome = await app.executeAsync(`const done = arguments[0];
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      const s = document.createElement('script');
      s.textContent = 'window.inlineRan = true';
      document.head.append(s);
      const img = document.createElement('img');
      img.setAttribute('onerror', 'window.handlerRan = true');
      // Heard after the handler attribute would have run: the image has failed by then.
      const imageFailed = new Promise((resolve) => img.addEventListener('error', resolve, {once: true}));
      img.src = 'no-such-image.png';
      document.body.append(img);
      let evalRan = false;
      try { evalRan = eval('true'); } catch (e) { evalRan = false; }
      const frame = document.createElement('iframe');
      document.body.append(frame);
      frame.contentDocument.open();
      frame.contentDocument.write('<script>parent.frameInlineRan = true<\\/script>');
      frame.contentDocument.close();
      // The inline script, eval and the frame's script were refused or ran at once; the handler by
      // the time the image failed. Violation events come as tasks of their own: wait for two.
      const twoViolations = new Promise((resolve) => {
        const check = () => violations.length >= 2 ? resolve() : setTimeout(check, 20);
        check();
      });
      Promise.all([imageFailed, Promise.race([twoViolations, new Promise((r) => setTimeout(r, 30000))])])
        .then(() => done({inline: window.inlineRan === true, handler: window.handlerRan === true,
          evalRan, frame: window.frameInlineRan === true, frameInvoke: typeof frame.contentWindow.__QUORVEL__,
          violations: violations.length}));`);
    assert.deepEqual(
      { inline: outcome.inline, handler: outcome.handler, evalRan: outcome.evalRan, frame: outcome.frame },
      { inline: false, handler: false, evalRan: false, frame: false });
    assert.ok(outcome.violations >= 2);
    assert.equal(outcome.frameInvoke, 'object');
  });

  test('invoke answers the program commands with a value or the plain error text', async () => {
    const cases = [
      { cmd: 'nope', reply: { err: 'Command nope not found' } },
      { cmd: 'google_drive_config', reply: { ok: { configured: false, clientId: '',
        scope: 'https://www.googleapis.com/auth/drive.file' } } },
      // Past a megabyte the arguments travel as a request body.
      { cmd: 'google_drive_config', args: { filler: 'x'.repeat(2_000_000) }, reply: { ok: { configured: false,
        clientId: '', scope: 'https://www.googleapis.com/auth/drive.file' } } },
      { cmd: 'Google_Drive_Config', reply: { err: 'Command Google_Drive_Config not found' } },
      // Names reach the dispatcher byte for byte.
      { cmd: 'ünï\u0000nope', reply: { err: 'Command ünï\u0000nope not found' } },
      { cmd: 'ünï\u0000a&b=c#d', args: { filler: 'x'.repeat(2_000_000) },
        reply: { err: 'Command ünï\u0000a&b=c#d not found' } },
      { cmd: 'save_export', args: 7, reply: { err:
        'invalid args `b64` for command `save_export`: command save_export missing required key b64' } },
    ];
    for (const c of cases) {
      assert.deepEqual(await app.invoke(c.cmd, c.args), c.reply, c.cmd);
    }
    const large = await app.executeAsync(`const done = arguments[0];
      window.__QUORVEL__.core.invoke('google_drive_config', {text: 'x'.repeat(55000000)})
        .then((v) => done({ok: v}), (e) => done({err: e}));`);
    assert.equal(large.ok?.configured, false, JSON.stringify(large));
    // A byte array travels as a bytes payload.
    const bytes = await app.executeAsync(`const done = arguments[0];
      window.__QUORVEL__.core.invoke('save_export', new Uint8Array([1, 2, 3])).then(done, done);`);
    assert.equal(bytes, 'invalid args `b64` for command `save_export`: command save_export ' +
      'expected a value for key b64 but the IPC call used a bytes payload');
    const rejected = await app.executeAsync(`const done = arguments[0];
      window.__QUORVEL__.core.invoke('nope').then(() => done('resolved'), (e) => done(typeof e + ':' + e));`);
    assert.equal(rejected, 'string:Command nope not found');
  });

  test('sends clicked outside links to the default handler once, leaves own and prevented links to the page', async () => {
    await app.execute(`
      window.heldInMemory = 1102;
      for (const [id, href, target] of [['mail', 'mailto:someone@example.com', ''],
          ['blank', 'https://example.com/new', '_blank'], ['plain', 'https://example.com/plain', ''],
          ['data', 'data:text/plain,hi', '_blank'], ['same', '#same', ''],
          ['prevented', 'https://example.com/prevented', ''], ['middle', 'https://example.com/middle', '']]) {
        const a = document.createElement('a');
        a.id = id; a.href = href; a.textContent = id;
        if (target) a.target = target;
        a.style.cssText = 'display:block;position:fixed;left:40px;width:200px;height:30px;z-index:99;top:' +
          (120 + document.querySelectorAll('a[id]').length * 45) + 'px';
        document.body.append(a);
      }
      document.getElementById('prevented').addEventListener('click', (e) => e.preventDefault());
      window.clicks = [];
      window.addEventListener('click', (e) => {
        const a = e.target.closest('a');
        if (a) window.clicks.push([a.id, e.defaultPrevented]);
      });`);
    const cases = [
      // [link, keys, handled by the link-click script, opened]
      ['mail', ['ctrl'], true, 'mailto:someone@example.com'],
      ['blank', [], true, 'https://example.com/new'],
      ['plain', [], false, 'https://example.com/plain'],
      ['data', ['ctrl'], false, null],
      ['same', [], false, null],
      ['prevented', [], true, null],
    ];
    const expected = [];
    for (const [id, keys, prevented, opened] of cases) {
      await clickElement(app, '#' + id, { keys });
      if (opened) {
        expected.push(opened);
        await waitFor(() => app.opened().length === expected.length, { what: `the ${id} link to open` });
      }
      const clicks = await waitFor(async () => {
        const c = await app.execute('return window.clicks');
        return c.length > 0 && c;
      }, { what: `the ${id} click` });
      assert.deepEqual(clicks, [[id, prevented]], id);
      await app.execute('window.clicks = []');
    }
    // A middle click asks for a new window, which the script never sees: the view opens it.
    await clickElement(app, '#middle', { button: 2 });
    expected.push('https://example.com/middle');
    await waitFor(() => app.opened().length === expected.length, { what: 'the middle-clicked link' });
    // Every link the program handed out before the middle-clicked one has its line now.
    await app.openedSettled();
    assert.deepEqual(app.opened(), expected);
    assert.equal(await app.url(), 'quorvel://localhost/hub.html#same');
    assert.equal(await app.execute('return window.heldInMemory'), 1102);
  });
});

describe('single instance', () => {
  let app;
  const starts = [];
  before(async () => { app = await launchApp(); });
  after(async () => {
    for (const child of starts) await stopOwned(child);
    await app?.stop();
  });

  function secondStart(args, cwd) {
    const env = { ...app.env };
    delete env.WEBKIT_INSPECTOR_SERVER;
    const child = spawnOwned(programPath, args, { env, cwd, stdio: 'ignore' });
    starts.push(child);
    return new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  }

  test('a second start ends with 0 and brings the first window forward without a reload', async () => {
    await app.execute('window.heldInMemory = 1542; window.loads = performance.getEntriesByType("navigation").length;');
    const window = await app.windowId();
    for (const [args, cwd] of [[[], undefined], [['--flag', 'a|b', 'ünï'], '/']]) {
      xdotool(app.display, 'windowminimize', '--sync', window);
      await waitFor(() => xdotool(app.display, 'search', '--onlyvisible', '--name', '^Quorvel$').status !== 0,
        { what: 'the window to minimise' });
      // How long the start takes says nothing here: on a loaded machine starting the program
      // alone can take longer than its wait for the first instance.
      const ended = await secondStart(args, cwd);
      assert.equal(ended.code, 0);
      await waitFor(() => xdotool(app.display, 'search', '--onlyvisible', '--name', '^Quorvel$').status === 0,
        { what: 'the window to come back' });
      await waitFor(() => xdotool(app.display, 'getactivewindow').stdout.trim() === window,
        { what: 'the window to be active' });
    }
    assert.equal(await app.execute('return window.heldInMemory'), 1542);
    assert.equal(await app.url(), 'quorvel://localhost/hub.html');
  });
});

describe('web view data', () => {
  // Driven sessions keep their data in memory, so this start runs without the driver.
  test('the pages\' IndexedDB lives in the data folder named by the identifier', async (t) => {
    const display = await startDisplay();
    const dirs = makeUserFolders();
    const program = spawnOwned(programPath, [], { env: userEnv(dirs, display.display), stdio: 'ignore' });
    t.after(async () => {
      await stopOwned(program);
      await display.stop();
      removeUserFolders(dirs);
    });
    const folder = path.join(dirs.data, 'com.quorvel.desktop');
    // The hub's page runtime opens its store as soon as it loads.
    await waitFor(() => existsSync(folder) &&
      readdirSync(folder, { recursive: true }).some((f) => f.endsWith('IndexedDB.sqlite3')),
    { timeout: 120000, what: 'IndexedDB files under ' + folder });
  });
});
