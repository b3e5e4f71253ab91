// The real program uses a folder of its own only when the folder (or the one a link there leads
// to) is the user's and nobody else can change the way to it: another user's folder, or one
// under a folder that others can write, is left exactly as it was, the start says which one it
// refused and why, and the pages never run on data kept anywhere else. A link to a folder of the
// user's own elsewhere keeps working, and so does a folder under a sticky folder open to all.
//
// For an ordinary user a folder of root is already another user's: without root, the cases of
// another user's folder use "/".
import assert from 'node:assert/strict';
import {
  chmodSync, chownSync, existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, realpathSync,
  symlinkSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  launchApp, makeUserFolders, processTree, programPath, removeUserFolders, spawnOwned,
  startDisplay, stopOwned, userEnv, waitFor, xdotool,
} from './harness.mjs';

const ID = 'com.quorvel.desktop';
const ROOT = process.getuid() === 0;
// Whose folders count as another user's here.
const OTHER_UID = ROOT ? 65534 : 0;
const BACKUP_NAME = /^Quorvel-backup-\d{13}-[0-9a-f]{16}\.json$/;

const octal = (m) => (m & 0o7777).toString(8).padStart(4, '0');

// Everything at or below `root` as it stands (links not followed): kind, mode, owner and a
// file's bytes. Equal states: nothing there was changed, written or removed.
// A folder of root's outside the test's folders is noted by itself: nobody else can change
// anything below it.
function state(root) {
  const all = [];
  const deep = root.startsWith(tmpdir());
  const walk = (p) => {
    const info = lstatSync(p);
    all.push([path.relative(root, p) || '.', octal(info.mode), info.uid, info.isDirectory(),
      info.isFile() ? readFileSync(p, 'base64') : null]);
    if (info.isDirectory() && deep) for (const name of readdirSync(p).sort()) walk(path.join(p, name));
  };
  walk(root);
  return all;
}

// A folder of another user, open to everyone, holding what that user put there; without root,
// "/" stands in for it, and nothing can be put there.
function othersFolder(folder, files = {}) {
  if (!ROOT) return '/';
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
  return folder;
}

