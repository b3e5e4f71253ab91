// What the real program keeps is its user's alone: its folders 0700 and its files 0600, the
// web view's storage included, and an earlier install's open folders closed at the next start.
// (The saved Drive connection is checked in the native tests: this program has no client
// identifier and reaches only Google's real endpoints, so it cannot save one here.)
import assert from 'node:assert/strict';
import { chmodSync, existsSync, lstatSync, mkdirSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchApp, makeUserFolders, removeUserFolders, startDisplay, waitFor } from './harness.mjs';
import { launchInspected } from './inspector.mjs';

const ID = 'com.quorvel.desktop';
const BACKUP_NAME = /^Quorvel-backup-\d{13}-[0-9a-f]{16}\.json$/;

const mode = (p) => lstatSync(p).mode & 0o7777;
const octal = (m) => m.toString(8).padStart(4, '0');

// Every path at or below `root`, with its mode; links are not followed.
function listTree(root) {
  const all = [];
  const walk = (p) => {
    let info;
    try { info = lstatSync(p); } catch { return; } // the web view removed it meanwhile
    all.push({ path: p, mode: info.mode & 0o7777, link: info.isSymbolicLink() });
    if (info.isDirectory()) {
      let names = [];
      try { names = readdirSync(p); } catch { /* removed meanwhile */ }
      for (const name of names) walk(path.join(p, name));
    }
  };
  walk(root);
  return all;
}

const openToOthers = (root) => listTree(root)
  .filter((e) => !e.link && (e.mode & 0o077) !== 0)
  .map((e) => `${path.relative(root, e.path) || '.'} ${octal(e.mode)}`);

// Started without WebDriver: a driven session keeps the pages' IndexedDB in memory.
describe('a first start', () => {
  let display;
  let dirs;
  let app;
  before(async () => {
    display = await startDisplay();
    dirs = makeUserFolders();
    app = await launchInspected({ display, dirs });
  });
  after(async () => {
    await app?.stop();
    await display?.stop();
    if (dirs) removeUserFolders(dirs);
  });

  test('keeps its folders, backups and web view storage from other users', async () => {
    const data = path.join(dirs.data, ID);
    const cache = path.join(dirs.cache, ID);
    const backups = path.join(data, 'automatic-backups');
    // The first start keeps a backup of the empty store by itself.
    const first = await waitFor(() => existsSync(backups) &&
      readdirSync(backups).find((name) => BACKUP_NAME.test(name)), { timeout: 20000, what: 'the first backup' });
    assert.equal(octal(mode(path.join(backups, first))), '0600');
    for (const folder of [data, cache, backups]) assert.equal(octal(mode(folder)), '0700', folder);

    // Something in the pages' store, so that the web view writes its IndexedDB files.
    await app.execute('await chrome.storage.local.set(arguments[0]); return true',
      { settings: { biz: { name: 'Bakery' } }, qvNotes: [{ id: 'n1', text: 'private' }] });
    await waitFor(() => listTree(data).some((e) => /indexeddb/i.test(e.path) && !e.link &&
      lstatSync(e.path).isFile()), { timeout: 20000, what: 'the IndexedDB files' });

    assert.deepEqual(openToOthers(data), []);
    assert.deepEqual(openToOthers(cache), []);
    // The XDG base folders were there before the program and stay as they were.
    assert.equal(octal(mode(dirs.data)), '0755');
  });
});

describe('a start after an earlier install', () => {
  let dirs;
  let app;
  before(() => { dirs = makeUserFolders(); });
  after(async () => {
    await app?.stop();
    if (dirs) removeUserFolders(dirs);
  });

  test('closes the folders that install left open to others', async () => {
    const folders = [path.join(dirs.config, ID), path.join(dirs.data, ID),
      path.join(dirs.data, ID, 'automatic-backups'), path.join(dirs.cache, ID)];
    for (const folder of folders) {
      mkdirSync(folder, { recursive: true });
      chmodSync(folder, 0o755);
    }
    app = await launchApp({ dirs });
    for (const folder of folders) assert.equal(octal(mode(folder)), '0700', folder);
    for (const base of [dirs.config, dirs.data, dirs.cache]) assert.equal(octal(mode(base)), '0755', base);
  });
});
