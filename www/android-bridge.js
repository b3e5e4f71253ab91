// The pages' bridge to the device: in the desktop program "save" and "share" go to the native
// save dialog and "open" to the default browser.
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

    function run(command, args, unavailable) {
        const invoke = window.QVDesktop && window.QVDesktop.invoke;
        if (typeof invoke !== 'function') return Promise.reject(new Error(unavailable));
        let pending;
        try {
            pending = Promise.resolve(invoke(command, args));
        } catch (err) {
            pending = Promise.reject(err);
        }
        return withTimeout(pending);
    }

    function fields(payload) {
        return payload && typeof payload === 'object' ? payload : {};
    }

    // A desktop has no share sheet: sharing a file saves it.
    function save(payload) {
        const source = fields(payload);
        const args = {
            b64: text(source.b64),
            name: text(source.name) || 'Quorvel-export',
            mime: text(source.mime) || 'application/octet-stream',
        };
        return run('save_export', args, 'Saving files is not available.').then(
            (result) => result === true
        );
    }

    function open(payload) {
        const args = { url: text(fields(payload).url) };
        return run('open_external', args, 'Opening links is not available.');
    }

    const actions = { save, share: save, open };

    window.QVAndroid = {
        call(action, payload) {
            const act = Object.prototype.hasOwnProperty.call(actions, action) && actions[action];
            if (!act) return Promise.reject(new Error('Unsupported action: ' + String(action)));
            return act(payload);
        },
    };
})();
