// Starts the real program without WebDriver and runs page scripts through WebKit's remote
// inspector. Driven sessions keep the pages' IndexedDB in memory, so anything that must outlive
// a restart is tested this way; real input still goes through xdotool.
//
//   const app = await launchInspected({ display, dirs }); // shared display and user folders
//   await app.execute('return await chrome.storage.local.get(arguments[0])', ['db']);
//   await app.stop();                                    // the folders stay for the next start

import { randomBytes } from 'node:crypto';
import { request as httpRequest } from 'node:http';
import { freePort, listensOn, programPath, spawnOwned, stopOwned, userEnv, waitFor, xdotool } from './harness.mjs';

// The least of a WebSocket client that the inspector needs: masked text frames out, text
// frames (possibly fragmented) in, pings answered.
function connectSocket(host, port, path, onText) {
  return new Promise((resolve, reject) => {
    const req = httpRequest({
      host, port, path, headers: {
        Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
      },
    });
    req.on('error', reject);
    req.on('response', (res) => reject(new Error(`inspector socket refused: HTTP ${res.statusCode}`)));
    req.on('upgrade', (res, socket, head) => {
      let buffered = head;
      let parts = [];
      const frame = (opcode, payload) => {
        const mask = randomBytes(4);
        const length = payload.length;
        const header = length < 126 ? Buffer.from([0x80 | opcode, 0x80 | length])
          : length < 65536 ? Buffer.from([0x80 | opcode, 0x80 | 126, length >> 8, length & 255])
          : Buffer.concat([Buffer.from([0x80 | opcode, 0x80 | 127]),
            (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(length)); return b; })()]);
        const body = Buffer.from(payload);
        for (let i = 0; i < body.length; i++) body[i] ^= mask[i % 4];
        socket.write(Buffer.concat([header, mask, body]));
      };
      const drain = () => {
        for (;;) {
          if (buffered.length < 2) return;
          const fin = (buffered[0] & 0x80) !== 0;
          const opcode = buffered[0] & 0x0f;
          const masked = (buffered[1] & 0x80) !== 0;
          let length = buffered[1] & 0x7f;
          let offset = 2;
          if (length === 126) {
            if (buffered.length < 4) return;
            length = buffered.readUInt16BE(2);
            offset = 4;
          } else if (length === 127) {
            if (buffered.length < 10) return;
            length = Number(buffered.readBigUInt64BE(2));
            offset = 10;
          }
          const maskKey = masked ? buffered.subarray(offset, offset + 4) : null;
          if (masked) offset += 4;
          if (buffered.length < offset + length) return;
          const payload = Buffer.from(buffered.subarray(offset, offset + length));
          buffered = buffered.subarray(offset + length);
          if (maskKey) for (let i = 0; i < payload.length; i++) payload[i] ^= maskKey[i % 4];
          if (opcode === 9) frame(10, payload);
          else if (opcode === 8) socket.end();
          else if (opcode === 1 || opcode === 0) {
            parts.push(payload);
            if (fin) {
              const text = Buffer.concat(parts).toString('utf8');
              parts = [];
              onText(text);
            }
          }
        }
      };
      socket.on('data', (chunk) => { buffered = Buffer.concat([buffered, chunk]); drain(); });
      socket.on('error', () => {});
      resolve({
        send: (text) => frame(1, Buffer.from(text, 'utf8')),
        close: () => socket.destroy(),
      });
      drain();
    });
    req.end();
  });
}

// Talks to the page target behind the inspector's page socket. `onEvent(method, params)` hears
// the page's own events (those of the domains a call enabled).
async function pageSession(host, port, onEvent) {
  const listing = await waitFor(() => fetch(`http://${host}:${port}/`, { signal: AbortSignal.timeout(10000) }).then((r) => r.text())
    .then((html) => html.includes('hub.html') && html, () => false), { timeout: 120000, what: 'the hub page in the inspector' });
  const socketPath = listing.match(/\/socket\/\d+\/\d+\/WebPage/)[0];
  let target = null;
  let nextId = 1;
  const pending = new Map();
  const socket = await connectSocket(host, port, socketPath, (text) => {
    const message = JSON.parse(text);
    if (message.method === 'Target.targetCreated' && message.params.targetInfo.type === 'page') {
      target = message.params.targetInfo.targetId;
    } else if (message.method === 'Target.targetDestroyed') {
      // A call to a page that is gone is never answered.
      for (const [id, waiter] of pending) {
        if (waiter.target === message.params.targetId) {
          pending.delete(id);
          waiter.settle({ error: { message: 'the page went away' } });
        }
      }
    } else if (message.method === 'Target.dispatchMessageFromTarget') {
      const inner = JSON.parse(message.params.message);
      if (inner.id === undefined) {
        onEvent(inner.method, inner.params);
        return;
      }
      const waiter = pending.get(inner.id);
      if (waiter) {
        pending.delete(inner.id);
        waiter.settle(inner);
      }
    }
  });
  await waitFor(() => target, { what: 'the page target' });
  // A page held by a modal dialog answers only once the dialog is closed: calls give up after
  // `timeout` ms instead of holding the test.
  const call = (method, params, timeout = 30000) => new Promise((resolve, reject) => {
    const id = nextId++;
    const timer = setTimeout(() => {
      pending.delete(id);
      reject(new Error(`${method}: no answer within ${timeout} ms`));
    }, timeout);
    pending.set(id, {
      target,
      settle: (reply) => {
        clearTimeout(timer);
        if (reply.error) reject(new Error(`${method}: ${reply.error.message}`));
        else resolve(reply.result);
      },
    });
    socket.send(JSON.stringify({ id, method: 'Target.sendMessageToTarget',
      params: { targetId: target, message: JSON.stringify({ id, method, params }) } }));
  });
  return { call, close: socket.close };
}