// The program on its own (no WebDriver, so its pages keep their data on disk), with its
// standard error collected.
function startProgram(display, dirs, env = {}) {
  const program = spawnOwned(programPath, [], { env: { ...userEnv(dirs, display.display), ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  program.stderr.on('data', (d) => { errors += d; });
  const exited = new Promise((resolve) => program.once('exit', (code, signal) => resolve({ code, signal })));
  return { program, exited, stderr: () => errors, stop: () => stopOwned(program) };
}

// The first start keeps a backup of the empty store by itself: it must be private.
async function firstBackupIn(backups) {
  const first = await waitFor(() => existsSync(backups) &&
    readdirSync(backups).find((name) => BACKUP_NAME.test(name)), { timeout: 60000, what: 'the first backup' });
  assert.equal(octal(lstatSync(path.join(backups, first)).mode), '0600');
}

const refusal = (folder, reason) =>
  `The folder "${folder}" is not used: ${reason}. Nothing was changed or written there.`;

// Data folders the start must refuse, each set up in fresh user folders: the program's data
// folder, the reason it is refused for, the advice (which names the folder to change: the one
// above when the fault lies there), the folder that must stay as it was, and the environment
// that points the program there.
const refusedDataFolders = [
  {
    name: 'a data folder that belongs to another user',
    arrange(dirs) {
      const data = path.join(dirs.data, ID);
      if (ROOT) {
        othersFolder(data, { 'automatic-backups/Quorvel-backup-1797087600000-0123456789abcdef.json': '{}' });
        return { data, reason: `it belongs to another user (uid ${OTHER_UID})`, watched: data,
          advice: `Move "${data}" aside, or make it a folder of your own` };
      }
      const target = othersFolder(null);
      symlinkSync(target, data);
      return { data, reason: `it is a link to "${target}", which belongs to another user (uid ${OTHER_UID})`, watched: target,
        advice: `Move "${data}" aside, or make it a folder of your own` };
    },
  },
  {
    name: 'a data folder under a folder that others can write',
    arrange(dirs) {
      const open = path.join(realpathSync(dirs.root), 'open');
      mkdirSync(open);
      chmodSync(open, 0o777);
      const home = path.join(open, 'share');
      return { data: path.join(home, ID), reason: `the folder "${open}" above it can be written by others`,
        advice: `Make "${open}" writable only by its owner`, watched: open, env: { XDG_DATA_HOME: home } };
    },
  },
  {
    name: 'a data folder in another user\'s 0755 folder',
    skip: !ROOT && 'needs root to set up: a folder of a user other than root (an ordinary user\'s folders of root are allowed on the way)',
    arrange(dirs) {
      const others = path.join(realpathSync(dirs.root), 'others');
      mkdirSync(others, { mode: 0o755 });
      chmodSync(others, 0o755);
      chownSync(others, OTHER_UID, OTHER_UID);
      return { data: path.join(others, ID), reason: `the folder "${others}" above it belongs to another user (uid ${OTHER_UID})`,
        advice: `Choose a place for it outside "${others}"`, watched: others, env: { XDG_DATA_HOME: others } };
    },
  },
];

describe('a data folder that is not safe to use', () => {
  let display;
  before(async () => { display = await startDisplay(); });
  after(async () => { await display?.stop(); });

  for (const { name, skip, arrange } of refusedDataFolders) {
    test(`${name}: is left as it was, and the window says so in place of the pages`, { skip }, async (t) => {
      const dirs = makeUserFolders();
      let app;
      t.after(async () => {
        await app?.stop();
        removeUserFolders(dirs);
      });
      const { data, reason, advice, watched, env } = arrange(dirs);
      const before = state(watched);

      app = startProgram(display, dirs, env);
      // One line: what is refused and why, then what to do, naming the folder to change.
      const text = `${refusal(data, reason)} ${advice}, then start Quorvel again.\n`;
      await waitFor(() => app.stderr().includes(text), { timeout: 60000, what: 'the refusal on standard error' });
      assert.match(app.stderr(), /Quorvel cannot open your data\./);
      const window = await waitFor(() => {
        const out = xdotool(display.display, 'search', '--onlyvisible', '--name', '^Quorvel$');
        return out.status === 0 && out.stdout.trim().split('\n')[0];
      }, { timeout: 60000, what: 'the window' });

      // No web view: no web or network process ever starts below the program.
      const helpers = processTree(app.program.pid).slice(1)
        .map((pid) => { try { return readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return ''; } });
      assert.deepEqual(helpers.filter((comm) => /webkit/i.test(comm)), []);
      assert.deepEqual(state(watched), before);

      // Closing the window ends the program normally.
      xdotool(display.display, 'windowactivate', '--sync', window);
      xdotool(display.display, 'key', 'alt+F4');
      assert.deepEqual(await app.exited, { code: 0, signal: null }, app.stderr());
      assert.deepEqual(state(watched), before);
    });
  }
});

describe('a configuration folder linked to another user\'s folder', () => {
  let dirs;
  let app;
  before(() => { dirs = makeUserFolders(); });
  after(async () => {
    await app?.stop();
    if (dirs) removeUserFolders(dirs);
  });

  test('is neither read nor changed, and the pages run without it', async () => {
    let target = path.join(dirs.root, 'others-settings');
    const planted = JSON.stringify({ drive_folder_id: 'plantedFolder', folder_id: 'P'.repeat(43),
      writer_id: 'P'.repeat(43), email: 'planted@example.com' });
    target = othersFolder(target, { 'google-drive.json': planted });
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

describe('a data folder that is safe to use', () => {
  let display;
  before(async () => { display = await startDisplay(); });
  after(async () => { await display?.stop(); });

  // Fresh user folders for one test; the program started in them ends with the test.
  function userFolders(t) {
    const dirs = makeUserFolders();
    const run = { dirs, app: null };
    t.after(async () => {
      await run.app?.stop();
      removeUserFolders(dirs);
    });
    return run;
  }

  test('linked to a folder of the user\'s own keeps the pages\' data and backups behind the link, private', async (t) => {
    const run = userFolders(t);
    const target = path.join(run.dirs.root, 'elsewhere', 'quorvel-data');
    mkdirSync(target, { recursive: true, mode: 0o755 });
    chmodSync(target, 0o755);
    const data = path.join(run.dirs.data, ID);
    symlinkSync(target, data);

    run.app = startProgram(display, run.dirs);
    const backups = path.join(target, 'automatic-backups');
    await firstBackupIn(backups);
    assert.equal(octal(lstatSync(backups).mode), '0700');
    assert.equal(octal(lstatSync(target).mode), '0700');
    assert.ok(lstatSync(data).isSymbolicLink());
    assert.doesNotMatch(run.app.stderr(), /is not used/);
  });

  test('under a sticky folder open to all is used, private: nobody else can rename what the program keeps there', async (t) => {
    const run = userFolders(t);
    const sticky = path.join(run.dirs.root, 'tmp');
    mkdirSync(sticky);
    chmodSync(sticky, 0o1777);
    const home = path.join(sticky, 'share');
    const data = path.join(home, ID);

    run.app = startProgram(display, run.dirs, { XDG_DATA_HOME: home });
    const backups = path.join(data, 'automatic-backups');
    await firstBackupIn(backups);
    for (const folder of [backups, data, home]) assert.equal(octal(lstatSync(folder).mode), '0700', folder);
    assert.equal(octal(lstatSync(sticky).mode), '1777');
    assert.doesNotMatch(run.app.stderr(), /is not used/);
  });
});
