// printk on the target: continuation lines, overlong lines, a console that
// logs from its write routine, deferred printing, the pipeline's message
// buffer, and what the level options let through to the consoles.
#include <tovix/bug.h>
#include <tovix/console.h>
#include <tovix/jiffies.h>
#include <tovix/kstrtox.h>
#include <tovix/ktest.h>
#include <tovix/oflux.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/bootparam.h>

#include "../../../kernel/printk/logbuf.h"

namespace {

// Console text with the time stamps at line starts taken out (their
// values are the clock's business), checking that they are there exactly
// when printk.time says so.
const char *untimed(ktest *t, const char *in)
{
    static char out[4096];
    size_t o = 0;
    bool line_start = true;
    for (const char *p = in; *p && o + 1 < sizeof(out);) {
        if (line_start) {
            line_start = false;
            bool stamped = p[0] == '[' && strchr(p, ']') && strchr(p, ']')[1] == ' ';
            if (stamped != printk_time)
                ktest_fail(t, __FILE__, __LINE__, "time stamp %s at \"%.20s\"", stamped ? "present" : "missing", p);
            if (stamped) {
                p = strchr(p, ']') + 2;
                continue;
            }
        }
        if (*p == '\n')
            line_start = true;
        out[o++] = *p++;
    }
    out[o] = '\0';
    return out;
}

// The text of the newest record.
const char *last_text(char *buf, size_t size, int *level = nullptr)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&logbuf_lock, flags);
    u32 idx = log_first_idx;
    const printk_log *msg = nullptr;
    for (u64 seq = log_first_seq; seq < log_next_seq; seq++) {
        msg = log_from_idx(idx);
        idx = log_next(idx);
    }
    size_t n = msg ? msg->text_len : 0;
    if (n >= size)
        n = size - 1;
    if (msg)
        memcpy(buf, log_text(msg), n);
    buf[n] = '\0';
    if (level)
        *level = msg ? msg->level : -1;
    raw_spin_unlock_irqrestore(&logbuf_lock, flags);
    return buf;
}

void continuation_lines(ktest *t)
{
    char rec[64];
    u64 before = log_next_seq;
    ktest_capture_begin();
    pr_info("ktest-cont a");
    pr_cont(" b");
    pr_cont(" %c", 'c');
    pr_cont("\n");
    const char *out = untimed(t, ktest_capture_end());
    KT_EXPECT_STREQ(t, out, "ktest-cont a b c\n");
    KT_EXPECT_EQ(t, log_next_seq - before, 1);
    KT_EXPECT_STREQ(t, last_text(rec, sizeof(rec)), "ktest-cont a b c");
}

void continuation_broken_by_new_line(ktest *t)
{
    ktest_capture_begin();
    pr_info("ktest-open");
    pr_info("ktest-next\n");
    const char *out = untimed(t, ktest_capture_end());
    // The open line is ended by the message with a level of its own.
    KT_EXPECT_STREQ(t, out, "ktest-open\nktest-next\n");
}

void line_longer_than_a_record(ktest *t)
{
    static char big[1500];
    memset(big, 'L', sizeof(big) - 1);
    big[sizeof(big) - 1] = '\0';
    ktest_capture_begin();
    int n = printk(KERN_INFO "%s\n", big);
    // The cut took the newline with it, yet the line is ended: the next
    // message starts a line of its own.
    printk(KERN_INFO "after\n");
    const char *out = untimed(t, ktest_capture_end());
    // The formatting buffer keeps LOG_LINE_MAX - 1 characters, the level
    // marker among them.
    size_t kept = LOG_LINE_MAX - 1 - 2;
    KT_EXPECT_EQ(t, n, kept);
    KT_EXPECT(t, strlen(out) >= kept + 1);
    KT_EXPECT(t, out[0] == 'L' && out[kept - 1] == 'L');
    KT_EXPECT_EQ(t, out[kept], '\n');
    KT_EXPECT(t, strstr(out + kept + 1, "after\n") != nullptr);
}

// A console whose write logs: the nested printk must neither deadlock on
// the console lock nor be lost; the outer printer prints it.
int nest_budget;
char nest_seen[256];
size_t nest_len;

