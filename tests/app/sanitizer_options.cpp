// Points LeakSanitizer at the suppressions of the window tests. Read only by sanitizer
// builds; LSAN_OPTIONS in the environment still wins over it.

extern "C" const char* __lsan_default_options() {  // NOLINT(bugprone-reserved-identifier)
  return "suppressions=" QUORVEL_LSAN_SUPPRESSIONS;
}
