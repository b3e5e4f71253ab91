/*
 * Checks build_app_context on an empty asset table: the identity and version fields, the main
 * window's settings, the content security policy, and that the context points at the table it was
 * given. The second test writes the context's two page scripts and a node driver into its own
 * temporary folder, runs node on the driver and expects exactly its closing line. The driver loads
 * each script twice into one vm context. It then checks the invoke call, that the global cannot be
 * replaced, the opener call and a table of click cases, where a click must be prevented exactly
 * when it opens something. Without node the second test is skipped.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/app_context.h"
#include "support/temp_folder.h"

using namespace quorvel;

namespace {

// Named, not a temporary, so its address can be compared with context.assets and stays valid while
// the context lives.
const AssetTable empty_table{};

TEST(AppContext, IdentityWindowAndPolicy) {
    const AppContext context = build_app_context(empty_table);
    EXPECT_EQ(context.product_name, "Quorvel");
    EXPECT_EQ(context.version_text, "1.0.5");
    EXPECT_EQ(context.version.major, 1u);
    EXPECT_EQ(context.version.minor, 0u);
    EXPECT_EQ(context.version.patch, 5u);
    EXPECT_EQ(context.identifier, "com.quorvel.desktop");
    EXPECT_EQ(context.package_name, "quorvel-desktop");
    EXPECT_EQ(context.package_description, "Quorvel app for Android, iPhone, Windows and macOS");
    // Compares addresses: the context keeps a pointer to the caller's table rather than a copy, so
    // the table has to outlive it.
    EXPECT_EQ(context.assets, &empty_table);

    const WindowSettings &w = context.main_window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.page, "hub.html");
    EXPECT_EQ(w.title, "Quorvel");
    EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1360, 900));
    EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(980, 650));
    // A single expectation covers all eight flags, so a failure does not name the flag that was
    // off.
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations &&
                w.visible && w.focused && w.file_drop);
    EXPECT_FALSE(w.zoom_hotkeys);

    // Both the length and the exact text must match.
    EXPECT_EQ(context.content_security_policy.size(), 381u);
    EXPECT_EQ(context.content_security_policy,
              "default-src 'self'; script-src 'self' https://accounts.google.com; style-src "
              "'self' 'unsafe-inline'; img-src 'self' data: blob: https://*.googleusercontent.com; "
              "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost https: "
              "http://localhost:* http://127.0.0.1:*; frame-src 'self' blob: "
              "https://accounts.google.com; object-src 'none'; base-uri 'none'; form-action "
              "'none'");
}

// The two page scripts run in node against a small stand-in of the window and its events.
constexpr const char *script_driver = R"js(
import { readFileSync } from 'node:fs';
import assert from 'node:assert/strict';
import vm from 'node:vm';

const dir = process.argv[2];
// Values made inside the script's realm compare by their JSON.
const same = (actual, expected, message) =>
  assert.equal(JSON.stringify(actual), JSON.stringify(expected), message);
const calls = [];
let listener = null;
const window = {
  addEventListener(type, fn) { assert.equal(type, 'click'); listener = fn; },
  __QUORVEL_IPC__(cmd, args) {
    calls.push([cmd, args]);
    if (cmd === 'fails') return Promise.resolve({ err: 'Command fails not found' });
    if (cmd === 'nothing') return Promise.resolve({ ok: null });
    return Promise.resolve({ ok: { cmd, args } });
  },
};
window.window = window;
const document = { baseURI: 'http://127.0.0.1:1/hub.html' };
const context = vm.createContext({ window, document, URL });
for (const name of ['global.js', 'links.js', 'global.js', 'links.js']) {
  vm.runInContext(readFileSync(`${dir}/${name}`, 'utf8'), context);
}
const q = window.__QUORVEL__;
same(await q.core.invoke('x'), { cmd: 'x', args: {} });
assert.equal(await q.core.invoke('nothing', { a: 1 }), null);
await assert.rejects(q.core.invoke('fails'), (e) => e === 'Command fails not found');
assert.throws(() => { window.__QUORVEL__ = 'replaced'; }, TypeError);
assert.equal(window.__QUORVEL__, q);
await q.opener.openUrl('https://example.com/');
same(calls.at(-1), ['plugin:opener|open_url', { url: 'https://example.com/' }]);

function anchor(attrs, tagName = 'A') {
  return { tagName, getAttribute: (n) => (n in attrs ? attrs[n] : null) };
}
function click(path, init = {}) {
  let prevented = false;
  const event = { button: 0, defaultPrevented: false, metaKey: false, altKey: false,
    ctrlKey: false, shiftKey: false, ...init, composedPath: () => path,
    preventDefault() { prevented = true; } };
  const before = calls.length;
  listener(event);
  const opened = calls.slice(before).map(([, a]) => a.url);
  return { prevented, opened };
}
const blank = anchor({ href: 'https://example.com/x', target: '_blank' });
const plain = anchor({ href: 'https://example.com/y' });
const mail = anchor({ href: 'mailto:a@example.com' });
const cases = [
  [[blank], {}, ['https://example.com/x']],
  [[{ tagName: 'SPAN' }, blank, plain], {}, ['https://example.com/x']],
  [[plain, blank], {}, []],
  [[plain], { ctrlKey: true }, ['https://example.com/y']],
  [[plain], { shiftKey: true }, ['https://example.com/y']],
  [[mail], { ctrlKey: true }, ['mailto:a@example.com']],
  [[anchor({ href: 'tel:+1', target: '_blank' })], {}, ['tel:+1']],
  [[anchor({ href: 'sub/page.html', target: '_blank' })], {}, ['http://127.0.0.1:1/sub/page.html']],
  [[anchor({ href: 'blob:http://x/1' })], { ctrlKey: true }, []],
  [[anchor({ href: 'data:text/plain,x' })], { ctrlKey: true }, []],
  [[anchor({ href: 'javascript:void 0', target: '_blank' })], {}, []],
  [[anchor({ target: '_blank' })], {}, []],
  [[blank], { button: 1 }, []],
  [[blank], { defaultPrevented: true }, []],
  [[blank], { metaKey: true }, []],
  [[blank], { altKey: true }, []],
  [[{ tagName: 'DIV' }], { ctrlKey: true }, []],
];
for (const [path, init, expected] of cases) {
  const result = click(path, init);
  same(result.opened, expected, JSON.stringify([path, init]));
  assert.equal(result.prevented, expected.length > 0);
}
await new Promise((r) => setTimeout(r, 0));
console.log('scripts ok');
)js";

TEST(AppContext, PageScriptsBehave) {
    // std::system runs the command through the shell; any nonzero status, such as node not being
    // found, skips rather than fails.
    if (std::system("node --version > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "node is not installed";
    }
    const AppContext context = build_app_context(empty_table);
    // A folder of its own (another run at the same time must not share or remove it).
    const TempFolder temp;
    const auto &dir = temp.path();
    // Each ofstream is a temporary, so it flushes and closes at the end of its statement and the
    // file is complete before node reads it.
    std::ofstream(dir / "global.js") << context.global_object_script;
    std::ofstream(dir / "links.js") << context.link_click_script;
    // The .mjs name makes node load the driver as an ES module, which its import statements and
    // top-level await require.
    std::ofstream(dir / "driver.mjs") << script_driver;
    // The folder path becomes the driver's process.argv[2]; 2>&1 sends node's errors and assertion
    // messages into the captured output.
    const std::string command =
        "node " + (dir / "driver.mjs").string() + " " + dir.string() + " 2>&1";
    std::string output;
    // When popen fails nothing is read, output stays empty and the final expectation fails.
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (auto n = fread(buffer, 1, sizeof buffer, pipe)) {
            output.append(buffer, n);
        }
        // pclose yields node's exit status, nonzero when an assertion threw; the captured output
        // is attached to explain why.
        EXPECT_EQ(pclose(pipe), 0) << output;
    }
    // An exact match, so any extra line, including a warning on stderr, fails the test too.
    EXPECT_EQ(output, "scripts ok\n");
}

} // namespace