// An enabled test console that only writes.
constexpr console write_only_console(const char *name, void (*write)(console *, const char *, unsigned int))
{
    console c{};
    for (unsigned int i = 0; name[i] && i + 1 < sizeof(c.name); i++)
        c.name[i] = name[i];
    c.write = write;
    c.flags = CON_ENABLED;
    return c;
}

void nesting_write(console *, const char *s, unsigned int n)
{
    for (unsigned int i = 0; i < n && nest_len + 1 < sizeof(nest_seen); i++)
        nest_seen[nest_len++] = s[i];
    nest_seen[nest_len] = '\0';
    if (nest_budget > 0) {
        nest_budget--;
        printk(KERN_INFO "ktest-nested from a console write\n");
    }
}

constinit console nesting_console = write_only_console("ktestnest", nesting_write);

void nested_printk_from_console(ktest *t)
{
    nest_len = 0;
    nest_seen[0] = '\0';
    // Listed by hand behind the head: the registry would not take a
    // console the command line does not name.
    console_lock();
    nesting_console.next = console_drivers ? console_drivers->next : nullptr;
    if (console_drivers)
        console_drivers->next = &nesting_console;
    else
        console_drivers = &nesting_console;
    console_unlock();

    nest_budget = 1;
    printk(KERN_INFO "ktest-outer message\n");

    console_lock();
    for (console **pp = &console_drivers; *pp; pp = &(*pp)->next) {
        if (*pp == &nesting_console) {
            *pp = nesting_console.next;
            break;
        }
    }
    console_unlock();

    KT_EXPECT(t, strstr(nest_seen, "ktest-outer message\n") != nullptr);
    const char *nested = strstr(nest_seen, "ktest-nested from a console write\n");
    KT_EXPECT(t, nested != nullptr);
    KT_EXPECT(t, nested > strstr(nest_seen, "ktest-outer"));
    KT_EXPECT_EQ(t, nest_budget, 0);
    KT_EXPECT_EQ(t, recursion_bug, false);
}

void deferred_printk(ktest *t)
{
    char rec[64];
    int level;
    ktest_capture_begin();
    // The tick would print it (through irq work): not before the check.
    unsigned long flags;
    local_irq_save(flags);
    u64 before = log_next_seq;
    printk_deferred(KERN_ERR "ktest-deferred %d\n", 7);
    u64 stored = log_next_seq - before;
    bool printed = console_seq == log_next_seq;
    local_irq_restore(flags);
    // The tick or the next printer takes it along.
    const char *out = ktest_capture_end();
    KT_EXPECT_EQ(t, stored, 1);
    KT_EXPECT(t, !printed);
    // At its own level, with no marker bytes left in the text.
    KT_EXPECT_STREQ(t, last_text(rec, sizeof(rec), &level), "[sched_delayed] ktest-deferred 7");
    KT_EXPECT_EQ(t, level, 3);
    KT_EXPECT(t, strstr(out, "[sched_delayed] ktest-deferred 7\n") != nullptr);
    KT_EXPECT_EQ(t, console_seq, log_next_seq);
}

// A stand-in head domain: printk must not take the log's locks while the
// head domain may interrupt the caller (hardware interrupts are off here).
// Allocated, not static: the test image's own size must leave the ISA DMA
// zone some room.
oflux_domain *fake_head;

// Meanwhile hardware interrupts are off, as in a head-domain handler, and
// the root stage is stalled: the buffer's virtual IRQ would otherwise be
// replayed as soon as it is raised.
void head_registered(bool on)
{
    static unsigned long root_flags, hard_flags;
    if (on) {
        if (!fake_head)
            fake_head = static_cast<oflux_domain *>(kzalloc(sizeof(*fake_head), GFP_KERNEL_CTX));
        BUG_ON(!fake_head);
        local_irq_save(root_flags);
        hard_flags = hard_local_irq_save();
        fake_head->context_offset = (int)offsetof(struct oflux_percpu_data, head);
        oflux_head_domain = fake_head;
    } else {
        oflux_head_domain = &oflux_root;
        // The raise left the virtual IRQ pending for the stalled root
        // stage; the test plays the buffer itself.
        oflux_log_clear(__oflux_this_cpu_root_context(), __oflux_printk_virq);
        hard_local_irq_restore(hard_flags);
        local_irq_restore(root_flags);
    }
}

