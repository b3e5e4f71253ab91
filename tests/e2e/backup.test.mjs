// The local backup panel in the real program: "Back up now" clicked with real input writes a
// backup of the business keys into the user's data folder, and a backup restores the data after
// the program was restarted on the same folders.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { clickElement, launchApp, makeUserFolders, removeUserFolders, startDisplay, waitFor } from './harness.mjs';
import { launchInspected } from './inspector.mjs';
import { DATA_KEYS, FORMAT, validateBackup } from '../../www/local-backup.js';

const BACKUP_NAME = /^Quorvel-backup-\d{13}-[0-9a-f]{16}\.json$/;

const backupFolder = (dirs) => path.join(dirs.data, 'com.quorvel.desktop', 'automatic-backups');

function backupFiles(dirs) {
  const folder = backupFolder(dirs);
  return existsSync(folder) ? readdirSync(folder).filter((name) => BACKUP_NAME.test(name)).sort() : [];
}

function readBackup(dirs, name) {
  return JSON.parse(readFileSync(path.join(backupFolder(dirs), name), 'utf8'));
}

// A business's data in every key a backup carries, with the device's PIN lock in "settings".
function businessData(tag, pin) {
  return {
    db: { tasks: [{ id: `${tag}-1`, title: `Invoice ${tag} – Zürich` }, { id: `${tag}-2`, done: true }],
      events: [{ at: 1797000000000 }] },
    settings: { biz: { name: `Bakery ${tag}` }, currency: 'EUR', sec: pin },
    trackerSuiteV4: { businesses: [{ id: 'b1', data: { sales: [1, 2, 3], costs: [{ v: 0.5 }] } }] },
    qvNotes: [{ id: 'n1', text: `note ${tag} 📒` }],
  };
}

function withoutPin(data) {
  const settings = { ...data.settings };
  delete settings.sec;
  return { ...data, settings };
}

const readStore = (app) =>
  app.execute('return await chrome.storage.local.get(arguments[0])', [...DATA_KEYS, 'restoreAuditV1']);
const seedStore = (app, items) => app.execute('await chrome.storage.local.set(arguments[0]); return true', items);
// The status line, and whether the panel is idle: while a backup, a preview or a restore runs
// its controls are disabled and a click on them is lost.
const statusLine = (app) => app.execute(`const s = document.getElementById('backupStatus');
  const now = document.getElementById('backupNow');
  return s && {text: s.textContent, error: s.getAttribute('data-error'), idle: Boolean(now) && !now.disabled};`);

async function waitForStatus(app, start) {
  return waitFor(async () => {
    const status = await statusLine(app);
    return status && status.idle && status.text.startsWith(start) && status;
  }, { timeout: 60000, what: `the status line "${start}"` });
}

// Real clicks: the page only tells where the element lies, xdotool presses the button.
async function click(app, selector) {
  await app.execute(`document.querySelector(arguments[0]).scrollIntoView({block: 'center'});
    return true;`, selector);
  await clickElement(app, selector);
}

async function openDialog(app) {
  assert.equal(await app.execute('return document.getElementById("driveDialog").open'), false);
  await click(app, '#driveOpen');
  await waitFor(() => app.execute('return document.getElementById("driveDialog").open'),
    { what: 'the Drive dialog' });
}

// Clicks "Back up now" and answers the name of the file it wrote.
async function backUpNow(app) {
  const before = backupFiles(app.dirs);
  await click(app, '#backupNow');
  const status = await waitForStatus(app, 'Backup completed.');
  assert.equal(status.error, 'false');
  const added = backupFiles(app.dirs).filter((name) => !before.includes(name));
  assert.equal(added.length, 1, `new files: ${added}`);
  return added[0];
}

describe('Back up now in the real program', () => {
  let app;
  before(async () => { app = await launchApp(); });
  after(async () => { await app?.stop(); });

  test('writes a complete backup of the business keys, without the PIN, to the data folder', async () => {
    // The first start already keeps one backup of the empty store.
    await waitForStatus(app, 'Scheduled backup completed.');
    assert.equal(backupFiles(app.dirs).length, 1);
    const seeded = businessData('north', 'pin-hash-1');
    await seedStore(app, { ...seeded, unrelatedKey: { kept: 'out of backups' } });

    await openDialog(app);
    const name = await backUpNow(app);

    const backup = readBackup(app.dirs, name);
    assert.doesNotThrow(() => validateBackup(backup));
    assert.deepEqual(Object.keys(backup).sort(), ['createdAt', 'data', 'format', 'schema']);
    assert.equal(backup.format, FORMAT);
    assert.equal(backup.schema, 1);
    assert.equal(new Date(backup.createdAt).toISOString(), backup.createdAt);
    assert.deepEqual(backup.data, withoutPin(seeded));
    // The program lists it first and reads back the very bytes on disk.
    const listed = await app.invoke('local_backup_list', {});
    assert.equal(listed.ok[0].name, name);
    assert.deepEqual(await app.invoke('local_backup_read', { name }),
      { ok: readFileSync(path.join(backupFolder(app.dirs), name), 'utf8') });
    assert.equal(await app.execute('return document.querySelector("#backupList").options[0].value'), name);
  });
});

