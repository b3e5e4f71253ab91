// The real program as the one running instance: a burst of later starts is forwarded to it
// whole, and what a forwarded message costs it stays in proportion to the message.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { createConnection } from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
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

  // A later start; resolves when it has ended, with its status and what it said, or with
  // `running` once it has outlived any forwarding start by far (it runs as an instance then).
  function laterStart() {
    const begun = Date.now();
    const child = spawn(programPath, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    started.push(child);
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    let ms;
    child.on('exit', () => { ms = Date.now() - begun; });
    return new Promise((resolve) => {
      const deadline = setTimeout(() => resolve({ running: true, stderr }), 60_000);
      // Resolved once what it said has been read too.
      child.on('close', (code, signal) => {
        clearTimeout(deadline);
        resolve({ code, signal, stderr, ms });
      });
    });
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

  test('thirty starts at once: each is forwarded and ends with 0, one window remains', async () => {
    const ended = await Promise.all(Array.from({ length: 30 }, laterStart));
    const seen = {
      'still running': ended.filter((e) => e.running).length,
      'ended otherwise than with 0': ended.filter((e) => !e.running && e.code !== 0).length,
      'ended after 10 s': ended.filter((e) => e.ms >= 10_000).length,
      'said "another user"': ended.filter((e) => /another user/.test(e.stderr)).length,
      windows: windows().length,
      programs: programs().length,
    };
    assert.deepEqual(seen, { 'still running': 0, 'ended otherwise than with 0': 0,
      'ended after 10 s': 0, 'said "another user"': 0, windows: 1, programs: 1 },
    `slowest start: ${Math.max(...ended.map((e) => e.ms ?? Infinity))} ms`);
    assert.deepEqual(programs(), [program.pid]);
  });

  test('a forwarded message of 16 MiB of bars raises the peak memory by less than 32 MiB', async (t) => {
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
    assert.ok(rise < 32 * 1024, `peak rose by ${rise} KiB`);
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
      const end = await laterStart();
      assert.equal(end.code, 0);
      assert.ok(end.ms < 10_000, `the start ended after ${end.ms} ms`);
      const rise = memoryKiB(program.pid, 'VmHWM') - before;
      t.diagnostic(`peak rose by ${(rise / 1024).toFixed(1)} MiB`);
      assert.ok(rise < 48 * 1024, `peak rose by ${rise} KiB`);
    } finally {
      for (const socket of sockets) socket.destroy();
    }
    assert.deepEqual(programs(), [program.pid]);
  });
});
