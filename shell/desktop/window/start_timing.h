// How long the program takes from start to the main page loaded (the web view's load-finished), for
// `bench/shell_start.sh` and the test probe. With TESSARYN_SHELL_TIMING set to a non-empty value the
// shell prints one line on standard error when the first load ends:
//   tessaryn timing: main page loaded <ms since main()> ms, monotonic <CLOCK_MONOTONIC in us> us
// ("main page failed to load" instead when the load failed), so that a caller that knows when it
// started the program can take the whole time, process start and library loading included.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>

namespace tessaryn::shell {

// The start of the clock; main() calls it first thing.
void note_program_start();

// Watches the first load of `view`.
void time_first_load(WebKitWebView* view);

// Milliseconds from note_program_start() to the end of the first successful load, once it ended.
std::optional<double> main_page_loaded_ms();

}  // namespace tessaryn::shell
