import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
    launchBrowser,
    openSession,
    seedStore,
    openHub,
    waitForStatus,
    waitForLastBackup,
    statusText,
    writeBackupFile,
    listBackupFiles,
    envelopeText,
    trackCommands,
    commandsSettled,
} from './support/harness.mjs';

const HOUR = 3600000;
const DAY = 24 * HOUR;

let browser;
before(async () => {
    browser = await launchBrowser();
});
after(async () => {
    await browser?.close();
});

async function withSession(options, body) {
    const session = await openSession(browser, options);
    try {
        await body(session);
        assert.deepEqual(session.problems, []);
    } finally {
        await session.close();
    }
}

test('first start with the default setting backs up at once', { timeout: 300000 }, async () => {
    await withSession({}, async ({ host, page }) => {
        await seedStore(page, host.url, { db: { invoices: [1, 2] }, qvNotes: ['n'] });
        await openHub(page, host.url);
        const text = await waitForStatus(page, 'Scheduled backup completed.');
        const lines = text.split('\n');
        assert.equal(lines[1], 'Daily automatic backup · keeping 14 copies.');
        assert.match(lines[2], /^Last backup: .+\.$/);
        assert.equal(listBackupFiles(host).length, 1);
        assert.equal(await page.inputValue('#backupSchedule'), 'daily');
        assert.equal(await page.inputValue('#backupRetention'), '14');
        assert.equal(
            await page.textContent('#backupAudit'),
            'No restore or merge operations recorded yet.'
        );
    });
});

test('the schedule decides from the newest backup at start and at the hourly check', { timeout: 300000 }, async (t) => {
    const cases = [
        { name: 'weekly, 6 d 23 h old: due only at the next hourly check', schedule: 'weekly', age: 6 * DAY + 23 * HOUR, atStart: false, afterHour: true },
        { name: 'weekly, 7 d old: due at start', schedule: 'weekly', age: 7 * DAY, atStart: true },
        { name: 'daily, 23 h old: due after the hour', schedule: 'daily', age: 23 * HOUR, atStart: false, afterHour: true },
        { name: 'daily, newest backup in the future', schedule: 'daily', age: -2 * DAY, atStart: false, afterHour: false },
        { name: 'off with no backups at all', schedule: 'off', age: null, atStart: false, afterHour: false },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const createdAt = Date.now() - 5 * 60000;
            const clock = c.age === null ? createdAt : createdAt + c.age;
            await withSession({ clock }, async ({ host, page, pauseClock }) => {
                if (c.age !== null) {
                    writeBackupFile(host, createdAt, envelopeText({ qvNotes: [] }));
                }
                await seedStore(page, host.url, {
                    localBackupSettingsV1: { schedule: c.schedule, retention: 7 },
                    qvNotes: ['a'],
                });
                // The hub starts a minute or so after `clock`: the ages above are an hour or
                // more away from a schedule's limit.
                await pauseClock();
                await trackCommands(page);
                await openHub(page, host.url);
                const expectedLine =
                    c.schedule === 'off'
                        ? 'Automatic backup is off.'
                        : (c.schedule === 'weekly' ? 'Weekly' : 'Daily') +
                          ' automatic backup · keeping 7 copies.';
                if (c.atStart) {
                    const text = await waitForStatus(page, 'Scheduled backup completed.');
                    assert.equal(text.split('\n')[1], expectedLine);
                    assert.equal(listBackupFiles(host).length, 2);
                    return;
                }
                const text = await waitForStatus(page, expectedLine);
                assert.match(
                    text.split('\n')[1],
                    c.age === null ? /^No local backup has been created yet\.$/ : /^Last backup: .+\.$/
                );
                const before = listBackupFiles(host).length;
                assert.equal(before, c.age === null ? 0 : 1);
                await page.clock.runFor(HOUR);
                if (c.afterHour) {
                    await waitForStatus(page, 'Scheduled backup completed.');
                    assert.equal(listBackupFiles(host).length, before + 1);
                } else {
                    // The hourly check has had the answers it asked for and acted on them: a
                    // backup it started would hold the panel's controls by now.
                    await commandsSettled(page);
                    assert.equal(
                        await page.evaluate(() => document.getElementById('backupNow').disabled),
                        false
                    );
                    assert.equal(listBackupFiles(host).length, before);
                    assert.equal((await statusText(page)).split('\n')[0], expectedLine);
                }
            });
        });
    }
});

