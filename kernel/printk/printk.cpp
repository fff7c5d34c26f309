// printk: formatting a message into the log, from any context.
//
// Root-domain callers log directly: interrupts off, the log's lock, the
// record stored (logbuf.cpp), then whoever gets the console lock prints.
// A message from the head domain, or from root code that the head domain
// may interrupt at any point (hardware interrupts off, or the head stage
// stalled), must not touch those locks: it is copied into the pipeline's
// message buffer under a hard spinlock, and a virtual IRQ replays it
// through printk once the root domain runs.
#define MODULE_PARAM_PREFIX "printk."

#include <tovix/bug.h>
#include <tovix/export.h>
#include <tovix/nmi.h>
#include <tovix/console.h>
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/init.h>
#include <tovix/irq_work.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/kstrtox.h>
#include <tovix/memblock.h>
#include <tovix/moduleparam.h>
#include <tovix/not_built.h>
#include <tovix/oflux.h>
#include <tovix/panic.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/ratelimit.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/version.h>
#include <tovix/wait.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>
#include <tovix/x86/early_printk.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>

#include "internal.h"
#include "logbuf.h"

#define OFLUX_PRINTK_BUF_LEN 131072

extern "C" {

// The pipeline's message buffer: NUL-terminated messages one after the
// other.  `__oflux_printk_bypass` is set when a panic is being prepared,
// so that every message goes straight to the log.
char __oflux_printk_buf[OFLUX_PRINTK_BUF_LEN];
int __oflux_printk_fill;
DEFINE_OFLUX_SPINLOCK(__oflux_printk_lock);
int __oflux_printk_bypass;

bool ignore_loglevel;
int printk_delay_msec;

// The log readers (syslog, /dev/kmsg) sleep here for new records.
DECLARE_WAIT_QUEUE_HEAD(log_wait);

} // extern "C"

DEFINE_RATELIMIT_STATE(printk_ratelimit_state, 5 * HZ, 10);

module_param(ignore_loglevel, bool, 0644);
module_param_named(time, printk_time, bool, 0644);
module_param_named(always_kmsg_dump, always_kmsg_dump, bool, 0644);

namespace {

// CPU inside the log's locked section; -1 when none.
int logbuf_cpu = -1;
// When printk last broke its locks for an oops.
unsigned long oops_timestamp;

int boot_delay; // milliseconds
u64 loops_per_msec;

// Work still owed by this CPU: waking the log readers, printing what
// printk_deferred logged.
constexpr int PRINTK_PENDING_WAKEUP = 0x01;
constexpr int PRINTK_PENDING_OUTPUT = 0x02;
DEFINE_PER_CPU(int, printk_pending);

// Runs from the tick (the work is lazy): there the console lock may be
// tried and the readers' queue taken, where the logger could not.
void wake_up_klogd_work_func(struct irq_work *)
{
    int pending = __atomic_exchange_n(this_cpu_ptr(&printk_pending), 0, __ATOMIC_SEQ_CST);
    if ((pending & PRINTK_PENDING_OUTPUT) && console_trylock())
        console_unlock();
    if (pending & PRINTK_PENDING_WAKEUP)
        __wake_up(&log_wait, TASK_INTERRUPTIBLE, 1, nullptr);
}

DEFINE_PER_CPU(struct irq_work, wake_up_klogd_work) = {IRQ_WORK_LAZY, {nullptr}, wake_up_klogd_work_func};

char dump_stack_arch_desc_str[128];

int this_cpu(void) { return this_cpu_read(cpu_number); }

int ignore_loglevel_setup(char *)
{
    ignore_loglevel = true;
    pr_info("debug: ignoring loglevel setting.\n");
    return 0;
}

int log_buf_len_option(char *str) { return log_buf_len_setup(str); }

int boot_delay_setup(char *str)
{
    // The boot CPU is not calibrated yet when this runs: take "lpj=" or a
    // fixed guess.
    unsigned long lpj = preset_lpj ? preset_lpj : 1000000;
    loops_per_msec = (u64)lpj / 1000 * HZ;
    get_option(&str, &boot_delay);
    if (boot_delay > 10 * 1000)
        boot_delay = 0;
    return 0;
}

void boot_delay_msec(int level)
{
    if (boot_delay == 0 || system_state != SYSTEM_BOOTING)
        return;
    if (level >= console_loglevel && !ignore_loglevel)
        return;
    u64 k = (u64)boot_delay * loops_per_msec;
    unsigned long timeout = jiffies + (unsigned long)(boot_delay + 3) / 4; // 4 ms per tick
    while (k) {
        k--;
        cpu_relax();
        touch_nmi_watchdog();
        // The tick may be running already: then stop on time.
        if (time_after(jiffies, timeout))
            break;
    }
}

void printk_delay(void)
{
    if (unlikely(printk_delay_msec)) {
        for (int m = printk_delay_msec; m > 0; m--) {
            mdelay(1);
            touch_nmi_watchdog();
        }
    }
}

// printk found itself nested inside its own locked section during an
// oops: the outer level will never come back, so break the locks (at
// most once every 30 seconds, so that a storm of oopses cannot loop).
void zap_locks(void)
{
    if (time_after_eq(jiffies, oops_timestamp) && !time_after(jiffies, oops_timestamp + 30 * HZ) &&
        oops_timestamp)
        return;
    oops_timestamp = jiffies;
    if (!oops_timestamp)
        oops_timestamp = 1;
    debug_locks_off();
    raw_spin_lock_init(&logbuf_lock);
    zap_console_sem();
}

// Whether a message must go through the pipeline's buffer.
bool oflux_printk_buffered(void)
{
    if (__oflux_printk_bypass || oops_in_progress)
        return false;
    unsigned long flags = hard_local_irq_save();
    bool buffered;
    if (__oflux_root_p())
        buffered = oflux_head_domain != &oflux_root &&
                   (hard_irqs_disabled_flags(flags) || __oflux_head_stalled());
    else
        buffered = true;
    hard_local_irq_restore(flags);
    return buffered;
}

int oflux_vprintk_buffer(const char *fmt, va_list args)
{
    int r = 0;
    unsigned long flags = __oflux_spin_lock_irqsave(&__oflux_printk_lock);
    int oldcount = __oflux_printk_fill;
    int room = OFLUX_PRINTK_BUF_LEN - oldcount;
    if (room > 1) {
        r = vscnprintf(__oflux_printk_buf + oldcount, (size_t)room, fmt, args) + 1;
        __oflux_printk_fill = oldcount + r;
    }
    __oflux_spin_unlock_irqrestore(&__oflux_printk_lock, flags);
    // The replay empties the buffer; only the first message raises it.
    if (oldcount == 0)
        oflux_raise_irq(__oflux_printk_virq);
    return r;
}

} // namespace

