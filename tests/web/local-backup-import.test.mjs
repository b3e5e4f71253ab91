import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
    launchBrowser,
    openSession,
    seedStore,
    openHub,
    waitForStatus,
    waitForLastBackup,
    envelopeText,
    writeBackupFile,
} from './support/harness.mjs';

let browser;
let session;
before(async () => {
    browser = await launchBrowser();
    session = await openSession(browser);
    // One backup on disk keeps the start-up check from running a backup of its own.
    writeBackupFile(session.host, Date.now() - 1000, envelopeText({ qvNotes: [] }));
    await seedStore(session.page, session.host.url, {});
    await openHub(session.page, session.host.url);
    await waitForLastBackup(session.page);
});
after(async () => {
    await session?.close();
    await browser?.close();
});

const CREATED = '2024-05-01T10:20:30.123Z';

function nested(levels) {
    // The innermost object sits `levels` levels below data (data.db is level 1).
    let value = {};
    for (let i = 1; i < levels; i += 1) value = { a: value };
    return { db: value };
}

function notesOfArrays(count) {
    return '[' + new Array(count).fill('[]').join(',') + ']';
}

async function importText(text, name = 'backup.json') {
    const { page } = session;
    await page.evaluate(() => {
        const node = document.getElementById('backupStatus');
        node.textContent = 'waiting';
    });
    // A large file goes by its path: as a buffer it crosses the browser's debugging channel
    // in base64, which takes tens of seconds on a busy machine.
    const folder = text.length > 1 << 20 ? mkdtempSync(path.join(tmpdir(), 'quorvel-import-')) : null;
    try {
        if (folder) {
            const file = path.join(folder, name);
            writeFileSync(file, text);
            await page.setInputFiles('#backupImport', file);
        } else {
            await page.setInputFiles('#backupImport', {
                name,
                mimeType: 'application/json',
                buffer: Buffer.from(text),
            });
        }
        await page.waitForFunction(() => {
            const node = document.getElementById('backupStatus');
            return node.textContent !== 'waiting' && !document.getElementById('backupNow').disabled;
        });
    } finally {
        if (folder) rmSync(folder, { recursive: true, force: true });
    }
    return {
        status: await page.textContent('#backupStatus'),
        error: await page.getAttribute('#backupStatus', 'data-error'),
        previewShown: await page.isVisible('#backupPreviewPanel'),
        inputEmpty: await page.evaluate(() => document.getElementById('backupImport').value === ''),
    };
}

const NOT_SUPPORTED = 'Error: This is not a supported Quorvel backup.';
const ONLY_KEYS = 'Error: Backup must contain only Planner, Tracker, Notes and business settings.';
const TOO_LARGE = 'Error: The backup structure is too large or deeply nested.';
const UNSAFE = 'Error: The backup contains an unsafe property name.';

const refusals = [
    { name: 'schema as a text', text: JSON.stringify({ format: 'quorvel-local-backup', schema: '1', createdAt: CREATED, data: { qvNotes: [] } }), status: NOT_SUPPORTED },
    { name: 'createdAt that is no date', text: envelopeText({ qvNotes: [] }, 'last Tuesday-ish'), status: NOT_SUPPORTED },
    { name: 'another format', text: JSON.stringify({ format: 'quorvel-drive-sync', schema: 1, createdAt: CREATED, data: { qvNotes: [] } }), status: NOT_SUPPORTED },
    { name: 'data as an array', text: JSON.stringify({ format: 'quorvel-local-backup', schema: 1, createdAt: CREATED, data: [] }), status: NOT_SUPPORTED },
    { name: 'a top-level array', text: '[]', status: NOT_SUPPORTED },
    { name: 'an extra member in data', text: envelopeText({ qvNotes: [], hubSettings: {} }, CREATED), status: ONLY_KEYS },
    { name: 'empty data', text: envelopeText({}, CREATED), status: ONLY_KEYS },
    { name: 'db as an array', text: envelopeText({ db: [] }, CREATED), status: 'Error: Invalid backup db.' },
    { name: 'settings as null', text: envelopeText({ settings: null }, CREATED), status: 'Error: Invalid backup settings.' },
    { name: 'tracker suite as a text', text: envelopeText({ trackerSuiteV4: 'x' }, CREATED), status: 'Error: Invalid backup trackerSuiteV4.' },
    { name: 'notes as an object', text: envelopeText({ qvNotes: {} }, CREATED), status: 'Error: Invalid backup Notes.' },
    { name: 'tracker suite without businesses', text: envelopeText({ trackerSuiteV4: { revision: 3 } }, CREATED), status: 'Error: Invalid backup Tracker businesses.' },
    { name: 'nested 41 levels below data', text: envelopeText(nested(41), CREATED), status: TOO_LARGE },
    { name: '500,001 objects and arrays', text: `{"format":"quorvel-local-backup","schema":1,"createdAt":"${CREATED}","data":{"qvNotes":${notesOfArrays(499999)}}}`, status: TOO_LARGE },
    { name: '"__proto__" deep inside db', text: `{"format":"quorvel-local-backup","schema":1,"createdAt":"${CREATED}","data":{"db":{"rows":[{"__proto__":{"x":1}}]}}}`, status: UNSAFE },
    { name: '"constructor" in the tracker suite', text: envelopeText({ trackerSuiteV4: { businesses: [], constructor: 1 } }, CREATED), status: UNSAFE },
    { name: '"prototype" in settings', text: envelopeText({ settings: { prototype: null } }, CREATED), status: UNSAFE },
];

