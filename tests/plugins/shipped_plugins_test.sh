#!/usr/bin/env bash
# The plugins shipped in plugins/, each run as the backend runs it (its script, inputs as
# PLUGIN_INPUT_* variables, files as arguments) on real input: folders, a project with a lock file,
# PNG images read back with ImageMagick. Without ImageMagick the image cases are skipped, never passed.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
plugins="$root/plugins"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
passed=0
failed=0
check() {  # check NAME CONDITION-EXIT-CODE DETAIL
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s\n%s\n' "$1" "$3"
  fi
}
# run PLUGIN [VAR=VALUE...] [-- FILES...]: the plugin's output (stdout and stderr) in $out, exit code in $code.
run() {
  local plugin=$1
  shift
  local vars=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do vars+=("$1"); shift; done
  [ "${1:-}" = "--" ] && shift
  out=$(cd "$plugins/$plugin" && env "${vars[@]}" bash "$(jq -r .script plugin.json 2>/dev/null || echo run.sh)" "$@" 2>&1)
  code=$?
}
has() { grep -qF -- "$1" <<<"$out"; }

# Every manifest names its script, which exists and is executable, and has the required fields.
for dir in "$plugins"/*/; do
  id=$(basename "$dir")
  ok=$(node -e '
    const m = require(process.argv[1] + "/plugin.json");
    const fs = require("fs");
    const miss = ["id", "name", "description", "script"].filter((k) => !m[k]);
    if (m.id !== process.argv[2]) miss.push("id equals folder");
    if (!fs.existsSync(process.argv[1] + "/" + m.script) || !(fs.statSync(process.argv[1] + "/" + m.script).mode & 0o100)) miss.push("executable script");
    console.log(miss.join(","));' "$dir" "$id")
  check "$id manifest" "$([ -z "$ok" ]; echo $?)" "missing: $ok"
done
count=$(find "$plugins" -mindepth 2 -maxdepth 2 -name plugin.json | wc -l)
check "five shipped plugins" "$([ "$count" -eq 5 ]; echo $?)" "found $count"

# Disk Usage and File Stats on a folder of known content.
mkdir -p "$tmp/site/assets/img" "$tmp/site/src" "$tmp/site/node_modules/dep"
head -c 300000 /dev/zero >"$tmp/site/assets/img/hero.png"
printf 'one\ntwo\nthree\n' >"$tmp/site/src/app.ts"
printf '# Site\n' >"$tmp/site/README.md"
printf 'module.exports = 1;\n' >"$tmp/site/node_modules/dep/index.js"
run disk-usage PLUGIN_INPUT_FOLDER="$tmp/site" PLUGIN_INPUT_DEPTH=2
check "disk usage lists the largest folder first" "$([ $code -eq 0 ] && sed -n 3p <<<"$out" | grep -q "$tmp/site\$" && sed -n 4p <<<"$out" | grep -q "$tmp/site/assets\$"; echo $?)" "$out"
check "disk usage names the disk" "$(has "Disk "; echo $?)" "$out"
for bad in "PLUGIN_INPUT_FOLDER=$tmp/none|no such folder" "PLUGIN_INPUT_FOLDER=$tmp/site PLUGIN_INPUT_DEPTH=9|Folder depth must be a whole number from 1 to 4" "PLUGIN_INPUT_FOLDER=|choose the folder"; do
  IFS='|' read -r vars why <<<"$bad"
  # shellcheck disable=SC2086
  run disk-usage $vars
  check "disk usage refuses: $why" "$([ $code -eq 2 ] && has "$why"; echo $?)" "$out"
done

run file-stats PLUGIN_INPUT_FOLDER="$tmp/site" PLUGIN_INPUT_SKIP_VENDORED=True
check "file stats counts by type, vendored left out" "$([ $code -eq 0 ] && has "Total: 3 files" && has "Text: 2 files, 4 lines" && grep -q '^\.png  *1 ' <<<"$out"; echo $?)" "$out"
run file-stats PLUGIN_INPUT_FOLDER="$tmp/site" PLUGIN_INPUT_SKIP_VENDORED=False PLUGIN_INPUT_LARGEST=1
check "file stats with node_modules and one largest file" "$([ $code -eq 0 ] && has "Total: 4 files" && [ "$(grep -A1 'Largest files:' <<<"$out" | tail -n 1 | awk '{print $2}')" = assets/img/hero.png ]; echo $?)" "$out"

# Dependency Audit in a project: a lock file out of step, an unchecked source, an unpinned requirement.
mkdir -p "$tmp/project/web"
cat >"$tmp/project/web/package.json" <<'JSON'
{ "name": "web", "version": "1.0.0", "dependencies": { "is-number": "7.0.0", "left-pad": "github:someone/left-pad", "later": "^1.0.0" } }
JSON
cat >"$tmp/project/web/package-lock.json" <<'JSON'
{ "name": "web", "version": "1.0.0", "lockfileVersion": 3, "requires": true,
  "packages": { "": { "name": "web", "version": "1.0.0", "dependencies": { "is-number": "7.0.0" } },
                "node_modules/is-number": { "version": "7.0.0", "resolved": "https://registry.npmjs.org/is-number/-/is-number-7.0.0.tgz" } } }
JSON
printf 'flask==3.0.0\nrequests>=2\n' >"$tmp/project/requirements.txt"
run dependency-audit TESSARYN_PROJECT_DIR="$tmp/project" PLUGIN_INPUT_ADVISORIES=False
check "dependency audit findings" "$([ $code -eq 1 ] && has "1 locked packages" && has "left-pad (dependencies) comes from github:someone/left-pad" &&
  has "later is in package.json but not in the lock file" && has "requests>=2 is not pinned" && has "Summary: 2 manifests, 4 findings, 0 checks"; echo $?)" "$out"
printf '{ "name": "clean", "version": "1.0.0" }\n' >"$tmp/clean.json"
mkdir -p "$tmp/clean" && cp "$tmp/clean.json" "$tmp/clean/package.json"
printf '{ "name": "clean", "lockfileVersion": 3, "packages": { "": { "name": "clean" } } }\n' >"$tmp/clean/package-lock.json"
run dependency-audit PLUGIN_INPUT_FOLDER="$tmp/clean" PLUGIN_INPUT_ADVISORIES=False
check "dependency audit of a clean project" "$([ $code -eq 0 ] && has "Summary: 1 manifests, 0 findings"; echo $?)" "$out"
run dependency-audit PLUGIN_INPUT_FOLDER="$tmp/site/assets"
check "dependency audit with nothing to audit" "$([ $code -eq 2 ] && has "nothing to audit"; echo $?)" "$out"
# Asked to reach the advisory service: it either answers or the run says it could not (never silent).
run dependency-audit PLUGIN_INPUT_FOLDER="$tmp/clean" PLUGIN_INPUT_ADVISORIES=True
check "dependency audit asks npm audit" "$( (has "npm audit: no known vulnerabilities" && [ $code -eq 0 ]) || (has "npm audit could not ask the advisory service" && [ $code -eq 1 ]); echo $?)" "$out"

# The image plugins on a 40x20 PNG whose left quarter is blue, read back with ImageMagick.
if convert -version 2>/dev/null | head -n 1 | grep -q '^Version: ImageMagick'; then
  mkdir -p "$tmp/up"
  convert -size 40x20 xc:red -fill blue -draw "rectangle 0,0 9,19" "$tmp/up/flag.png"
  size() { convert "$1" -format '%wx%h' info:; }
  pixel() { convert "$1" -format "%[pixel:p{$2}]" info:; }
  run image-resize PLUGIN_INPUT_WIDTH=20 PLUGIN_INPUT_HEIGHT=0 -- "$tmp/up/flag.png"
  check "resize to a width keeps proportions" "$([ $code -eq 0 ] && [ "$(size "$tmp/up/flag-20x10.png")" = 20x10 ]; echo $?)" "$out"
  run image-resize PLUGIN_INPUT_WIDTH=10 PLUGIN_INPUT_HEIGHT=30 PLUGIN_INPUT_KEEP_ASPECT=False -- "$tmp/up/flag.png"
  check "resize to an exact size" "$([ $code -eq 0 ] && [ "$(size "$tmp/up/flag-10x30.png")" = 10x30 ]; echo $?)" "$out"
  run image-resize PLUGIN_INPUT_WIDTH=0 -- "$tmp/up/flag.png"
  check "resize refuses a zero width" "$([ $code -eq 2 ] && has "Width must be a whole number from 1 to 20000"; echo $?)" "$out"
  run mirror-image PLUGIN_INPUT_DIRECTION=horizontal -- "$tmp/up/flag.png"
  check "mirror left to right" "$([ $code -eq 0 ] && [ "$(pixel "$tmp/up/flag-mirrored.png" 0,0)" = "srgb(255,0,0)" ] && [ "$(pixel "$tmp/up/flag-mirrored.png" 39,0)" = "srgb(0,0,255)" ]; echo $?)" "$out"
  printf 'not an image' >"$tmp/up/broken.png"
  run mirror-image -- "$tmp/up/broken.png"
  check "mirror of a file that is no image" "$([ $code -eq 2 ] && has "1 of 1 images could not be mirrored"; echo $?)" "$out"
else
  echo "SKIP image cases: ImageMagick is not installed"
fi
# Without ImageMagick on PATH the image plugins refuse with how to install it.
mkdir -p "$tmp/bin"
for tool in bash env basename dirname head grep mv rm cat jq; do
  found=$(command -v "$tool") && ln -sf "$found" "$tmp/bin/$tool"
done
for plugin in image-resize mirror-image; do
  out=$(cd "$plugins/$plugin" && PATH="$tmp/bin" "$tmp/bin/bash" run.sh "$tmp/up/flag.png" 2>&1)
  code=$?
  check "$plugin without ImageMagick" "$([ $code -eq 2 ] && has "ImageMagick is not installed" && has "apt-get install imagemagick"; echo $?)" "$out"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
