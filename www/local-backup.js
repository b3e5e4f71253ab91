// The "Automatic local backup" panel of the Drive dialog: scheduled backups of the business keys
// through the native backup store, export, import, preview and an all-or-nothing restore.
import { AUDIT_KEY, appendAudit, normalizeAudit } from './audit-history.js';

export const DATA_KEYS = ['db', 'settings', 'trackerSuiteV4', 'qvNotes'];
export const SETTINGS_KEY = 'localBackupSettingsV1';
export const FORMAT = 'quorvel-local-backup';
export const DAY = 86400000;
export const DEFAULTS = Object.freeze({ schedule: 'daily', retention: 14 });

const WEEK = 7 * DAY;
const HOURLY_CHECK_MS = 3600000;
const MAX_IMPORT_BYTES = 41943040;
const MAX_NODES = 500000;
const MAX_DEPTH = 40;
const UNSAFE_NAMES = new Set(['__proto__', 'prototype', 'constructor']);
const SCHEDULES = ['off', 'daily', 'weekly'];
const RETENTIONS = [7, 14, 30];
const DB_NAME = 'quorvel-android';
const DB_VERSION = 1;

const NOT_SUPPORTED = 'This is not a supported Quorvel backup.';
const ONLY_BUSINESS_KEYS = 'Backup must contain only Planner, Tracker, Notes and business settings.';
const TOO_LARGE = 'The backup structure is too large or deeply nested.';
const UNSAFE_NAME = 'The backup contains an unsafe property name.';
const RESTORE_FAILED = 'Could not restore the backup.';
const EXPORT_FAILED = 'Could not prepare the backup export.';

function isObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function has(object, key) {
    return Object.prototype.hasOwnProperty.call(object, key);
}

export function normalizeSettings(value) {
    const source = isObject(value) ? value : {};
    const schedule = SCHEDULES.includes(source.schedule) ? source.schedule : DEFAULTS.schedule;
    const retention = Number(source.retention);
    return {
        schedule,
        retention: RETENTIONS.includes(retention) ? retention : DEFAULTS.retention,
    };
}

export function envelope(data, now = new Date()) {
    return { format: FORMAT, schema: 1, createdAt: now.toISOString(), data };
}

export async function readCurrent(store) {
    const stored = await store.get(DATA_KEYS);
    const data = {};
    for (const key of DATA_KEYS) {
        if (!has(stored, key)) continue;
        let value = stored[key];
        if (key === 'settings' && isObject(value)) {
            // The device's PIN lock never goes into a backup. The copy is serialised at once, so
            // a shallow copy is as good as a deep one here.
            value = { ...value };
            delete value.sec;
        }
        data[key] = value;
    }
    return JSON.stringify(envelope(data));
}

function arrayLengths(value) {
    if (!isObject(value)) return 0;
    let total = 0;
    for (const member of Object.values(value)) {
        if (Array.isArray(member)) total += member.length;
    }
    return total;
}

export function summary(data) {
    const source = isObject(data) ? data : {};
    const suite = source.trackerSuiteV4;
    const businesses = isObject(suite) && Array.isArray(suite.businesses) ? suite.businesses : [];
    let tracker = 0;
    for (const business of businesses) tracker += arrayLengths(isObject(business) ? business.data : null);
    const settings = source.settings;
    const biz = isObject(settings) ? settings.biz : null;
    const name = isObject(biz) && biz.name !== undefined && biz.name !== null ? String(biz.name) : '';
    return {
        planner: arrayLengths(source.db),
        tracker,
        notes: Array.isArray(source.qvNotes) ? source.qvNotes.length : 0,
        businesses: businesses.length,
        businessName: name || 'Quorvel',
    };
}

function walk(data) {
    const stack = [[data, 0]];
    let count = 0;
    while (stack.length) {
        const [item, depth] = stack.pop();
        count += 1;
        if (count > MAX_NODES || depth > MAX_DEPTH) throw new Error(TOO_LARGE);
        if (Array.isArray(item)) {
            for (let i = 0; i < item.length; i += 1) {
                const value = item[i];
                if (value !== null && typeof value === 'object') stack.push([value, depth + 1]);
            }
            continue;
        }
        for (const name of Object.keys(item)) {
            if (UNSAFE_NAMES.has(name)) throw new Error(UNSAFE_NAME);
            const value = item[name];
            if (value !== null && typeof value === 'object') stack.push([value, depth + 1]);
        }
    }
}

