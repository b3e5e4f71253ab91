#!/usr/bin/env node
// What the running instance costs while it is out of file descriptors with a start waiting in
// its listen queue: the main process's CPU (user + system time) over SECONDS seconds (default
// 10), as a share of one core; then whether a start is taken once descriptors are back.
//   QUORVEL_BUILD=build-test node bench/single_instance_out_of_fds.mjs [SECONDS]
// Needs prlimit (util-linux).

import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { createConnection } from 'node:net';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { makeUserFolders, programPath, removeUserFolders, spawnOwned, startDisplay, stopOwned, userEnv, waitFor, xdotool } from '../tests/e2e/harness.mjs';

const seconds = Number(process.argv[2] ?? 10);
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

// User plus system time of `pid`, in seconds.
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticksPerSecond;
}

async function shareOfACore(pid) {
  const before = cpuSeconds(pid);
  const began = performance.now();
  await sleep(seconds * 1000);
  return (cpuSeconds(pid) - before) / ((performance.now() - began) / 1000);
}

// The lowest descriptor number `pid` has free: a limit there leaves it none to open.
function lowestFree(pid) {
  const open = new Set(readdirSync(`/proc/${pid}/fd`).map(Number));
  let n = 0;
  while (open.has(n)) n++;
  return n;
}

const display = await startDisplay();
const dirs = makeUserFolders();
const env = userEnv(dirs, display.display);
const program = spawnOwned(programPath, [], { env, stdio: 'ignore' });
const windows = () => xdotool(display.display, 'search', '--onlyvisible', '--name', '^Quorvel$').stdout.trim().split('\n').filter(Boolean);
const connections = [];
try {
  await waitFor(() => windows().length === 1, { timeout: 60000, what: 'the main window' });
  const endpoint = path.join(dirs.runtime, 'com.quorvel.desktop-siw');
  await sleep(3000); // the page settles
  const idle = await shareOfACore(program.pid);

  const [soft, hard] = execFileSync('prlimit', ['--pid', String(program.pid), '--nofile', '--raw', '--noheadings', '-o', 'SOFT,HARD'])
    .toString().trim().split(/\s+/);
  const free = lowestFree(program.pid);
  execFileSync('prlimit', ['--pid', String(program.pid), `--nofile=${free}:${hard}`]);
  // A connection that ends before it is taken, and one that stays: both wait in the queue.
  for (const stays of [false, true]) {
    const socket = createConnection({ path: endpoint });
    socket.on('error', () => {});
    await new Promise((resolve) => socket.once('connect', resolve));
    if (stays) connections.push(socket); else socket.destroy();
  }
  const outOfDescriptors = await shareOfACore(program.pid);
  execFileSync('prlimit', ['--pid', String(program.pid), `--nofile=${soft}:${hard}`]);

  const window = windows()[0];
  xdotool(display.display, 'windowminimize', '--sync', window);
  await waitFor(() => windows().length === 0, { what: 'the window to minimise' });
  const began = performance.now();
  const start = spawnOwned(programPath, [], { env, stdio: 'ignore' });
  const code = await new Promise((resolve) => start.on('exit', resolve));
  let restored = true;
  await waitFor(() => windows().length === 1, { timeout: 20000, what: 'the window to come back' }).catch(() => { restored = false; });
  console.log(JSON.stringify({
    program: programPath,
    'idle share of a core': Number(idle.toFixed(3)),
    'out of descriptors, share of a core': Number(outOfDescriptors.toFixed(3)),
    'later start exit status': code,
    'window came back': restored,
    'start to window ms': Math.round(performance.now() - began),
  }, null, 2));
} finally {
  for (const socket of connections) socket.destroy();
  await stopOwned(program);
  await display.stop();
  removeUserFolders(dirs);
}
