// The sanitizer test program's defaults: leaks are not its subject (the process-wide registries live
// to the end on purpose), and the first error ends the run with its report.
extern "C" const char* __asan_default_options() { return "detect_leaks=0:halt_on_error=1:abort_on_error=0"; }
