// A fake Google for tests: HTTPS on 127.0.0.1 with a test root made at start-up.
//
//   node server.mjs [DIR]   (DIR: where the test CA and server key go; a temp dir if omitted)
//
// First line on stdout: "listening on https://127.0.0.1:PORT ca=/path/to/ca.pem".
// It serves the OAuth authorization endpoint (/o/oauth2/v2/auth) and the token endpoint
// (/token). Other services register from ./drive.mjs when that file exists: it must export
// `register({ route, state, helpers })`, where `route(method, path, handler)` adds a handler
// (`path` a text matched whole, or a RegExp)
// `(req, res, ctx)` with ctx = { url, body (Buffer), state, helpers }.
//
// Control (plain JSON over the same origin):
//   POST /__control {"reset": true}              forget everything (tokens, switches, log)
//   POST /__control {"token": {...}}             queue one scripted reply of /token:
//        {status, body, contentType, oversize: N (body of N bytes), truncate: true (declare
//         more than is sent, then cut), headDelayMs, bodyDelayMs, once: false (keep it)}
//   POST /__control {"issue": {...}}             how real replies of /token look:
//        {expiresIn: number|null|"omit", refreshToken: true|false, accessToken: "text"}
//   POST /__control {"auth": {...}}              {error: "access_denied", state: "other"}
//   POST /__control {"refreshTokens": ["r1"]}    refresh tokens /token accepts
//   GET  /__control/log                          every request received: method, path,
//                                                query, headers, body (text), remotePort
//   GET  /__control/state                        issued tokens (access, refresh)
import { createServer } from 'node:https';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const dir = process.argv[2] || mkdtempSync(join(tmpdir(), 'fake-google-'));

function openssl(...args) {
  execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
}

function makeCertificates() {
  const ca = join(dir, 'ca.pem');
  const caKey = join(dir, 'ca-key.pem');
  const key = join(dir, 'server-key.pem');
  const csr = join(dir, 'server.csr');
  const cert = join(dir, 'server.pem');
  const ext = join(dir, 'server.ext');
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', caKey, '-out', ca, '-days', '2', '-subj', '/CN=Quorvel test root',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign');
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', csr, '-subj', '/CN=127.0.0.1');
  writeFileSync(ext, 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' +
    'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  openssl('x509', '-req', '-in', csr, '-CA', ca, '-CAkey', caKey, '-CAcreateserial',
    '-out', cert, '-days', '2', '-extfile', ext);
  return { ca, key, cert };
}