// Starts the program on the given display and folders with the inspector's HTTP server on a
// port the program is seen listening on itself (so that no other program's inspector answers).
// `env` adds to the user's environment; a name set to undefined is left out.
export async function launchInspected({ display, dirs, env: extraEnv = {} }) {
  const host = '127.0.0.1';
  let program = null;
  let session = null;
  const heard = [];
  const listeners = new Set();
  const onEvent = (method, params) => {
    heard.push({ method, params });
    for (const listener of listeners) listener();
  };
  async function evaluate(script, args, timeout) {
    const expression = `(async function () { ${script}\n}).apply(null, ${JSON.stringify(args)})`;
    const started = await session.call('Runtime.evaluate', { expression, returnByValue: false }, timeout);
    if (started.wasThrown) throw new Error(started.result.description);
    const settled = await session.call('Runtime.awaitPromise',
      { promiseObjectId: started.result.objectId, returnByValue: true }, timeout);
    if (settled.wasThrown) throw new Error(settled.result.description ?? JSON.stringify(settled.result.value));
    return settled.result.value === undefined ? null : settled.result.value;
  }
  const app = {
    display: display.display, dirs, program,
    // The script is a function body (arguments[i] are the arguments); it may await. Resolves with
    // its JSON value; a throw rejects with the page's message.
    execute: (script, ...args) => evaluate(script, args),
    // Whether the page answers within `ms`: false while a modal dialog holds it.
    responsive: (ms = 300) => evaluate('return true', [], ms).catch(() => false),
    // Resolves once the page has written `text` to its console (the page tells of a step it is
    // about to take, such as opening a modal dialog, that stops it answering). Needs
    // watchConsole() first.
    consoleMessage: (text) => new Promise((resolve) => {
      const check = () => {
        if (heard.some((e) => e.method === 'Console.messageAdded' && e.params?.message?.text === text)) {
          listeners.delete(check);
          resolve();
        }
      };
      listeners.add(check);
      check();
    }),
    watchConsole: () => session.call('Console.enable', {}),
    xdotool: (...args) => xdotool(display.display, ...args),
    windowId: () => waitFor(() => {
      const out = xdotool(display.display, 'search', '--onlyvisible', '--name', '^Quorvel$');
      return out.status === 0 && out.stdout.trim().split('\n')[0];
    }, { what: 'the main window' }),
    // Ends the program as a user's logout would (SIGTERM), then anything it left behind.
    async stop() {
      session?.close();
      session = null;
      await stopOwned(program, 10000);
    },
  };
  try {
    for (let attempt = 1; ; attempt++) {
      const port = await freePort();
      // No session bus: without one GIO would start a bus of its own through X11, which can hang
      // the window's creation and outlives the program.
      const env = { ...userEnv(dirs, display.display), ...extraEnv, WEBKIT_INSPECTOR_HTTP_SERVER: `${host}:${port}` };
      delete env.WEBKIT_INSPECTOR_SERVER;
      for (const name of Object.keys(env)) if (env[name] === undefined) delete env[name];
      program = spawnOwned(programPath, [], { env, stdio: 'ignore' });
      app.program = program;
      const up = await waitFor(() => program.exitCode !== null || program.signalCode !== null ? 'ended'
        : listensOn(program.pid, port) && 'listening', { timeout: 60000, what: 'the inspector to listen' })
        .catch((error) => error);
      if (up === 'listening') {
        session = await pageSession(host, port, onEvent);
        break;
      }
      await stopOwned(program);
      if (attempt === 3) throw new Error(`the program's inspector did not start: ${up?.message ?? up}`);
    }
    await waitFor(() => evaluate('return document.readyState === "complete"', [], 5000).catch(() => false),
      { timeout: 60000, what: 'the hub page' });
  } catch (error) {
    await app.stop();
    throw error;
  }
  return app;
}