export function validateBackup(value) {
    if (
        !isObject(value) ||
        value.format !== FORMAT ||
        value.schema !== 1 ||
        typeof value.createdAt !== 'string' ||
        Number.isNaN(Date.parse(value.createdAt)) ||
        !isObject(value.data)
    ) {
        throw new Error(NOT_SUPPORTED);
    }
    const data = value.data;
    const names = Object.keys(data);
    if (!names.length || !names.every((name) => DATA_KEYS.includes(name))) {
        throw new Error(ONLY_BUSINESS_KEYS);
    }
    for (const key of ['db', 'settings', 'trackerSuiteV4']) {
        if (has(data, key) && !isObject(data[key])) throw new Error('Invalid backup ' + key + '.');
    }
    if (has(data, 'qvNotes') && !Array.isArray(data.qvNotes)) {
        throw new Error('Invalid backup Notes.');
    }
    if (has(data, 'trackerSuiteV4') && !Array.isArray(data.trackerSuiteV4.businesses)) {
        throw new Error('Invalid backup Tracker businesses.');
    }
    walk(data);
    return value;
}

export function prepareRestoreData(backup, currentSettings) {
    const copy = structuredClone(backup.data);
    if (isObject(copy.settings)) delete copy.settings.sec;
    // Any value but an empty one, zero, false or null counts as a PIN lock.
    const sec = isObject(currentSettings) && currentSettings.sec ? currentSettings.sec : null;
    if (isObject(copy.settings) || sec !== null) {
        const settings = isObject(copy.settings) ? copy.settings : {};
        if (sec !== null) settings.sec = sec;
        copy.settings = settings;
    }
    return copy;
}

function topWindow() {
    try {
        if (window.top && window.top.document) return window.top;
    } catch (e) {
        // A foreign top window: use this window's bus.
    }
    return window;
}

function openDatabase() {
    return new Promise((resolve, reject) => {
        const req = indexedDB.open(DB_NAME, DB_VERSION);
        req.onupgradeneeded = () => {
            const db = req.result;
            for (const name of ['local', 'session']) {
                if (!db.objectStoreNames.contains(name)) db.createObjectStore(name);
            }
        };
        req.onsuccess = () => resolve(req.result);
        req.onerror = () => reject(req.error || new Error(RESTORE_FAILED));
    });
}

export async function restoreLocalBackup(data) {
    const values = new Map();
    for (const key of DATA_KEYS) {
        if (isObject(data) && has(data, key)) values.set(key, data[key]);
    }
    const db = await openDatabase();
    const changes = await new Promise((resolve, reject) => {
        const recorded = {};
        let thrown = null;
        let tx;
        try {
            tx = db.transaction('local', 'readwrite');
        } catch (err) {
            reject(err);
            return;
        }
        const store = tx.objectStore('local');
        for (const key of DATA_KEYS) {
            const req = store.get(key);
            req.onsuccess = () => {
                if (thrown) return;
                const oldValue = req.result;
                try {
                    if (values.has(key)) {
                        store.put(values.get(key), key);
                        recorded[key] = { oldValue, newValue: values.get(key) };
                    } else if (oldValue !== undefined) {
                        store.delete(key);
                        recorded[key] = { oldValue };
                    }
                } catch (err) {
                    thrown = err;
                    tx.abort();
                }
            };
        }
        tx.oncomplete = () => resolve(recorded);
        tx.onabort = () => reject(thrown || tx.error || new Error(RESTORE_FAILED));
    }).finally(() => db.close());
    if (Object.keys(changes).length) {
        const bus = topWindow().__qvStorageEvent;
        if (bus && typeof bus.emit === 'function') bus.emit(changes, 'local');
    }
    return true;
}

function dateTime(value) {
    return new Date(value).toLocaleString();
}

const listDateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

function listTime(ms) {
    return listDateFormat.format(new Date(ms));
}

