import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync, mkdtempSync, rmSync } from 'node:fs';
import path from 'node:path';
import {
    launchBrowser,
    openSession,
    seedStore,
    readStore,
    openHub,
    waitForStatus,
    waitForLastBackup,
    envelopeText,
    writeBackupFile,
    listBackupFiles,
} from './support/harness.mjs';

const KEYS = ['db', 'settings', 'trackerSuiteV4', 'qvNotes'];
const CREATED = '2024-05-01T10:20:30.123Z';

const DEVICE = {
    db: { invoices: [{ no: 1, total: 'Café ✓' }], clients: [] },
    settings: { sec: { pin: 'hash-of-1234' }, biz: { name: 'Old Name' }, theme: 'dark' },
    trackerSuiteV4: { businesses: [{ data: { entries: [1] } }], revision: 5 },
    qvNotes: ['old note'],
    restoreAuditV1: [],
    hubPrefs: { tab: 'planner' },
};

let browser;
before(async () => {
    browser = await launchBrowser();
});
after(async () => {
    await browser?.close();
});

async function withHub(options, seed, body) {
    const session = await openSession(browser, options);
    try {
        await seedStore(session.page, session.host.url, seed);
        await openHub(session.page, session.host.url);
        await waitForLastBackup(session.page);
        await body(session);
        assert.deepEqual(session.problems, []);
    } finally {
        await session.close();
    }
}

// A same-origin frame with the page runtime of its own that records what it hears.
async function addListeningFrame(page) {
    await page.evaluate(
        () =>
            new Promise((resolve, reject) => {
                const frame = document.createElement('iframe');
                frame.id = 'listener';
                frame.src = 'about:blank';
                frame.addEventListener('load', () => {
                    const script = frame.contentDocument.createElement('script');
                    script.src = location.origin + '/desktop-platform.js';
                    script.onload = () => {
                        frame.contentWindow.heard = [];
                        frame.contentWindow.chrome.storage.onChanged.addListener((changes, area) =>
                            frame.contentWindow.heard.push({
                                area,
                                keys: Object.keys(changes),
                                changes: JSON.parse(
                                    JSON.stringify(changes, (k, v) => (v === undefined ? '<undefined>' : v))
                                ),
                                shapes: Object.fromEntries(
                                    Object.entries(changes).map(([k, v]) => [k, Object.keys(v)])
                                ),
                            })
                        );
                        resolve();
                    };
                    script.onerror = () => reject(new Error('runtime did not load in the frame'));
                    frame.contentDocument.head.append(script);
                }, { once: true });
                document.body.append(frame);
            })
    );
}

function heard(page) {
    return page.evaluate(() => document.getElementById('listener').contentWindow.heard);
}

async function importAndPreview(page, text) {
    await page.setInputFiles('#backupImport', {
        name: 'backup.json',
        mimeType: 'application/json',
        buffer: Buffer.from(text),
    });
    await waitForStatus(page, 'Preview ready. Review the counts before restoring.');
}

async function restore(page, { accept = true } = {}) {
    page.once('dialog', (dialog) => (accept ? dialog.accept() : dialog.dismiss()));
    await page.click('#backupRestore');
}

function auditRows(page) {
    return page.$$eval('#backupAudit .backup-audit-row', (rows) =>
        rows.map((row) => [row.querySelector('strong').textContent, row.querySelector('small').textContent])
    );
}

