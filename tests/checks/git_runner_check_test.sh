#!/usr/bin/env bash
# scripts/check-git-runner.sh on a copy of the source tree: the copy as it is passes; each planted way
# of starting git outside services/git fails and names its file; the forms that start no local git
# (a remote command, a comment, a test) pass.
set -uo pipefail
src="$(cd "$(dirname "$0")/../.." && pwd)"
check="$src/scripts/check-git-runner.sh"
. "$src/tests/checks/planted.sh"

mkdir -p "$work/tree"
for d in server platform shell/desktop; do
  [ -d "$src/$d" ] || continue
  mkdir -p "$work/tree/$(dirname "$d")"
  cp -r "$src/$d" "$work/tree/$d"
done
out="$("$check" "$work/tree" 2>&1)" || fail "the unchanged copy is refused: $out"

plant_cases "$check" "$work/tree" server/features/planted/planted.cc <<'CASES'
refused|  launch.argv = {"git", "--no-pager", "status"};
refused|  process::run_to_completion(process::SpawnSpec{.argv = {"git"}}, 1s);
refused|  std::vector<std::string> argv{"/usr/bin/git", "log"};
refused|  argv.push_back("git");
refused|  FILE* f = popen("git status --porcelain", "r");
refused|  std::system("git fetch origin");
refused|  execlp("git", "git", "status", nullptr);
refused|  launch.argv = {"/usr/bin/env", "git", "status"};
refused|  launch.argv = {"/bin/sh", "-c", "git status --porcelain"};
refused|  launch.argv = {"bash", "-c", "cd /srv/app && git pull"};
passed|  launch.argv = {"git-credential-helper", "get"};
passed|  remote::Command{"git", "init", "--bare"};
passed|  Command c{"git", "-c", "protocol.ext.allow=never"};
passed|  run_git(root, {"-c", "user.name=Tessaryn", "commit"});
passed|  Command{"bash", "-c", "git init --bare"};
passed|  // launch.argv = {"git", "status"};
passed|  for (const char* p : {"ext", "file", "git", "ssh"}) use(p);
passed|  throw std::runtime_error("git fetch failed");
CASES

# Tests may run git to set up their fixtures.
mkdir -p "$work/tree/server/features/planted"
printf '%s\n' '  launch.argv = {"git", "init"};' > "$work/tree/server/features/planted/planted_test.cc"
"$check" "$work/tree" >/dev/null 2>&1 || fail "a test file's git run was refused"

finish "git runner check: every planted case answered as expected"
