# Prints "file:line:text" for each fixed sleep of a test (sleep_for, sleep(, usleep(, setTimeout(,
# waitForTimeout() that is not part of a bounded wait for a condition: a sleep inside a loop (its head
# on the sleep's line, or a head among the thirty lines before it that encloses the sleep: indented less
# than the sleep and than every enclosing line between them), or a wait with a deadline on its line.
# A statement after a loop has ended, at the loop's own depth, is not inside it.
# A line that says why it sleeps ("// fixed sleep: <why>") is printed with its reason.
function indent(text) {
  match(text, /^[ \t]*/)
  return RLENGTH
}
function loop_head(text) {
  return text ~ /(^|[^A-Za-z0-9_])(while|for)[ \t]*\(|(^|[^A-Za-z0-9_])do[ \t]*\{/
}
FNR == 1 { for (i in prev) delete prev[i] }
{
  line = $0
  if (line ~ /(sleep_for|[^a-z_.]sleep|usleep|setTimeout|waitForTimeout)[ \t]*\(/ && line !~ /^[ \t]*(\/\/|\*)/ &&
      line !~ /clearTimeout/) {
    bounded = loop_head(line) || line ~ /deadline|[^A-Za-z0-9_]until[A-Za-z_]*\(/
    depth = indent(line)
    for (k = 1; k <= 30 && !bounded; k++) {
      if (!((FNR - k) in prev)) break
      above = prev[FNR - k]
      if (above ~ /^[ \t]*$/ || indent(above) >= depth) continue
      if (loop_head(above)) bounded = 1
      depth = indent(above)
    }
    if (match(line, /fixed sleep: .*/)) print FILENAME ":" FNR ": " substr(line, RSTART)
    else if (!bounded) print FILENAME ":" FNR ":" line
  }
  prev[FNR] = line
  delete prev[FNR - 31]
}
