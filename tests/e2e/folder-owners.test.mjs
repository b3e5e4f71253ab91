// The real program uses a folder of its own only when the folder (or the one a link there leads
// to) is the user's: another user's folder is left exactly as it was, the start says which one
// it refused and why, and the pages never run on data kept anywhere else. A link to a folder of
// the user's own elsewhere keeps working.
import assert from 'node:assert/strict';
import {
  chmodSync, chownSync, existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, symlinkSync,
  writeFileSync,
} from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  launchApp, makeUserFolders, processTree, programPath, removeUserFolders, spawnOwned,
  startDisplay, stopOwned, userEnv, waitFor, xdotool,
} from './harness.mjs';

const ID = 'com.quorvel.desktop';
const OTHER_UID = 65534;
const BACKUP_NAME = /^Quorvel-backup-\d{13}-[0-9a-f]{16}\.json$/;
const needsRoot = process.getuid() !== 0 && 'giving a folder to another user needs root';

const octal = (m) => (m & 0o7777).toString(8).padStart(4, '0');

// Everything at or below `root` as it stands (links not followed): kind, mode, owner and a
// file's bytes. Equal states: nothing there was changed, written or removed.
function state(root) {
  const all = [];
  const walk = (p) => {
    const info = lstatSync(p);
    all.push([path.relative(root, p) || '.', octal(info.mode), info.uid, info.isDirectory(),
      info.isFile() ? readFileSync(p, 'base64') : null]);
    if (info.isDirectory()) for (const name of readdirSync(p).sort()) walk(path.join(p, name));
  };
  walk(root);
  return all;
}

// A folder of another user, open to everyone, holding what that user put there.
function othersFolder(folder, files = {}) {
  mkdirSync(folder, { recursive: true });
  for (const [name, content] of Object.entries(files)) {
    const file = path.join(folder, name);
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, content);
  }
  const give = (p) => {
    chownSync(p, OTHER_UID, OTHER_UID);
    if (lstatSync(p).isDirectory()) {
      chmodSync(p, 0o777);
      for (const name of readdirSync(p)) give(path.join(p, name));
    }
  };
  give(folder);
}

// The program on its own (no WebDriver, so its pages keep their data on disk), with its
// standard error collected.
function startProgram(display, dirs) {
  const program = spawnOwned(programPath, [], { env: userEnv(dirs, display.display), stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  program.stderr.on('data', (d) => { errors += d; });
  const exited = new Promise((resolve) => program.once('exit', (code, signal) => resolve({ code, signal })));
  return { program, exited, stderr: () => errors, stop: () => stopOwned(program) };
}

const refusal = (folder, reason) =>
  `The folder "${folder}" is not used: ${reason}. Nothing was changed or written there.`;

describe('a data folder that belongs to another user', { skip: needsRoot }, () => {
  let display;
  let dirs;
  let app;
  before(async () => {
    display = await startDisplay();
    dirs = makeUserFolders();
  });
  after(async () => {
    await app?.stop();
    await display?.stop();
    if (dirs) removeUserFolders(dirs);
  });

  test('is left as it was, and the window says so in place of the pages', async () => {
    const data = path.join(dirs.data, ID);
    othersFolder(data, { 'automatic-backups/Quorvel-backup-1797087600000-0123456789abcdef.json': '{}' });
    const before = state(data);

    app = startProgram(display, dirs);
    const text = refusal(data, `it belongs to another user (uid ${OTHER_UID})`);
    await waitFor(() => app.stderr().includes(text), { timeout: 60000, what: 'the refusal on standard error' });
    assert.match(app.stderr(), /Quorvel cannot open your data\./);
    assert.match(app.stderr(), /Move that folder aside or make it your own, then start Quorvel again\./);
    const window = await waitFor(() => {
      const out = xdotool(display.display, 'search', '--onlyvisible', '--name', '^Quorvel$');
      return out.status === 0 && out.stdout.trim().split('\n')[0];
    }, { timeout: 60000, what: 'the window' });

    // No web view: no web or network process ever starts below the program.
    const helpers = processTree(app.program.pid).slice(1)
      .map((pid) => { try { return readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return ''; } });
    assert.deepEqual(helpers.filter((name) => /webkit/i.test(name)), []);
    assert.deepEqual(state(data), before);

    // Closing the window ends the program normally.
    xdotool(display.display, 'windowactivate', '--sync', window);
    xdotool(display.display, 'key', 'alt+F4');
    assert.deepEqual(await app.exited, { code: 0, signal: null }, app.stderr());
    assert.deepEqual(state(data), before);
  });
});

describe('a configuration folder linked to another user\'s folder', { skip: needsRoot }, () => {
  let dirs;
  let app;
  before(() => { dirs = makeUserFolders(); });
  after(async () => {
    await app?.stop();
    if (dirs) removeUserFolders(dirs);
  });

  test('is neither read nor changed, and the pages run without it', async () => {
    const target = path.join(dirs.root, 'others-settings');
    const planted = JSON.stringify({ drive_folder_id: 'plantedFolder', folder_id: 'P'.repeat(43),
      writer_id: 'P'.repeat(43), email: 'planted@example.com' });
    othersFolder(target, { 'google-drive.json': planted });
    const config = path.join(dirs.config, ID);
    symlinkSync(target, config);
    const before = state(target);

    app = await launchApp({ dirs });
    const text = refusal(config, `it is a link to "${target}", which belongs to another user (uid ${OTHER_UID})`);
    await waitFor(() => app.log().includes(text), { what: 'the refusal on standard error' });

    const unreadable = 'Could not read the saved Google Drive setting.';
    assert.deepEqual(await app.invoke('drive_status'), { err: unreadable });
    assert.deepEqual(await app.invoke('drive_rotate_writer'), { err: unreadable });
    assert.deepEqual(await app.invoke('drive_disconnect'),
      { err: 'Could not remove the saved Google Drive connection.' });
    // What does not need that folder works as before.
    const listed = await app.invoke('local_backup_list');
    assert.ok(Array.isArray(listed.ok), JSON.stringify(listed));

    assert.ok(lstatSync(config).isSymbolicLink());
    assert.deepEqual(state(target), before);
  });
});

describe('a data folder linked to a folder of the user\'s own', () => {
  let display;
  let dirs;
  let app;
  before(async () => {
    display = await startDisplay();
    dirs = makeUserFolders();
  });
  after(async () => {
    await app?.stop();
    await display?.stop();
    if (dirs) removeUserFolders(dirs);
  });

  test('keeps the pages\' data and backups behind the link, private', async () => {
    const target = path.join(dirs.root, 'elsewhere', 'quorvel-data');
    mkdirSync(target, { recursive: true, mode: 0o755 });
    chmodSync(target, 0o755);
    const data = path.join(dirs.data, ID);
    symlinkSync(target, data);

    app = startProgram(display, dirs);
    // The first start keeps a backup of the empty store by itself.
    const backups = path.join(target, 'automatic-backups');
    const first = await waitFor(() => existsSync(backups) &&
      readdirSync(backups).find((name) => BACKUP_NAME.test(name)), { timeout: 60000, what: 'the first backup' });
    assert.equal(octal(lstatSync(path.join(backups, first)).mode), '0600');
    assert.equal(octal(lstatSync(backups).mode), '0700');
    assert.equal(octal(lstatSync(target).mode), '0700');
    assert.ok(lstatSync(data).isSymbolicLink());
    assert.doesNotMatch(app.stderr(), /is not used/);
  });
});
