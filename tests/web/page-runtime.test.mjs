import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, mkdtempSync, rmSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, openSession, seedStore } from './support/harness.mjs';

let browser;
before(async () => {
    browser = await launchBrowser();
});
after(async () => {
    await browser?.close();
});

// The hub with the schedule switched off, so that no backup runs beside these tests.
async function withHub(options, body) {
    const session = await openSession(browser, options);
    try {
        await seedStore(session.page, session.host.url, {
            localBackupSettingsV1: { schedule: 'off', retention: 14 },
        });
        await session.page.goto(session.host.url + '/hub.html');
        await session.page.waitForFunction(() =>
            /Automatic backup is off/.test(document.getElementById('backupStatus').textContent)
        );
        await body(session);
    } finally {
        await session.close();
    }
}

async function addFrame(page) {
    await page.evaluate(
        () =>
            new Promise((resolve, reject) => {
                const frame = document.createElement('iframe');
                frame.id = 'second';
                frame.addEventListener(
                    'load',
                    () => {
                        const script = frame.contentDocument.createElement('script');
                        script.src = location.origin + '/desktop-platform.js';
                        script.onload = resolve;
                        script.onerror = () => reject(new Error('runtime did not load'));
                        frame.contentDocument.head.append(script);
                    },
                    { once: true }
                );
                document.body.append(frame);
            })
    );
}

test('the store keeps values and tells every frame about each write', { timeout: 300000 }, async (t) => {
    await withHub({}, async ({ page, problems }) => {
        await addFrame(page);
        await page.evaluate(() => {
            const frameWindow = document.getElementById('second').contentWindow;
            window.heardTop = [];
            frameWindow.heardFrame = [];
            chrome.storage.onChanged.addListener(() => {
                throw new Error('a broken listener');
            });
            chrome.storage.onChanged.addListener((changes, area) =>
                window.heardTop.push({ changes, area })
            );
            frameWindow.chrome.storage.onChanged.addListener((changes, area) =>
                frameWindow.heardFrame.push({ changes, area })
            );
        });

        await t.test('get answers only stored keys, for a text or a list', async () => {
            const result = await page.evaluate(async () => {
                await chrome.storage.local.set({ a: 1, b: { n: [1, 2] } });
                return [
                    await chrome.storage.local.get('a'),
                    await chrome.storage.local.get(['a', 'b', 'missing']),
                    await chrome.storage.local.get([]),
                    await chrome.storage.session.get('a'),
                ];
            });
            assert.deepEqual(result, [{ a: 1 }, { a: 1, b: { n: [1, 2] } }, {}, {}]);
        });

        await t.test('one change set per write reaches the writer and the other frame', async () => {
            const result = await page.evaluate(async () => {
                window.heardTop.length = 0;
                const frameWindow = document.getElementById('second').contentWindow;
                frameWindow.heardFrame.length = 0;
                await frameWindow.chrome.storage.local.set({ a: 2, c: 'new' });
                return {
                    top: window.heardTop.map((e) => [e.area, Object.keys(e.changes), e.changes.a, 'oldValue' in e.changes.c, e.changes.c]),
                    frame: frameWindow.heardFrame.map((e) => [e.area, Object.keys(e.changes)]),
                    stored: await chrome.storage.local.get(['a', 'c']),
                };
            });
            assert.deepEqual(result.top, [
                ['local', ['a', 'c'], { oldValue: 1, newValue: 2 }, true, { oldValue: undefined, newValue: 'new' }],
            ]);
            assert.deepEqual(result.frame, [['local', ['a', 'c']]]);
            assert.deepEqual(result.stored, { a: 2, c: 'new' });
            assert.ok(problems.some((text) => text.includes('a broken listener')));
        });

        await t.test('a write that cannot be stored stores nothing and tells no one', async () => {
            const result = await page.evaluate(async () => {
                window.heardTop.length = 0;
                let error;
                try {
                    await chrome.storage.local.set({ a: 3, d: () => 1 });
                } catch (err) {
                    error = err.name;
                }
                return { error, stored: await chrome.storage.local.get(['a', 'd']), heard: window.heardTop.length };
            });
            assert.deepEqual(result, { error: 'DataCloneError', stored: { a: 2 }, heard: 0 });
        });

        await t.test('the session area is separate from the local one', async () => {
            const result = await page.evaluate(async () => {
                window.heardTop.length = 0;
                await chrome.storage.session.set({ a: 'session' });
                return {
                    session: await chrome.storage.session.get('a'),
                    local: await chrome.storage.local.get('a'),
                    areas: window.heardTop.map((e) => e.area),
                };
            });
            assert.deepEqual(result, { session: { a: 'session' }, local: { a: 2 }, areas: ['session'] });
        });
    });
});

