// A whole unattended Google sign-in against the fake Google: google_drive_access with
// interactive true through the command host, whose browser follows the consent redirect to
// the loopback receiver (bind, browser, redirect, code exchange, keyring, cache), after a
// sign-out each time. The cache hit alone is measured by google_access_bench.
//   QUORVEL_BUILD=build node bench/google_signin.mjs [runs]
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(root, process.env.QUORVEL_BUILD ?? 'build');
const runs = Number(process.argv[2] ?? 20);
const dir = mkdtempSync(path.join(tmpdir(), 'quorvel-signin-bench-'));

function start(command, args) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const first = new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('exit', (code) => reject(new Error(`${command} exited with ${code}`)));
  });
  return { child, first };
}

const fake = start('node', [path.join(root, 'tests/support/fake-google/server.mjs'), dir]);
const [, origin, ca] = (await fake.first).match(/^listening on (\S+) ca=(.+)$/);
const config = path.join(dir, 'host.json');
writeFileSync(config, JSON.stringify({
  configDir: path.join(dir, 'config'), dataDir: path.join(dir, 'data'),
  clientId: '123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com',
  google: { accounts: origin, oauth2: origin, api: origin, caFile: ca },
  credentials: 'memory', browser: 'follow',
}));
const host = start(path.join(build, 'command-host'), [config]);
const hostOrigin = (await host.first).replace(/^listening on /, '');

async function invoke(cmd, args) {
  const reply = await fetch(`${hostOrigin}/invoke`, { method: 'POST', body: JSON.stringify({ cmd, args }) });
  const body = await reply.json();
  if (!('ok' in body)) throw new Error(`${cmd}: ${body.err}`);
  return body.ok;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const signIn = [];
try {
  for (let i = 0; i < runs; i++) {
    await invoke('google_drive_sign_out', {});
    const t0 = performance.now();
    await invoke('google_drive_access', { interactive: true });
    signIn.push(performance.now() - t0);
  }
  console.log(`full unattended sign-in: median ${median(signIn).toFixed(1)} ms, ` +
    `min ${Math.min(...signIn).toFixed(1)} ms over ${runs} runs`);
} finally {
  host.child.kill();
  fake.child.kill();
  rmSync(dir, { recursive: true, force: true });
}