early_param("ignore_loglevel", ignore_loglevel_setup);
early_param("log_buf_len", log_buf_len_option);
early_param("boot_delay", boot_delay_setup);

extern "C" {

int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, va_list args)
{
    bool in_sched = level == LOGLEVEL_SCHED;

    boot_delay_msec(level);
    printk_delay();

    unsigned long flags;
    local_irq_save(flags);
    int cpu = this_cpu();

    if (unlikely(logbuf_cpu == cpu)) {
        // Recursion: a printk from inside the locked section below (a
        // fault while formatting, a service that logs).  Outside an oops
        // drop it and say so with the next message.
        if (!oops_in_progress) {
            recursion_bug = true;
            local_irq_restore(flags);
            return 0;
        }
        zap_locks();
    }

    raw_spin_lock(&logbuf_lock);
    logbuf_cpu = cpu;
    int printed_len = vprintk_store(facility, level, dict, dictlen, fmt, args, current);
    logbuf_cpu = -1;
    raw_spin_unlock(&logbuf_lock);

    // Deferred messages are printed by the irq work: their callers may
    // hold locks that the console drivers take.  An oops report from
    // inside a console driver finds the lock taken by its own CPU, whose
    // printer will never run again: it prints in that printer's place.
    if (!in_sched) {
        if (console_trylock_for_printk())
            console_unlock();
        else if (unlikely(oops_in_progress))
            console_print_for_oops();
    }

    local_irq_restore(flags);

    return printed_len;
}

int vprintk(const char *fmt, va_list args) { return vprintk_emit(0, -1, nullptr, 0, fmt, args); }

int printk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = vprintk_emit(facility, level, dict, dictlen, fmt, args);
    va_end(args);
    return r;
}

int printk(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r;
    if (oflux_printk_buffered())
        r = oflux_vprintk_buffer(fmt, args);
    else
        r = vprintk_emit(0, -1, nullptr, 0, fmt, args);
    va_end(args);
    return r;
}
EXPORT_SYMBOL(printk);

