// A node:test reporter that writes one JSON line for each test or suite that was skipped: its
// file, name and reason. scripts/test.sh prints them in the tier's summary; .ci/run runs them
// again as root. A test left out by --test-name-pattern was not skipped on its own account.
const leftOutByPattern = 'test name does not match pattern';

export default async function* skipReporter(source) {
  for await (const { type, data } of source) {
    if (type !== 'test:pass' && type !== 'test:fail') continue;
    if (!data.skip || data.skip === leftOutByPattern) continue;
    const reason = data.skip === true ? '' : String(data.skip);
    yield JSON.stringify({ file: data.file, name: data.name, reason }) + '\n';
  }
}
