// Marks around one benchmark's timed loop for tools/profile-bench.py.
//
// "bench_profile=KEY" on the command line picks the benchmark; its loop is
// then run between bench_profile_begin() and bench_profile_end(), calls the
// profiler stops at to switch QEMU's execution trace on and off, and a
// "bench-profile: KEY N operations" line says what the trace covers.  The
// calls sit outside the counter reads, so the figures do not change.
#pragma once

extern "C" {
void bench_profile_begin(void);
void bench_profile_end(void);
}

// True when the command line asked for key's profile.
bool bench_profiling(const char *key);
