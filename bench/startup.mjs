#!/usr/bin/env node
// Start-up, round-trip and memory figures of the program beside the bare baseline window
// (bench/baseline), medians over RUNS runs each (default 10), on a private Xvfb display.
//   QUORVEL_BUILD=build-test node bench/startup.mjs [RUNS]
// Needs a test build (the program reports its page load and lets WebKitWebDriver drive it).

import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { buildDir, endProcesses, launchApp, processTree, makeUserFolders, programPath, removeUserFolders, startDisplay, userEnv } from '../tests/e2e/harness.mjs';

const runs = Number(process.argv[2] ?? 10);
const baselinePath = path.join(buildDir, 'quorvel-baseline');
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };

function residentKiB(pid) {
  let total = 0;
  for (const p of processTree(pid)) {
    try {
      const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${p}/status`, 'utf8'));
      if (m) total += Number(m[1]);
    } catch { /* gone */ }
  }
  return total;
}

// Spawn to the page's load, then the idle memory of the process tree after `idleMs`.
async function startOnce(binary, env, idleMs = 3000) {
  const started = performance.now();
  const child = spawn(binary, [], { env: { ...env, QUORVEL_REPORT_LOAD: '1' }, stdio: ['ignore', 'pipe', 'ignore'] });
  const loadedAt = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${binary}: no load within 30 s`)), 30000);
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('loaded\n')) { clearTimeout(timer); resolve(performance.now()); }
    });
    child.on('exit', () => reject(new Error(`${binary} ended early`)));
  });
  await sleep(idleMs);
  const memory = residentKiB(child.pid);
  // The next start must not share the machine with this one's web processes.
  await endProcesses(processTree(child.pid));
  return { startMs: loadedAt - started, memoryKiB: memory };
}

const ROUND_TRIPS = `const done = arguments[arguments.length - 1];
  const call = arguments[0] === 'program'
    ? () => window.__QUORVEL__.core.invoke('google_drive_config')
    : () => window.webkit.messageHandlers.echo.postMessage({cmd: 'echo', args: '{}'});
  (async () => {
    for (let i = 0; i < 50; i++) await call();
    const t0 = performance.now();
    for (let i = 0; i < 1000; i++) await call();
    done(performance.now() - t0);
  })().catch((e) => done('error: ' + e));`;

// A 55,000,000-character argument to a command and its answer back. "message" sends it the
// other way the program could: through the script message handler.
const LARGE = `const done = arguments[arguments.length - 1];
  const text = 'A'.repeat(55000000);
  const t0 = performance.now();
  const c = arguments[1];
  const call = arguments[0] !== 'program'
    ? fetch('bench://localhost/echo', {method: 'POST', body: text}).then((r) => r.json())
    : c === 'save_export'
      ? window.__QUORVEL__.core.invoke(c, {b64: text, name: 'bench.bin', mime: 'application/octet-stream'})
      : c === 'message'
        ? window.__QUORVEL_IPC__('google_drive_config', {text}, 'message')
        : window.__QUORVEL__.core.invoke(c, {text});
  call.then((v) => done({ms: performance.now() - t0, value: v}), (e) => done({ms: performance.now() - t0, error: String(e)}));`;

const display = await startDisplay();
const report = {};
try {
  const subjects = { program: programPath, baseline: baselinePath };
  const folders = Object.fromEntries(Object.keys(subjects).map((k) => [k, makeUserFolders()]));
  const start = { program: [], baseline: [] }, memory = { program: [], baseline: [] };
  for (const k of Object.keys(subjects)) await startOnce(subjects[k], userEnv(folders[k], display.display), 500); // warm caches
  for (let i = 0; i < runs; i++) {
    // Alternate who goes first so neither always starts on a machine the other just left.
    const order = i % 2 ? ['baseline', 'program'] : ['program', 'baseline'];
    for (const k of order) {
      const r = await startOnce(subjects[k], userEnv(folders[k], display.display));
      start[k].push(r.startMs);
      memory[k].push(r.memoryKiB);
    }
  }
  // Both driven side by side, measured in turns, so a busy moment hits both alike.
  const trips = { program: [], baseline: [] };
  const large = {};
  const apps = {};
  try {
    for (const k of Object.keys(subjects)) {
      apps[k] = await launchApp({ display, dirs: folders[k], binary: subjects[k],
        page: k === 'program' ? 'quorvel://' : 'bench://',
        env: { QUORVEL_TEST_SAVE_PATH: path.join(folders[k].root, 'export.bin') } });
    }
    // Let both pages finish their own start-up work first.
    await sleep(3000);
    for (let i = 0; i < runs; i++) {
      for (const k of i % 2 ? ['baseline', 'program'] : ['program', 'baseline']) {
        trips[k].push(await apps[k].executeAsync(ROUND_TRIPS, k));
      }
    }
    const calls = [['program', 'google_drive_config'], ['program', 'message'], ['program', 'save_export'],
      ['baseline', 'echo']];
    const times = {};
    const answers = {};
    for (let i = 0; i < Math.min(runs, 5); i++) {
      for (const [k, c] of calls) {
        const r = await apps[k].executeAsync(LARGE, k, c);
        (times[`${k} ${c}`] ??= []).push(r.ms);
        answers[`${k} ${c}`] = JSON.stringify(r.value ?? r.error).slice(0, 80);
      }
    }
    for (const key of Object.keys(times)) large[key] = { medianMs: Math.round(median(times[key])), answer: answers[key] };
  } finally {
    for (const app of Object.values(apps)) await app.stop();
  }
  for (const f of Object.values(folders)) removeUserFolders(f);
  const row = (name, values, unit) => ({ name, program: median(values.program), baseline: median(values.baseline),
    ratio: +(median(values.program) / median(values.baseline)).toFixed(3), unit });
  report.runs = runs;
  report.figures = [
    row('start-up to the hub page load', start, 'ms'),
    row('1,000 small round trips', trips, 'ms'),
    row('idle resident memory, program + web processes', memory, 'KiB'),
  ];
  report.goals = { 'start-up': 1.15, 'round trips': 1.2, memory: 1.1 };
  report.large = large;
  console.log(JSON.stringify(report, null, 2));
} finally {
  await display.stop();
}