function isDue(entries, schedule, now) {
    if (!entries.length) return true;
    const interval = schedule === 'weekly' ? WEEK : DAY;
    return now - Number(entries[0].createdAt) >= interval;
}

function errorText(err) {
    return String(err);
}

function base64OfText(text) {
    const bytes = new TextEncoder().encode(text);
    if (typeof bytes.toBase64 === 'function') return Promise.resolve(bytes.toBase64());
    return new Promise((resolve, reject) => {
        const reader = new FileReader();
        reader.onload = () => {
            const url = String(reader.result);
            resolve(url.slice(url.indexOf(',') + 1));
        };
        reader.onerror = () => reject(reader.error || new Error(EXPORT_FAILED));
        reader.readAsDataURL(new Blob([bytes], { type: 'application/octet-stream' }));
    });
}

function exportStamp(time) {
    return new Date(time).toISOString().replace(/[:.]/g, '-');
}

function element(tag, options = {}, children = []) {
    const node = document.createElement(tag);
    if (options.id) node.id = options.id;
    if (options.className) node.className = options.className;
    if (options.text !== undefined) node.textContent = options.text;
    for (const [name, value] of Object.entries(options.attrs || {})) node.setAttribute(name, value);
    for (const child of children) node.append(child);
    return node;
}

function option(value, text) {
    const node = document.createElement('option');
    node.value = value;
    node.textContent = text;
    return node;
}

function labelled(text, control) {
    return element('label', {}, [element('span', { text }), control]);
}

function buildPanel() {
    const schedule = element('select', { id: 'backupSchedule' }, [
        option('daily', 'Daily'),
        option('weekly', 'Weekly'),
        option('off', 'Off'),
    ]);
    const retention = element('select', { id: 'backupRetention' }, [
        option('7', '7 backups'),
        option('14', '14 backups'),
        option('30', '30 backups'),
    ]);
    const status = element('p', {
        id: 'backupStatus',
        className: 'drive-status',
        text: 'Loading backup status…',
        attrs: { role: 'status', 'aria-live': 'polite', 'data-error': 'false' },
    });
    const now = element('button', { id: 'backupNow', text: 'Back up now', attrs: { type: 'button' } });
    const exportCurrent = element('button', {
        id: 'backupExportCurrent',
        text: 'Export current data',
        attrs: { type: 'button' },
    });
    const importInput = element('input', {
        id: 'backupImport',
        attrs: { type: 'file', accept: '.json,application/json' },
    });
    const list = element('select', { id: 'backupList' });
    const preview = element('button', {
        id: 'backupPreview',
        text: 'Preview selected',
        attrs: { type: 'button' },
    });
    const exportSelected = element('button', {
        id: 'backupExportSelected',
        text: 'Export selected',
        attrs: { type: 'button' },
    });
    const previewTitle = element('h4', { id: 'backupPreviewTitle' });
    const previewCounts = element('p', { id: 'backupPreviewCounts' });
    const restore = element('button', {
        id: 'backupRestore',
        text: 'Restore this backup',
        attrs: { type: 'button' },
    });
    const previewPanel = element('div', { id: 'backupPreviewPanel', className: 'backup-preview' }, [
        previewTitle,
        previewCounts,
        element('p', {
            text: 'This replaces current Planner, Tracker and Notes data. A safety backup is created first.',
        }),
        restore,
    ]);
    previewPanel.hidden = true;
    const audit = element('div', { id: 'backupAudit', className: 'backup-audit' });

    const section = element('section', { className: 'backup-panel' }, [
        element('h3', { text: 'Automatic local backup' }),
        element('p', {
            text: 'Keep complete Planner, Tracker and Notes backups on this device. Restore always shows a preview first.',
        }),
        element('div', { className: 'backup-grid' }, [
            labelled('Schedule', schedule),
            labelled('Keep copies', retention),
        ]),
        status,
        element('div', { className: 'drive-actions' }, [now, exportCurrent]),
        labelled('Import backup from computer / another phone', importInput),
        labelled('Saved backups', list),
        element('div', { className: 'drive-actions' }, [preview, exportSelected]),
        previewPanel,
        element('h4', { text: 'Restore / merge audit history' }),
        audit,
    ]);
    return {
        section,
        schedule,
        retention,
        status,
        now,
        exportCurrent,
        importInput,
        list,
        preview,
        exportSelected,
        previewPanel,
        previewTitle,
        previewCounts,
        restore,
        audit,
    };
}

