// The real program started in odd environments: folder names that are not UTF-8 or hold
// control characters, paths too long for the web view or for a socket address, ".." and links
// on the way, access lists and folders open to all, relative XDG values. Each start ends in the
// pages or in the refusal window, never with a signal, and writes only where its checked
// folders are: not in the working folder, not in a refused folder, not in a temporary folder
// others can write.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import {
  chmodSync, copyFileSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync,
  realpathSync, rmSync, rmdirSync, statSync, symlinkSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  linkedRunFolder, makeUserFolders, processTree, programPath, removeUserFolders, spawnOwned, startDisplay, stopOwned,
  userEnv, waitFor, xdotool,
} from './harness.mjs';
import { launchInspected } from './inspector.mjs';

const ID = 'com.quorvel.desktop';
const OTHER_UID = 65534;

// Bytes as one character each: names that are not UTF-8 compare byte for byte.
const bytes = (value) => (Buffer.isBuffer(value) ? value : Buffer.from(value)).toString('latin1');

// Every entry at or below `root` (links not followed), relative to it; a missing root is [].
function listTree(root) {
  const all = [];
  const walk = (p) => {
    let info;
    try { info = lstatSync(p); } catch { return; }
    if (p !== root) all.push(path.relative(root, p));
    if (info.isDirectory()) for (const name of readdirSync(p).sort()) walk(path.join(p, name));
  };
  walk(root);
  return all;
}

// Whether `setfacl` can give another user write access to a folder here.
const aclSkip = (() => {
  if (spawnSync('setfacl', ['--version']).error) return 'setfacl is not installed (Debian package acl)';
  const probe = mkdtempSync(path.join(tmpdir(), 'quorvel-acl-'));
  try {
    const out = spawnSync('setfacl', ['-m', `u:${OTHER_UID}:rwx`, probe], { encoding: 'utf8' });
    return out.status === 0 ? false : `the temporary folder's file system keeps no access lists: ${out.stderr.trim()}`;
  } finally {
    rmSync(probe, { recursive: true, force: true });
  }
})();

// A font configuration of its own whose one font folder no system cache covers, so that
// fontconfig writes a cache of its own (a fresh system with stale caches does the same).
function uncachedFonts(root) {
  const fonts = path.join(root, 'fonts');
  mkdirSync(fonts);
  const find = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, entry.name);
      if (entry.isDirectory()) { const found = find(p); if (found) return found; }
      if (entry.isFile() && /\.(ttf|otf)$/.test(entry.name)) return p;
    }
    return null;
  };
  const font = find('/usr/share/fonts');
  assert.ok(font, 'a font under /usr/share/fonts');
  copyFileSync(font, path.join(fonts, path.basename(font)));
  const config = path.join(root, 'fonts.conf');
  writeFileSync(config, `<?xml version="1.0"?>\n<fontconfig><dir>${fonts}</dir>` +
    '<cachedir prefix="xdg">fontconfig</cachedir></fontconfig>\n');
  return { FONTCONFIG_FILE: config };
}

const octalMode = (p) => (lstatSync(p).mode & 0o7777).toString(8).padStart(4, '0');

function setfacl(folder, entries) {
  const out = spawnSync('setfacl', ['-m', entries, folder], { encoding: 'utf8' });
  assert.equal(out.status, 0, out.stderr);
}

