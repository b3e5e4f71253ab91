// End-to-end harness: the real program under its own Xvfb display, with private HOME and
// XDG folders, a fake default handler for https/mailto links that records what it is given,
// and WebKitWebDriver to drive the main view. Real input goes through xdotool.
//
//   const app = await launchApp();          // display, folders, driver, program
//   await app.execute('return document.title');
//   await app.invoke('google_drive_config'); // {ok: value} or {err: text}
//   await app.xdotool('key', 'ctrl+s');
//   await app.stop();                        // always, in an after() hook

import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const sourceDir = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
export const buildDir = path.resolve(sourceDir, process.env.QUORVEL_BUILD ?? 'build-test');
export const programPath = path.join(buildDir, 'quorvel');

export async function waitFor(check, { timeout = 10000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// `pid` and every process below it (the program's network and web processes).
export function processTree(pid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch { /* already gone */ }
  }
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...(children.get(all[i]) ?? []));
  return all;
}

const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };

// Ends the processes of a tree taken with processTree and waits until they are gone.
export async function endProcesses(pids) {
  for (const pid of pids) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
  for (let i = 0; i < 100 && pids.some(alive); i++) await sleep(50);
}

function stopProcess(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
    child.once('exit', () => { clearTimeout(timer); resolve(); });
    child.kill('SIGTERM');
  });
}

// An Xvfb on the first free display number from 90, with a window manager when one is
// installed (minimise, activation and focus need one).
export async function startDisplay() {
  for (let n = 90; n < 190; n++) {
    if (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) continue;
    const xvfb = spawn('Xvfb', [`:${n}`, '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'],
      { stdio: 'ignore' });
    const up = await waitFor(() => xvfb.exitCode !== null ? 'exited' : existsSync(`/tmp/.X11-unix/X${n}`),
      { timeout: 5000, what: 'Xvfb' }).catch(() => 'exited');
    if (up === 'exited') { await stopProcess(xvfb); continue; }
    const display = `:${n}`;
    let wm = null;
    if (spawnSync('sh', ['-c', 'command -v openbox']).status === 0) {
      wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore', env: { ...process.env, DISPLAY: display } });
      await sleep(300);
    }
    return { display, stop: async () => { await stopProcess(wm); await stopProcess(xvfb); } };
  }
  throw new Error('no free X display');
}

// Private HOME and XDG folders; https, http and mailto links go to a recorder script.
export function makeUserFolders() {
  const root = mkdtempSync(path.join(tmpdir(), 'quorvel-e2e-'));
  const dirs = {
    root,
    home: path.join(root, 'home'),
    config: path.join(root, 'config'),
    data: path.join(root, 'data'),
    cache: path.join(root, 'cache'),
    runtime: path.join(root, 'runtime'),
    opened: path.join(root, 'opened.txt'),
  };
  for (const d of [dirs.home, dirs.config, dirs.cache, path.join(dirs.data, 'applications')]) {
    mkdirSync(d, { recursive: true });
  }
  mkdirSync(dirs.runtime, { mode: 0o700 });
  const recorder = path.join(root, 'record-opened.sh');
  writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${dirs.opened}'\n`);
  chmodSync(recorder, 0o755);
  writeFileSync(path.join(dirs.data, 'applications', 'quorvel-test-handler.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Test link handler', `Exec=${recorder} %u`,
    'NoDisplay=true', 'MimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;', '',
  ].join('\n'));
  const defaults = ['[Default Applications]',
    'x-scheme-handler/https=quorvel-test-handler.desktop',
    'x-scheme-handler/http=quorvel-test-handler.desktop',
    'x-scheme-handler/mailto=quorvel-test-handler.desktop', ''].join('\n');
  writeFileSync(path.join(dirs.config, 'mimeapps.list'), defaults);
  writeFileSync(path.join(dirs.data, 'applications', 'mimeapps.list'), defaults);
  return dirs;
}

