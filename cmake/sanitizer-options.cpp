// Linked into every program of the sanitizer build. A sanitizer report ends
// the run with status 86, which no run of the program and no test expects
// (the program's own codes are 0 to 4, 100 and 255), instead of 1, which is
// also the parameter-error status: a test that checks for a failure cannot
// pass on a report. The first report ends the run. The variables
// ASAN_OPTIONS and UBSAN_OPTIONS still add to or override these.
extern "C" {
const char* __asan_default_options() { return "exitcode=86:halt_on_error=1:detect_leaks=1"; }
const char* __ubsan_default_options() { return "exitcode=86:halt_on_error=1:print_stacktrace=1"; }
}
