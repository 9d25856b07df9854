// Runs one browser spec file with node's test runner. Exits 77 (skipped) with the reason when
// chromium, playwright-core or the test cluster is missing, unless KORVANE_REQUIRE_PG is set:
// then a missing piece is a failure, so that CI never passes without running the browser.
import { spawnSync } from 'node:child_process';
import { missingPrerequisites } from './harness.mjs';

const spec = process.argv[2];
if (!spec) {
  console.error('usage: node run.mjs <file.spec.mjs>');
  process.exit(2);
}
const missing = missingPrerequisites();
if (missing.length) {
  const what = `browser tests need ${missing.join(', ')}`;
  if (process.env.KORVANE_REQUIRE_PG) {
    console.error(`FAIL: ${what}, and KORVANE_REQUIRE_PG is set`);
    process.exit(1);
  }
  console.log(`SKIPPED: ${what}`);
  process.exit(77);
}
const r = spawnSync(process.execPath, ['--test', '--test-reporter=spec', '--test-timeout=240000', spec], {
  stdio: 'inherit',
});
process.exit(r.status ?? 1);
