// The real program as the one running instance: a burst of later starts is forwarded to it
// whole, and what a forwarded message costs it stays in proportion to the message. Where the
// guard's place is awkward (no display, a temporary folder too long for a socket address) the
// program still ends or agrees on one instance.
import assert from 'node:assert/strict';
import { chownSync, existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createConnection } from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  linkedRunFolder, makeUserFolders, programPath, removeUserFolders, spawnOwned, startDisplay, stopOwned, userEnv, waitFor,
  xdotool,
} from './harness.mjs';
import { launchInspected } from './inspector.mjs';

const ID = 'com.quorvel.desktop';
const MiB = 1024 * 1024;
const TAG = 1542;
const OTHER_UID = 65534;

// The kernel's figures for a process, in KiB.
function memoryKiB(pid, field) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(field + ':'));
  return Number(line.split(/\s+/)[1]);
}

// The peak resident size starts again from the present one.
function resetPeak(pid) {
  writeFileSync(`/proc/${pid}/clear_refs`, '5');
}

function frameHeader(length) {
  const header = Buffer.alloc(8);
  header.writeUInt32LE(TAG, 0);
  header.writeUInt32LE(length, 4);
  return header;
}

// Visible windows titled Quorvel on `display`.
const windowsOn = (display) => xdotool(display.display, 'search', '--onlyvisible', '--name', '^Quorvel$')
  .stdout.trim().split('\n').filter(Boolean);

// The program's processes whose environment holds `entry`.
function programsWith(entry) {
  const found = [];
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (readFileSync(`/proc/${pid}/comm`, 'utf8').trim() !== 'quorvel') continue;
      if (readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(entry)) found.push(Number(pid));
    } catch { /* gone meanwhile */ }
  }
  return found;
}

// A start of the program; `ended` resolves when it has ended and what it said has been read.
function startProgram(env) {
  const child = spawnOwned(programPath, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const ended = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal, stderr })));
  return { child, ended };
}

// Resolves with `ends` once it settles, or with null as soon as a second window shows (one
// other than `main`, when given): a start that runs as an instance of its own never ends, and
// its window is what tells.
async function unlessSecondWindow(display, ends, main = null) {
  let settled = false;
  const outcome = ends.finally(() => { settled = true; });
  while (!settled) {
    const shown = windowsOn(display);
    if (main ? shown.some((w) => w !== main) : shown.length > 1) return null;
    await sleep(50);
  }
  return outcome;
}

// Minimises the one window; resolves once the start `ends` has ended and the window is back:
// a start that is not taken also ends with 0, so only the window shows that it was taken.
async function minimisedThenRestoredBy(display, ends) {
  const window = windowsOn(display)[0];
  xdotool(display.display, 'windowminimize', '--sync', window);
  await waitFor(() => windowsOn(display).length === 0, { what: 'the window to minimise' });
  const outcome = await unlessSecondWindow(display, ends(), window);
  await waitFor(() => windowsOn(display).join() === window, { timeout: 60000, what: 'the window to come back' });
  return outcome;
}

