#!/usr/bin/env bash
# Fails when backend, shell or platform code decides "does this path lie inside that folder" anywhere
# but the one rule (platform/app_paths.h: app_paths::lies_within), which compares normalised path
# components, so that "/a/bc" is never inside "/a/b" and "/a/b/../c" never inside "/a/b".
#
# Looks for the hand-made forms: the first component of a relative path compared with ".."
# (*rel.begin() == ".."), a text prefix of a path's string (starts_with/rfind/compare/find == 0 on
# .string(); a file name against a literal is a name, not a folder), std::mismatch, and a function of its own named for containment (is_within, is_under,
# is_inside, lies_within, ...). Tests (*_test.cc, *_testing.h, server/tests/) are not checked.
# Usage: check-path-within.sh [root]
set -euo pipefail
. "$(dirname "$0")/checks-common.sh"
check_root check-path-within "${1:-}"

pattern='begin\(\)[[:space:]]*[!=]=[[:space:]]*"\.\."|"\.\."[[:space:]]*[!=]=[[:space:]]*\*'
arg='([^();]|\([^();]*\))*'  # an argument list, with calls one level deep
pattern+="|(starts_with|rfind|compare)\\(${arg}\\.(string|generic_string|native|u8string)\\(\\)"
pattern+="|\\.find\\(${arg}\\.(string|generic_string|native)\\(\\)\\)[[:space:]]*==[[:space:]]*0"
pattern+='|std::mismatch[[:space:]]*\('
pattern+='|bool[[:space:]]+(is_within|is_under|lies_within|lies_in|is_inside|inside_of|is_subpath|is_sub_path|path_inside|under_root|inside_root|within_root|is_contained|contained_in|is_descendant)[[:space:]]*\('
mapfile -t hits < <(check_scan "$pattern" "${check_dirs[@]}" | grep -vE '^platform/app_paths\.(cc|h):' |
  grep -vE '(filename|stem|extension)\(\)\.(string|native)\(\),[[:space:]]*"[^"]*"\)')
check_verdict "path containment decided outside the one rule (use platform/app_paths.h: app_paths::lies_within):" \
  "path containment check: every \"is this path inside that folder\" goes through app_paths::lies_within" "${hits[@]}"
