// The shared audit list of restore and merge operations, newest first.
export const AUDIT_KEY = 'restoreAuditV1';

const MAX_ENTRIES = 100;

function asText(value) {
    return value === undefined || value === null ? '' : String(value);
}

export function normalizeAudit(value) {
    if (!Array.isArray(value)) return [];
    return value
        .filter(
            (entry) =>
                entry !== null &&
                typeof entry === 'object' &&
                typeof entry.id === 'string' &&
                Number.isSafeInteger(entry.at) &&
                typeof entry.action === 'string' &&
                typeof entry.detail === 'string'
        )
        .slice(0, MAX_ENTRIES);
}

export async function appendAudit(store, { action, detail } = {}) {
    const stored = (await store.get(AUDIT_KEY))[AUDIT_KEY];
    const entry = {
        id: crypto.randomUUID(),
        at: Date.now(),
        action: (asText(action) || 'Data change').slice(0, 80),
        detail: asText(detail).slice(0, 500),
    };
    const list = [entry].concat(Array.isArray(stored) ? stored : []).slice(0, MAX_ENTRIES);
    await store.set({ [AUDIT_KEY]: list });
    return entry;
}