test('the session area starts empty each time the hub loads', { timeout: 300000 }, async () => {
    await withHub({}, async ({ page }) => {
        await page.evaluate(async () => {
            await chrome.storage.session.set({ s: 1 });
            await chrome.storage.local.set({ l: 1 });
        });
        await page.reload();
        const result = await page.evaluate(async () => ({
            session: await chrome.storage.session.get('s'),
            local: await chrome.storage.local.get('l'),
        }));
        assert.deepEqual(result, { session: {}, local: { l: 1 } });
    });
});

test('a frame without the command call of its own uses the hub window\'s', { timeout: 300000 }, async () => {
    await withHub({}, async ({ page }) => {
        await addFrame(page);
        const result = await page.evaluate(async () => {
            const frameWindow = document.getElementById('second').contentWindow;
            const own = Boolean(frameWindow.__QUORVEL__);
            let rejected;
            try {
                await frameWindow.QVDesktop.invoke('local_backup_read', { name: 'nope.json' });
            } catch (err) {
                rejected = err;
            }
            return { own, list: await frameWindow.QVDesktop.invoke('local_backup_list', {}), rejected };
        });
        assert.deepEqual(result, { own: false, list: [], rejected: 'Invalid local backup name.' });
    });
});

// Lets every command reach the command host and records what the bridge handed it.
async function recordInvokes(page) {
    await page.evaluate(() => {
        const invoke = window.QVDesktop.invoke;
        window.invoked = [];
        window.QVDesktop.invoke = (cmd, args) => {
            window.invoked.push([cmd, args]);
            return invoke(cmd, args);
        };
    });
}

// The call's result as {value}, or its rejection as {error: [is an Error, message]}.
function callBridge(page, action, payload) {
    return page.evaluate(
        ([name, data]) =>
            QVAndroid.call(name, data).then(
                (value) => ({ value }),
                (err) => ({ error: [err instanceof Error, err.message] })
            ),
        [action, payload]
    );
}

test('the bridge saves and shares files through the native save dialog', { timeout: 300000 }, async (t) => {
    const hello = Buffer.from('hello').toString('base64');
    const cases = [
        {
            name: 'a written file answers true',
            dialog: 'file',
            payload: { b64: hello, name: 'a.txt', mime: 'text/plain' },
            sent: { b64: hello, name: 'a.txt', mime: 'text/plain' },
            answer: { value: true },
            written: 'hello',
        },
        {
            name: 'an empty name and a missing type take the defaults',
            dialog: 'file',
            payload: { b64: hello, name: '' },
            sent: { b64: hello, name: 'Quorvel-export', mime: 'application/octet-stream' },
            answer: { value: true },
            written: 'hello',
        },
        {
            name: 'a cancelled dialog answers false',
            dialog: 'cancel',
            payload: { b64: hello, name: '', mime: '' },
            sent: { b64: hello, name: 'Quorvel-export', mime: 'application/octet-stream' },
            answer: { value: false },
            written: null,
        },
        {
            name: 'a refused file rejects with the command text',
            dialog: 'file',
            payload: { b64: 'aGk', name: 'x.csv', mime: 'text/csv' },
            sent: { b64: 'aGk', name: 'x.csv', mime: 'text/csv' },
            answer: { error: [true, 'Invalid export encoding'] },
            written: null,
        },
    ];
    for (const action of ['save', 'share']) {
        for (const c of cases) {
            await t.test(`${action}: ${c.name}`, async () => {
                const root = mkdtempSync('/tmp/qv-bridge-');
                const target = path.join(root, 'out.bin');
                try {
                    const saveDialog = c.dialog === 'file' ? target : 'cancel';
                    await withHub({ saveDialog }, async ({ page }) => {
                        await recordInvokes(page);
                        assert.deepEqual(await callBridge(page, action, c.payload), c.answer);
                        assert.deepEqual(await page.evaluate(() => window.invoked), [
                            ['save_export', c.sent],
                        ]);
                        assert.equal(
                            existsSync(target) ? readFileSync(target, 'utf8') : null,
                            c.written
                        );
                    });
                } finally {
                    rmSync(root, { recursive: true, force: true });
                }
            });
        }
    }
});

test('the bridge opens links in the default browser', { timeout: 300000 }, async (t) => {
    const cases = [
        {
            name: 'a link is opened as the parser writes it',
            url: ' HTTPS://Example.COM/a b ',
            answer: { value: null },
            opened: ['https://example.com/a%20b'],
        },
        { name: 'a mail link', url: 'mailto:someone@example.com', answer: { error: [true, 'Unsupported link'] }, opened: [] },
        { name: 'a link without a scheme', url: 'example.com', answer: { error: [true, 'relative URL without a base'] }, opened: [] },
    ];
    await withHub({}, async ({ page, host }) => {
        await recordInvokes(page);
        const openedSoFar = async () => (await fetch(host.url + '/opened')).json();
        for (const c of cases) {
            await t.test(c.name, async () => {
                const before = (await openedSoFar()).length;
                await page.evaluate(() => (window.invoked.length = 0));
                assert.deepEqual(await callBridge(page, 'open', { url: c.url }), c.answer);
                assert.deepEqual(await page.evaluate(() => window.invoked), [
                    ['open_external', { url: c.url }],
                ]);
                assert.deepEqual((await openedSoFar()).slice(before), c.opened);
            });
        }
    });
});

