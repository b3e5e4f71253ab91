// Page runtime of the desktop program: the key-value store the pages know as chrome.storage,
// the change bus shared by every frame of the hub, and the native command call.
(function () {
    'use strict';

    const DB_NAME = 'quorvel-android';
    const DB_VERSION = 1;
    const AREAS = ['local', 'session'];
    const WRITE_FAILED = 'Storage write failed';

    function topWindow() {
        try {
            if (window.top && window.top.document) return window.top;
        } catch (e) {
            // A foreign top window: this frame keeps its own bus.
        }
        return window;
    }

    const isHub = topWindow() === window;

    // The bus lives on the hub window; frames register with it when they load.
    function makeBus() {
        const listeners = new Set();
        return {
            addListener(fn) {
                if (typeof fn === 'function') listeners.add(fn);
            },
            removeListener(fn) {
                listeners.delete(fn);
            },
            emit(changes, area) {
                for (const fn of Array.from(listeners)) {
                    try {
                        fn(changes, area);
                    } catch (err) {
                        console.error('Storage change listener failed', err);
                    }
                }
            },
        };
    }

    function storageBus() {
        const top = topWindow();
        if (!top.__qvStorageEvent) top.__qvStorageEvent = makeBus();
        return top.__qvStorageEvent;
    }

    let dbPromise = null;

    function openDb() {
        if (dbPromise) return dbPromise;
        dbPromise = new Promise((resolve, reject) => {
            const req = indexedDB.open(DB_NAME, DB_VERSION);
            req.onupgradeneeded = () => {
                const db = req.result;
                for (const name of AREAS) {
                    if (!db.objectStoreNames.contains(name)) db.createObjectStore(name);
                }
            };
            req.onsuccess = () => {
                const db = req.result;
                // Let a later version open elsewhere proceed instead of blocking it.
                db.onversionchange = () => {
                    db.close();
                    dbPromise = null;
                };
                resolve(db);
            };
            req.onerror = () => reject(req.error || new Error(WRITE_FAILED));
        });
        dbPromise.catch(() => {
            dbPromise = null;
        });
        return dbPromise;
    }

    function clearSession() {
        return openDb().then(
            (db) =>
                new Promise((resolve) => {
                    const tx = db.transaction('session', 'readwrite');
                    tx.objectStore('session').clear();
                    tx.oncomplete = () => resolve();
                    tx.onabort = () => {
                        console.error('Could not empty the session store', tx.error);
                        resolve();
                    };
                })
        );
    }

    // The session area starts empty each time the hub loads; every call waits for that.
    const ready = isHub ? clearSession().catch(() => {}) : Promise.resolve();

    function keyList(keys) {
        if (typeof keys === 'string') return [keys];
        if (Array.isArray(keys)) return keys.map(String);
        throw new TypeError('Storage keys must be a text or an array of texts.');
    }

    function transactionFailure(tx, thrown) {
        return thrown || tx.error || new Error(WRITE_FAILED);
    }

    function makeArea(area) {
        function get(keys) {
            let list;
            try {
                list = keyList(keys);
            } catch (err) {
                return Promise.reject(err);
            }
            return ready.then(openDb).then(
                (db) =>
                    new Promise((resolve, reject) => {
                        const result = {};
                        const tx = db.transaction(area, 'readonly');
                        const store = tx.objectStore(area);
                        for (const key of list) {
                            const req = store.get(key);
                            req.onsuccess = () => {
                                if (req.result !== undefined) result[key] = req.result;
                            };
                        }
                        tx.oncomplete = () => resolve(result);
                        tx.onabort = () => reject(transactionFailure(tx));
                    })
            );
        }

        function set(items) {
            if (!items || typeof items !== 'object' || Array.isArray(items)) {
                return Promise.reject(new TypeError('Storage items must be an object.'));
            }
            const keys = Object.keys(items);
            return ready.then(openDb).then(
                (db) =>
                    new Promise((resolve, reject) => {
                        const changes = {};
                        let thrown = null;
                        const tx = db.transaction(area, 'readwrite');
                        const store = tx.objectStore(area);
                        for (const key of keys) {
                            const req = store.get(key);
                            req.onsuccess = () => {
                                if (thrown) return;
                                try {
                                    store.put(items[key], key);
                                } catch (err) {
                                    // A value that cannot be stored fails the whole call.
                                    thrown = err;
                                    tx.abort();
                                    return;
                                }
                                changes[key] = { oldValue: req.result, newValue: items[key] };
                            };
                        }
                        tx.oncomplete = () => {
                            if (keys.length) storageBus().emit(changes, area);
                            resolve();
                        };
                        tx.onabort = () => reject(transactionFailure(tx, thrown));
                    })
            );
        }

        return { get, set };
    }

    const areas = { local: makeArea('local'), session: makeArea('session') };

    const onChangedListeners = new Set();
    const onChanged = {
        addListener(fn) {
            if (typeof fn === 'function') onChangedListeners.add(fn);
        },
        removeListener(fn) {
            onChangedListeners.delete(fn);
        },
        hasListener(fn) {
            return onChangedListeners.has(fn);
        },
    };

    // Every frame, the writer's own included, hears every change set through the hub's bus.
    function forward(changes, area) {
        for (const fn of Array.from(onChangedListeners)) {
            try {
                fn(changes, area);
            } catch (err) {
                console.error('Storage change listener failed', err);
            }
        }
    }
    const bus = storageBus();
    bus.addListener(forward);
    if (!isHub) window.addEventListener('pagehide', () => bus.removeListener(forward));

    const chromeObject = window.chrome || (window.chrome = {});
    chromeObject.storage = {
        local: { get: areas.local.get, set: areas.local.set },
        session: { get: areas.session.get, set: areas.session.set },
        onChanged,
    };

    function nativeInvoke() {
        const own = window.__QUORVEL__;
        if (own && own.core && typeof own.core.invoke === 'function') return own.core.invoke;
        const top = topWindow();
        const shared = top.__QUORVEL__;
        if (shared && shared.core && typeof shared.core.invoke === 'function') {
            return shared.core.invoke;
        }
        return null;
    }

    const found = nativeInvoke();
    window.QVDesktop = {
        invoke: found ? (cmd, args) => found(cmd, args) : null,
    };
})();