void oflux_buffer_routing(ktest *t)
{
    char rec[64];
    int level;
    KT_EXPECT_EQ(t, __oflux_printk_fill, 0);
    u64 before = log_next_seq;

    head_registered(true);
    int r1 = printk(KERN_ERR "ktest-head %d\n", 1);
    int r2 = printk("ktest-head two\n");
    u64 during = log_next_seq;
    int fill = __oflux_printk_fill;
    head_registered(false);

    // Held in the buffer, each with its terminator, nothing logged.
    KT_EXPECT_EQ(t, r1, (int)strlen(KERN_ERR "ktest-head 1\n") + 1);
    KT_EXPECT_EQ(t, r2, (int)strlen("ktest-head two\n") + 1);
    KT_EXPECT_EQ(t, fill, r1 + r2);
    KT_EXPECT_EQ(t, during, before);
    KT_EXPECT_STREQ(t, __oflux_printk_buf, KERN_ERR "ktest-head 1\n");

    // Without a head domain the same call logs directly.
    int r3 = printk(KERN_INFO "ktest-direct\n");
    KT_EXPECT_EQ(t, r3, (int)strlen("ktest-direct"));
    KT_EXPECT_EQ(t, __oflux_printk_fill, fill);

    // The replay logs them in order, levels intact, and empties the buffer.
    // Sampled with interrupts off: a timer or worker that logs between the
    // sample and the replay would count as a replayed record.
    unsigned long flags;
    local_irq_save(flags);
    before = log_next_seq;
    __oflux_flush_printk(__oflux_printk_virq, nullptr);
    u64 after = log_next_seq;
    const char *last = last_text(rec, sizeof(rec), &level);
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, __oflux_printk_fill, 0);
    KT_EXPECT_EQ(t, after - before, 2);
    KT_EXPECT_STREQ(t, last, "ktest-head two");
    KT_EXPECT_EQ(t, level, 4);
}

void oflux_buffer_full_and_bypass(ktest *t)
{
    u64 before = log_next_seq;
    head_registered(true);
    __oflux_printk_fill = 131071;
    int dropped = printk(KERN_ERR "ktest-head dropped\n");
    int fill = __oflux_printk_fill;
    // With the panic bypass every message goes straight to the log.
    __oflux_printk_bypass = 1;
    int direct = printk(KERN_INFO "ktest-bypass\n");
    __oflux_printk_bypass = 0;
    __oflux_printk_fill = 0;
    head_registered(false);

    KT_EXPECT_EQ(t, dropped, 0);
    KT_EXPECT_EQ(t, fill, 131071);
    KT_EXPECT_EQ(t, direct, (int)strlen("ktest-bypass"));
    KT_EXPECT_EQ(t, log_next_seq - before, 1);
}

void timed_ratelimit(ktest *t)
{
    // The tick is held back meanwhile, so jiffies stand still.
    unsigned long flags;
    local_irq_save(flags);
    unsigned long last = 0;
    KT_EXPECT(t, printk_timed_ratelimit(&last, 1000));
    KT_EXPECT_EQ(t, last, jiffies);
    // Still inside the interval.
    KT_EXPECT(t, !printk_timed_ratelimit(&last, 1000));
    // 1000 ms are 250 ticks: one tick more is outside, the edge inside.
    last = jiffies - 251;
    KT_EXPECT(t, printk_timed_ratelimit(&last, 1000));
    last = jiffies - 250;
    KT_EXPECT(t, !printk_timed_ratelimit(&last, 1000));
    // A stamp from the future counts as outside too.
    last = jiffies + 10;
    KT_EXPECT(t, printk_timed_ratelimit(&last, 1000));
    local_irq_restore(flags);
}

// ---- What the level options let through.  The expectations come from
// the command line this boot was given.

