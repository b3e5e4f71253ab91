// A node:test reporter that writes one JSON line for each test or suite that ran or was skipped:
// its file, name, outcome ("pass", "fail" or "skip") and, for a skip, its reason. The tier's
// summary counts the skips; .ci/run runs them again as root and checks from these lines that
// each one ran there. A test left out by --test-name-pattern was neither run nor skipped.
const leftOutByPattern = 'test name does not match pattern';

export default async function* resultsReporter(source) {
  for await (const { type, data } of source) {
    if (type !== 'test:pass' && type !== 'test:fail') continue;
    if (data.skip === leftOutByPattern) continue;
    const outcome = data.skip ? 'skip' : type === 'test:pass' ? 'pass' : 'fail';
    const reason = typeof data.skip === 'string' ? data.skip : '';
    yield JSON.stringify({ file: data.file, name: data.name, outcome, reason }) + '\n';
  }
}
