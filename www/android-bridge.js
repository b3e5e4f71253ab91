// The pages' bridge to the device: in the desktop program its "save" action goes to the native
// save dialog.
(function () {
    'use strict';

    const TIMEOUT_MS = 600000;

    function asError(reason) {
        if (reason instanceof Error) return reason;
        return new Error(String(reason));
    }

    function withTimeout(promise) {
        return new Promise((resolve, reject) => {
            const timer = setTimeout(
                () => reject(new Error('Android operation timed out')),
                TIMEOUT_MS
            );
            promise.then(
                (value) => {
                    clearTimeout(timer);
                    resolve(value);
                },
                (reason) => {
                    clearTimeout(timer);
                    reject(asError(reason));
                }
            );
        });
    }

    function text(value) {
        return value === undefined || value === null ? '' : String(value);
    }

    function save(payload) {
        const invoke = window.QVDesktop && window.QVDesktop.invoke;
        if (typeof invoke !== 'function') {
            return Promise.reject(new Error('Saving files is not available.'));
        }
        const source = payload && typeof payload === 'object' ? payload : {};
        const args = {
            b64: text(source.b64),
            name: text(source.name) || 'Quorvel-export',
            mime: text(source.mime) || 'application/octet-stream',
        };
        let pending;
        try {
            pending = Promise.resolve(invoke('save_export', args));
        } catch (err) {
            pending = Promise.reject(err);
        }
        return withTimeout(pending).then((result) => result === true);
    }

    const actions = { save };

    window.QVAndroid = {
        call(action, payload) {
            const run = Object.prototype.hasOwnProperty.call(actions, action) && actions[action];
            if (!run) return Promise.reject(new Error('Unsupported action: ' + String(action)));
            return run(payload);
        },
    };
})();