test('a restore replaces the business keys in one change set and keeps the device PIN', { timeout: 300000 }, async () => {
    await withHub({}, DEVICE, async ({ host, page }) => {
        // The start-up backup holds the business keys, never the PIN.
        const [first] = listBackupFiles(host);
        const written = JSON.parse(readFileSync(path.join(host.backupDir, first), 'utf8'));
        assert.deepEqual(Object.keys(written), ['format', 'schema', 'createdAt', 'data']);
        assert.deepEqual(Object.keys(written.data), KEYS);
        assert.deepEqual(written.data.settings, { biz: { name: 'Old Name' }, theme: 'dark' });
        assert.deepEqual(written.data.db, DEVICE.db);

        await addListeningFrame(page);
        const backup = {
            db: { invoices: [] },
            settings: { biz: { name: 'New Name' }, sec: { pin: 'from-another-device' } },
            trackerSuiteV4: { businesses: [], revision: 9 },
        };
        await importAndPreview(page, envelopeText(backup, CREATED));
        await restore(page);
        const text = await waitForStatus(page, 'Backup restored successfully.');
        assert.match(text, /\nLast backup: /);

        const stored = await readStore(page, [...KEYS, 'hubPrefs']);
        assert.deepEqual(stored, {
            db: backup.db,
            settings: { biz: { name: 'New Name' }, sec: DEVICE.settings.sec },
            trackerSuiteV4: backup.trackerSuiteV4,
            hubPrefs: DEVICE.hubPrefs,
        });

        const sets = (await heard(page)).filter((set) => set.keys.some((key) => KEYS.includes(key)));
        assert.equal(sets.length, 1);
        assert.equal(sets[0].area, 'local');
        assert.deepEqual(sets[0].keys, KEYS);
        assert.deepEqual(sets[0].shapes.qvNotes, ['oldValue']);
        assert.deepEqual(sets[0].changes.qvNotes.oldValue, DEVICE.qvNotes);
        assert.deepEqual(sets[0].changes.db, { oldValue: DEVICE.db, newValue: backup.db });

        // Safety backup of the data as it was, plus the start-up one.
        assert.equal(listBackupFiles(host).length, 2);
        const rows = await auditRows(page);
        assert.equal(rows.length, 1);
        assert.equal(rows[0][0], 'Local backup restored');
        assert.match(rows[0][1], / · Restored backup from .+\.$/);
        assert.equal(await page.isVisible('#backupPreviewPanel'), false);
    });
});

test('the device PIN decides what settings a restore leaves', { timeout: 300000 }, async (t) => {
    const cases = [
        { name: 'backup without settings on a device with a PIN', device: { sec: '1234', biz: { name: 'A' } }, backup: { qvNotes: [] }, expected: { sec: '1234' } },
        { name: 'backup without settings on a device without a PIN', device: { biz: { name: 'A' }, sec: '' }, backup: { qvNotes: [] }, expected: undefined },
        { name: 'backup settings on a device without settings', device: undefined, backup: { settings: { a: 1, sec: 'x' } }, expected: { a: 1 } },
        { name: 'backup settings and a device PIN', device: { sec: 7 }, backup: { settings: { a: 1, sec: 'x' } }, expected: { a: 1, sec: 7 } },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const seed = { qvNotes: ['n'] };
            if (c.device !== undefined) seed.settings = c.device;
            await withHub({}, seed, async ({ page }) => {
                await importAndPreview(page, envelopeText(c.backup, CREATED));
                await restore(page);
                await waitForStatus(page, 'Backup restored successfully.');
                const stored = await readStore(page, ['settings']);
                assert.deepEqual(stored.settings, c.expected);
            });
        });
    }
});

test('a restore whose transaction fails leaves every key as it was', { timeout: 300000 }, async (t) => {
    const failures = [
        {
            name: 'a request that fails inside the transaction',
            // Writing with add() over an existing key fails that request and aborts the rest.
            patch: () => {
                const put = IDBObjectStore.prototype.put;
                IDBObjectStore.prototype.put = function (value, key) {
                    return key === 'trackerSuiteV4' ? this.add(value, key) : put.call(this, value, key);
                };
            },
            status: /^ConstraintError: /,
        },
        {
            name: 'a write that throws',
            patch: () => {
                const put = IDBObjectStore.prototype.put;
                IDBObjectStore.prototype.put = function (value, key) {
                    if (key === 'settings') throw new DOMException('cannot store this', 'DataCloneError');
                    return put.call(this, value, key);
                };
            },
            status: /^DataCloneError: cannot store this$/,
        },
    ];
    for (const c of failures) {
        await t.test(c.name, async () => {
            await withHub({}, DEVICE, async ({ host, page }) => {
                await addListeningFrame(page);
                await importAndPreview(
                    page,
                    envelopeText({ db: {}, settings: {}, trackerSuiteV4: { businesses: [] } }, CREATED)
                );
                await page.evaluate(c.patch);
                await restore(page);
                await page.waitForFunction(
                    () => document.getElementById('backupStatus').getAttribute('data-error') === 'true'
                );
                assert.match(await page.textContent('#backupStatus'), c.status);
                const stored = await readStore(page, [...KEYS, 'restoreAuditV1']);
                assert.deepEqual(stored, {
                    db: DEVICE.db,
                    settings: DEVICE.settings,
                    trackerSuiteV4: DEVICE.trackerSuiteV4,
                    qvNotes: DEVICE.qvNotes,
                    restoreAuditV1: [],
                });
                assert.deepEqual(await heard(page), []);
                // The safety backup made before the failure stays.
                assert.equal(listBackupFiles(host).length, 2);
                assert.deepEqual(await auditRows(page), []);
            });
        });
    }
});

