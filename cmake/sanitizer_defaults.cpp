// The sanitizer options every program of a sanitizer build starts with, so
// that a test, a tool or the program run by hand (or by ctest) behaves as in
// the test stages. A variable set in the environment (ASAN_OPTIONS,
// LSAN_OPTIONS, TSAN_OPTIONS, UBSAN_OPTIONS) adds to these and wins.
//
// verify_asan_link_order=0: emulated-device tests preload umockdev's library
// ahead of the sanitizer runtime. The suppression files in tests/ name what
// is not ours (libraries built without the sanitizer).
#ifndef TONVEXA_SOURCE_DIR
#error "TONVEXA_SOURCE_DIR names the source tree (for the suppression files)"
#endif

extern "C" {

#if defined(TONVEXA_ASAN_DEFAULTS)
const char* __asan_default_options() { return "verify_asan_link_order=0:detect_leaks=1"; }
const char* __lsan_default_options() { return "suppressions=" TONVEXA_SOURCE_DIR "/tests/lsan.supp"; }
const char* __ubsan_default_options() { return "print_stacktrace=1"; }
#endif

#if defined(TONVEXA_TSAN_DEFAULTS)
const char* __tsan_default_options() {
    return "halt_on_error=1:second_deadlock_stack=1:suppressions=" TONVEXA_SOURCE_DIR "/tests/tsan.supp";
}
#endif

}  // extern "C"
