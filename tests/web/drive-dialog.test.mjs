import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
    launchBrowser,
    openSession,
    seedStore,
    readStore,
    waitForStatus,
    envelopeText,
    listBackupFiles,
} from './support/harness.mjs';

let browser;
before(async () => {
    browser = await launchBrowser();
});
after(async () => {
    await browser?.close();
});

// The hub of this build has no application frames; these stand in for the planner (shown) and
// the tracker (hidden), both loaded.
const FRAMES =
    '<iframe id="f-planner" data-loaded="1" src="about:blank"></iframe>' +
    '<iframe id="f-tracker" data-loaded="1" hidden src="about:blank"></iframe>';

test('the Drive dialog guards unsaved input and refreshes the application frames after a restore', { timeout: 300000 }, async () => {
    const session = await openSession(browser);
    try {
        const { host, page } = session;
        await seedStore(page, host.url, {
            localBackupSettingsV1: { schedule: 'off', retention: 14 },
            qvNotes: ['current'],
        });
        await page.route('**/hub.html', async (route) => {
            const response = await route.fetch();
            const body = (await response.text()).replace('<main class="hub-main">', '<main class="hub-main">' + FRAMES);
            await route.fulfill({ response, body });
        });
        await page.goto(host.url + '/hub.html');
        assert.equal(await page.isVisible('dialog.drive-dialog'), false);
        await page.click('#driveOpen');
        assert.equal(await page.isVisible('dialog.drive-dialog'), true);
        // The panel stands right after the conflicts area, ahead of the dialog's own buttons.
        assert.equal(
            await page.evaluate(() => document.getElementById('driveConflicts').nextElementSibling.className),
            'backup-panel'
        );
        await waitForStatus(page, 'Automatic backup is off.');

        await page.evaluate(() => {
            window.captured = [];
            window.loads = { 'f-planner': 0, 'f-tracker': 0 };
            for (const id of ['f-planner', 'f-tracker']) {
                const frame = document.getElementById(id);
                frame.contentWindow.__qvRefreshState = { capture: () => window.captured.push(id) };
                frame.addEventListener('load', () => (window.loads[id] += 1));
            }
            const doc = document.getElementById('f-planner').contentDocument;
            doc.body.dispatchEvent(new Event('input', { bubbles: true }));
        });

        const asked = [];
        const answers = [];
        page.on('dialog', (dialog) => {
            asked.push(dialog.message());
            return answers.shift() ? dialog.accept() : dialog.dismiss();
        });
        async function previewAndRestore(replies) {
            await page.setInputFiles('#backupImport', {
                name: 'b.json',
                mimeType: 'application/json',
                buffer: Buffer.from(envelopeText({ qvNotes: ['restored'] })),
            });
            await waitForStatus(page, 'Preview ready. Review the counts before restoring.');
            asked.length = 0;
            answers.push(...replies);
            await page.click('#backupRestore');
            await page.waitForFunction(() => !document.getElementById('backupRestore').disabled);
        }

        const UNSAVED = 'There are unsaved form entries. Discard them and continue restoring?';
        await previewAndRestore([true, false]);
        assert.equal(asked.length, 2);
        assert.equal(asked[1], UNSAVED);
        assert.equal(await page.textContent('#backupStatus'), 'Preview ready. Review the counts before restoring.');
        assert.deepEqual(await readStore(page, ['qvNotes']), { qvNotes: ['current'] });
        assert.equal(listBackupFiles(host).length, 0);

        await previewAndRestore([true, true]);
        await waitForStatus(page, 'Backup restored successfully.');
        assert.deepEqual(asked.slice(1), [UNSAVED]);
        assert.deepEqual(await readStore(page, ['qvNotes']), { qvNotes: ['restored'] });
        await page.waitForFunction(() => window.loads['f-planner'] === 1);
        const frames = await page.evaluate(() => ({
            captured: window.captured,
            planner: document.getElementById('f-planner').getAttribute('data-loaded'),
            tracker: [
                document.getElementById('f-tracker').getAttribute('data-loaded'),
                document.getElementById('f-tracker').getAttribute('src'),
            ],
        }));
        assert.deepEqual(frames, {
            captured: ['f-planner', 'f-tracker'],
            planner: '1',
            tracker: ['0', 'about:blank'],
        });

        // The restore cleared the unsaved-input flag: only the restore itself is confirmed now.
        await previewAndRestore([true]);
        await waitForStatus(page, 'Backup restored successfully.');
        assert.equal(asked.length, 1);
        assert.deepEqual(session.problems, []);
    } finally {
        await session.close();
    }
});