describe('beside a running instance', () => {
  let display, dirs, env, program;
  const started = []; // every process a test started, ended in after()
  const endpoint = () => path.join(dirs.runtime, `${ID}-siw`);
  const windows = () => windowsOn(display);
  // The program's processes that run with this test's folders.
  const programs = () => programsWith(`XDG_RUNTIME_DIR=${dirs.runtime}`);

  // A later start; resolves when it has ended.
  function laterStart() {
    const { child, ended } = startProgram(env);
    started.push(child);
    return ended;
  }

  before(async () => {
    display = await startDisplay();
    dirs = makeUserFolders();
    env = userEnv(dirs, display.display);
    program = spawnOwned(programPath, [], { env, stdio: 'ignore' });
    started.push(program);
    await waitFor(() => windows().length === 1, { timeout: 60000, what: 'the main window' });
    await waitFor(() => existsSync(endpoint()), { what: 'the single-instance endpoint' });
  });

  after(async () => {
    for (const child of started) await stopOwned(child);
    await display?.stop();
    if (dirs) removeUserFolders(dirs);
  });

  // How long each start takes is the machine's business (bench/startup.mjs measures it); what
  // must hold is that every one of them is forwarded and ends.
  test('thirty starts at once: each is forwarded and ends with 0, the one window comes back', { timeout: 600_000 }, async () => {
    const ended = await minimisedThenRestoredBy(display,
      () => Promise.all(Array.from({ length: 30 }, laterStart)));
    assert.ok(ended, 'a later start opened a window of its own');
    const seen = {
      'ended otherwise than with 0': ended.filter((e) => e.code !== 0).length,
      'said "another user"': ended.filter((e) => /another user/.test(e.stderr)).length,
      windows: windows().length,
    };
    assert.deepEqual(seen, { 'ended otherwise than with 0': 0, 'said "another user"': 0, windows: 1 });
    assert.deepEqual(programs(), [program.pid]);
  });

  test('a forwarded message of 16 MiB of bars raises the peak memory by less than 48 MiB', async (t) => {
    resetPeak(program.pid);
    const before = memoryKiB(program.pid, 'VmHWM');
    const answer = await new Promise((resolve, reject) => {
      const socket = createConnection({ path: endpoint() });
      socket.on('error', reject);
      socket.once('data', (d) => { resolve(d[0]); socket.destroy(); });
      socket.write(Buffer.concat([frameHeader(16 * MiB), Buffer.alloc(16 * MiB, '|')]));
    });
    assert.equal(answer, 1);
    const rise = memoryKiB(program.pid, 'VmHWM') - before;
    t.diagnostic(`peak rose by ${(rise / 1024).toFixed(1)} MiB`);
    assert.ok(rise < 48 * 1024, `peak rose by ${rise} KiB`);
  });

  test('24 unfinished messages of 16 MiB hold a bounded amount, and a start still gets through', async (t) => {
    resetPeak(program.pid);
    const before = memoryKiB(program.pid, 'VmHWM');
    const body = Buffer.concat([frameHeader(16 * MiB), Buffer.alloc(16 * MiB - 1, '|')]);
    const sockets = [];
    // Each is written a byte short; the start goes out once one of them has been handed over.
    const oneWritten = new Promise((resolve, reject) => {
      for (let i = 0; i < 24; i++) {
        const socket = createConnection({ path: endpoint() });
        socket.on('error', () => {}); // ended with the test
        sockets.push(socket);
        socket.write(body, (error) => (error ? reject(error) : resolve()));
      }
    });
    try {
      await oneWritten;
      const end = await minimisedThenRestoredBy(display, laterStart);
      assert.equal(end?.code, 0);
      const rise = memoryKiB(program.pid, 'VmHWM') - before;
      t.diagnostic(`peak rose by ${(rise / 1024).toFixed(1)} MiB`);
      assert.ok(rise < 48 * 1024, `peak rose by ${rise} KiB`);
    } finally {
      for (const socket of sockets) socket.destroy();
    }
    assert.deepEqual(programs(), [program.pid]);
  });
});

describe('without a display', () => {
  let dirs;
  before(() => { dirs = makeUserFolders(); });
  after(() => { if (dirs) removeUserFolders(dirs); });

  test('the first start says it cannot open the display and ends with a failure status, not a signal', async () => {
    const env = userEnv(dirs, '');
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const { child, ended } = startProgram(env);
    try {
      const end = await ended;
      assert.match(end.stderr, /error while running Quorvel: cannot open the display/);
      assert.deepEqual({ signal: end.signal, failed: end.code !== 0 }, { signal: null, failed: true }, end.stderr);
    } finally {
      await stopOwned(child);
    }
  });
});

