// The fake Google's Drive v3 files service and OpenID user info, registered by server.mjs.
//
// Stateful: folders and files with parents, a trash flag, content, modifiedTime (RFC 3339
// UTC, strictly increasing). Only the four listing queries the program sends are understood;
// any other query is answered 400. Every request needs "Authorization: Bearer T" with T an
// access token issued by /token or given through the control below, else 401.
//
// Control: POST /__control/drive with one JSON object:
//   {op: "reset"}                                 empty Drive, no tokens, no rules, default user
//   {op: "tokens", tokens: ["t1", ...]}          access tokens accepted from now on
//   {op: "add", file: {...}}                      add a file, answers {id} ({files: [...]}
//                                                 adds several, answers {ids}):
//        id (default: generated, 33 characters), name, folder: true (a folder),
//        parents: [id], trashed, content (UTF-8 text), fill: {bytes, folderId} (a valid sync
//        file of exactly `bytes` bytes), modifiedTime (text, or "omit"), size (what listings
//        report: any JSON value, or "omit"; default the content length as text)
//   {op: "user", info: {...}}                     the user-info reply body (JSON value)
//   {op: "rule", rule: {...}}                     a scripted failure, used by the next request
//        of its kind (list, upload, download, userinfo, create, rename, delete, any):
//        status, body (text, or JSON value), oversize: N (a valid reply padded to N bytes),
//        truncate: true (declare 100 bytes more than sent, then cut), declareLength: N (claim
//        N bytes, send none, close), chunked: true (no declared length), headDelayMs,
//        bodyDelayMs, skip: N (let N such requests pass first), times: N (default 1; 0 = always)
//   {op: "files"}                                 every file: id, name, parents, trashed,
//        modifiedTime, length (content bytes), folder
//   {op: "content", id}                           a file's content as text
import { randomBytes } from 'node:crypto';

const folderMime = 'application/vnd.google-apps.folder';

function freshStore() {
  return {
    files: new Map(),
    tokens: new Set(),
    rules: [],
    user: { sub: '1234567890', email: 'user@example.com', email_verified: true },
    lastTime: 0,
  };
}

function nextTime(store) {
  const now = Math.max(Date.now(), store.lastTime + 1);
  store.lastTime = now;
  return new Date(now).toISOString();
}

function newId() {
  return '1' + randomBytes(24).toString('base64url');
}

function syncFill(bytes, folderId) {
  const head = JSON.stringify({ format: 'quorvel-drive-sync', schema: 1, clock: {}, nodes: {},
    folderId }).slice(0, -1) + ',"pad":"';
  const tail = '"}';
  const padLength = bytes - head.length - tail.length;
  if (padLength < 0) throw new Error('fill too small');
  const buf = Buffer.alloc(bytes, 'p');
  buf.write(head, 0, 'utf8');
  buf.write(tail, bytes - tail.length, 'utf8');
  return buf;
}

function listed(file) {
  const out = { id: file.id, name: file.name };
  if (file.size !== 'omit') {
    out.size = file.size === undefined ? (file.folder ? undefined : String(file.content.length))
      : file.size;
    if (out.size === undefined) delete out.size;
  }
  if (file.modifiedTime !== 'omit') out.modifiedTime = file.modifiedTime;
  return out;
}

// The four queries the program sends; null for anything else.
function parseQuery(q) {
  let m = /^name = '(Quorvel|Quorvel Sync)' and mimeType = 'application\/vnd\.google-apps\.folder' and trashed = false$/.exec(q);
  if (m) return (f) => f.folder && f.name === m[1] && !f.trashed;
  m = /^'([A-Za-z0-9_-]+)' in parents and name = 'Quorvel-folder\.json' and trashed = false$/.exec(q);
  if (m) return (f) => f.parents.includes(m[1]) && f.name === 'Quorvel-folder.json' && !f.trashed;
  m = /^'([A-Za-z0-9_-]+)' in parents and trashed = false$/.exec(q);
  if (m) return (f) => f.parents.includes(m[1]) && !f.trashed;
  return null;
}

function addFile(s, f) {
  const file = {
    id: f.id ?? newId(), name: f.name, folder: !!f.folder, parents: f.parents ?? [],
    trashed: !!f.trashed,
    content: f.fill ? syncFill(f.fill.bytes, f.fill.folderId) : Buffer.from(f.content ?? '', 'utf8'),
    modifiedTime: f.modifiedTime ?? nextTime(s),
    size: f.size,
  };
  s.files.set(file.id, file);
  return file.id;
}