const b64url = (buf) => buf.toString('base64').replace(/\+/g, '-').replace(/\//g, '_')
  .replace(/=+$/, '');

function freshState() {
  return {
    log: [],
    codes: new Map(),          // code -> {challenge, redirectUri, clientId}
    refreshTokens: new Set(),  // refresh tokens /token accepts
    accessTokens: [],          // every access token issued
    tokenScript: [],           // scripted /token replies
    issue: { expiresIn: 3599, refreshToken: true },
    auth: {},
    drive: {},                 // for drive.mjs
  };
}

let state = freshState();
const routes = [];
function route(method, path, handler) {
  routes.push({ method, path, handler });
}

function send(res, status, body, headers = {}) {
  const bytes = Buffer.from(body);
  res.writeHead(status, { 'Content-Length': bytes.length, ...headers });
  res.end(bytes);
}
const sendJson = (res, status, value, headers = {}) =>
  send(res, status, JSON.stringify(value), { 'Content-Type': 'application/json', ...headers });
const helpers = { send, sendJson, b64url };

// /token replies that a test scripted: statuses, sizes, truncation, delays.
function scriptedReply(res, s) {
  let body = s.body ?? '';
  if (s.oversize) body = JSON.stringify({ access_token: 'x', pad: 'p'.repeat(Math.max(0, s.oversize - 30)) })
    .padEnd(s.oversize, ' ').slice(0, s.oversize);
  const bytes = Buffer.from(body);
  const head = () => {
    res.writeHead(s.status ?? 200, {
      'Content-Type': s.contentType ?? 'application/json',
      'Content-Length': s.truncate ? bytes.length + 100 : bytes.length,
      ...(s.headers ?? {}),
    });
    res.flushHeaders();
  };
  const finish = () => {
    if (s.truncate) {
      res.write(bytes, () => res.socket.destroy());
    } else {
      res.end(bytes);
    }
  };
  setTimeout(() => {
    head();
    if (s.bodyDelayMs) {
      res.write(bytes.subarray(0, 1));
      setTimeout(() => {
        if (s.truncate) res.socket.destroy(); else res.end(bytes.subarray(1));
      }, s.bodyDelayMs);
    } else {
      finish();
    }
  }, s.headDelayMs ?? 0);
}

function issueTokens(res, withRefresh) {
  const access = 'ya29.' + b64url(randomBytes(24));
  state.accessTokens.push(access);
  const reply = { access_token: state.issue.accessToken ?? access, token_type: 'Bearer',
    scope: 'openid https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/drive.file',
    id_token: 'eyJhbGciOiJub25lIn0.e30.' };
  if (state.issue.expiresIn !== 'omit') reply.expires_in = state.issue.expiresIn;
  if (withRefresh && state.issue.refreshToken) {
    const refresh = '1//' + b64url(randomBytes(30));
    state.refreshTokens.add(refresh);
    reply.refresh_token = refresh;
  }
  sendJson(res, 200, reply);
}

route('GET', '/o/oauth2/v2/auth', (req, res, { url }) => {
  const q = url.searchParams;
  const redirectUri = q.get('redirect_uri');
  if (!redirectUri) return send(res, 400, 'missing redirect_uri');
  const target = new URL(redirectUri);
  const stateValue = state.auth.state ?? q.get('state');
  if (state.auth.error) {
    target.searchParams.set('error', state.auth.error);
  } else {
    const code = '4/' + b64url(randomBytes(32));
    state.codes.set(code, { challenge: q.get('code_challenge'), method: q.get('code_challenge_method'),
      redirectUri, clientId: q.get('client_id') });
    target.searchParams.set('code', code);
  }
  target.searchParams.set('state', stateValue);
  send(res, 302, '', { Location: target.toString() });
});

route('POST', '/token', (req, res, { body }) => {
  if (state.tokenScript.length > 0) {
    const s = state.tokenScript[0];
    if (s.once !== false) state.tokenScript.shift();
    return scriptedReply(res, s);
  }
  const form = new URLSearchParams(body.toString('utf8'));
  const bad = (error) => sendJson(res, 400, { error, error_description: error });
  if (form.get('grant_type') === 'authorization_code') {
    const entry = state.codes.get(form.get('code'));
    if (!entry) return bad('invalid_grant');
    state.codes.delete(form.get('code'));
    const verifier = form.get('code_verifier') ?? '';
    if (entry.method !== 'S256' || b64url(createHash('sha256').update(verifier).digest()) !== entry.challenge)
      return bad('invalid_grant');
    if (form.get('redirect_uri') !== entry.redirectUri) return bad('redirect_uri_mismatch');
    if (form.get('client_id') !== entry.clientId) return bad('invalid_client');
    return issueTokens(res, true);
  }
  if (form.get('grant_type') === 'refresh_token') {
    if (!state.refreshTokens.has(form.get('refresh_token'))) return bad('invalid_grant');
    return issueTokens(res, false);
  }
  bad('unsupported_grant_type');
});

route('POST', '/__control', (req, res, { body }) => {
  const c = JSON.parse(body.toString('utf8') || '{}');
  if (c.reset) {
    const log = [];
    state = freshState();
    state.log = log;
  }
  if (c.token) state.tokenScript.push(c.token);
  if (c.issue) state.issue = { ...state.issue, ...c.issue };
  if (c.auth) state.auth = c.auth;
  if (c.refreshTokens) for (const t of c.refreshTokens) state.refreshTokens.add(t);
  if (c.drive) state.drive = { ...state.drive, ...c.drive };
  sendJson(res, 200, { ok: true });
});
route('GET', '/__control/log', (req, res) => sendJson(res, 200, state.log));
route('GET', '/__control/state', (req, res) => sendJson(res, 200, {
  accessTokens: state.accessTokens, refreshTokens: [...state.refreshTokens] }));

if (existsSync(join(here, 'drive.mjs'))) {
  const drive = await import('./drive.mjs');
  drive.register({ route, get state() { return state; }, helpers });
}

const { ca, key, cert } = makeCertificates();
const server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const url = new URL(req.url, 'https://127.0.0.1');
    if (!url.pathname.startsWith('/__control')) {
      state.log.push({ method: req.method, path: url.pathname, query: url.search,
        headers: req.headers, body: body.toString('utf8'), remotePort: req.socket.remotePort });
    }
    const r = routes.find((x) => x.method === req.method &&
      (x.path instanceof RegExp ? x.path.test(url.pathname) : x.path === url.pathname));
    if (!r) return send(res, 404, 'not found');
    try {
      r.handler(req, res, { url, body, get state() { return state; }, helpers });
    } catch (e) {
      send(res, 500, String(e && e.stack || e));
    }
  });
});
server.keepAliveTimeout = 30000;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening on https://127.0.0.1:${server.address().port} ca=${ca}\n`);
});
process.on('SIGTERM', () => process.exit(0));
// A test that died without stopping us must not leave us behind: leave with the parent.
const parent = process.ppid;
setInterval(() => { if (process.ppid !== parent) process.exit(0); }, 1000).unref();