test('restore needs a preview and a confirmation', { timeout: 300000 }, async (t) => {
    await t.test('nothing previewed', async () => {
        await withHub({}, DEVICE, async ({ page }) => {
            await page.evaluate(() => document.getElementById('backupRestore').click());
            await waitForStatus(page, 'Error: Preview the selected backup before restoring it.');
        });
    });

    await t.test('the confirmation declined', async () => {
        await withHub({}, DEVICE, async ({ host, page }) => {
            await importAndPreview(page, envelopeText({ qvNotes: [] }, CREATED));
            await restore(page, { accept: false });
            await page.waitForFunction(() => !document.getElementById('backupRestore').disabled);
            assert.equal(
                await page.textContent('#backupStatus'),
                'Preview ready. Review the counts before restoring.'
            );
            assert.deepEqual(await readStore(page, ['qvNotes']), { qvNotes: DEVICE.qvNotes });
            assert.equal(listBackupFiles(host).length, 1);
        });
    });
});

test('restoring the oldest saved backup of a full folder uses the previewed content', { timeout: 300000 }, async () => {
    const session = await openSession(browser);
    try {
        const { host, page } = session;
        const now = Date.now();
        const oldest = writeBackupFile(
            host,
            now - 10 * 60000,
            envelopeText({ qvNotes: ['from the oldest'] }, new Date(now - 10 * 60000).toISOString()),
            'aaaaaaaaaaaaaaaa'
        );
        for (let i = 1; i < 7; i += 1) {
            writeBackupFile(host, now - i * 60000, envelopeText({ qvNotes: [i] }), 'bbbbbbbbbbbbbbb' + i);
        }
        await seedStore(page, host.url, {
            localBackupSettingsV1: { schedule: 'daily', retention: 7 },
            qvNotes: ['current'],
        });
        await openHub(page, host.url);
        await waitForLastBackup(page);
        await page.selectOption('#backupList', oldest);
        await page.click('#backupPreview');
        await waitForStatus(page, 'Preview ready. Review the counts before restoring.');
        assert.equal(
            await page.textContent('#backupPreviewCounts'),
            'Planner records: 0 · Tracker records: 0 in 0 business(es) · Notes: 1'
        );
        await restore(page);
        await waitForStatus(page, 'Backup restored successfully.');
        assert.equal(existsSync(path.join(host.backupDir, oldest)), false);
        assert.equal(listBackupFiles(host).length, 7);
        assert.deepEqual(await readStore(page, ['qvNotes']), { qvNotes: ['from the oldest'] });
        assert.deepEqual(session.problems, []);
    } finally {
        await session.close();
    }
});

test('after a restore the list points at the safety backup, not the restored one', { timeout: 300000 }, async () => {
    const session = await openSession(browser);
    try {
        const { host, page } = session;
        const saved = writeBackupFile(host, Date.now() - 60000, envelopeText({ qvNotes: ['saved'] }));
        await seedStore(page, host.url, { qvNotes: ['current'] });
        await openHub(page, host.url);
        await waitForLastBackup(page);
        await page.selectOption('#backupList', saved);
        await page.click('#backupPreview');
        await waitForStatus(page, 'Preview ready. Review the counts before restoring.');
        await restore(page);
        await waitForStatus(page, 'Backup restored successfully.');
        const [safety] = listBackupFiles(host).filter((name) => name !== saved);
        assert.ok(safety);
        assert.equal(await page.inputValue('#backupList'), safety);
        assert.deepEqual(session.problems, []);
    } finally {
        await session.close();
    }
});