export function register(server) {
  // `server.state` is a getter: a reset replaces the whole state object.
  const { route, helpers } = server;
  const { send, sendJson } = helpers;
  const state = () => server.state;
  const store = () => {
    if (!state().drive.store) state().drive.store = freshStore();
    return state().drive.store;
  };

  const authorized = (req) => {
    const auth = req.headers.authorization ?? '';
    if (!auth.startsWith('Bearer ')) return false;
    const token = auth.slice(7);
    return store().tokens.has(token) || state().accessTokens.includes(token);
  };

  // A scripted reply for this request, or null.
  function takeRule(kind) {
    const s = store();
    const i = s.rules.findIndex((r) => r.kind === kind || r.kind === 'any');
    if (i < 0) return null;
    const rule = s.rules[i];
    if (rule.skip > 0) {
      rule.skip -= 1;
      return null;
    }
    if (rule.times !== 0) {
      rule.times = (rule.times ?? 1) - 1;
      if (rule.times === 0) s.rules.splice(i, 1);
    }
    return rule;
  }

  function scripted(res, rule, normalBody) {
    let body = rule.body === undefined ? normalBody : rule.body;
    if (typeof body !== 'string' && !Buffer.isBuffer(body)) body = JSON.stringify(body);
    let bytes = Buffer.from(body);
    if (rule.oversize) {
      const padded = Buffer.alloc(rule.oversize, ' ');
      bytes.copy(padded, 0, 0, Math.min(bytes.length, rule.oversize));
      bytes = padded;
    }
    const headers = { 'Content-Type': 'application/json' };
    if (rule.declareLength !== undefined) headers['Content-Length'] = rule.declareLength;
    else if (!rule.chunked) headers['Content-Length'] = rule.truncate ? bytes.length + 100 : bytes.length;
    setTimeout(() => {
      res.writeHead(rule.status ?? 200, headers);
      res.flushHeaders();
      if (rule.declareLength !== undefined) {
        setTimeout(() => res.socket.destroy(), 50);
        return;
      }
      if (rule.bodyDelayMs) {
        res.write(bytes.subarray(0, 1));
        setTimeout(() => res.end(bytes.subarray(1)), rule.bodyDelayMs);
      } else if (rule.truncate) {
        res.write(bytes, () => res.socket.destroy());
      } else {
        res.end(bytes);
      }
    }, rule.headDelayMs ?? 0);
  }

  // Runs `handler` unless a rule or a bad token answers first.
  function guarded(kind, handler) {
    return (req, res, ctx) => {
      const rule = takeRule(kind);
      if (rule && rule.status !== undefined && rule.body === undefined && !rule.oversize &&
          !rule.truncate && rule.declareLength === undefined && !rule.headDelayMs &&
          !rule.bodyDelayMs) {
        return send(res, rule.status, '', { 'Content-Type': 'application/json' });
      }
      if (!authorized(req)) {
        return sendJson(res, 401, { error: { code: 401, message: 'Invalid Credentials' } });
      }
      if (rule) {
        // Build the normal answer's body first, so delays and sizes apply to a real reply.
        let normal = '';
        const capture = {
          writeHead() {}, end(b) { normal = b ?? ''; }, setHeader() {},
        };
        handler(req, capture, ctx, (s, v) => { normal = JSON.stringify(v); });
        return scripted(res, rule, normal);
      }
      return handler(req, res, ctx, (s, v) => sendJson(res, s, v));
    };
  }

  route('POST', '/__control/drive', (req, res, { body }) => {
    const c = JSON.parse(body.toString('utf8') || '{}');
    const s = store();
    switch (c.op) {
      case 'reset':
        state().drive.store = freshStore();
        return sendJson(res, 200, { ok: true });
      case 'tokens':
        for (const t of c.tokens) s.tokens.add(t);
        return sendJson(res, 200, { ok: true });
      case 'add': {
        if (c.files) {
          const ids = c.files.map((f) => addFile(s, f));
          return sendJson(res, 200, { ids });
        }
        return sendJson(res, 200, { id: addFile(s, c.file) });
      }
      case 'user':
        s.user = c.info;
        return sendJson(res, 200, { ok: true });
      case 'rule':
        s.rules.push({ ...c.rule });
        return sendJson(res, 200, { ok: true });
      case 'files':
        return sendJson(res, 200, [...s.files.values()].map((f) => ({
          id: f.id, name: f.name, parents: f.parents, trashed: f.trashed, folder: f.folder,
          modifiedTime: f.modifiedTime, length: f.content.length })));
      case 'content': {
        const f = s.files.get(c.id);
        if (!f) return send(res, 404, 'no such file');
        return send(res, 200, f.content);
      }
      default:
        return send(res, 400, 'unknown op');
    }
  });

  route('GET', '/drive/v3/files', guarded('list', (req, res, { url }, reply) => {
    const q = url.searchParams;
    const filter = parseQuery(q.get('q') ?? '');
    if (!filter || q.get('spaces') !== 'drive' ||
        q.get('fields') !== 'nextPageToken,files(id,name,size,modifiedTime)') {
      return reply(400, { error: { code: 400, message: 'Invalid Value' } });
    }
    const pageSize = Number(q.get('pageSize') ?? '100');
    const start = q.has('pageToken') ? Number(q.get('pageToken')) : 0;
    const all = [...store().files.values()].filter(filter);
    const page = { files: all.slice(start, start + pageSize).map(listed) };
    if (start + pageSize < all.length) page.nextPageToken = String(start + pageSize);
    return reply(200, page);
  }));

  route('POST', '/drive/v3/files', guarded('create', (req, res, { body }, reply) => {
    const meta = JSON.parse(body.toString('utf8'));
    const s = store();
    const file = { id: newId(), name: meta.name, folder: meta.mimeType === folderMime,
      parents: meta.parents ?? [], trashed: false, content: Buffer.alloc(0),
      modifiedTime: nextTime(s) };
    s.files.set(file.id, file);
    return reply(200, { id: file.id, name: file.name });
  }));

  const fileId = /^\/drive\/v3\/files\/([^/]+)$/;

  route('PATCH', fileId, guarded('rename', (req, res, { url, body }, reply) => {
    const s = store();
    const file = s.files.get(fileId.exec(url.pathname)[1]);
    if (!file) return reply(404, { error: { code: 404, message: 'File not found' } });
    const meta = JSON.parse(body.toString('utf8'));
    if (meta.name !== undefined) file.name = meta.name;
    file.modifiedTime = nextTime(s);
    return reply(200, listed(file));
  }));

  route('DELETE', fileId, guarded('delete', (req, res, { url }, reply) => {
    const s = store();
    const id = fileId.exec(url.pathname)[1];
    if (!s.files.delete(id)) return reply(404, { error: { code: 404, message: 'File not found' } });
    res.writeHead(204);
    return res.end();
  }));

  route('GET', fileId, guarded('download', (req, res, { url }, reply) => {
    const file = store().files.get(fileId.exec(url.pathname)[1]);
    if (!file) return reply(404, { error: { code: 404, message: 'File not found' } });
    if (url.searchParams.get('alt') !== 'media') return reply(200, listed(file));
    res.writeHead(200, { 'Content-Type': 'application/octet-stream',
      'Content-Length': file.content.length });
    return res.end(file.content);
  }));

  route('POST', '/upload/drive/v3/files', guarded('upload', (req, res, { url, body }, reply) => {
    const bad = (message) => reply(400, { error: { code: 400, message } });
    if (url.searchParams.get('uploadType') !== 'multipart') return bad('uploadType');
    const m = /^multipart\/related; boundary=(.+)$/.exec(req.headers['content-type'] ?? '');
    if (!m) return bad('content type');
    const boundary = m[1];
    // Exactly: delimiter, JSON part, delimiter, content part, closing delimiter.
    const text = body.toString('latin1');
    const open = `--${boundary}\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n`;
    if (!text.startsWith(open)) return bad('first part');
    const mid = text.indexOf(`\r\n--${boundary}\r\n`, open.length);
    if (mid < 0) return bad('second delimiter');
    const close = `\r\n--${boundary}--\r\n`;
    if (!text.endsWith(close)) return bad('closing delimiter');
    const meta = JSON.parse(Buffer.from(text.slice(open.length, mid), 'latin1').toString('utf8'));
    const second = text.slice(mid + boundary.length + 6);
    const headEnd = second.indexOf('\r\n\r\n');
    if (headEnd < 0 || !second.startsWith('Content-Type: ')) return bad('second part');
    const contentStart = open.length + (mid - open.length) + boundary.length + 6 + headEnd + 4;
    const content = body.subarray(contentStart, body.length - close.length);
    const s = store();
    const file = { id: newId(), name: meta.name, folder: false, parents: meta.parents ?? [],
      trashed: false, content: Buffer.from(content), modifiedTime: nextTime(s) };
    s.files.set(file.id, file);
    return reply(200, listed(file));
  }));

  route('GET', '/oauth2/v3/userinfo', guarded('userinfo', (req, res, ctx, reply) =>
    reply(200, store().user)));
}
