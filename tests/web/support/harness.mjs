// Shared pieces of the browser tests: the command host in temporary folders, Debian's Chromium,
// and a few page helpers.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const buildDir = path.resolve(repoRoot, process.env.QUORVEL_BUILD || 'build-test');

export const HOST_PROGRAM = path.join(buildDir, 'command-host');

// A test run that ends early must not leave hosts behind: the hosts still running when the test
// process exits are killed, and setpriv has the kernel kill each host when the test process dies
// without exiting (a kill, a crash).
const liveHosts = new Set();
process.on('exit', () => {
    for (const child of liveHosts) child.kill('SIGKILL');
});

// Starts the command host on its own temporary folders; resolves once it names its address.
export async function startHost({ saveDialog = 'cancel' } = {}) {
    const root = mkdtempSync(path.join(tmpdir(), 'qv-web-'));
    const configDir = path.join(root, 'config');
    const dataDir = path.join(root, 'data');
    mkdirSync(configDir);
    mkdirSync(dataDir);
    const configPath = path.join(root, 'host.json');
    writeFileSync(
        configPath,
        JSON.stringify({ configDir, dataDir, clientId: '', saveDialog })
    );
    const child = spawn('setpriv', ['--pdeathsig', 'KILL', '--', HOST_PROGRAM, configPath], {
        stdio: ['ignore', 'pipe', 'inherit'],
    });
    liveHosts.add(child);
    child.once('exit', () => liveHosts.delete(child));
    const url = await new Promise((resolve, reject) => {
        let seen = '';
        const timer = setTimeout(() => reject(new Error('command host did not start')), 60000);
        child.on('error', (err) => {
            clearTimeout(timer);
            reject(err);
        });
        child.on('exit', (code) => {
            clearTimeout(timer);
            reject(new Error('command host exited with ' + code));
        });
        child.stdout.on('data', (chunk) => {
            seen += chunk;
            const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(seen);
            if (match) {
                clearTimeout(timer);
                resolve(match[1]);
            }
        });
    }).catch((error) => {
        child.kill('SIGKILL');
        rmSync(root, { recursive: true, force: true });
        throw error;
    });
    child.stdout.resume();
    return {
        url,
        root,
        dataDir,
        backupDir: path.join(dataDir, 'automatic-backups'),
        // A host that already ended (by itself or by a signal) emits no more 'exit'. One that
        // outlives SIGTERM by far is hung: SIGKILL ends it.
        async stop() {
            if (child.exitCode === null && child.signalCode === null) {
                const exited = new Promise((resolve) => child.once('exit', resolve));
                child.kill('SIGTERM');
                const kill = setTimeout(() => child.kill('SIGKILL'), 30000);
                await exited;
                clearTimeout(kill);
            }
            rmSync(root, { recursive: true, force: true });
        },
    };
}

// Debian's Chromium, through a script that has the kernel kill it when the test process dies
// without closing it; playwright closes it (and what it started) otherwise.
const CHROMIUM = path.join(path.dirname(fileURLToPath(import.meta.url)), 'chromium');

export async function launchBrowser() {
    // launch() gives every run a fresh profile folder of its own.
    return chromium.launch({
        executablePath: CHROMIUM,
        headless: true,
        args: [
            '--no-sandbox',
            '--disable-gpu',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
            '--no-first-run',
            '--disable-quic',
        ],
    });
}

// One host and one fresh browser context; every case gets its own folders and storage.
export async function openSession(browser, { saveDialog, clock } = {}) {
    const host = await startHost({ saveDialog });
    const context = await browser.newContext().catch(async (error) => {
        await host.stop();
        throw error;
    });
    // Bounds for a failing test only; on a loaded machine page steps take many times their time.
    context.setDefaultTimeout(60000);
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (err) => problems.push(String(err)));
    page.on('console', (msg) => {
        // The favicon request is the only expected 404.
        if (msg.type() === 'error' && !msg.text().startsWith('Failed to load resource')) {
            problems.push(msg.text());
        }
    });
    // The fake clock starts at `clock` and runs on from there until a test pauses it.
    const clockSetAt = Date.now();
    if (clock !== undefined) await page.clock.install({ time: clock });
    return {
        host,
        context,
        page,
        problems,
        // Pauses the fake clock a minute ahead of where it is now, whatever time the steps
        // since the session began took (pausing in the clock's past is an error), and answers
        // that time. Page scripts started after this see it as the current time.
        async pauseClock() {
            const at = clock + (Date.now() - clockSetAt) + 60000;
            await page.clock.pauseAt(at);
            return at;
        },
        async close() {
            await context.close();
            await host.stop();
        },
    };
}