// The root-domain handler of the message buffer's virtual IRQ.
void __oflux_flush_printk(unsigned int, void *)
{
    char *p = __oflux_printk_buf;
    int out = 0;
    for (;;) {
        int lmax = READ_ONCE(__oflux_printk_fill);
        while (out < lmax) {
            int len = (int)strlen(p) + 1;
            printk("%s", p);
            p += len;
            out += len;
        }
        unsigned long flags = __oflux_spin_lock_irqsave(&__oflux_printk_lock);
        if (__oflux_printk_fill == lmax) {
            __oflux_printk_fill = 0;
            __oflux_spin_unlock_irqrestore(&__oflux_printk_lock, flags);
            return;
        }
        // More arrived while we played: they lie behind, play them too.
        __oflux_spin_unlock_irqrestore(&__oflux_printk_lock, flags);
    }
}

int printk_deferred(const char *fmt, ...)
{
    preempt_disable();
    va_list args;
    va_start(args, fmt);
    int r = vprintk_emit(0, LOGLEVEL_SCHED, nullptr, 0, fmt, args);
    va_end(args);
    this_cpu_write(printk_pending, this_cpu_read(printk_pending) | PRINTK_PENDING_OUTPUT);
    irq_work_queue(this_cpu_ptr(&wake_up_klogd_work));
    preempt_enable();
    return r;
}

void wake_up_klogd(void)
{
    preempt_disable();
    if (waitqueue_active(&log_wait)) {
        this_cpu_write(printk_pending, this_cpu_read(printk_pending) | PRINTK_PENDING_WAKEUP);
        irq_work_queue(this_cpu_ptr(&wake_up_klogd_work));
    }
    preempt_enable();
}

void early_vprintk(const char *fmt, va_list ap)
{
    if (!early_console)
        return;
    char buf[512];
    int n = vscnprintf(buf, sizeof(buf), fmt, ap);
    early_console->write(early_console, buf, (unsigned int)n);
}

int __printk_ratelimit(const char *func) { return ___ratelimit(&printk_ratelimit_state, func); }

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
    // Whole ticks, rounded up.
    unsigned long interval = ((unsigned long)interval_msecs * HZ + 999) / 1000;
    unsigned long now = jiffies;
    if (*caller_jiffies == 0 || time_before(now, *caller_jiffies) ||
        time_after(now, *caller_jiffies + interval)) {
        *caller_jiffies = now;
        return true;
    }
    return false;
}

void dump_stack_set_arch_desc(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
    va_end(args);
}

void dump_stack_print_info(const char *log_lvl)
{
    // The version of the initial name space ("#1 SMP ..."), up to its
    // first blank.
    const char *version = strstr(tovix_banner, ") #");
    version = version ? version + 2 : "";
    int version_len = (int)strcspn(version, " \n");

    task_struct *task = current;
    printk("%sCPU: %d PID: %d Comm: %.20s %s %s %.*s%s\n", log_lvl, this_cpu(), task->pid, task->comm,
           print_tainted(), tovix_release, version_len, version, " i686 PAE");
    if (dump_stack_arch_desc_str[0] != '\0')
        printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);
    print_worker_info(log_lvl, task);
}

void show_regs_print_info(const char *log_lvl)
{
    dump_stack_print_info(log_lvl);
    unsigned long sp;
    __asm__ __volatile__("movl %%esp, %0" : "=r"(sp));
    void *ti = (void *)(sp & ~(unsigned long)(THREAD_SIZE - 1));
    task_struct *task = current;
    printk("%stask: %p ti: %p task.ti: %p\n", log_lvl, task, ti, task->stack);
}

void setup_log_buf(int early)
{
    if (!new_log_buf_len)
        return;
    // The early call (during the architecture set-up) may not fail: the
    // allocator stops the system instead.  The late one may.
    char *new_log_buf;
    if (early)
        new_log_buf = static_cast<char *>(memblock_virt_alloc_try_nid(new_log_buf_len, PAGE_SIZE, 0,
                                                                      MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
    else
        new_log_buf = static_cast<char *>(
            memblock_virt_alloc_try_nid_nopanic(new_log_buf_len, 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
    if (!new_log_buf) {
        pr_err("log_buf_len: %ld bytes not available\n", (long)new_log_buf_len);
        return;
    }

    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    // Still the static buffer: a switch happens once.  Its indices stay
    // valid at the start of the larger one.
    const char *old_log_buf = log_buf;
    log_buf_len = new_log_buf_len;
    log_buf = new_log_buf;
    new_log_buf_len = 0;
    const u32 free = __LOG_BUF_LEN - log_next_idx;
    memcpy(log_buf, old_log_buf, __LOG_BUF_LEN);
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);

    pr_info("log_buf_len: %d\n", (int)log_buf_len);
    pr_info("early log buf free: %d(%d%%)\n", (int)free, (int)(free * 100 / __LOG_BUF_LEN));
}

} // extern "C"
