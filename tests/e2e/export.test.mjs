// Saving an export through the real save dialog, and opening links with the default handler.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchApp, waitFor } from './harness.mjs';

function filesNamed(folder, name) {
  return readdirSync(folder, { recursive: true }).filter((f) => path.basename(String(f)) === name);
}

describe('export save and external links', () => {
  let app;
  let mainWindow;
  before(async () => {
    app = await launchApp();
    mainWindow = await app.windowId();
  });
  after(async () => { await app?.stop(); });

  // Starts save_export and returns at once: the call answers only when the dialog closes.
  async function startSave(args) {
    await app.execute(`window.__saved = null;
      window.__QUORVEL__.core.invoke('save_export', arguments[0])
        .then((ok) => { window.__saved = {ok}; }, (err) => { window.__saved = {err}; });`, args);
  }
  const saveAnswer = () => waitFor(() => app.execute('return window.__saved'),
    { timeout: 60000, what: 'the save_export answer' });
  // The dialog is up once another window than the main one has the focus. The window manager
  // may name a dialog that is closed already as active for a moment: the window must be shown.
  const dialogShown = (previous) => waitFor(() => {
    const active = app.xdotool('getactivewindow').stdout.trim();
    if (active === '' || active === mainWindow || active === previous) return false;
    const shown = app.xdotool('search', '--onlyvisible', '--name', '').stdout.trim().split('\n');
    return shown.includes(active) && active;
  }, { what: 'the save dialog' });
  function typeIntoDialog(text) {
    app.xdotool('key', 'ctrl+a');
    app.xdotool('type', '--delay', '5', text);
    app.xdotool('key', 'Return');
  }

  test('Save writes exactly the bytes to the typed name', async () => {
    const bytes = Buffer.alloc(3 * 256 + 1);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) % 256;
    const target = path.join(app.dirs.root, 'saved report.csv');
    await startSave({ b64: bytes.toString('base64'), name: 'C:\\Exports\\report.csv', mime: 'text/csv' });
    await dialogShown();
    typeIntoDialog(target);
    assert.deepEqual(await saveAnswer(), { ok: true });
    assert.deepEqual(readFileSync(target), bytes);
  });

  test('a typed name without extension gets the one of the export type', async () => {
    await startSave({ b64: 'e30=', name: 'state.json', mime: 'application/json' });
    await dialogShown();
    typeIntoDialog(path.join(app.dirs.root, 'no-extension'));
    assert.deepEqual(await saveAnswer(), { ok: true });
    assert.equal(readFileSync(path.join(app.dirs.root, 'no-extension.json'), 'utf8'), '{}');
    assert.equal(existsSync(path.join(app.dirs.root, 'no-extension')), false);
  });

  test('completing the extension never replaces a file unasked', async () => {
    const existing = path.join(app.dirs.root, 'exists.json');
    writeFileSync(existing, 'old');
    await startSave({ b64: 'e30=', name: 'state.json', mime: 'application/json' });
    const first = await dialogShown();
    typeIntoDialog(path.join(app.dirs.root, 'exists'));
    // The dialog comes back with the completed name instead of writing over it.
    await dialogShown(first);
    app.xdotool('key', 'Escape');
    assert.deepEqual(await saveAnswer(), { ok: false });
    assert.equal(readFileSync(existing, 'utf8'), 'old');
    assert.equal(existsSync(path.join(app.dirs.root, 'exists')), false);
  });

  test('Escape answers false and creates no file', async () => {
    await startSave({ b64: 'QUJD', name: 'cancelled-export.csv', mime: 'text/csv' });
    await dialogShown();
    app.xdotool('key', 'Escape');
    assert.deepEqual(await saveAnswer(), { ok: false });
    assert.deepEqual(filesNamed(app.dirs.root, 'cancelled-export.csv'), []);
  });

  test('a refused export answers at once, without a dialog', async () => {
    assert.deepEqual(await app.invoke('save_export', { b64: 'QQ', name: 'x.csv', mime: 'text/csv' }),
      { err: 'Invalid export encoding' });
  });

  test('open_external hands the normalised link to the default handler', async () => {
    assert.deepEqual(await app.invoke('open_external', { url: ' HTTPS://Example.COM/a b?q=1 ' }),
      { ok: null });
    await waitFor(() => app.opened().includes('https://example.com/a%20b?q=1'),
      { what: 'the default handler' });
    assert.deepEqual(await app.invoke('open_external', { url: 'mailto:someone@example.com' }),
      { err: 'Unsupported link' });
    assert.deepEqual(await app.invoke('open_external', { url: 'https://user:pw@example.com/' }),
      { err: 'Link address rejected' });
    // A refused link is refused before any handler starts; one started would have its line once
    // the handlers have finished.
    await app.openedSettled();
    assert.deepEqual(app.opened(), ['https://example.com/a%20b?q=1']);
  });
});