// Web processes may still be writing their caches for a moment after the program ends.
export function removeUserFolders(dirs) {
  rmSync(dirs.root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}

// A session bus address that leads nowhere: without one GTK may start its own bus through
// X11 (and can hang there), leaving bus daemons behind when the test ends.
export function userEnv(dirs, display) {
  const env = { ...process.env, DISPLAY: display, HOME: dirs.home, XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data, XDG_CACHE_HOME: dirs.cache, XDG_RUNTIME_DIR: dirs.runtime,
    GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1',
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${dirs.runtime}/no-session-bus` };
  delete env.WAYLAND_DISPLAY;
  return env;
}

async function request(base, method, url, body) {
  const response = await fetch(base + url, {
    method, headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const reply = await response.json();
  if (!response.ok) {
    const error = reply.value ?? {};
    throw new Error(`WebDriver ${method} ${url}: ${error.error} ${error.message}`);
  }
  return reply.value;
}

// Starts the program through WebKitWebDriver. `env` adds to the program's environment;
// `display` and `dirs` share a display or user folders between launches; `binary` and
// `page` drive another program (the benchmark's baseline).
export async function launchApp({ env: extraEnv = {}, display: sharedDisplay, dirs: sharedDirs,
  binary = programPath, page = 'quorvel://' } = {}) {
  const display = sharedDisplay ?? await startDisplay();
  const dirs = sharedDirs ?? makeUserFolders();
  const env = { ...userEnv(dirs, display.display), ...extraEnv };
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let driverLog = '';
  driver.stderr.on('data', (d) => { driverLog += d; });
  const base = `http://127.0.0.1:${port}`;
  const stops = [];
  const app = {
    display: display.display, dirs, env, driver, base, session: null,
    log: () => driverLog,
    async stop() {
      const tree = processTree(driver.pid);
      if (app.session) await request(base, 'DELETE', `/session/${app.session}`).catch(() => {});
      app.session = null;
      await stopProcess(driver);
      await endProcesses(tree.filter((pid) => pid !== driver.pid));
      for (const stop of stops.reverse()) await stop();
      if (!sharedDirs) removeUserFolders(dirs);
    },
  };
  if (!sharedDisplay) stops.push(display.stop);
  try {
    await waitFor(() => fetch(base + '/status').then((r) => r.ok, () => false),
      { timeout: 10000, what: 'WebKitWebDriver' });
    const session = await request(base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } },
    });
    app.session = session.sessionId;
  } catch (error) {
    await app.stop();
    throw error;
  }
  const s = () => `/session/${app.session}`;
  Object.assign(app, {
    request: (method, url, body) => request(base, method, s() + url, body),
    execute: (script, ...args) => request(base, 'POST', s() + '/execute/sync', { script, args }),
    // The script's last argument is the callback.
    executeAsync: (script, ...args) => request(base, 'POST', s() + '/execute/async', { script, args }),
    navigate: (url) => request(base, 'POST', s() + '/url', { url }),
    url: () => request(base, 'GET', s() + '/url'),
    title: () => request(base, 'GET', s() + '/title'),
    windowRect: () => request(base, 'GET', s() + '/window/rect'),
    setWindowRect: (rect) => request(base, 'POST', s() + '/window/rect', rect),
    setTimeouts: (t) => request(base, 'POST', s() + '/timeouts', t),
    // The page's command call; resolves with {ok: value} or {err: text}.
    invoke: (cmd, args) => request(base, 'POST', s() + '/execute/async', {
      script: `const done = arguments[arguments.length - 1];
        window.__QUORVEL__.core.invoke(arguments[0], arguments[1])
          .then((ok) => done({ok}), (err) => done({err}));`,
      args: args === undefined ? [cmd] : [cmd, args],
    }),
    xdotool: (...args) => xdotool(display.display, ...args),
    // The program's X window id (the one titled "Quorvel").
    windowId: () => waitFor(() => {
      const out = xdotool(display.display, 'search', '--onlyvisible', '--name', '^Quorvel$');
      return out.status === 0 && out.stdout.trim().split('\n')[0];
    }, { what: 'the main window' }),
    // What the fake default handler was asked to open, in order.
    opened: () => existsSync(dirs.opened) ? readFileSync(dirs.opened, 'utf8').split('\n').filter(Boolean) : [],
  });
  await app.setTimeouts({ script: 120000 });
  await waitFor(() => app.execute('return document.readyState === "complete" && location.href')
    .then((href) => href && href.startsWith(page), () => false), { what: 'the hub page' });
  return app;
}

export function xdotool(display, ...args) {
  const out = spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  return { status: out.status, stdout: out.stdout ?? '', stderr: out.stderr ?? '' };
}

// Where the page's (0, 0) lies on the screen: found by moving the pointer and reading the
// page's own coordinates, so window decorations never shift a click.
export async function pageOrigin(app) {
  if (app.origin) return app.origin;
  const window = await app.windowId();
  const geometry = xdotool(app.display, 'getwindowgeometry', '--shell', window).stdout;
  const at = Object.fromEntries(geometry.trim().split('\n').map((l) => l.split('=')));
  const probe = { x: Number(at.X) + 300, y: Number(at.Y) + 300 };
  await app.execute(`window.__probe = null;
    window.addEventListener('mousemove', (e) => { window.__probe = [e.clientX, e.clientY]; }, {once: true});`);
  xdotool(app.display, 'mousemove', '--sync', String(probe.x), String(probe.y));
  xdotool(app.display, 'mousemove', '--sync', String(probe.x + 1), String(probe.y + 1));
  const seen = await waitFor(() => app.execute('return window.__probe'), { what: 'the pointer probe' });
  app.origin = { x: probe.x - seen[0], y: probe.y - seen[1] };
  return app.origin;
}

// Clicks the element's centre with real input; `keys` are held during the click ("ctrl"),
// `button` is xdotool's (1 primary, 2 middle).
export async function clickElement(app, selector, { keys = [], button = 1 } = {}) {
  const origin = await pageOrigin(app);
  const box = await app.execute(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
    return {x: r.left + r.width / 2, y: r.top + r.height / 2};`, selector);
  const x = Math.round(origin.x + box.x), y = Math.round(origin.y + box.y);
  xdotool(app.display, 'mousemove', '--sync', String(x), String(y));
  for (const k of keys) xdotool(app.display, 'keydown', k);
  xdotool(app.display, 'click', String(button));
  for (const k of [...keys].reverse()) xdotool(app.display, 'keyup', k);
}
