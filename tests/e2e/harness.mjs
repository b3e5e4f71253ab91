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
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after } from 'node:test';

const sourceDir = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
export const buildDir = path.resolve(sourceDir, process.env.QUORVEL_BUILD ?? 'build-test');
export const programPath = path.join(buildDir, 'quorvel');

// Polls `check` until it answers something true. The time-out only bounds a failing test: on a
// loaded machine the things waited for take many times their usual time.
export async function waitFor(check, { timeout = 60000, interval = 50, what = 'condition' } = {}) {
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

// A port from freePort() is free only when asked: another program may take it before ours
// binds it, and then our requests would reach that program. True once `pid` itself listens on
// `port`.
export function listensOn(pid, port) {
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = readFileSync(table, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      // local address "ADDR:PORT" in hex, state 0A is LISTEN
      if (f.length > 9 && f[3] === '0A' && parseInt(f[1].split(':')[1], 16) === port) inodes.add(f[9]);
    }
  }
  if (inodes.size === 0) return false;
  let fds = [];
  try { fds = readdirSync(`/proc/${pid}/fd`); } catch { return false; }
  return fds.some((fd) => {
    try { return inodes.has(/^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`))?.[1]); } catch { return false; }
  });
}

// Every process the tests start goes through here. It leads a process group of its own and
// carries a mark in its environment that whatever it starts inherits, so that stopping it also
// ends what it started (web processes, sandboxes, helpers), even those whose parent has gone;
// and setpriv has the kernel kill it when the test process dies, however that happens (a crash,
// a kill, a time-out of the whole run).
export function spawnOwned(command, args = [], options = {}) {
  const mark = randomBytes(8).toString('hex');
  const env = { ...(options.env ?? process.env), QUORVEL_TEST_OWNER: mark };
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', command, ...args],
    { ...options, env, detached: true });
  child.ownerMark = mark;
  owned.add(child);
  return child;
}

// Under the test runner, what a failed or timed-out test left running (a hook that failed
// half-way, a test abandoned at its time-out) is stopped once the file's tests are over: its
// pipes would keep the test process, and with it the whole run, waiting.
const owned = new Set();
if (process.env.NODE_TEST_CONTEXT) {
  after(async () => {
    for (const child of owned) await stopOwned(child);
  });
}

function procStat(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return { state: f[0], ppid: Number(f[1]), pgrp: Number(f[2]) };
  } catch {
    return null;
  }
}

function allPids() {
  return readdirSync('/proc').filter((e) => /^\d+$/.test(e)).map(Number);
}

// `pid` and every process below it (the program's network and web processes).
export function processTree(pid) {
  const children = new Map();
  for (const entry of allPids()) {
    const stat = procStat(entry);
    if (!stat) continue;
    if (!children.has(stat.ppid)) children.set(stat.ppid, []);
    children.get(stat.ppid).push(entry);
  }
  const all = [pid];
  for (let i = 0; i < all.length; i++) all.push(...(children.get(all[i]) ?? []));
  return all;
}

// A zombie has ended; only its parent has yet to collect it.
const alive = (pid) => {
  const stat = procStat(pid);
  return stat !== null && stat.state !== 'Z';
};

// Ends the processes of a tree taken with processTree and waits until they are gone.
export async function endProcesses(pids) {
  for (const pid of pids) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
  await waitFor(() => !pids.some(alive), { timeout: 60000, what: `processes ${pids} to end` });
}

// The live processes whose environment carries `mark`.
function marked(mark) {
  const entry = `QUORVEL_TEST_OWNER=${mark}`;
  return allPids().filter((pid) => {
    if (!alive(pid)) return false;
    try { return readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(entry); } catch { return false; }
  });
}

// Ends `child` (started by spawnOwned) and every process it started. Its process group is
// killed only while node has not collected the child: until then its number cannot have been
// given to another process (numbers come round fast on a busy machine). The mark finds the rest.
export async function endGroup(child) {
  if (!child?.pid) return;
  if (child.exitCode === null && child.signalCode === null) {
    try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
  }
  await waitFor(() => {
    const left = marked(child.ownerMark);
    for (const pid of left) { try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ } }
    return left.length === 0;
  }, { timeout: 60000, what: `the processes started by ${child.spawnargs.slice(4).join(' ')} to end` });
}

// SIGTERM, and what is still there after `grace` ms, with all it started, SIGKILL.
export async function stopOwned(child, grace = 5000) {
  if (!child) return;
  owned.delete(child);
  if (child.exitCode === null && child.signalCode === null) {
    const exited = new Promise((resolve) => child.once('exit', resolve));
    try { child.kill('SIGTERM'); } catch { /* gone */ }
    await Promise.race([exited, sleep(grace)]);
  }
  await endGroup(child);
}

// One Xvfb on display `number`; resolves with it once it takes connections, or with null when
// the number is taken. Xvfb's lock file decides who has a number, and Xvfb tells on descriptor 3
// when it is ready: no two servers can both think a number theirs.
async function startXvfb(number) {
  // -noreset: by default the server starts over when its last client leaves, and a client that
  // connects meanwhile (the window manager after a query, the program after a tool) is refused.
  const xvfb = spawnOwned('Xvfb', [`:${number}`, '-displayfd', '3', '-noreset', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let stderr = '';
  xvfb.stderr.on('data', (d) => { stderr += d; });
  const ready = await new Promise((resolve, reject) => {
    let said = '';
    xvfb.stdio[3].on('data', (d) => {
      said += d;
      if (said.includes('\n')) resolve(said.trim() === String(number));
    });
    xvfb.once('exit', () => resolve(false));
    xvfb.once('error', reject);
  });
  xvfb.stdio[3].destroy();
  if (ready) return xvfb;
  await stopOwned(xvfb);
  if (!/already active|server already running|Could not create lock file/i.test(stderr)) {
    throw new Error(`Xvfb :${number} did not start: ${stderr}`);
  }
  return null;
}

// An Xvfb on a display number of its own, with a window manager when one is installed
// (minimise, activation and focus need one). The numbers are drawn from high up, away from the
// low ones other programs on the machine try first (some without a lock file Xvfb would see).
export async function startDisplay() {
  let xvfb = null;
  let number = 0;
  for (let attempt = 0; !xvfb; attempt++) {
    if (attempt === 50) throw new Error('no free X display');
    number = 1000 + Math.floor(Math.random() * 29000);
    xvfb = await startXvfb(number);
  }
  const display = `:${number}`;
  let wm = null;
  const stop = async () => { await stopOwned(wm); await stopOwned(xvfb); };
  const rootProperty = (name) => spawnSync('xprop', ['-root', name],
    { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  try {
    if (spawnSync('sh', ['-c', 'command -v openbox']).status === 0) {
      wm = spawnOwned('openbox', ['--sm-disable'],
        { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, DISPLAY: display } });
      let said = '';
      wm.stdout.on('data', (d) => { said += d; });
      wm.stderr.on('data', (d) => { said += d; });
      const closed = new Promise((resolve) => wm.once('close', resolve));
      // Managing once it names itself on the root window.
      await waitFor(async () => {
        if (wm.exitCode !== null || wm.signalCode !== null) {
          await closed;
          throw new Error(`openbox on ${display} ended (${wm.exitCode ?? wm.signalCode}): ${said}`);
        }
        const out = rootProperty('_NET_SUPPORTING_WM_CHECK');
        return out.status === 0 && /window id # 0x/.test(out.stdout);
      }, { what: 'the window manager' });
    }
    return { display, stop };
  } catch (error) {
    await stop();
    throw error;
  }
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

// What the fake default handler was asked to open: its lines, a line still being written left
// out.
export function openedLinks(dirs) {
  if (!existsSync(dirs.opened)) return [];
  const text = readFileSync(dirs.opened, 'utf8');
  return text.slice(0, text.lastIndexOf('\n') + 1).split('\n').filter(Boolean);
}

// The program starts the handler and returns once the handler runs (GIO waits for the exec), one
// link after the other; each handler writes its line and ends. So once no handler of these
// folders runs, every link handed out before has its line. Waiting for that after a link that
// had to open is how a test knows that nothing else was opened before it.
export function openedSettled(dirs) {
  const recorder = path.join(dirs.root, 'record-opened.sh');
  return waitFor(() => !allPids().some((pid) => {
    try { return readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(recorder); } catch { return false; }
  }), { what: 'the default handler to finish' });
}

// Without a runtime folder the program keeps its guard and run-time files in a folder it makes
// in the temporary folder, and a link in its data folder under `dataHome` leads there; null when
// there is none.
export function linkedRunFolder(dataHome) {
  const id = 'com.quorvel.desktop';
  try { return readlinkSync(path.join(dataHome, id, `${id}-run`)); } catch { return null; }
}

// Web processes may still be writing their caches for a moment after the program ends.
export function removeUserFolders(dirs) {
  const run = linkedRunFolder(dirs.data);
  if (run) rmSync(run, { recursive: true, force: true });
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

// A request that never comes back (a hung driver) fails the test instead of holding the run.
async function request(base, method, url, body) {
  const response = await fetch(base + url, {
    method, headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(240000),
  });
  const reply = await response.json();
  if (!response.ok) {
    const error = reply.value ?? {};
    throw new Error(`WebDriver ${method} ${url}: ${error.error} ${error.message}`);
  }
  return reply.value;
}

// Starts WebKitWebDriver on a port it is seen listening on itself.
async function startDriver(env) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const driver = spawnOwned('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    driver.log = '';
    driver.stderr.on('data', (d) => { driver.log += d; });
    const up = await waitFor(() => driver.exitCode !== null || driver.signalCode !== null ? 'ended'
      : listensOn(driver.pid, port) && 'listening', { what: 'WebKitWebDriver to listen' })
      .catch((error) => error);
    if (up === 'listening') return { driver, port };
    await stopOwned(driver);
    if (attempt === 5) throw new Error(`WebKitWebDriver did not start: ${up?.message ?? up} ${driver.log}`);
  }
}

// Whether the program the driver started listens on the inspector port the driver gave it.
function drivingOwnProgram(driverPid) {
  for (const pid of processTree(driverPid)) {
    let env = '';
    try { env = readFileSync(`/proc/${pid}/environ`, 'utf8'); } catch { continue; }
    const port = /(?:^|\0)WEBKIT_INSPECTOR_SERVER=127\.0\.0\.1:(\d+)(?:\0|$)/.exec(env)?.[1];
    if (port && procStat(pid)?.ppid === driverPid) return listensOn(pid, Number(port));
  }
  return false;
}

// Starts the program through WebKitWebDriver. `env` adds to the program's environment;
// `display` and `dirs` share a display or user folders between launches; `binary` and
// `page` drive another program (the benchmark's baseline). Whatever fails on the way, what was
// started is stopped again.
export async function launchApp({ env: extraEnv = {}, display: sharedDisplay, dirs: sharedDirs,
  binary = programPath, page = 'quorvel://' } = {}) {
  const display = sharedDisplay ?? await startDisplay();
  let dirs;
  try {
    dirs = sharedDirs ?? makeUserFolders();
  } catch (error) {
    if (!sharedDisplay) await display.stop();
    throw error;
  }
  const env = { ...userEnv(dirs, display.display), ...extraEnv };
  let driver = null;
  let base = null;
  let stopped = false;
  const app = {
    display: display.display, dirs, env, driver, base, session: null,
    log: () => driver?.log ?? '',
    // The driver ends the program with the session; its process group takes whatever is left
    // (web and network processes, their sandboxes), also when the session could not end.
    async stop() {
      if (stopped) return;
      stopped = true;
      try {
        if (app.session) await request(base, 'DELETE', `/session/${app.session}`).catch(() => {});
        app.session = null;
        await stopOwned(driver);
      } finally {
        if (!sharedDisplay) await display.stop();
        if (!sharedDirs) removeUserFolders(dirs);
      }
    },
  };
  try {
    for (let attempt = 1; ; attempt++) {
      const started = await startDriver(env);
      driver = started.driver;
      base = `http://127.0.0.1:${started.port}`;
      Object.assign(app, { driver, base });
      await waitFor(() => fetch(base + '/status').then((r) => r.ok, () => false), { what: 'WebKitWebDriver' });
      const session = await request(base, 'POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } },
      });
      app.session = session.sessionId;
      // The driver, too, picks a port it found free for the program's inspector and connects to
      // whatever listens there: the session must be with our program, else it starts again.
      if (drivingOwnProgram(driver.pid)) break;
      await stopOwned(driver);
      app.session = null;
      if (attempt === 3) throw new Error('WebKitWebDriver drove another program three times');
    }
    addCommands(app, display, dirs);
    await app.setTimeouts({ script: 120000 });
    await waitFor(() => app.execute('return document.readyState === "complete" && location.href')
      .then((href) => href && href.startsWith(page), () => false), { timeout: 60000, what: 'the hub page' });
  } catch (error) {
    await app.stop();
    throw error;
  }
  return app;
}

function addCommands(app, display, dirs) {
  const { base } = app;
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
    opened: () => openedLinks(dirs),
    openedSettled: () => openedSettled(dirs),
  });
}

