// The hub's Google Drive dialog. In this build it hosts the automatic local backup panel.
import { setupLocalBackup } from './local-backup.js';

const APP_FRAME_IDS = ['f-planner', 'f-tracker'];

const dialog = document.querySelector('dialog.drive-dialog');
const statusLine = document.getElementById('driveStatus');
let unsavedInput = false;

function driveStatus(text, isError) {
    if (!statusLine) return;
    statusLine.textContent = text;
    statusLine.setAttribute('data-error', isError ? 'true' : 'false');
}

function watchFrameInput(frame) {
    const attach = () => {
        try {
            frame.contentDocument.addEventListener('input', () => (unsavedInput = true), true);
        } catch (err) {
            // A frame from another origin cannot hold our data.
        }
    };
    frame.addEventListener('load', attach);
    if (frame.contentDocument && frame.contentDocument.readyState === 'complete') attach();
}

function appFrames() {
    return APP_FRAME_IDS.map((id) => document.getElementById(id)).filter(Boolean);
}

function beforeRestore() {
    if (!unsavedInput) return true;
    return window.confirm('There are unsaved form entries. Discard them and continue restoring?');
}

function isShown(frame) {
    return !frame.hidden && frame.getClientRects().length > 0;
}

async function onRestore() {
    unsavedInput = false;
    for (const frame of appFrames()) {
        if (frame.getAttribute('data-loaded') !== '1') continue;
        try {
            const state = frame.contentWindow && frame.contentWindow.__qvRefreshState;
            if (state && typeof state.capture === 'function') await state.capture();
        } catch (err) {
            // Losing the scroll position is acceptable; the restore already happened.
        }
        if (isShown(frame)) {
            frame.contentWindow.location.reload();
        } else {
            frame.setAttribute('data-loaded', '0');
            frame.src = 'about:blank';
        }
    }
}

function start() {
    if (!dialog) return;
    const opener = document.getElementById('driveOpen');
    if (opener) opener.addEventListener('click', () => dialog.showModal());
    const closer = document.getElementById('driveClose');
    if (closer) closer.addEventListener('click', () => dialog.close());
    for (const frame of appFrames()) watchFrameInput(frame);

    const store = window.chrome && window.chrome.storage && window.chrome.storage.local;
    const invoke = window.QVDesktop && window.QVDesktop.invoke;
    if (store && typeof invoke === 'function') {
        setupLocalBackup({ dialog, store, invoke, beforeRestore, onRestore }).catch((err) =>
            driveStatus('Local backup: ' + String(err), true)
        );
    }
}

start();