// Writes business data straight into the page store before the hub ever runs.
export async function seedStore(page, url, values) {
    await page.goto(url + '/desktop-platform.js');
    await page.evaluate(
        (items) =>
            new Promise((resolve, reject) => {
                const req = indexedDB.open('quorvel-android', 1);
                req.onupgradeneeded = () => {
                    req.result.createObjectStore('local');
                    req.result.createObjectStore('session');
                };
                req.onerror = () => reject(req.error);
                req.onsuccess = () => {
                    const db = req.result;
                    const tx = db.transaction('local', 'readwrite');
                    for (const [key, value] of Object.entries(items)) {
                        tx.objectStore('local').put(value, key);
                    }
                    tx.oncomplete = () => {
                        db.close();
                        resolve();
                    };
                    tx.onabort = () => reject(tx.error);
                };
            }),
        values
    );
}

// Counts, in the page, the command calls not yet done with: a call is done once the page has
// read its answer and run everything that answer set off at once (the count drops in a task
// after those). Installed before the page's own scripts; read with commandsOpen().
export async function trackCommands(page) {
    await page.addInitScript(() => {
        const fetch = window.fetch;
        let open = 0;
        Object.defineProperty(window, '__commandsOpen', { get: () => open });
        const done = () => {
            const channel = new MessageChannel();
            channel.port1.onmessage = () => {
                open -= 1;
            };
            channel.port2.postMessage(null);
        };
        window.fetch = function (input, init) {
            const url = typeof input === 'string' ? input : input.url;
            if (!String(url).endsWith('/invoke')) return fetch.call(this, input, init);
            open += 1;
            return fetch.call(this, input, init).then(
                (response) => {
                    const json = response.json.bind(response);
                    response.json = () => json().finally(done);
                    return response;
                },
                (err) => {
                    done();
                    throw err;
                }
            );
        };
    });
}

// Waits until every command call the page has made is done with (see trackCommands).
export async function commandsSettled(page) {
    await page.waitForFunction(() => window.__commandsOpen === 0);
}

export async function readStore(page, keys) {
    return page.evaluate((list) => chrome.storage.local.get(list), keys);
}

export async function openHub(page, url) {
    await page.goto(url + '/hub.html');
    await page.click('#driveOpen');
    await page.waitForSelector('#backupStatus');
}

export async function statusText(page) {
    return page.textContent('#backupStatus');
}

// The panel shows its status before its work is over: the controls come back a moment later,
// and a file chosen or a button pressed while they are disabled is dropped. These waits are for
// the status and the panel idle.

// Waits until the status line shows the given first line (or error) and returns the whole text.
export async function waitForStatus(page, firstLine) {
    await page.waitForFunction((text) => {
        const node = document.getElementById('backupStatus');
        return (
            node &&
            node.textContent.split('\n')[0] === text &&
            !document.getElementById('backupNow').disabled
        );
    }, firstLine);
    return statusText(page);
}

// Waits until the status line tells of the newest backup, with the panel idle.
export async function waitForLastBackup(page) {
    await page.waitForFunction(() => {
        const node = document.getElementById('backupStatus');
        return (
            node &&
            /Last backup:/.test(node.textContent) &&
            !document.getElementById('backupNow').disabled
        );
    });
    return statusText(page);
}

export function backupFileName(createdAt, random = '0123456789abcdef') {
    return 'Quorvel-backup-' + String(createdAt) + '-' + random + '.json';
}

export function writeBackupFile(host, createdAt, body, random) {
    mkdirSync(host.backupDir, { recursive: true });
    const name = backupFileName(createdAt, random);
    writeFileSync(path.join(host.backupDir, name), body);
    return name;
}

export function listBackupFiles(host) {
    try {
        return readdirSync(host.backupDir).filter((name) => name.startsWith('Quorvel-backup-'));
    } catch {
        return [];
    }
}

export function envelopeText(data, createdAt = new Date().toISOString()) {
    return JSON.stringify({ format: 'quorvel-local-backup', schema: 1, createdAt, data });
}
