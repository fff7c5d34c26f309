// The kernel log's front door.  A message may start with a level marker:
// the byte 1 followed by '0'..'7' (the level), 'd' (the default level) or
// 'c' (a continuation of the line before).  A message without a trailing
// newline leaves its line open for the next fragment of the same task.
#pragma once

#include <tovix/compiler.h>
#include <tovix/dynamic_debug.h>
#include <tovix/stdarg.h>
#include <tovix/types.h>

#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT KERN_SOH "d"
#define KERN_CONT KERN_SOH "c"

extern "C" {

// Nonzero while an oops is being printed: printk then breaks its own locks
// when it finds itself nested in them.
extern int oops_in_progress;

__printf(1, 2) int printk(const char *fmt, ...);
int vprintk(const char *fmt, va_list args);
// The core: level -1 takes the message's marker (or the default).  Returns
// the characters stored.
int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, va_list args);
__printf(5, 6) int printk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...);
// For callers holding scheduler locks: logs without touching the console
// lock; the consoles print the message later from irq work.
__printf(1, 2) int printk_deferred(const char *fmt, ...);

// Straight to the boot console, bypassing the log.
__printf(1, 2) void early_printk(const char *fmt, ...);
void early_vprintk(const char *fmt, va_list ap);

// Wakes the processes reading the log.
void wake_up_klogd(void);

// The shared rate limit of printk_ratelimit(): 1 while messages may still
// be printed, 0 once the burst of this interval is used up.
int __printk_ratelimit(const char *func);
// True (and *caller_jiffies set to now) when the last yes for this caller
// lies more than interval_msecs back, or there was none.
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);

// The task/CPU line opening every stack dump and register dump.
void dump_stack_print_info(const char *log_lvl);
void show_regs_print_info(const char *log_lvl);
__printf(1, 2) void dump_stack_set_arch_desc(const char *fmt, ...);

// Start-up: moves the log into the buffer "log_buf_len=" asked for.
void setup_log_buf(int early);

// The pipeline's message buffer, where printk puts what it may not log
// directly; __oflux_flush_printk (oflux.h) replays it.
extern char __oflux_printk_buf[];
extern int __oflux_printk_fill;
// Set while a panic is prepared: every message goes straight to the log.
extern int __oflux_printk_bypass;

} // extern "C"

#define printk_ratelimit() __printk_ratelimit(__func__)

// Type-checks the arguments of a message that is compiled out.
__printf(1, 2) static inline int no_printk(const char *, ...) { return 0; }

#define pr_emerg(fmt, ...) printk(KERN_EMERG fmt, ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT fmt, ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT fmt, ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO fmt, ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
// A debug message prints while its site is enabled (dynamic_debug.h).  The
// host test programs build the sites' files without the descriptor tables.
#ifdef TOVIX_HOST
#define pr_debug(fmt, ...) no_printk(KERN_DEBUG fmt, ##__VA_ARGS__)
#else
#define pr_debug(fmt, ...) dynamic_pr_debug(fmt, ##__VA_ARGS__)
#endif
