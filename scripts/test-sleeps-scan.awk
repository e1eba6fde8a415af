# Prints "file:line:text" for each fixed sleep of a test (sleep_for, sleep(, usleep(, setTimeout(,
# waitForTimeout() that is not part of a bounded wait for a condition: a loop whose head is on the
# sleep's line or on one of the ten lines before it (while/for/do), or a wait with a deadline.
# A line that says why it sleeps ("// fixed sleep: <why>") is printed with its reason.
FNR == 1 { for (i in prev) delete prev[i] }
{
  line = $0
  if (line ~ /(sleep_for|[^a-z_.]sleep|usleep|setTimeout|waitForTimeout)[ \t]*\(/ && line !~ /^[ \t]*(\/\/|\*)/ &&
      line !~ /clearTimeout/) {
    bounded = 0
    ctx = line
    for (k = 1; k <= 10; k++) if ((FNR - k) in prev) ctx = prev[FNR - k] "\n" ctx
    if (ctx ~ /(^|[^A-Za-z0-9_])(while|for)[ \t]*\(|(^|[^A-Za-z0-9_])do[ \t]*\{|deadline|[^A-Za-z0-9_]until[A-Za-z_]*\(/) bounded = 1
    if (match(line, /fixed sleep: .*/)) print FILENAME ":" FNR ": " substr(line, RSTART)
    else if (!bounded) print FILENAME ":" FNR ":" line
  }
  prev[FNR] = line
  delete prev[FNR - 11]
}