test('exports go through the save dialog and report completion either way', { timeout: 300000 }, async (t) => {
    await t.test('current data saved to a file, without the PIN', async () => {
        const root = mkdtempSync('/tmp/qv-export-');
        const target = path.join(root, 'export.json');
        const saving = await openSession(browser, { saveDialog: target });
        try {
            const { host, page } = saving;
            writeBackupFile(host, Date.now() - 1000, envelopeText({ qvNotes: [] }));
            await seedStore(page, host.url, DEVICE);
            await openHub(page, host.url);
            await waitForLastBackup(page);
            await page.click('#backupExportCurrent');
            await waitForStatus(page, 'Current data export completed.');
            const saved = JSON.parse(readFileSync(target, 'utf8'));
            assert.equal(saved.format, 'quorvel-local-backup');
            assert.deepEqual(saved.data.db, DEVICE.db);
            assert.equal('sec' in saved.data.settings, false);
            assert.deepEqual(Object.keys(saved.data), KEYS);
            assert.deepEqual(saving.problems, []);
        } finally {
            await saving.close();
            rmSync(root, { recursive: true, force: true });
        }
    });

    for (const encoder of ['built-in', 'file reader']) {
        await t.test(`a selected backup saved byte for byte, ${encoder} base64`, async () => {
            const root = mkdtempSync('/tmp/qv-export-');
            const target = path.join(root, 'selected.json');
            const session = await openSession(browser, { saveDialog: target });
            try {
                const { host, page } = session;
                const body = envelopeText({ qvNotes: ['Ünïcode ✓', 'x'] }, CREATED);
                const name = writeBackupFile(host, Date.now() - 1000, body);
                await seedStore(page, host.url, {});
                await openHub(page, host.url);
                await waitForLastBackup(page);
                await page.evaluate((withoutBuiltIn) => {
                    if (withoutBuiltIn) delete Uint8Array.prototype.toBase64;
                    const call = QVAndroid.call;
                    window.savedAs = [];
                    QVAndroid.call = (action, payload) => {
                        window.savedAs.push([action, payload.name, payload.mime]);
                        return call(action, payload);
                    };
                }, encoder === 'file reader');
                await page.selectOption('#backupList', name);
                await page.click('#backupExportSelected');
                await waitForStatus(page, 'Selected backup export completed.');
                assert.equal(readFileSync(target, 'utf8'), body);
                assert.deepEqual(await page.evaluate(() => window.savedAs), [
                    ['save', 'Quorvel-backup-2024-05-01T10-20-30-123Z.json', 'application/json'],
                ]);
            } finally {
                await session.close();
                rmSync(root, { recursive: true, force: true });
            }
        });
    }

    await t.test('a cancelled dialog still reports the export', async () => {
        await withHub({ saveDialog: 'cancel' }, DEVICE, async ({ page }) => {
            await page.click('#backupExportCurrent');
            const text = await waitForStatus(page, 'Current data export completed.');
            assert.equal(text, 'Current data export completed.');
        });
    });
});

test('back up now writes a backup with the chosen retention and lists it first', { timeout: 300000 }, async () => {
    await withHub({}, DEVICE, async ({ host, page }) => {
        await page.selectOption('#backupRetention', '7');
        await waitForStatus(page, 'Backup retention saved.');
        for (let i = 0; i < 8; i += 1) {
            const before = listBackupFiles(host);
            await page.click('#backupNow');
            await page.waitForFunction(() => !document.getElementById('backupNow').disabled);
            assert.equal((await page.textContent('#backupStatus')).split('\n')[0], 'Backup completed.');
            const [made] = listBackupFiles(host).filter((name) => !before.includes(name));
            assert.equal(await page.inputValue('#backupList'), made);
        }
        assert.equal(listBackupFiles(host).length, 7);
    });
});
