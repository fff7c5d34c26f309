// In-kernel test suites.  Suites live in the test image only; "ktest=" picks
// which to run ("all" or a comma-separated list of suite names).  Each case
// prints one result line, the run ends with a summary line, and the test
// image then leaves QEMU with the verdict as its exit status.
#pragma once

#include <tovix/compiler.h>

struct ktest {
    const char *suite;
    const char *name;
    int failures;
};

struct ktest_case {
    const char *name;
    void (*run)(ktest *t);
};

struct ktest_suite {
    const char *name;
    const ktest_case *cases;
    unsigned int ncases;
    // Exercises code that start-up frees: runs before that memory goes.
    bool boot;
};

extern "C" {
void ktest_fail(ktest *t, const char *file, int line, const char *fmt, ...) __printf(4, 5);
// Runs the suites in PID 1 (kernel_init), then ends PID 1 with 0 when all
// passed, 1 otherwise; the panic that follows gives QEMU the verdict.
void ktest_run_in_init(void);
// The boot suites: run in PID 1 before the start-up code and data are
// freed; their results count in ktest_run_in_init's verdict.
void ktest_run_boot_suites(void);
// The test image's panic notifier for PID 1's exit: pass status for exit
// code 0, fail for any other; other panics are left alone.
void ktest_register_init_exit(void);
// Faults that only early boot can show, armed by test-only boot options.
void ktest_early_hooks(void);
// Keeps the boot page tables as startup_32 left them (boot suite).
void ktest_snapshot_boot_tables(void);
// Faults armed at a numbered step of start_kernel, called just before it.
void ktest_start_kernel_step(int step);
// Collect printk output while a case runs.
void ktest_capture_begin(void);
const char *ktest_capture_end(void);
// True when the command line holds this exact word (or word=...).
bool ktest_cmdline_has(const char *word);
}

#define KTEST_SUITE_FLAGGED(sname, is_boot, ...)                                       \
    static const ktest_case __ktest_cases_##sname[] = {__VA_ARGS__};                    \
    static const ktest_suite __ktest_suite_##sname __used __section(".ktest.suites")   \
        __aligned(sizeof(long)) = {#sname, __ktest_cases_##sname,                       \
                                   sizeof(__ktest_cases_##sname) / sizeof(ktest_case), is_boot}
#define KTEST_SUITE(sname, ...) KTEST_SUITE_FLAGGED(sname, false, __VA_ARGS__)
// A suite that calls start-up code (freed before the other suites run).
#define KTEST_BOOT_SUITE(sname, ...) KTEST_SUITE_FLAGGED(sname, true, __VA_ARGS__)

#define KTEST_CASE(fn) ktest_case{#fn, fn}

#define KT_EXPECT(t, cond)                                                  \
    do {                                                                    \
        if (!(cond))                                                        \
            ktest_fail((t), __FILE__, __LINE__, "expected: %s", #cond);     \
    } while (0)

#define KT_EXPECT_EQ(t, a, b)                                                                     \
    do {                                                                                          \
        long long __a = (long long)(a), __b = (long long)(b);                                     \
        if (__a != __b)                                                                           \
            ktest_fail((t), __FILE__, __LINE__, "%s == %s: %lld (0x%llx) != %lld (0x%llx)", #a, #b, \
                       __a, __a, __b, __b);                                                       \
    } while (0)

#define KT_EXPECT_STREQ(t, a, b)                                                                   \
    do {                                                                                           \
        const char *__a = (a), *__b = (b);                                                         \
        if (!__a || !__b || strcmp(__a, __b) != 0)                                                 \
            ktest_fail((t), __FILE__, __LINE__, "%s == %s: \"%s\" != \"%s\"", #a, #b, __a ? __a : "(null)", \
                       __b ? __b : "(null)");                                                      \
    } while (0)