describe('restore after a restart', () => {
  let display;
  let dirs;
  let app;
  const original = businessData('north', 'pin-hash-1');
  const changed = { ...businessData('south', 'pin-hash-2'), qvNotes: [] };
  let saved;

  before(async () => {
    display = await startDisplay();
    dirs = makeUserFolders();
  });
  after(async () => {
    await app?.stop();
    await display?.stop();
    if (dirs) removeUserFolders(dirs);
  });

  async function restart() {
    await app?.stop();
    app = null;
    app = await launchInspected({ display, dirs });
  }

  test('a backup made before the restart', async () => {
    await restart();
    await waitForStatus(app, 'Scheduled backup completed.');
    await seedStore(app, original);
    await openDialog(app);
    saved = await backUpNow(app);
    assert.deepEqual(readBackup(dirs, saved).data, withoutPin(original));
  });

  test('finds the store as it was and restores the backup over changed data', async () => {
    assert.ok(saved, 'needs the backup of the previous test');
    await restart();
    // Not due yet: the restart makes no scheduled backup.
    await waitForStatus(app, 'Daily automatic backup');
    const stored = await readStore(app);
    assert.deepEqual(stored, original);

    await seedStore(app, changed);
    await openDialog(app);
    await app.execute(`const list = document.getElementById('backupList');
      list.value = arguments[0];
      list.dispatchEvent(new Event('change'));
      return list.value;`, saved);
    await click(app, '#backupPreview');
    await waitForStatus(app, 'Preview ready.');
    assert.deepEqual(await app.execute(`return [document.getElementById('backupPreviewPanel').hidden,
      document.getElementById('backupPreviewCounts').textContent];`),
    [false, 'Planner records: 3 · Tracker records: 4 in 1 business(es) · Notes: 1']);

    // The program's own confirmation dialog holds the page until a key answers it; the page
    // notes what it asked and says on its console that it asks (the console still reaches the
    // inspector while the dialog holds the page). The clicked button loses the focus first, so
    // that a Return the dialog did not take cannot click it again.
    await app.watchConsole();
    await app.execute(`window.__asked = [];
      const ask = window.confirm.bind(window);
      window.confirm = (text) => {
        window.__asked.push(text);
        document.activeElement?.blur();
        console.log('quorvel-test: confirm');
        return ask(text);
      };
      return true;`);
    const before = backupFiles(dirs);
    const asking = app.consoleMessage('quorvel-test: confirm');
    await click(app, '#backupRestore');
    await asking;
    // The page is in confirm() now; it answers again once a Return closed the dialog. A Return
    // that came before the dialog was up is pressed again.
    await waitFor(async () => {
      app.xdotool('key', 'Return');
      return app.responsive(5000);
    }, { timeout: 60000, interval: 0, what: 'the confirmation dialog to take Return' });
    const status = await waitForStatus(app, 'Backup restored successfully.');
    assert.equal(status.error, 'false');
    assert.deepEqual(await app.execute('return window.__asked'), [
      'Restore this backup? Current Planner, Tracker and Notes data will be replaced after a safety backup is created.',
    ]);

    // Every business key comes from the backup; the device keeps its own PIN lock.
    const restored = await readStore(app);
    const audit = restored.restoreAuditV1;
    delete restored.restoreAuditV1;
    assert.deepEqual(restored, { ...original, settings: { ...withoutPin(original).settings, sec: 'pin-hash-2' } });
    assert.equal(audit[0].action, 'Local backup restored');
    // The safety backup holds the data the restore replaced.
    const safety = backupFiles(dirs).filter((name) => !before.includes(name));
    assert.equal(safety.length, 1);
    assert.deepEqual(readBackup(dirs, safety[0]).data, withoutPin(changed));
  });

  test('the restored data outlives another restart', async () => {
    await restart();
    const stored = await readStore(app);
    assert.equal(stored.restoreAuditV1[0].action, 'Local backup restored');
    delete stored.restoreAuditV1;
    assert.deepEqual(stored, { ...original, settings: { ...withoutPin(original).settings, sec: 'pin-hash-2' } });
  });
});