test('the bridge refuses other actions and gives up after the time-out', { timeout: 300000 }, async (t) => {
    await withHub({ clock: Date.now() }, async ({ page }) => {
        await t.test('actions it does not have', async () => {
            for (const action of ['print', 'upload', 'toString']) {
                assert.deepEqual(await callBridge(page, action, {}), {
                    error: [true, 'Unsupported action: ' + action],
                });
            }
        });

        await t.test('every action waits 600,000 ms for its command', async () => {
            const actions = ['save', 'share', 'open'];
            await page.clock.pauseAt(Date.now() + 60000);
            await page.evaluate((names) => {
                const invoke = window.QVDesktop.invoke;
                window.QVDesktop.invoke = () => new Promise(() => {});
                window.pending = names.map((name) =>
                    QVAndroid.call(name, { b64: '', name: 'n', mime: 'm', url: 'https://example.com/' }).then(
                        () => 'resolved',
                        (err) => err.message
                    )
                );
                window.restoreInvoke = () => (window.QVDesktop.invoke = invoke);
            }, actions);
            const settled = () =>
                page.evaluate(() => Promise.all(window.pending.map((p) => Promise.race([p, 'pending']))));
            await page.clock.runFor(599999);
            assert.deepEqual(await settled(), ['pending', 'pending', 'pending']);
            await page.clock.runFor(1);
            assert.deepEqual(await settled(), actions.map(() => 'Android operation timed out'));
            await page.evaluate(() => window.restoreInvoke());
        });

        await t.test('without the command call nothing is attempted', async () => {
            await page.evaluate(() => (window.QVDesktop.invoke = null));
            assert.deepEqual(await callBridge(page, 'share', { b64: '' }), {
                error: [true, 'Saving files is not available.'],
            });
            assert.deepEqual(await callBridge(page, 'open', { url: 'https://example.com/' }), {
                error: [true, 'Opening links is not available.'],
            });
        });
    });
});

test('the audit list keeps the newest 100 well-formed entries', { timeout: 300000 }, async (t) => {
    await withHub({}, async ({ page }) => {
        await t.test('appendAudit cuts its texts and puts the new entry first', async () => {
            const result = await page.evaluate(async () => {
                const { AUDIT_KEY, appendAudit } = await import('/audit-history.js');
                const old = Array.from({ length: 100 }, (_, i) => ({ id: 'x' + i, at: i, action: 'a', detail: '' }));
                await chrome.storage.local.set({ [AUDIT_KEY]: old });
                const entry = await appendAudit(chrome.storage.local, { action: 'A'.repeat(90), detail: 'd'.repeat(600) });
                const blank = await appendAudit(chrome.storage.local, {});
                const list = (await chrome.storage.local.get(AUDIT_KEY))[AUDIT_KEY];
                return {
                    key: AUDIT_KEY,
                    entry: [entry.action.length, entry.detail.length, /^[0-9a-f-]{36}$/.test(entry.id), Number.isSafeInteger(entry.at)],
                    blank: [blank.action, blank.detail],
                    list: [list.length, list[0].id === blank.id, list[1].id === entry.id, list[99].id],
                };
            });
            assert.deepEqual(result, {
                key: 'restoreAuditV1',
                entry: [80, 500, true, true],
                blank: ['Data change', ''],
                list: [100, true, true, 'x97'],
            });
        });

        await t.test('appendAudit starts afresh over a stored value that is no list', async () => {
            const length = await page.evaluate(async () => {
                const { AUDIT_KEY, appendAudit } = await import('/audit-history.js');
                await chrome.storage.local.set({ [AUDIT_KEY]: { not: 'a list' } });
                await appendAudit(chrome.storage.local, { action: 'x', detail: 'y' });
                return (await chrome.storage.local.get(AUDIT_KEY))[AUDIT_KEY].length;
            });
            assert.equal(length, 1);
        });

        await t.test('normalizeAudit drops malformed entries', async () => {
            const result = await page.evaluate(async () => {
                const { normalizeAudit } = await import('/audit-history.js');
                const good = { id: 'g', at: 5, action: 'a', detail: '' };
                return {
                    mixed: normalizeAudit([
                        good,
                        null,
                        'text',
                        { id: 1, at: 5, action: 'a', detail: '' },
                        { id: 'g', at: 1.5, action: 'a', detail: '' },
                        { id: 'g', at: 2 ** 53, action: 'a', detail: '' },
                        { id: 'g', at: 5, action: 'a' },
                        good,
                    ]).length,
                    many: normalizeAudit(Array.from({ length: 150 }, () => good)).length,
                    notList: normalizeAudit({ 0: good }).length,
                };
            });
            assert.deepEqual(result, { mixed: 2, many: 100, notList: 0 });
        });
    });
});