// With no runtime folder and a temporary folder whose path leaves no room for a socket address,
// the program makes its run-time folder in /tmp, and later starts find it through the link in
// the data folder.
describe('with a temporary folder too long for a socket address', () => {
  let display, dirs, env;
  const starts = [];

  before(async () => {
    display = await startDisplay();
    dirs = makeUserFolders();
    const temporary = path.join(dirs.root, 't'.repeat(120));
    mkdirSync(temporary, { mode: 0o700 });
    env = { ...userEnv(dirs, display.display), TMPDIR: temporary };
    delete env.XDG_RUNTIME_DIR;
  });

  after(async () => {
    for (const { child } of starts) await stopOwned(child);
    await display?.stop();
    if (dirs) removeUserFolders(dirs);
  });

  test('three starts at once give one window', { timeout: 120_000 }, async () => {
    for (let i = 0; i < 3; i++) starts.push(startProgram(env));
    const ends = starts.map(({ ended }) => ended);
    // Two are forwarded and end; the third is the instance and runs on with its window.
    const forwarded = await unlessSecondWindow(display, new Promise((resolve) => {
      const done = [];
      for (const end of ends) end.then((e) => { done.push(e); if (done.length === 2) resolve(done); });
    }));
    assert.ok(forwarded, 'a second window showed');
    await waitFor(() => windowsOn(display).length === 1, { timeout: 60000, what: 'the main window' });
    assert.deepEqual(forwarded.map((e) => e.code), [0, 0], forwarded.map((e) => e.stderr).join('\n'));
    assert.equal(windowsOn(display).length, 1);
    assert.equal(programsWith(`TMPDIR=${env.TMPDIR}`).length, 1);
    assert.match(linkedRunFolder(dirs.data), /^\/tmp\/quorvel-[A-Za-z0-9]{6}$/);
  });
});

// Without a runtime folder, the fixed names in /tmp are anyone's to take first. Another user who
// took them all keeps nobody from starting: the program's run-time folder is one of a name
// nobody can guess, found through a link in the data folder.
describe('without a runtime folder, with every fixed name in /tmp taken by another user', () => {
  const root = process.getuid() === 0;
  const uid = process.getuid();
  const names = Array.from({ length: 64 }, (_, i) => `/tmp/quorvel-${uid}${i ? `-${i}` : ''}`);
  const taken = []; // the names this case took, given back in after()
  let display, dirs, env, app;
  const starts = [];

  before(async () => {
    if (!root) return;
    for (const name of names) {
      if (existsSync(name)) continue;
      mkdirSync(name, { mode: 0o700 });
      taken.push(name);
      chownSync(name, OTHER_UID, OTHER_UID);
    }
    display = await startDisplay();
    dirs = makeUserFolders();
    env = userEnv(dirs, display.display);
    delete env.XDG_RUNTIME_DIR;
  });

  after(async () => {
    await app?.stop();
    for (const { child } of starts) await stopOwned(child);
    await display?.stop();
    if (dirs) removeUserFolders(dirs);
    for (const name of taken) rmSync(name, { recursive: true, force: true });
  });

  test('the window opens, the pages keep their data, and a burst of ten starts beside it ends in that one window',
    { skip: !root && 'needs root to set up: folders of another user in /tmp', timeout: 300_000 }, async () => {
      const launch = () => launchInspected({ display, dirs, env: { XDG_RUNTIME_DIR: undefined } });
      app = await launch();
      await app.execute('await chrome.storage.local.set(arguments[0]); return true', { settings: { biz: { name: 'Bakery' } } });
      const run = linkedRunFolder(dirs.data);
      assert.match(run, /^\/tmp\/quorvel-[A-Za-z0-9]{6}$/);
      assert.equal(statSync(run).uid, uid);
      assert.equal(statSync(run).mode & 0o7777, 0o700);
      assert.ok(existsSync(path.join(run, `${ID}-siw`)));

      const ended = await unlessSecondWindow(display, Promise.all(Array.from({ length: 10 }, () => {
        const start = startProgram(env);
        starts.push(start);
        return start.ended;
      })));
      assert.ok(ended, 'a later start opened a window of its own');
      assert.deepEqual(ended.map((e) => [e.code, e.signal]), Array(10).fill([0, null]), ended.map((e) => e.stderr).join('\n'));
      assert.equal(windowsOn(display).length, 1);

      await app.stop();
      app = await launch();
      assert.deepEqual(await app.execute('return await chrome.storage.local.get("settings")'),
        { settings: { biz: { name: 'Bakery' } } });
      assert.equal(linkedRunFolder(dirs.data), run);
    });
});
