# Archive checks shared by the two updater scripts (sourced, not run). The archive is a gzip tar.
# Every member is listed and checked before anything is extracted: absolute names, ".." parts,
# links of any kind, devices, fifos, repeated names and members under .git are refused, and the
# member count and total size are capped.

TESSARYN_ARCHIVE_MAX_MEMBERS=${TESSARYN_ARCHIVE_MAX_MEMBERS:-50000}
TESSARYN_ARCHIVE_MAX_BYTES=${TESSARYN_ARCHIVE_MAX_BYTES:-4294967296}

# check_archive ARCHIVE: prints why the archive is refused and returns 1, or returns 0.
check_archive() {
  local archive=$1 names types
  names=$(LC_ALL=C tar --absolute-names --quoting-style=escape -tzf "$archive" 2>&1) || {
    printf 'cannot list the archive: %s\n' "$names"
    return 1
  }
  types=$(LC_ALL=C tar --absolute-names --quoting-style=escape -tvzf "$archive" 2>&1) || {
    printf 'cannot list the archive: %s\n' "$types"
    return 1
  }
  printf '%s\n' "$names" | LC_ALL=C awk -v max="$TESSARYN_ARCHIVE_MAX_MEMBERS" '
    { name = $0; sub(/\/$/, "", name); sub(/^\.\//, "", name) }
    name == "" || name == "." { next }
    /^\// { print "absolute member: " $0; bad = 1; exit }
    /(^|\/)\.\.(\/|$)/ { print "member leaves the tree: " $0; bad = 1; exit }
    /\\/ { print "member name with escapes: " $0; bad = 1; exit }
    name ~ /(^|\/)\.git(\/|$)/ { print "member inside .git: " $0; bad = 1; exit }
    seen[name]++ { print "repeated member: " $0; bad = 1; exit }
    { count++ }
    count > max { print "more than " max " members"; bad = 1; exit }
    END { exit bad }' || return 1
  printf '%s\n' "$types" | LC_ALL=C awk -v max="$TESSARYN_ARCHIVE_MAX_BYTES" '
    { kind = substr($0, 1, 1) }
    kind == "l" || kind == "h" { print "link member: " $0; bad = 1; exit }
    kind != "-" && kind != "d" { print "special member: " $0; bad = 1; exit }
    { total += $3 }
    total > max { print "archive larger than " max " bytes"; bad = 1; exit }
    END { exit bad }' || return 1
}

# extract_archive ARCHIVE FOLDER: checks, then extracts into the empty FOLDER; afterwards the folder
# holds nothing but plain files and folders.
extract_archive() {
  local archive=$1 into=$2 why
  why=$(check_archive "$archive") || {
    printf '%s\n' "$why"
    return 1
  }
  why=$(tar -xzf "$archive" -C "$into" --no-same-owner --delay-directory-restore 2>&1) || {
    printf 'extraction failed: %s\n' "$why"
    return 1
  }
  why=$(find "$into" ! -type f ! -type d -print -quit)
  if [ -n "$why" ]; then
    printf 'unexpected file type after extraction: %s\n' "$why"
    return 1
  fi
}

# tree_root FOLDER MARKER: the folder itself when it holds MARKER, else its only sub-folder when that does.
tree_root() {
  local dir=$1 marker=$2 entries
  if [ -e "$dir/$marker" ]; then
    printf '%s\n' "$dir"
    return 0
  fi
  entries=("$dir"/* "$dir"/.[!.]*)
  local found=()
  for e in "${entries[@]}"; do [ -e "$e" ] && found+=("$e"); done
  if [ "${#found[@]}" -eq 1 ] && [ -d "${found[0]}" ] && [ -e "${found[0]}/$marker" ]; then
    printf '%s\n' "${found[0]}"
    return 0
  fi
  return 1
}

# process_alive PID: whether the process runs (one that has ended but is not reaped yet does not).
process_alive() {
  kill -0 "$1" 2>/dev/null || return 1
  case $(sed -n 's/^.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null) in Z | X) return 1 ;; esac
  return 0
}

# wait_for_exit PID SECONDS: returns 0 once the process has ended, 1 when it still runs.
wait_for_exit() {
  local pid=$1 left=$(($2 * 10))
  while process_alive "$pid"; do
    [ "$left" -le 0 ] && return 1
    left=$((left - 1))
    sleep 0.1
  done
  return 0
}
