// Assertions and warnings, and the diagnostics behind them.
//
// BUG() compiles to the two-byte trap instruction ud2 and records its
// address, source file and line in the bug table (section "__bug_table");
// the invalid-opcode trap hands the address to report_bug(), which prints
// the file and line, and the oops path takes over.  Warnings do not trap:
// WARN_ON() and its relatives call the warning functions directly, print a
// report with a stack dump and carry on.
#pragma once

#include <tovix/compiler.h>
#include <tovix/types.h>

struct pt_regs;

// One entry of the bug table.  The image and module files share this
// layout.
struct bug_entry {
    unsigned long bug_addr; // the ud2 instruction
    const char *file;       // NUL-terminated source path, or NULL
    unsigned short line;
    unsigned short flags; // BUGFLAG_*
};

#ifndef TOVIX_HOST
static_assert(sizeof(bug_entry) == 12);
static_assert(offsetof(bug_entry, file) == 4);
static_assert(offsetof(bug_entry, line) == 8);
static_assert(offsetof(bug_entry, flags) == 10);
#endif

// A warning rather than a fatal assertion; bits 8-15 name the taint flag
// it adds.
#define BUGFLAG_WARNING (1 << 0)
#define BUGFLAG_TAINT(taint) (BUGFLAG_WARNING | ((taint) << 8))
#define BUG_GET_TAINT(bug) ((bug)->flags >> 8)

enum bug_trap_type {
    BUG_TRAP_TYPE_NONE = 0, // not an assertion
    BUG_TRAP_TYPE_WARN = 1, // a warning: execution continues
    BUG_TRAP_TYPE_BUG = 2,  // a fatal assertion: the caller goes on to the oops
};

struct module;
struct elf32_hdr;
struct elf32_shdr;

extern "C" {
// The image's table, laid down by the linker.
extern const struct bug_entry __start___bug_table[] __attribute__((weak));
extern const struct bug_entry __stop___bug_table[] __attribute__((weak));

// Non-zero while an oops is printed: console and log locks may then be
// broken by their owners.
extern int oops_in_progress;
// 1 while lock debugging may still be trusted; debug_locks_silent keeps
// debug_locks_off() from making the console verbose.
extern int debug_locks;
extern int debug_locks_silent;

// For the invalid-opcode trap: prints the report of the assertion at
// bugaddr and says what kind it was.
enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs);
const struct bug_entry *find_bug(unsigned long bugaddr);
// A module's table (its "__bug_table" section) joins the search, and
// leaves it; module_mutex held.
void module_bug_finalize(const struct elf32_hdr *hdr, const struct elf32_shdr *sechdrs, struct module *mod);
void module_bug_cleanup(struct module *mod);
// True when bugaddr is a kernel address holding ud2 (architecture code).
int is_valid_bugaddr(unsigned long bugaddr);

// The identification line of the current task and its call trace.
void dump_stack(void);
void show_mem(unsigned int filter);
// Enter (1) or leave (0) the oops-printing state.
void bust_spinlocks(int yes);
// Turns lock debugging off; 1 if this call did so and it was not silenced.
int debug_locks_off(void);

// The warning reports; the taint flag is TAINT_WARN unless given.
__cold __printf(3, 4) void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...);
__cold __printf(4, 5) void warn_slowpath_fmt_taint(const char *file, int line, unsigned taint,
                                                   const char *fmt, ...);
__cold void warn_slowpath_null(const char *file, int line);

#ifndef TOVIX_HOST
// This CPU's number, for code that must not migrate meanwhile; reports a
// caller that could (rate-limited, with a stack dump).
unsigned int debug_smp_processor_id(void);
// The same check for a __this_cpu_ operation named op.
void __this_cpu_preempt_check(const char *op);
#endif
}

// Turns lock debugging off without a word; true if it was on.
static inline bool __debug_locks_off(void) { return __atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST) != 0; }

#ifdef TOVIX_HOST
// The host test program has no trap handler: stop at once.
#define BUG() __builtin_trap()
#else
#define BUG()                                                                   \
    do {                                                                        \
        __asm__ __volatile__("1:\tud2\n"                                        \
                             ".pushsection __bug_table,\"a\"\n\t.balign 4\n"    \
                             "2:\t.long 1b, %c0\n"                              \
                             "\t.word %c1, 0\n"                                 \
                             "\t.org 2b+%c2\n"                                  \
                             ".popsection"                                      \
                             :                                                  \
                             : "i"(__FILE__), "i"(__LINE__), "i"(sizeof(struct bug_entry))); \
        __builtin_unreachable();                                                \
    } while (0)
#endif

#define BUG_ON(condition)             \
    do {                              \
        if (unlikely(condition))      \
            BUG();                    \
    } while (0)

#define __WARN() warn_slowpath_null(__FILE__, __LINE__)
#define __WARN_printf(...) warn_slowpath_fmt(__FILE__, __LINE__, __VA_ARGS__)
#define __WARN_printf_taint(taint, ...) warn_slowpath_fmt_taint(__FILE__, __LINE__, taint, __VA_ARGS__)

// Each form reports when the condition holds and yields the condition, so
// it can stand in an if.
#define WARN_ON(condition)                          \
    ({                                              \
        int __ret_warn_on = !!(condition);          \
        if (unlikely(__ret_warn_on))                \
            __WARN();                               \
        unlikely(__ret_warn_on);                    \
    })

#define WARN(condition, ...)                        \
    ({                                              \
        int __ret_warn_on = !!(condition);          \
        if (unlikely(__ret_warn_on))                \
            __WARN_printf(__VA_ARGS__);             \
        unlikely(__ret_warn_on);                    \
    })

#define WARN_TAINT(condition, taint, ...)                \
    ({                                                   \
        int __ret_warn_on = !!(condition);               \
        if (unlikely(__ret_warn_on))                     \
            __WARN_printf_taint(taint, __VA_ARGS__);     \
        unlikely(__ret_warn_on);                         \
    })

// The _ONCE forms report the first time only, for each place they stand.
#define WARN_ON_ONCE(condition)                     \
    ({                                              \
        static bool __warned;                       \
        int __ret_warn_once = !!(condition);        \
        if (unlikely(__ret_warn_once && !__warned)) { \
            __warned = true;                        \
            __WARN();                               \
        }                                           \
        unlikely(__ret_warn_once);                  \
    })

#define WARN_ONCE(condition, ...)                   \
    ({                                              \
        static bool __warned;                       \
        int __ret_warn_once = !!(condition);        \
        if (unlikely(__ret_warn_once && !__warned)) { \
            __warned = true;                        \
            __WARN_printf(__VA_ARGS__);             \
        }                                           \
        unlikely(__ret_warn_once);                  \
    })

#define WARN_TAINT_ONCE(condition, taint, ...)           \
    ({                                                   \
        static bool __warned;                            \
        int __ret_warn_once = !!(condition);             \
        if (unlikely(__ret_warn_once && !__warned)) {    \
            __warned = true;                             \
            __WARN_printf_taint(taint, __VA_ARGS__);     \
        }                                                \
        unlikely(__ret_warn_once);                       \
    })

// Lock-debugging checks: report the first fault only, and none while an
// oops is printed.
#define DEBUG_LOCKS_WARN_ON(c)                                      \
    ({                                                              \
        int __ret = 0;                                              \
        if (!oops_in_progress && unlikely(c)) {                     \
            if (debug_locks_off() && !debug_locks_silent)           \
                WARN(1, "DEBUG_LOCKS_WARN_ON(%s)", #c);             \
            __ret = 1;                                              \
        }                                                           \
        __ret;                                                      \
    })
