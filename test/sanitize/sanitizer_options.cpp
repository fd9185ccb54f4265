// The sanitizers' default options for the instrumented tool: any finding ends the run with a
// report on standard error, which the end-to-end comparison of standard error then shows.

extern "C" {

const char* __asan_default_options() {
    // Leak checking stops the process with ptrace, which a traced run (the chip's faults)
    // cannot allow: the board switches it off for those runs through ASAN_OPTIONS.
    return "detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:"
           "detect_stack_use_after_return=1:check_initialization_order=1";
}

const char* __lsan_default_options() {
    return "print_suppressions=0";
}

// The touch panel test keeps the touchscreen library's handle, and with it the device's exclusive
// hold, until the process ends: what the library and its modules allocated for it is not freed.
const char* __lsan_default_suppressions() {
    return "leak:libts.so\n"
           "leak:/ts0/\n";
}

const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}

} // extern "C"
