#!/usr/bin/env node
// Page-side time of one backup with 10 MB of business data in the store: readCurrent (store read
// + envelope text) and local_backup_write through the command host, medians over RUNS runs.
//   QUORVEL_BUILD=build-test node bench/local_backup_page.mjs [RUNS]
// The host carries commands over loopback HTTP, so the write figure includes that transport.

import {
    launchBrowser,
    openSession,
    seedStore,
} from '../tests/web/support/harness.mjs';

const runs = Number(process.argv[2] ?? 10);
const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    const m = s.length >> 1;
    return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// About 10 MB of JSON spread over the four business keys, shaped like real records.
function businessData() {
    const row = (i) => ({
        id: 'r' + i,
        date: '2024-05-01',
        party: 'Customer ' + (i % 500),
        items: [{ name: 'Item ' + (i % 97), qty: i % 9, rate: 125.5 }],
        total: i * 3.25,
        note: 'Paid by transfer',
    });
    const rows = (n, offset) => Array.from({ length: n }, (_, i) => row(offset + i));
    return {
        db: { invoices: rows(30000, 0), clients: rows(5000, 30000) },
        settings: { biz: { name: 'Bench Traders' }, sec: { pin: 'x' } },
        trackerSuiteV4: {
            businesses: [{ data: { entries: rows(20000, 40000) } }, { data: { entries: rows(5000, 60000) } }],
            revision: 1,
        },
        qvNotes: rows(6500, 70000),
    };
}

const browser = await launchBrowser();
const session = await openSession(browser);
try {
    const { page, host } = session;
    const data = businessData();
    await seedStore(page, host.url, { ...data, localBackupSettingsV1: { schedule: 'off', retention: 30 } });
    await page.goto(host.url + '/hub.html');
    await page.waitForFunction(() =>
        /Automatic backup is off/.test(document.getElementById('backupStatus')?.textContent ?? '')
    );
    const samples = await page.evaluate(async (count) => {
        const { readCurrent, DATA_KEYS } = await import('/local-backup.js');
        const out = [];
        for (let i = 0; i < count; i += 1) {
            const g0 = performance.now();
            await chrome.storage.local.get(DATA_KEYS);
            const storeRead = performance.now() - g0;
            const t0 = performance.now();
            const body = await readCurrent(chrome.storage.local);
            const t1 = performance.now();
            await QVDesktop.invoke('local_backup_write', { body, retention: 30 });
            const t2 = performance.now();
            out.push({ bytes: new TextEncoder().encode(body).length, storeRead, read: t1 - t0, write: t2 - t1 });
        }
        return out;
    }, runs);
    const mb = samples[0].bytes / 1e6;
    console.log(`backup body: ${mb.toFixed(2)} MB, ${runs} runs (Chromium, command host over loopback)`);
    console.log(`store read alone median: ${median(samples.map((s) => s.storeRead)).toFixed(1)} ms`);
    console.log(`readCurrent median: ${median(samples.map((s) => s.read)).toFixed(1)} ms`);
    console.log(`local_backup_write median: ${median(samples.map((s) => s.write)).toFixed(1)} ms`);
    console.log(
        `readCurrent + write median: ${median(samples.map((s) => s.read + s.write)).toFixed(1)} ms`
    );
} finally {
    await session.close();
    await browser.close();
}
