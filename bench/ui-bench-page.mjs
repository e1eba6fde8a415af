// The built page for the Chromium benchmarks: reads `<build_dir> [count]` from the command line and
// points the browser-test harness at the build's ui-dist (import the harness after calling this).
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';

export function useBuiltPage(script, countName, defaultCount) {
  const build = process.argv[2];
  if (!build) {
    console.error(`usage: node bench/${script} <build_dir> [${countName}]`);
    process.exit(2);
  }
  process.env.TESSARYN_UI_DIST = resolve(build, 'ui-dist');
  if (!existsSync(resolve(process.env.TESSARYN_UI_DIST, 'index.html'))) {
    console.error(`bench: no built page in ${process.env.TESSARYN_UI_DIST}; build first`);
    process.exit(1);
  }
  return { build, count: Number(process.argv[3] || defaultCount) };
}