// A start of the program in `cwd` with the load of its first page reported on standard output.
// `rawEnv` holds values that are not text (a Buffer each): node passes only UTF-8, so the shell
// puts their bytes in place and then becomes the program.
function startProgram(display, env, { cwd, rawEnv = {} } = {}) {
  const full = { ...env, QUORVEL_REPORT_LOAD: '1' };
  let command = programPath;
  let args = [];
  const names = Object.keys(rawEnv);
  if (names.length > 0) {
    const octal = (b) => [...b].map((c) => `\\${c.toString(8).padStart(3, '0')}`).join('');
    const script = names.map((name, i) => `${name}="$(printf "$${i + 1}")" && export ${name} && `).join('') + 'exec "$0"';
    command = '/bin/sh';
    args = ['-c', script, programPath, ...names.map((name) => octal(rawEnv[name]))];
  }
  const child = spawnOwned(command, args, { env: full, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('latin1').on('data', (d) => { stdout += d; });
  child.stderr.setEncoding('latin1').on('data', (d) => { stderr += d; });
  const run = { child, end: null, stdout: () => stdout, stderr: () => stderr };
  run.exited = new Promise((resolve) => child.once('close', (code, signal) => {
    run.end = { code, signal };
    resolve(run.end);
  }));
  return run;
}

// Waits for `check` while the program runs; its end before then fails with how it ended.
function whileRunning(run, check, what) {
  return waitFor(() => {
    if (run.end) throw new Error(`the program ended (${JSON.stringify(run.end)}) before ${what}: ${run.stderr()}`);
    return check();
  }, { timeout: 60000, what });
}

const windowsOn = (display) => xdotool(display.display, 'search', '--onlyvisible', '--name', '^Quorvel$')
  .stdout.trim().split('\n').filter(Boolean);

// Closes the one window as a user would; resolves with how the program ended, once all it
// started has ended too.
async function closeWindow(display, run) {
  const [window] = await whileRunning(run, () => { const w = windowsOn(display); return w.length === 1 && w; }, 'the window');
  xdotool(display.display, 'windowactivate', '--sync', window);
  xdotool(display.display, 'key', 'alt+F4');
  const end = await run.exited;
  await stopOwned(run.child);
  return end;
}

// The folder of the guard's lock file that the program holds open.
function guardFolder(pid) {
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    let target = '';
    try { target = readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { continue; }
    if (target.endsWith(`/${ID}-sim`)) return path.dirname(target);
  }
  return null;
}

const webProcesses = (pid) => processTree(pid).slice(1)
  .map((p) => { try { return readFileSync(`/proc/${p}/comm`, 'utf8').trim(); } catch { return ''; } })
  .filter((comm) => /webkit/i.test(comm));

// The user's folders and an empty working folder of its own for one case; `cleanup` runs
// before they are removed.
function caseFolders(t) {
  const dirs = makeUserFolders();
  const root = realpathSync(dirs.root);
  const cwd = path.join(root, 'cwd');
  mkdirSync(cwd);
  const made = { dirs, root, cwd, run: null, cleanup: [] };
  t.after(async () => {
    if (made.run) await stopOwned(made.run.child);
    for (const step of made.cleanup) step();
    removeUserFolders(dirs);
  });
  return made;
}

// Starts the program must refuse: the data or cache folder is not used, the refusal names it in
// one line of standard error, the window says so in place of the pages, and the folders named in
// `unchanged` stay as they were. `folder` is the refused folder as the refusal shows it (a
// Buffer when not text; control characters escaped), `reason` the reason, or a pattern for it,
// and `advice` what the line ends with, naming the folder to change (none for a path).
const refusedStarts = [
  {
    name: 'a data folder whose name is not UTF-8',
    arrange({ root }) {
      const home = Buffer.concat([Buffer.from(`${root}/bad-`), Buffer.from([0xff, 0xfe]), Buffer.from('-name')]);
      return { rawEnv: { XDG_DATA_HOME: home }, folder: Buffer.concat([home, Buffer.from(`/${ID}`)]),
        reason: 'its path is not valid UTF-8, which the web view needs' };
    },
  },
  {
    name: 'a data folder under a folder open to all whose name holds a newline and a control character',
    arrange({ root }) {
      const open = path.join(root, 'open\nname\x01');
      mkdirSync(open);
      chmodSync(open, 0o777);
      return { env: { XDG_DATA_HOME: path.join(open, 'share') }, folder: `${root}/open\\nname\\x01/share/${ID}`,
        reason: `the folder "${root}/open\\nname\\x01" above it can be written by others`,
        advice: `Make "${root}/open\\nname\\x01" writable only by its owner`, unchanged: [open] };
    },
  },
  {
    name: 'a data folder under a folder whose access list lets another user write',
    skip: aclSkip,
    arrange({ root }) {
      const listed = path.join(root, 'listed');
      mkdirSync(listed, { mode: 0o700 });
      setfacl(listed, `u:${OTHER_UID}:rwx`);
      return { env: { XDG_DATA_HOME: path.join(listed, 'share') }, folder: path.join(listed, 'share', ID),
        reason: `the folder "${listed}" above it can be written by another user (uid ${OTHER_UID}) through its access list`,
        advice: `Make "${listed}" writable only by its owner`,
        unchanged: [listed] };
    },
  },
  {
    name: 'a data folder of about 5,800 bytes',
    arrange(made) {
      const long = path.join(made.root, 'long');
      let home = long;
      while (home.length < 5800) home = path.join(home, 'd'.repeat(200));
      // Deeper than a path the file functions take: removed by a tool that walks it.
      made.cleanup.push(() => spawnSync('rm', ['-rf', '--', long]));
      const folder = path.join(home, ID);
      return { env: { XDG_DATA_HOME: home }, folder,
        reason: new RegExp(`^its path is too long for the web view \\(${Buffer.byteLength(folder)} bytes; at most \\d+\\)$`) };
    },
  },
  {
    name: 'a data folder named through a missing folder, a way back out of it and a link to a path too long for the web view',
    arrange({ root }) {
      // Judged where the walk ends: "new" is not made, and nothing is made at the link's end.
      const outer = path.join(root, 'outer');
      const long = path.join(outer, 'long', 'd'.repeat(100), 'd'.repeat(100), 'd'.repeat(100));
      mkdirSync(long, { recursive: true });
      symlinkSync(long, path.join(outer, 'L'));
      const home = `${outer}/new/../L`;
      return { env: { XDG_DATA_HOME: home }, folder: `${home}/${ID}`,
        reason: `it leads to "${path.join(long, ID)}": its path is too long for the web view (${Buffer.byteLength(path.join(long, ID))} bytes; at most 300)`,
        unchanged: [outer] };
    },
  },
  {
    name: 'a cache folder open to all, not sticky, where the graphics driver and fontconfig would keep their caches',
    arrange({ root, dirs }) {
      const open = path.join(root, 'open-cache');
      mkdirSync(open);
      chmodSync(open, 0o777);
      return { env: { XDG_CACHE_HOME: open, ...uncachedFonts(root) }, folder: path.join(open, ID),
        reason: `the folder "${open}" above it can be written by others`,
        advice: `Make "${open}" writable only by its owner`, unchanged: [open, dirs.home] };
    },
  },
];

// Starts whose pages must run: the web view is made and loads the first page. `guard` is the
// folder the guard must take; `after` checks what the start left once it has ended.
const runningStarts = [
  {
    name: 'fonts that no system cache covers: fontconfig keeps its cache, private, in the program\'s cache folder',
    arrange({ root, dirs }) {
      return {
        env: uncachedFonts(root),
        guard: dirs.runtime,
        after() {
          assert.deepEqual(readdirSync(dirs.cache), [ID]);
          const fonts = path.join(dirs.cache, ID, 'fontconfig');
          assert.ok(readdirSync(fonts).some((name) => name.includes('.cache-')), 'a font cache');
          const open = listTree(fonts).filter((p) => (lstatSync(path.join(fonts, p)).mode & 0o077) !== 0);
          assert.deepEqual([fonts, ...open].map((p) => octalMode(p === fonts ? p : path.join(fonts, p))), ['0700']);
        },
      };
    },
  },
  {
    name: 'the usual folders: the shader cache, if any, is inside the program\'s cache folder',
    arrange({ dirs }) {
      return {
        guard: dirs.runtime,
        after() {
          assert.deepEqual(readdirSync(dirs.cache), [ID]);
          assert.deepEqual(listTree(dirs.home), []);
        },
      };
    },
  },
  {
    name: 'a runtime folder whose path of 137 bytes leaves no room for socket addresses',
    arrange({ root, dirs }) {
      const runtime = path.join(root, 'r'.repeat(137 - root.length - 1));
      mkdirSync(runtime, { mode: 0o700 });
      const temporary = path.join(root, 't');
      mkdirSync(temporary, { mode: 0o700 });
      return {
        env: { XDG_RUNTIME_DIR: runtime, TMPDIR: temporary },
        guard: new RegExp(`^${temporary.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/quorvel-[A-Za-z0-9]{6}$`),
        after() {
          assert.equal(Buffer.byteLength(runtime), 137);
          assert.deepEqual(listTree(runtime), []);
          assert.deepEqual(listTree(dirs.runtime), []);
        },
      };
    },
  },
  {
    name: 'a relative cache folder: it is ignored, and the cache goes under HOME',
    arrange({ dirs }) {
      return {
        env: { XDG_CACHE_HOME: 'rel/cache' },
        guard: dirs.runtime,
        after() {
          assert.ok(statSync(path.join(dirs.home, '.cache', ID)).isDirectory());
          assert.deepEqual(listTree(dirs.cache), []);
        },
      };
    },
  },
  {
    name: 'a data folder under a folder whose access list names another user, masked to read only',
    skip: aclSkip,
    arrange({ root, dirs }) {
      const listed = path.join(root, 'masked');
      mkdirSync(listed, { mode: 0o700 });
      setfacl(listed, `u:${OTHER_UID}:rwx,m::r-x`);
      return {
        env: { XDG_DATA_HOME: listed },
        guard: dirs.runtime,
        after() {
          assert.equal(statSync(path.join(listed, ID)).mode & 0o7777, 0o700);
        },
      };
    },
  },
];

describe('a start in an odd environment', () => {
  let display;
  before(async () => { display = await startDisplay(); });
  after(async () => { await display?.stop(); });

  for (const { name, skip, arrange } of refusedStarts) {
    test(`${name}: is refused in one line, the window says so, nothing is written there or in the working folder`, { skip }, async (t) => {
      const made = caseFolders(t);
      const { env = {}, rawEnv, folder, reason, advice, unchanged = [] } = arrange(made);
      const before = unchanged.map(listTree);
      made.run = startProgram(display, { ...userEnv(made.dirs, display.display), ...env }, { cwd: made.cwd, rawEnv });
      const run = made.run;

      const prefix = `The folder "${bytes(folder)}" is not used: `;
      const suffix = '. Nothing was changed or written there.';
      const line = await whileRunning(run, () => run.stderr().split('\n')
        .find((l) => l.startsWith(prefix) && l.includes(suffix)), 'the refusal on standard error');
      const said = line.slice(prefix.length, line.indexOf(suffix));
      if (reason instanceof RegExp) assert.match(said, reason);
      else assert.equal(said, reason);
      assert.equal(line.slice(line.indexOf(suffix) + suffix.length), advice ? ` ${advice}, then start Quorvel again.` : '');
      assert.match(run.stderr(), /Quorvel cannot open your data\./);

      await whileRunning(run, () => windowsOn(display).length === 1, 'the refusal window');
      assert.deepEqual(webProcesses(run.child.pid), []);
      assert.deepEqual(await closeWindow(display, run), { code: 0, signal: null }, run.stderr());
      assert.deepEqual(listTree(made.cwd), []);
      assert.deepEqual(unchanged.map(listTree), before);
    });
  }

  for (const { name, skip, arrange } of runningStarts) {
    test(`${name}: the pages run and the window closes normally`, { skip }, async (t) => {
      const made = caseFolders(t);
      const { env = {}, guard, after: check } = arrange(made);
      made.run = startProgram(display, { ...userEnv(made.dirs, display.display), ...env }, { cwd: made.cwd });
      const run = made.run;

      await whileRunning(run, () => run.stdout().includes('loaded\n'), 'the first page to load');
      if (guard instanceof RegExp) assert.match(guardFolder(run.child.pid), guard);
      else assert.equal(guardFolder(run.child.pid), guard);
      assert.doesNotMatch(run.stderr(), /is not used/);
      assert.deepEqual(await closeWindow(display, run), { code: 0, signal: null }, run.stderr());
      assert.deepEqual(listTree(made.cwd), []);
      check();
    });
  }
});

// Without a runtime folder, the guard and the web view's run-time files go to a folder the
// program makes in the temporary folder; one that others can write is passed over for /tmp.
describe('a temporary folder open to all and no runtime folder', () => {
  let display;
  let made;

  before(async () => { display = await startDisplay(); });
  after(async () => {
    if (made?.run) await stopOwned(made.run.child);
    await display?.stop();
    if (made) removeUserFolders(made.dirs);
  });

  test('the guard and the web view\'s run-time files keep out of it: they go to a folder of the user\'s in /tmp', async () => {
    made = { dirs: makeUserFolders() };
    const root = realpathSync(made.dirs.root);
    const cwd = path.join(root, 'cwd');
    mkdirSync(cwd);
    const open = path.join(root, 'open-tmp');
    mkdirSync(open);
    chmodSync(open, 0o777);
    const env = { ...userEnv(made.dirs, display.display), TMPDIR: open };
    delete env.XDG_RUNTIME_DIR;

    made.run = startProgram(display, env, { cwd });
    const run = made.run;
    await whileRunning(run, () => run.stdout().includes('loaded\n'), 'the first page to load');
    const guard = guardFolder(run.child.pid);
    assert.match(guard, /^\/tmp\/quorvel-[A-Za-z0-9]{6}$/);
    assert.equal(linkedRunFolder(made.dirs.data), guard);
    assert.equal(octalMode(guard), '0700');
    assert.deepEqual(await closeWindow(display, run), { code: 0, signal: null }, run.stderr());
    assert.deepEqual(listTree(open), []);
    assert.deepEqual(listTree(cwd), []);
  });
});

// The web view is handed the data folder the walk reached: a link put later in place of a folder
// on the way, which ".." then climbs out of, leads none of the pages' storage elsewhere.
describe('a data folder named with ".." after a folder on the way', () => {
  let display;
  let dirs;
  let app;
  before(async () => {
    display = await startDisplay();
    dirs = makeUserFolders();
  });
  after(async () => {
    await app?.stop();
    await display?.stop();
    if (dirs) removeUserFolders(dirs);
  });

  // The IndexedDB databases of the pages' origin under `data`.
  const databases = (data) => listTree(path.join(data, 'storage'))
    .filter((p) => /(^|\/)IndexedDB\/[^/]+$/.test(p)).map((p) => path.basename(p));
  // Left open, so that the network process holds its files.
  const openDatabase = (name) => app.execute(`return await new Promise((resolve, reject) => {
      const request = indexedDB.open(arguments[0]);
      request.onupgradeneeded = () => request.result.createObjectStore('s').put('stored', 'k');
      request.onsuccess = () => { (window.heldDatabases ??= []).push(request.result); resolve(true); };
      request.onerror = () => reject(request.error);
    })`, name);

  test('keeps the pages\' storage in the folder it resolved to, also after the way is changed', async () => {
    const root = realpathSync(dirs.root);
    const other = path.join(root, 'other');
    mkdirSync(other);
    const elsewhere = path.join(root, 'elsewhere');
    mkdirSync(path.join(elsewhere, 'inner'), { recursive: true });
    const data = path.join(root, 'data', ID);

    app = await launchInspected({ display, dirs: { ...dirs, data: `${other}/../data` } });
    await app.execute('await chrome.storage.local.set(arguments[0]); return true', { settings: { biz: { name: 'Bakery' } } });
    assert.ok(await openDatabase('before-the-change'));
    const first = await waitFor(() => { const d = databases(data); return d.length > 0 && d; }, { what: 'the IndexedDB files' });

    // "other/.." now leads to `elsewhere`: a path the web view kept as text would follow it.
    rmdirSync(other);
    symlinkSync(path.join(elsewhere, 'inner'), other);
    assert.ok(await openDatabase('after-the-change'));
    await waitFor(() => databases(data).length > first.length || listTree(elsewhere).length > 1,
      { what: 'the new database\'s files' });
    assert.deepEqual(listTree(elsewhere), ['inner']);
    assert.ok(databases(data).length > first.length);

    // The files the network process holds open lie in the resolved folder.
    const network = processTree(app.program.pid).find((pid) => {
      try { return readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitNetwork'); } catch { return false; }
    });
    const open = readdirSync(`/proc/${network}/fd`).map((fd) => { try { return readlinkSync(`/proc/${network}/fd/${fd}`); } catch { return ''; } })
      .filter((target) => target.includes('IndexedDB'));
    assert.ok(open.length > 0);
    assert.deepEqual(open.filter((target) => !target.startsWith(`${data}/`)), []);
  });
});