long cmdline_value(const char *key, long dflt)
{
    size_t n = strlen(key);
    for (const char *p = boot_command_line; (p = strstr(p, key)); p += n)
        if ((p == boot_command_line || p[-1] == ' ') && p[n] == '=')
            return simple_strtol(p + n + 1, nullptr, 10);
    return dflt;
}

void level_options(ktest *t)
{
    int want_level = 7;
    if (ktest_cmdline_has("debug"))
        want_level = 10;
    if (ktest_cmdline_has("quiet"))
        want_level = 4;
    want_level = (int)cmdline_value("loglevel", want_level);
    bool want_ignore = ktest_cmdline_has("ignore_loglevel");
    bool want_time = cmdline_value("printk.time", 1) != 0;

    // Once lock debugging is off (a lock-debugging warning or an oops
    // report, in a run of every suite an earlier case's) the consoles
    // print everything, unless they were silenced.
    if (!debug_locks && want_level)
        want_level = CONSOLE_LOGLEVEL_MOTORMOUTH;
    KT_EXPECT_EQ(t, console_loglevel, want_level);
    KT_EXPECT_EQ(t, ignore_loglevel, want_ignore);
    KT_EXPECT_EQ(t, printk_time, want_time);

    static const char *const markers[] = {KERN_EMERG, KERN_ALERT, KERN_CRIT,   KERN_ERR,
                                          KERN_WARNING, KERN_NOTICE, KERN_INFO, KERN_DEBUG};
    ktest_capture_begin();
    for (int i = 0; i < 8; i++)
        printk("%sktest-level-%d\n", markers[i], i);
    const char *out = untimed(t, ktest_capture_end());

    for (int i = 0; i < 8; i++) {
        char line[40];
        snprintf(line, sizeof(line), "ktest-level-%d\n", i);
        bool shown = strstr(out, line) != nullptr;
        bool want = want_ignore || i < want_level;
        if (shown != want)
            ktest_fail(t, __FILE__, __LINE__, "level %d %s the console", i, shown ? "reached" : "did not reach");
    }
}

// ---- Faults that stop the machine, each armed by a test-only boot option
// (a boot of its own).  The fatal report must still reach the serial
// console the runner reads.

// "ktest.printk_fault": an argument that faults while printk formats it,
// inside the log's locked section.
void fault_while_formatting(ktest *)
{
    if (!ktest_cmdline_has("ktest.printk_fault"))
        return;
    printk(KERN_INFO "ktest: printing an unmapped string\n");
    printk(KERN_INFO "ktest: %s\n", (const char *)0xa0000000ul);
}

// "ktest.console_fault": a console driver that faults in its write, with
// the console lock held by this CPU for ever after.
bool console_faulted;

void faulting_write(console *, const char *, unsigned int)
{
    // Once: the report printed through it afterwards must get through.
    if (console_faulted)
        return;
    console_faulted = true;
    (void)*(volatile unsigned long *)0xa0000000ul;
}

constinit console faulting_console = write_only_console("ktestfault", faulting_write);

void fault_in_console_write(ktest *)
{
    if (!ktest_cmdline_has("ktest.console_fault"))
        return;
    // Listed by hand behind the head, like the nesting console above.
    console_lock();
    faulting_console.next = console_drivers ? console_drivers->next : nullptr;
    if (console_drivers)
        console_drivers->next = &faulting_console;
    else
        console_drivers = &faulting_console;
    console_unlock();
    printk(KERN_INFO "ktest: a console faults on this line\n");
}

} // namespace

KTEST_SUITE(printk, KTEST_CASE(continuation_lines), KTEST_CASE(continuation_broken_by_new_line),
            KTEST_CASE(line_longer_than_a_record), KTEST_CASE(nested_printk_from_console),
            KTEST_CASE(deferred_printk), KTEST_CASE(oflux_buffer_routing),
            KTEST_CASE(oflux_buffer_full_and_bypass), KTEST_CASE(timed_ratelimit));

KTEST_SUITE(printk_levels, KTEST_CASE(level_options));

KTEST_SUITE(printk_oops, KTEST_CASE(fault_while_formatting), KTEST_CASE(fault_in_console_write));
