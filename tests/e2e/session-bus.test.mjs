// The real program started without a session bus and without XDG_RUNTIME_DIR, as over su or
// ssh with X forwarding: a bus is started through the display (dbus-launch), and it and the
// services it starts (the accessibility bus and registry) stay when the program ends. They are
// the session's, not the program's: they keep the file-creation mask and the folders the
// program was given, not its own 077 and private cache and run-time folders.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, readlinkSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  makeUserFolders, processTree, programPath, removeUserFolders, spawnOwned, startDisplay, stopOwned,
  userEnv, waitFor, xdotool,
} from './harness.mjs';

const pids = () => readdirSync('/proc').filter((e) => /^\d+$/.test(e)).map(Number);
const read = (file) => { try { return readFileSync(file, 'utf8'); } catch { return null; } };
const alive = (pid) => { const s = read(`/proc/${pid}/stat`); return s !== null && s.slice(s.lastIndexOf(')') + 2)[0] !== 'Z'; };
const environment = (pid) => Object.fromEntries((read(`/proc/${pid}/environ`) ?? '').split('\0').filter(Boolean)
  .map((e) => [e.slice(0, e.indexOf('=')), e.slice(e.indexOf('=') + 1)]));

// The live processes whose environment carries the mark of what `child` started.
const startedBy = (child) => pids().filter((pid) => alive(pid)
  && environment(pid).QUORVEL_TEST_OWNER === child.ownerMark);

// The paths of the Unix sockets `pid` holds (a bus's listening socket among them).
function socketPaths(pid) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try { inodes.add(/^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`))?.[1]); } catch { /* closed */ }
  }
  return (read('/proc/net/unix') ?? '').split('\n').slice(1).map((l) => l.trim().split(/\s+/))
    .filter((f) => f.length > 7 && inodes.has(f[6]) && f[7].startsWith('/')).map((f) => f[7]);
}

let display;
let dirs;
let run = null;
let sockets = [];
before(async () => { display = await startDisplay(); dirs = makeUserFolders(); });
after(async () => {
  // The bus ends on SIGTERM and then removes its socket; what is left after that goes too.
  if (run) {
    for (const pid of startedBy(run)) { try { process.kill(pid, 'SIGTERM'); } catch { /* gone */ } }
    await waitFor(() => startedBy(run).length === 0, { what: 'the bus to end' }).catch(() => {});
    await stopOwned(run);
  }
  for (const socket of sockets) rmSync(socket, { force: true });
  await display?.stop();
  if (dirs) removeUserFolders(dirs);
});

test('what is started for the program keeps the mask and folders it was given', async () => {
  // The guard's folder, for want of a run-time folder, in a temporary folder of the test's own.
  const tmp = path.join(dirs.root, 'tmp');
  mkdirSync(tmp, { mode: 0o700 });
  const env = { ...userEnv(dirs, display.display), TMPDIR: tmp, QUORVEL_REPORT_LOAD: '1' };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.XDG_RUNTIME_DIR;
  delete env.NO_AT_BRIDGE;
  run = spawnOwned('/bin/sh', ['-c', 'umask 022 && exec "$0"', programPath], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  run.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
  run.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => run.once('close', (code, signal) => resolve({ code, signal })));
  let end = null;
  exited.then((e) => { end = e; });
  const whileRunning = (check, what) => waitFor(() => {
    if (end) throw new Error(`the program ended (${JSON.stringify(end)}) before ${what}: ${stderr}`);
    return check();
  }, { what });

  await whileRunning(() => stdout.includes('loaded\n'), 'the first page to load');
  const own = processTree(run.pid); // the program and its web view's helpers
  const [window] = await whileRunning(() => {
    const found = xdotool(display.display, 'search', '--onlyvisible', '--name', '^Quorvel$').stdout.trim().split('\n').filter(Boolean);
    return found.length === 1 && found;
  }, 'the window');
  xdotool(display.display, 'windowactivate', '--sync', window);
  xdotool(display.display, 'key', 'alt+F4');
  assert.deepEqual(await exited, { code: 0, signal: null }, stderr);
  await waitFor(() => !own.some(alive), { what: 'the web view\'s helpers to end' });

  const left = startedBy(run);
  sockets = left.flatMap(socketPaths);
  const seen = left.map((pid) => {
    const given = environment(pid);
    return {
      name: read(`/proc/${pid}/comm`)?.trim(),
      umask: /^Umask:\s*(\d+)$/m.exec(read(`/proc/${pid}/status`) ?? '')?.[1],
      XDG_CACHE_HOME: given.XDG_CACHE_HOME,
      XDG_RUNTIME_DIR: given.XDG_RUNTIME_DIR,
    };
  });
  assert.ok(seen.some((p) => p.name === 'dbus-daemon'), `a session bus was started: ${JSON.stringify(seen)}`);
  assert.deepEqual(seen, seen.map(({ name }) => ({ name, umask: '0022', XDG_CACHE_HOME: dirs.cache, XDG_RUNTIME_DIR: undefined })));
});
