// Sanitizer defaults for builds with VANTELO_SANITIZE. Qt WebEngine's own code (Chromium) frees
// some objects through a base of another size, and Qt and the system libraries it loads keep
// allocations for the life of the process; neither is ours. The two settings below silence exactly
// those, so everything else in the window's process stays checked.
extern "C" const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6\n"
           "leak:libudev.so\n"
           "leak:libfontconfig.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libdbus-1.so\n"
           "leak:libEGL\n"
           "leak:libGLX\n"
           "leak:libubsan.so\n";
}