export async function setupLocalBackup({ dialog, store, invoke, beforeRestore, onRestore } = {}) {
    if (!dialog || !store || typeof invoke !== 'function') {
        throw new Error('Local backups need the desktop program.');
    }
    const ui = buildPanel();
    const anchor = dialog.querySelector('#driveConflicts');
    if (anchor) anchor.after(ui.section);
    else dialog.append(ui.section);

    let settings = { ...DEFAULTS };
    let entries = [];
    let selectedBackup = null;
    let working = false;

    const lockedControls = [
        ui.now,
        ui.exportCurrent,
        ui.preview,
        ui.exportSelected,
        ui.restore,
        ui.schedule,
        ui.retention,
        ui.importInput,
    ];

    function status(text, isError) {
        ui.status.textContent = text;
        ui.status.setAttribute('data-error', isError ? 'true' : 'false');
    }

    function hidePreview() {
        ui.previewPanel.hidden = true;
    }

    function scheduleLine() {
        if (settings.schedule === 'off') return 'Automatic backup is off.';
        const name = settings.schedule === 'weekly' ? 'Weekly' : 'Daily';
        return name + ' automatic backup · keeping ' + settings.retention + ' copies.';
    }

    // A rebuilt list points at its first entry, the newest backup, not at an earlier choice.
    function renderList() {
        const options = entries.length
            ? entries.map((entry) =>
                  option(
                      String(entry.name),
                      listTime(entry.createdAt) +
                          ' · ' +
                          Math.max(1, Math.ceil(Number(entry.size) / 1024)) +
                          ' KB'
                  )
              )
            : [option('', 'No backups yet')];
        ui.list.replaceChildren(...options);
        ui.list.selectedIndex = 0;
    }

    function renderAudit(list) {
        if (!list.length) {
            ui.audit.replaceChildren(
                element('p', { text: 'No restore or merge operations recorded yet.' })
            );
            return;
        }
        ui.audit.replaceChildren(
            ...list.map((entry) =>
                element('div', { className: 'backup-audit-row' }, [
                    element('strong', { text: entry.action }),
                    element('small', {
                        text: dateTime(entry.at) + (entry.detail ? ' · ' + entry.detail : ''),
                    }),
                ])
            )
        );
    }

    async function refreshList(note) {
        const listed = await invoke('local_backup_list', {});
        entries = Array.isArray(listed) ? listed : [];
        renderList();
        const last = entries.length
            ? 'Last backup: ' + listTime(entries[0].createdAt) + '.'
            : 'No local backup has been created yet.';
        status((note ? note + '\n' : '') + scheduleLine() + '\n' + last, false);
        const stored = await store.get(AUDIT_KEY);
        renderAudit(normalizeAudit(stored[AUDIT_KEY]).slice(0, 20));
    }

    async function createBackup(note = 'Backup completed.') {
        const body = await readCurrent(store);
        await invoke('local_backup_write', { body, retention: settings.retention });
        await refreshList(note);
    }

    async function withWork(action) {
        if (working) return;
        working = true;
        for (const control of lockedControls) control.disabled = true;
        try {
            await action();
        } catch (err) {
            status(errorText(err), true);
        } finally {
            working = false;
            for (const control of lockedControls) control.disabled = false;
        }
    }

    async function exportBody(text, time) {
        const payload = {
            b64: await base64OfText(text),
            name: 'Quorvel-backup-' + exportStamp(time) + '.json',
            mime: 'application/json',
        };
        const bridge = window.QVAndroid;
        if (bridge && typeof bridge.call === 'function') await bridge.call('save', payload);
        else await invoke('save_export', payload);
    }

    async function loadSelected() {
        const name = ui.list.value;
        if (!name) throw new Error('Choose a saved backup first.');
        const body = await invoke('local_backup_read', { name });
        const backup = validateBackup(JSON.parse(body));
        return { body, backup };
    }

    function previewBackup(backup) {
        selectedBackup = backup;
        const counts = summary(backup.data);
        ui.previewTitle.textContent = counts.businessName + ' · ' + dateTime(backup.createdAt);
        ui.previewCounts.textContent =
            'Planner records: ' +
            counts.planner +
            ' · Tracker records: ' +
            counts.tracker +
            ' in ' +
            counts.businesses +
            ' business(es) · Notes: ' +
            counts.notes;
        ui.previewPanel.hidden = false;
        status('Preview ready. Review the counts before restoring.', false);
    }

    async function restoreSelected() {
        if (!selectedBackup) throw new Error('Preview the selected backup before restoring it.');
        const confirmed = window.confirm(
            'Restore this backup? Current Planner, Tracker and Notes data will be replaced after a safety backup is created.'
        );
        if (!confirmed) return;
        if (beforeRestore && (await beforeRestore()) === false) return;
        const backup = selectedBackup;
        await createBackup('Safety backup created.');
        const current = (await store.get('settings')).settings;
        await restoreLocalBackup(prepareRestoreData(backup, current));
        await appendAudit(store, {
            action: 'Local backup restored',
            detail: 'Restored backup from ' + dateTime(backup.createdAt) + '.',
        });
        selectedBackup = null;
        hidePreview();
        if (onRestore) await onRestore();
        await refreshList('Backup restored successfully.');
    }

    async function importFile() {
        selectedBackup = null;
        hidePreview();
        const file = ui.importInput.files && ui.importInput.files[0];
        ui.importInput.value = '';
        if (!file) return;
        if (file.size > MAX_IMPORT_BYTES) throw new Error('Backup exceeds the 40 MB limit.');
        const backup = validateBackup(JSON.parse(await file.text()));
        previewBackup(backup);
    }

    async function changeSetting(changed, note) {
        settings = normalizeSettings({ ...settings, ...changed });
        try {
            await store.set({
                [SETTINGS_KEY]: { schedule: settings.schedule, retention: settings.retention },
            });
            await refreshList(note);
        } catch (err) {
            console.error('Could not save the backup setting', err);
        }
    }

    async function hourlyCheck() {
        if (settings.schedule === 'off' || working) return;
        let listed;
        try {
            listed = await invoke('local_backup_list', {});
        } catch (err) {
            listed = [];
        }
        if (!Array.isArray(listed)) listed = [];
        if (settings.schedule !== 'off' && isDue(listed, settings.schedule, Date.now())) {
            await withWork(() => createBackup('Scheduled backup completed.'));
        }
    }

    settings = normalizeSettings((await store.get(SETTINGS_KEY))[SETTINGS_KEY]);
    ui.schedule.value = settings.schedule;
    ui.retention.value = String(settings.retention);

    ui.schedule.addEventListener('change', () =>
        changeSetting({ schedule: ui.schedule.value }, 'Backup schedule saved.')
    );
    ui.retention.addEventListener('change', () =>
        changeSetting({ retention: Number(ui.retention.value) }, 'Backup retention saved.')
    );
    ui.now.addEventListener('click', () => withWork(() => createBackup()));
    ui.exportCurrent.addEventListener('click', () =>
        withWork(async () => {
            await exportBody(await readCurrent(store), new Date());
            status('Current data export completed.', false);
        })
    );
    ui.exportSelected.addEventListener('click', () =>
        withWork(async () => {
            const { body, backup } = await loadSelected();
            await exportBody(body, backup.createdAt);
            status('Selected backup export completed.', false);
        })
    );
    ui.preview.addEventListener('click', () =>
        withWork(async () => previewBackup((await loadSelected()).backup))
    );
    ui.list.addEventListener('change', () => {
        selectedBackup = null;
        hidePreview();
    });
    ui.importInput.addEventListener('change', () => withWork(importFile));
    ui.restore.addEventListener('click', () => withWork(restoreSelected));

    await refreshList();
    if (settings.schedule !== 'off' && isDue(entries, settings.schedule, Date.now())) {
        await withWork(() => createBackup('Scheduled backup completed.'));
    }
    setInterval(hourlyCheck, HOURLY_CHECK_MS);
}
