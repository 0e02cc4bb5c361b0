// Runs one WebDriver suite, or reports it skipped (77) without a display.
import { spawnSync } from 'node:child_process';

if (!process.env.DISPLAY) {
  console.log('no DISPLAY: skipped (scripts/test.sh runs these under Xvfb)');
  process.exit(77);
}
const r = spawnSync(process.execPath, ['--test', '--test-reporter=spec', process.argv[2]], { stdio: 'inherit' });
process.exit(r.status ?? 1);