export function xdotool(display, ...args) {
  const out = spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  return { status: out.status, stdout: out.stdout ?? '', stderr: out.stderr ?? '' };
}

// Moves the pointer to (x, y) on the display and returns once it is there. xdotool's --sync
// waits for the pointer to move, which never happens when it is there already (xdotool then
// gives up after many seconds): such a move is left out.
export function movePointer(display, x, y) {
  const at = Object.fromEntries(xdotool(display, 'getmouselocation', '--shell').stdout.trim().split('\n')
    .map((l) => l.split('=')));
  if (Number(at.X) === Math.round(x) && Number(at.Y) === Math.round(y)) return;
  xdotool(display, 'mousemove', '--sync', String(Math.round(x)), String(Math.round(y)));
}

// Where the page's (0, 0) lies on the screen: found by moving the pointer and reading the
// page's own coordinates, so window decorations never shift a click. Two moves one pixel apart,
// each seen by the page before the next: an earlier move still on its way to the page cannot
// pass for ours.
export async function pageOrigin(app) {
  if (app.origin) return app.origin;
  const window = await app.windowId();
  const geometry = xdotool(app.display, 'getwindowgeometry', '--shell', window).stdout;
  const at = Object.fromEntries(geometry.trim().split('\n').map((l) => l.split('=')));
  for (let attempt = 0; attempt < 5; attempt++) {
    const probe = { x: Number(at.X) + 300 + attempt * 7, y: Number(at.Y) + 300 + attempt * 5 };
    // Off the probe's two points, so that both moves are moves.
    movePointer(app.display, probe.x - 5, probe.y - 5);
    await app.execute(`window.__probe = [];
      window.__probeListener = (e) => window.__probe.push([e.clientX, e.clientY]);
      window.addEventListener('mousemove', window.__probeListener);`);
    const seen = [];
    for (const d of [0, 1]) {
      movePointer(app.display, probe.x + d, probe.y + d);
      const moves = await waitFor(async () => {
        const all = await app.execute('return window.__probe');
        return all.length > seen.length && all;
      }, { what: 'the pointer probe' });
      seen.push(moves.at(-1));
    }
    await app.execute(`window.removeEventListener('mousemove', window.__probeListener);`);
    if (seen[1][0] - seen[0][0] === 1 && seen[1][1] - seen[0][1] === 1) {
      app.origin = { x: probe.x + 1 - seen[1][0], y: probe.y + 1 - seen[1][1] };
      return app.origin;
    }
  }
  throw new Error('the page never saw the pointer probe as moved');
}

// Clicks the element's centre with real input; `keys` are held during the click ("ctrl"),
// `button` is xdotool's (1 primary, 2 middle).
export async function clickElement(app, selector, { keys = [], button = 1 } = {}) {
  const origin = await pageOrigin(app);
  const box = await app.execute(`const r = document.querySelector(arguments[0]).getBoundingClientRect();
    return {x: r.left + r.width / 2, y: r.top + r.height / 2};`, selector);
  const x = Math.round(origin.x + box.x), y = Math.round(origin.y + box.y);
  movePointer(app.display, x, y);
  for (const k of keys) xdotool(app.display, 'keydown', k);
  xdotool(app.display, 'click', String(button));
  for (const k of [...keys].reverse()) xdotool(app.display, 'keyup', k);
}