test('imports that break the backup rules are refused with their texts', { timeout: 300000 }, async (t) => {
    for (const c of refusals) {
        await t.test(c.name, async () => {
            const result = await importText(c.text);
            assert.equal(result.status, c.status);
            assert.equal(result.error, 'true');
            assert.equal(result.previewShown, false);
            assert.equal(result.inputEmpty, true);
        });
    }

    await t.test('text that is no JSON shows the parser error', async () => {
        const result = await importText('{"format":');
        assert.match(result.status, /^SyntaxError: /);
        assert.equal(result.error, 'true');
    });

    await t.test('a file over 40 MB is refused before it is read', async () => {
        const result = await importText(' '.repeat(41943041));
        assert.equal(result.status, 'Error: Backup exceeds the 40 MB limit.');
    });
});

test('acceptable imports are previewed with their counts', { timeout: 300000 }, async (t) => {
    await t.test('a full backup', async () => {
        const data = {
            db: { invoices: [1, 2, 3], clients: [{}], meta: { count: 9 }, label: 'x' },
            settings: { biz: { name: 'Acme Traders' } },
            trackerSuiteV4: {
                businesses: [{ data: { entries: [1, 2], tags: [1] } }, { data: { entries: [1] } }, {}],
                revision: 4,
            },
            qvNotes: [{ t: 'a' }, { t: 'b' }],
        };
        const result = await importText(envelopeText(data, CREATED));
        assert.equal(result.status, 'Preview ready. Review the counts before restoring.');
        assert.equal(result.error, 'false');
        assert.equal(result.previewShown, true);
        const title = await session.page.textContent('#backupPreviewTitle');
        assert.ok(title.startsWith('Acme Traders · '), title);
        assert.equal(
            await session.page.textContent('#backupPreviewCounts'),
            'Planner records: 4 · Tracker records: 4 in 3 business(es) · Notes: 2'
        );
    });

    const accepted = [
        { name: 'nested exactly 40 levels below data', text: envelopeText(nested(40), CREATED) },
        { name: 'exactly 500,000 objects and arrays', text: `{"format":"quorvel-local-backup","schema":1,"createdAt":"${CREATED}","data":{"qvNotes":${notesOfArrays(499998)}}}` },
        { name: 'a business profile without a name', text: envelopeText({ settings: { biz: { name: '' } } }, CREATED), title: 'Quorvel · ' },
    ];
    for (const c of accepted) {
        await t.test(c.name, async () => {
            const result = await importText(c.text);
            assert.equal(result.status, 'Preview ready. Review the counts before restoring.');
            assert.equal(result.previewShown, true);
            if (c.title) {
                assert.ok((await session.page.textContent('#backupPreviewTitle')).startsWith(c.title));
            }
        });
    }

    await t.test('a refused import hides the preview of an earlier one', async () => {
        await importText(envelopeText({ qvNotes: [] }, CREATED));
        assert.equal(await session.page.isVisible('#backupPreviewPanel'), true);
        const result = await importText(envelopeText({ qvNotes: 1 }, CREATED));
        assert.equal(result.status, 'Error: Invalid backup Notes.');
        assert.equal(result.previewShown, false);
    });
});
