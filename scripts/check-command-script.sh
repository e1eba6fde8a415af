#!/usr/bin/env bash
# Fails when backend code hands remote::Command::script anything but fixed text: a string literal (raw
# or not, several in a row) or a named constant (kSomething). A value goes into a remote command as a
# Word of the builder (services/remote/command.h), which quotes it when the command is rendered; text
# pieced together around values is how a value ends up unquoted.
#
# Files listed below as "<file> <calls> <why>" may make that many such calls and are printed on every
# run; a listed file making more, or fewer, fails the check, so the list never outlives what it names.
# The builder's own home (services/remote/command.h, .cc) and tests (*_test.cc, *_testing.h,
# server/tests/) are not checked. Usage: check-command-script.sh [root]
set -euo pipefail
. "$(dirname "$0")/checks-common.sh"
check_root check-command-script "${1:-}"

listed=$(
  cat <<'EOF_LIST'
server/services/remote/ssh_executor.cc 2 the executor: the text it runs is a command the builder rendered, wrapped whole for sudo
server/features/mcp/server_tools.cc 1 the command tool runs the text its caller typed, as typed, on the caller's own connection
server/services/deploy_kit/steps.cc 1 the archive checks are built by the builder and kept one script, so that chained they stay on lines of their own
EOF_LIST
)

[ -d server ] || exit 0
mapfile -t files < <(grep -rlE 'Command::script[[:space:]]*\(' server --include='*.cc' --include='*.h' |
  grep -vE '(_test\.cc|_testing\.h)$' | grep -vE '^server/tests/' |
  grep -vE '^server/services/remote/command\.(cc|h)$' | sort || true)

# file:line:text of each call whose argument is not fixed text.
unfixed_calls() {
  perl -0777 -ne '
    my $text = $_;
    while ($text =~ /Command::script\s*\(/g) {
      my $at = pos($text);
      my $start = $-[0];
      my $line_start = rindex($text, "\n", $start) + 1;
      my $line = substr($text, $line_start, index($text . "\n", "\n", $start) - $line_start);
      next if $line =~ m{^\s*//};
      my $rest = substr($text, $at);
      my $literal = qr{(?:(?:u8|[LuU])?R"([^(\s"]*)\((?s:.*?)\)\g{-1}"|"(?:[^"\\\n]|\\.)*")};
      next if $rest =~ /\A\s*(?:$literal\s*)+\)/;
      next if $rest =~ /\A\s*(?:[A-Za-z_][A-Za-z0-9_]*::)*k[A-Z][A-Za-z0-9_]*\s*\)/;
      my $n = (substr($text, 0, $start) =~ tr/\n//) + 1;
      $line =~ s/^\s+//;
      print "$ARGV:$n:$line\n";
    }
  ' "$1"
}

failed=0
for f in "${files[@]}"; do
  mapfile -t hits < <(unfixed_calls "$f")
  entry=$(grep -E "^$f " <<<"$listed" || true)
  if [ -n "$entry" ]; then
    allowed=$(cut -d' ' -f2 <<<"$entry")
    if [ "${#hits[@]}" -eq "$allowed" ]; then
      echo "listed: $(cut -d' ' -f3- <<<"$entry")"
      printf '  %s\n' "${hits[@]}"
      continue
    fi
    if [ "${#hits[@]}" -lt "$allowed" ]; then
      echo "$f: makes ${#hits[@]} of its $allowed listed calls: change its line in scripts/check-command-script.sh"
      failed=1
      continue
    fi
  fi
  [ "${#hits[@]}" -gt 0 ] || continue
  echo "remote::Command::script given text built around values (pass each value as a Word of services/remote/command.h):"
  printf '  %s\n' "${hits[@]}"
  failed=1
done
while read -r f _; do
  [ -n "$f" ] || continue
  if ! check_among "$f" "${files[@]}"; then
    echo "$f: listed but makes no such call: remove its line from scripts/check-command-script.sh"
    failed=1
  fi
done <<<"$listed"
[ "$failed" -eq 0 ] || exit 1
echo "command script check: remote::Command::script is given fixed text only"