test('stored settings are normalised and changes are saved', { timeout: 300000 }, async (t) => {
    const cases = [
        { stored: { schedule: 'hourly', retention: 10 }, schedule: 'daily', retention: '14' },
        { stored: { schedule: 'weekly', retention: '30' }, schedule: 'weekly', retention: '30' },
        { stored: 'garbage', schedule: 'daily', retention: '14' },
    ];
    for (const c of cases) {
        await t.test(JSON.stringify(c.stored), async () => {
            await withSession({}, async ({ host, page }) => {
                writeBackupFile(host, Date.now() - 1000, envelopeText({ qvNotes: [] }));
                await seedStore(page, host.url, { localBackupSettingsV1: c.stored });
                await openHub(page, host.url);
                await waitForLastBackup(page);
                assert.equal(await page.inputValue('#backupSchedule'), c.schedule);
                assert.equal(await page.inputValue('#backupRetention'), c.retention);
            });
        });
    }

    await t.test('changing both selects stores a normalised pair', async () => {
        await withSession({}, async ({ host, page }) => {
            writeBackupFile(host, Date.now() - 1000, envelopeText({ qvNotes: [] }));
            await seedStore(page, host.url, {});
            await openHub(page, host.url);
            await waitForLastBackup(page);
            await page.selectOption('#backupSchedule', 'off');
            let text = await waitForStatus(page, 'Backup schedule saved.');
            assert.equal(text.split('\n')[1], 'Automatic backup is off.');
            await page.selectOption('#backupRetention', '30');
            text = await waitForStatus(page, 'Backup retention saved.');
            assert.equal(text.split('\n')[1], 'Automatic backup is off.');
            const stored = await page.evaluate(() =>
                chrome.storage.local.get('localBackupSettingsV1')
            );
            assert.deepEqual(stored, { localBackupSettingsV1: { schedule: 'off', retention: 30 } });
            assert.equal(
                JSON.stringify(stored.localBackupSettingsV1),
                '{"schedule":"off","retention":30}'
            );
        });
    });
});

test('the list shows sizes in whole KB, newest first', { timeout: 300000 }, async () => {
    await withSession({}, async ({ host, page }) => {
        const now = Date.now();
        writeBackupFile(host, now - 2000, 'x'.repeat(100), '00000000000000aa');
        writeBackupFile(host, now - 1000, 'x'.repeat(1025), '00000000000000bb');
        writeBackupFile(host, now - 3000, 'x'.repeat(1024), '00000000000000cc');
        await seedStore(page, host.url, {});
        await openHub(page, host.url);
        await waitForLastBackup(page);
        const options = await page.$$eval('#backupList option', (nodes) =>
            nodes.map((node) => [node.value.slice(-21, -5), node.textContent.split(' · ').pop()])
        );
        assert.deepEqual(options, [
            ['00000000000000bb', '2 KB'],
            ['00000000000000aa', '1 KB'],
            ['00000000000000cc', '1 KB'],
        ]);
    });
});

test('with no backups the list offers only an empty choice', { timeout: 300000 }, async () => {
    await withSession({}, async ({ host, page }) => {
        await seedStore(page, host.url, { localBackupSettingsV1: { schedule: 'off', retention: 14 } });
        await openHub(page, host.url);
        const text = await waitForStatus(page, 'Automatic backup is off.');
        assert.equal(text, 'Automatic backup is off.\nNo local backup has been created yet.');
        const options = await page.$$eval('#backupList option', (nodes) =>
            nodes.map((node) => [node.value, node.textContent])
        );
        assert.deepEqual(options, [['', 'No backups yet']]);
        await page.click('#backupPreview');
        await waitForStatus(page, 'Error: Choose a saved backup first.');
        assert.equal(await page.getAttribute('#backupStatus', 'data-error'), 'true');
    });
});

test('a failing first list leaves the panel loading and reports in the dialog', { timeout: 300000 }, async () => {
    await withSession({}, async ({ host, page }) => {
        // A file where the backup folder belongs makes every list fail.
        const { writeFileSync, mkdirSync } = await import('node:fs');
        mkdirSync(host.dataDir, { recursive: true });
        writeFileSync(host.backupDir, 'not a folder');
        await seedStore(page, host.url, {});
        await openHub(page, host.url);
        await page.waitForFunction(() =>
            document.getElementById('driveStatus').textContent.startsWith('Local backup: ')
        );
        assert.equal(await page.textContent('#driveStatus'), 'Local backup: Could not create the local backup folder.');
        assert.equal(await page.getAttribute('#driveStatus', 'data-error'), 'true');
        assert.equal(await page.textContent('#backupStatus'), 'Loading backup status…');
    });
});
