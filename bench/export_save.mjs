// save_export of a 40 MB export in the real program, from the page's call to the file closed,
// with the test build's dialog answered at once (QUORVEL_TEST_SAVE_PATH). Parts:
//   transfer  - the 55 MB arguments to native and back (an unknown command: nothing parsed)
//   + args    - the same with the arguments object read (save_export refused on a missing key)
//   total     - save_export writing the file
// Decode and write alone, and the plain C++ write of the same bytes, come from export_bench.
//   QUORVEL_BUILD=build-test node bench/export_save.mjs [runs]
import { rmSync, statSync } from 'node:fs';
import path from 'node:path';
import { launchApp, makeUserFolders } from '../tests/e2e/harness.mjs';

const runs = Number(process.argv[2] ?? 10);
const dirs = makeUserFolders();
const target = path.join(dirs.root, 'export.bin');
const app = await launchApp({ dirs, env: { QUORVEL_TEST_SAVE_PATH: target } });

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
try {
  await app.execute(`const bytes = new Uint8Array(41943040);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 2654435761) >>> 24;
    let text = '';
    for (let i = 0; i < bytes.length; i += 30720) {
      text += btoa(String.fromCharCode.apply(null, bytes.subarray(i, i + 30720)));
    }
    window.__exportB64 = text;
    return text.length;`);
  const timed = (cmd, withMime) => app.executeAsync(`const done = arguments[arguments.length - 1];
    const args = {b64: window.__exportB64, name: 'export.bin'};
    if (arguments[1]) args.mime = 'application/pdf';
    const start = performance.now();
    window.__QUORVEL__.core.invoke(arguments[0], args)
      .then((ok) => done({ok, ms: performance.now() - start}),
            (err) => done({err: String(err).slice(0, 80), ms: performance.now() - start}));`,
    cmd, withMime);
  const figures = { transfer: [], 'transfer + args': [], total: [] };
  for (let i = 0; i < runs; i++) {
    figures.transfer.push((await timed('no_such_command', true)).ms);
    figures['transfer + args'].push((await timed('save_export', false)).ms);
    const saved = await timed('save_export', true);
    if (saved.ok !== true) throw new Error(`save_export answered ${JSON.stringify(saved)}`);
    figures.total.push(saved.ms);
  }
  if (statSync(target).size !== 41943040) throw new Error('the saved file has the wrong size');
  for (const [name, xs] of Object.entries(figures)) {
    console.log(`${name.padEnd(16)} median ${median(xs).toFixed(1)} ms  (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)}, ${xs.length} runs)`);
  }
} finally {
  await app.stop();
  rmSync(dirs.root, { recursive: true, force: true });
}
