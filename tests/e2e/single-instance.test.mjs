// The real program as the one running instance: a burst of later starts is forwarded to it
// whole, and what a forwarded message costs it stays in proportion to the message.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { createConnection } from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { endProcesses, makeUserFolders, processTree, programPath, removeUserFolders, startDisplay, userEnv, waitFor, xdotool } from './harness.mjs';

const ID = 'com.quorvel.desktop';
const MiB = 1024 * 1024;
const TAG = 1542;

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

describe('beside a running instance', () => {
  let display, dirs, env, program;
  const started = []; // every process a test started, ended in after()
  const endpoint = () => path.join(dirs.runtime, `${ID}-siw`);

  // Visible windows titled Quorvel on the test display.
  const windows = () => xdotool(display.display, 'search', '--onlyvisible', '--name', '^Quorvel$')
    .stdout.trim().split('\n').filter(Boolean);

  // The program's processes that run with this test's folders.
  function programs() {
    const found = [];
    for (const entry of readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        if (readFileSync(`/proc/${entry}/comm`, 'utf8').trim() !== 'quorvel') continue;
        const environ = readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
        if (environ.includes(`XDG_RUNTIME_DIR=${dirs.runtime}`)) found.push(Number(entry));
      } catch { /* gone meanwhile */ }
    }
    return found;
  }

  // A later start; resolves when it has ended and what it said has been read.
  function laterStart() {
    const child = spawn(programPath, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    started.push(child);
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    return new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal, stderr })));
  }

  // Resolves with `ends` once it settles, or with null as soon as a second window shows: a
  // start that runs as an instance of its own never ends, and its window is what tells.
  async function unlessSecondWindow(ends) {
    let settled = false;
    const outcome = ends.finally(() => { settled = true; });
    while (!settled) {
      if (windows().length > 1) return null;
      await sleep(50);
    }
    return outcome;
  }

  before(async () => {
    display = await startDisplay();
    dirs = makeUserFolders();
    env = userEnv(dirs, display.display);
    program = spawn(programPath, [], { env, stdio: 'ignore' });
    started.push(program);
    await waitFor(() => windows().length === 1, { timeout: 60000, what: 'the main window' });
    await waitFor(() => existsSync(endpoint()), { what: 'the single-instance endpoint' });
  });

  after(async () => {
    // Only those still running: the pid of one that has ended may belong to someone else now.
    for (const child of started) {
      if (child.exitCode === null && child.signalCode === null) await endProcesses(processTree(child.pid));
    }
    await display?.stop();
    if (dirs) removeUserFolders(dirs);
  });

  // How long each start takes is the machine's business (bench/startup.mjs measures it); what
  // must hold is that every one of them is forwarded and ends.
  test('thirty starts at once: each is forwarded and ends with 0, one window remains', { timeout: 600_000 }, async () => {
    const ended = await unlessSecondWindow(Promise.all(Array.from({ length: 30 }, laterStart)));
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
      // The start is taken only if it brings the minimised window back.
      const window = windows()[0];
      xdotool(display.display, 'windowminimize', '--sync', window);
      await waitFor(() => windows().length === 0, { what: 'the window to minimise' });
      const end = await laterStart();
      assert.equal(end.code, 0);
      await waitFor(() => windows().length === 1, { timeout: 60000, what: 'the window to come back' });
      const rise = memoryKiB(program.pid, 'VmHWM') - before;
      t.diagnostic(`peak rose by ${(rise / 1024).toFixed(1)} MiB`);
      assert.ok(rise < 48 * 1024, `peak rose by ${rise} KiB`);
    } finally {
      for (const socket of sockets) socket.destroy();
    }
    assert.deepEqual(programs(), [program.pid]);
  });
});
