// NMI handling driven through do_nmi with synthetic frames (interrupts off,
// as the entry calls it) and a scripted reason port: the handler lists,
// back-to-back swallowing, the nesting latch, the reason bytes, the
// stopped state, the long-handler report and the sysctls; then real NMIs:
// a self NMI through the APIC driver and the back trace of all CPUs.
//
// "nmi_monitor" (with "ktest.nmi_monitor") waits for an NMI from QEMU's
// monitor, which nobody claims.
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/hardirq.h>
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/oflux.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/io.h>
#include <tovix/x86/nmi.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/x86_init.h>

#include "../capture.h"
#include "../time/sysctl_file.h"

namespace {

using ktest_util::capture;
using ktest_util::count_of;

// ---- a scripted reason port and recording handlers -------------------------

unsigned char fake_reason;
int reason_reads;

unsigned char read_fake_reason(void)
{
    reason_reads++;
    return fake_reason;
}

class fake_reason_port {
public:
    explicit fake_reason_port(unsigned char r) : saved_(x86_platform.get_nmi_reason)
    {
        fake_reason = r;
        reason_reads = 0;
        x86_platform.get_nmi_reason = read_fake_reason;
    }
    ~fake_reason_port() { x86_platform.get_nmi_reason = saved_; }

private:
    unsigned char (*saved_)(void);
};

// Each recording handler appends its letter to `order`, and answers what
// its script says.
char order[16];
int order_len;
int answer[4];
bool saw_nmi_context, saw_root_stalled;

void note(char c)
{
    if (order_len < (int)sizeof(order) - 1)
        order[order_len++] = c;
    order[order_len] = '\0';
    saw_nmi_context = in_nmi() && in_irq();
    saw_root_stalled = oflux_test_root() != 0;
}

int handler_a(unsigned int, struct pt_regs *) { note('a'); return answer[0]; }
int handler_b(unsigned int, struct pt_regs *) { note('b'); return answer[1]; }
int handler_c(unsigned int, struct pt_regs *) { note('c'); return answer[2]; }

void reset_script(int a = 0, int b = 0, int c = 0)
{
    order[0] = '\0';
    order_len = 0;
    answer[0] = a;
    answer[1] = b;
    answer[2] = c;
    saw_nmi_context = saw_root_stalled = false;
}

struct action {
    struct nmiaction na;
    unsigned int type;
    bool registered = false;

    action(unsigned int t, nmi_handler_t fn, const char *name, unsigned long flags = 0) : na{}, type(t)
    {
        na.handler = fn;
        na.name = name;
        na.flags = flags;
    }
    int add()
    {
        int r = __register_nmi_handler(type, &na);
        registered = r == 0;
        return r;
    }
    ~action()
    {
        if (registered)
            unregister_nmi_handler(type, na.name);
    }
};

// One NMI as the entry delivers it: hardware interrupts off, a frame whose
// interrupted EIP is `ip`.
void synthetic_nmi(unsigned long ip)
{
    struct pt_regs regs = {};
    regs.ip = ip;
    unsigned long flags = hard_local_irq_save();
    do_nmi(&regs, 0);
    hard_local_irq_restore(flags);
}

struct nmi_stats stats_now() { return *this_cpu_ptr(&nmi_stats); }
unsigned int nmi_count_now() { return this_cpu_read(irq_stat.__nmi_count); }

// ---- registration ------------------------------------------------------------

// A handler-less action is refused before it can reach a list; a handler
// of a list that was walked before the refusal is still the only one run.
void register_refuses_null_handler(ktest *t)
{
    fake_reason_port port(0);
    action a(NMI_LOCAL, handler_a, "ktest_a");
    KT_EXPECT_EQ(t, a.add(), 0);
    action null_one(NMI_LOCAL, nullptr, "ktest_null");
    null_one.na.list.next = null_one.na.list.prev = nullptr;
    static const unsigned int types[] = {NMI_LOCAL, NMI_UNKNOWN, NMI_SERR, NMI_IO_CHECK};
    for (unsigned int type : types)
        KT_EXPECT_EQ(t, __register_nmi_handler(type, &null_one.na), -22);
    KT_EXPECT(t, null_one.na.list.next == nullptr && null_one.na.list.prev == nullptr);
    reset_script(1);
    synthetic_nmi(0x1000);
    KT_EXPECT_STREQ(t, order, "a");
    local_touch_nmi();
}

// Every local handler runs on every NMI, whatever the others answered,
// the run-first one ahead of those registered before it; the events they
// claim add up, and a claimed NMI never reads the reason port.  They run
// in NMI context with the root stage stalled, which do_nmi gives back
// as it found it.  A name that is not registered unregisters nothing.
void local_handlers_all_run(ktest *t)
{
    fake_reason_port port(0);
    action a(NMI_LOCAL, handler_a, "ktest_a"), b(NMI_LOCAL, handler_b, "ktest_b");
    action c(NMI_LOCAL, handler_c, "ktest_c", NMI_FLAG_FIRST);
    KT_EXPECT_EQ(t, a.add(), 0);
    KT_EXPECT_EQ(t, b.add(), 0);
    KT_EXPECT_EQ(t, c.add(), 0);
    unregister_nmi_handler(NMI_LOCAL, "ktest_nobody");

    struct nmi_stats before = stats_now();
    unsigned int count = nmi_count_now();
    reset_script(1, 0, 1);
    bool stalled_before = oflux_test_root();
    synthetic_nmi(0x2000);
    KT_EXPECT_STREQ(t, order, "cab");
    KT_EXPECT_EQ(t, stats_now().normal - before.normal, 2u);
    KT_EXPECT_EQ(t, nmi_count_now() - count, 1u);
    KT_EXPECT_EQ(t, reason_reads, 0);
    KT_EXPECT(t, saw_nmi_context);
    KT_EXPECT(t, saw_root_stalled);
    KT_EXPECT_EQ(t, (bool)oflux_test_root(), stalled_before);
    KT_EXPECT(t, !in_nmi());

    // Unregistration by name takes exactly that one out.
    unregister_nmi_handler(NMI_LOCAL, "ktest_a");
    a.registered = false;
    reset_script(1, 1, 1);
    synthetic_nmi(0x2004);
    KT_EXPECT_STREQ(t, order, "cb");
    local_touch_nmi();
}

// While NMIs are stopped one is counted and nothing else happens; the
// count of stops nests.
void stopped_nmis_only_count(ktest *t)
{
    fake_reason_port port(0);
    action a(NMI_LOCAL, handler_a, "ktest_a");
    KT_EXPECT_EQ(t, a.add(), 0);
    struct nmi_stats before = stats_now();
    unsigned int count = nmi_count_now();
    reset_script(1);
    stop_nmi();
    stop_nmi();
    synthetic_nmi(0x3000);
    restart_nmi();
    synthetic_nmi(0x3004);
    KT_EXPECT_EQ(t, order_len, 0);
    restart_nmi();
    synthetic_nmi(0x3008);
    KT_EXPECT_STREQ(t, order, "a");
    KT_EXPECT_EQ(t, nmi_count_now() - count, 3u);
    KT_EXPECT_EQ(t, stats_now().normal - before.normal, 1u);
    KT_EXPECT_EQ(t, reason_reads, 0);
    local_touch_nmi();
}

// ---- back to back --------------------------------------------------------------

// A first NMI whose handlers claim `first` events, then (after the idle
// entry's reset when `touch`) an NMI nobody claims at the same or another
// EIP: only the echo of a two-event NMI at the same EIP is swallowed
// silently; anything else is an unknown NMI.
void back_to_back_swallowing(ktest *t)
{
    static const struct {
        int first;
        bool same_ip;
        bool touch;
        bool swallowed;
    } rows[] = {
        {2, true, false, true},
        {3, true, false, true},
        {1, true, false, false},
        {2, false, false, false},
        {2, true, true, false},
    };
    fake_reason_port port(0);
    action a(NMI_LOCAL, handler_a, "ktest_a");
    KT_EXPECT_EQ(t, a.add(), 0);
    int row = 0;
    for (const auto &r : rows) {
        row++;
        local_touch_nmi();
        reset_script(r.first);
        synthetic_nmi(0x4000);
        if (r.touch)
            local_touch_nmi();
        answer[0] = 0;
        struct nmi_stats before = stats_now();
        capture cap;
        synthetic_nmi(r.same_ip ? 0x4000 : 0x4010);
        const char *text = cap.finish();
        struct nmi_stats after = stats_now();
        bool swallowed = after.swallow - before.swallow == 1 && after.unknown == before.unknown &&
                         !strstr(text, "Uhhuh");
        bool reported = after.unknown - before.unknown == 1 && after.swallow == before.swallow &&
                        strstr(text, "Uhhuh. NMI received for unknown reason 00 on CPU 0.") &&
                        strstr(text, "Dazed and confused, but trying to continue");
        if (r.swallowed ? !swallowed : !reported)
            ktest_fail(t, __FILE__, __LINE__, "row %d: swallow +%u, unknown +%u, log \"%s\"", row,
                       after.swallow - before.swallow, after.unknown - before.unknown, text);
    }
    local_touch_nmi();
}

// ---- the nesting latch ---------------------------------------------------------

// The handler's runs, each raising `nested[i]` NMIs in the middle of its
// i-th run (as a fault's IRET inside a handler would let them in).
int nested_plan[4];
int nested_runs;
int nested_state_seen;

int nesting_handler(unsigned int, struct pt_regs *regs)
{
    int run = nested_runs++;
    for (int i = 0; run < 4 && i < nested_plan[run]; i++) {
        unsigned int count = this_cpu_read(irq_stat.__nmi_count);
        do_nmi(regs, 0);
        // The nested one only latched: nothing counted, nothing run.
        if (this_cpu_read(irq_stat.__nmi_count) != count || nested_runs != run + 1)
            nested_state_seen = -1;
        else if (nested_state_seen >= 0)
            nested_state_seen = this_cpu_read(nmi_state);
    }
    return 1;
}

void nesting_latch_repeats_once(ktest *t)
{
    static const struct {
        int plan[4];
        int runs;
    } rows[] = {
        {{0}, 1},
        {{1}, 2},
        {{3}, 2},
        {{1, 1}, 3},
        {{2, 0, 5}, 2},
    };
    fake_reason_port port(0);
    action n(NMI_LOCAL, nesting_handler, "ktest_nesting");
    KT_EXPECT_EQ(t, n.add(), 0);
    int row = 0;
    for (const auto &r : rows) {
        row++;
        memcpy(nested_plan, r.plan, sizeof(nested_plan));
        nested_runs = 0;
        nested_state_seen = 0;
        unsigned int count = nmi_count_now();
        synthetic_nmi(0x5000 + row * 4);
        if (nested_runs != r.runs || nmi_count_now() - count != (unsigned int)r.runs ||
            (r.plan[0] && nested_state_seen != NMI_LATCHED) || this_cpu_read(nmi_state) != NMI_NOT_RUNNING ||
            in_nmi())
            ktest_fail(t, __FILE__, __LINE__, "row %d: %d runs (want %d), %u counted, latch %d, state %d", row,
                       nested_runs, r.runs, nmi_count_now() - count, nested_state_seen,
                       (int)this_cpu_read(nmi_state));
    }
    KT_EXPECT_EQ(t, reason_reads, 0);
    local_touch_nmi();
}

// A handler that took a page fault changed the pipeline's saved fault
// address; the interrupted fault handler finds its own again.
int faulting_handler(unsigned int, struct pt_regs *)
{
    this_cpu_write(__oflux_cr2, 0xbad0f000ul);
    return 1;
}

void fault_address_survives(ktest *t)
{
    fake_reason_port port(0);
    action f(NMI_LOCAL, faulting_handler, "ktest_fault");
    KT_EXPECT_EQ(t, f.add(), 0);
    unsigned long flags = hard_local_irq_save();
    unsigned long saved = this_cpu_read(__oflux_cr2);
    this_cpu_write(__oflux_cr2, 0x12345000ul);
    struct pt_regs regs = {};
    regs.ip = 0x6000;
    do_nmi(&regs, 0);
    unsigned long after = this_cpu_read(__oflux_cr2);
    this_cpu_write(__oflux_cr2, saved);
    hard_local_irq_restore(flags);
    KT_EXPECT_EQ(t, after, 0x12345000ul);
    local_touch_nmi();
}

// ---- the reason port -----------------------------------------------------------

int serr_calls, iochk_calls, unknown_calls;
int serr_handler(unsigned int type, struct pt_regs *) { serr_calls += type == NMI_SERR; return 1; }
int iochk_handler(unsigned int type, struct pt_regs *) { iochk_calls += type == NMI_IO_CHECK; return 1; }
int unknown_handler(unsigned int type, struct pt_regs *) { unknown_calls += type == NMI_UNKNOWN; return 1; }

// With nobody local claiming it, the reason byte chooses: bit 0x80 the
// system-error handlers (also with 0x40 set), 0x40 alone the I/O-check
// ones, neither the unknown ones.  The external ones count as such.
// Whether the log holds one of the reports of an unclaimed NMI.  The
// long-handler note ("NMI handler ... took too long") is not one: on a
// busy host a handler may well run long, and that is no fault here.
bool unclaimed_nmi_reported(const char *text)
{
    return strstr(text, "NMI received for unknown reason") || strstr(text, "NMI: PCI system error") ||
           strstr(text, "NMI: IOCK error") || strstr(text, "Dazed and confused");
}

void reason_bytes(ktest *t)
{
    static const struct {
        unsigned char reason;
        int serr, iochk, unknown;
        unsigned int external;
    } rows[] = {
        {0x80, 1, 0, 0, 1},
        {0xc0, 1, 0, 0, 1},
        {0x40, 0, 1, 0, 1},
        {0x00, 0, 0, 1, 0},
        {0x3f, 0, 0, 1, 0},
    };
    action s(NMI_SERR, serr_handler, "ktest_serr"), i(NMI_IO_CHECK, iochk_handler, "ktest_iochk");
    action u(NMI_UNKNOWN, unknown_handler, "ktest_unknown");
    KT_EXPECT_EQ(t, s.add(), 0);
    KT_EXPECT_EQ(t, i.add(), 0);
    KT_EXPECT_EQ(t, u.add(), 0);
    for (const auto &r : rows) {
        fake_reason_port port(r.reason);
        serr_calls = iochk_calls = unknown_calls = 0;
        struct nmi_stats before = stats_now();
        capture cap;
        local_touch_nmi();
        synthetic_nmi(0x7000);
        const char *text = cap.finish();
        struct nmi_stats after = stats_now();
        if (serr_calls != r.serr || iochk_calls != r.iochk || unknown_calls != r.unknown ||
            after.external - before.external != r.external || after.unknown - before.unknown != (unsigned)r.unknown ||
            reason_reads != 1 || unclaimed_nmi_reported(text))
            ktest_fail(t, __FILE__, __LINE__,
                       "reason %02x: serr %d iochk %d unknown %d, external +%u, unknown +%u, %d reads, log \"%s\"",
                       r.reason, serr_calls, iochk_calls, unknown_calls, after.external - before.external,
                       after.unknown - before.unknown, reason_reads, text);
    }
    local_touch_nmi();
}

// A system error nobody claims is reported, and the machine goes on.  The
// port's low bits are the live ones, so that the clear written back
// leaves the speaker gate as it was.
void unclaimed_system_error(ktest *t)
{
    unsigned char live = inb(0x61) & 0x0f;
    fake_reason_port port((unsigned char)(0x80 | live));
    struct nmi_stats before = stats_now();
    capture cap;
    local_touch_nmi();
    synthetic_nmi(0x7100);
    const char *text = cap.finish();
    char want[80];
    snprintf(want, sizeof(want), "NMI: PCI system error (SERR) for reason %02x on CPU 0.", 0x80 | live);
    KT_EXPECT(t, strstr(text, want));
    KT_EXPECT(t, strstr(text, "Dazed and confused, but trying to continue"));
    KT_EXPECT_EQ(t, stats_now().external - before.external, 1u);
    KT_EXPECT_EQ(t, (unsigned int)(inb(0x61) & 0x03), (unsigned int)(live & 0x03));
    local_touch_nmi();
}

// ---- durations, sysctls ----------------------------------------------------------

int slow_handler(unsigned int, struct pt_regs *)
{
    udelay(200);
    return 1;
}

// With the threshold lowered below a handler's run, its new longest run
// is reported once from IRQ work, not from the NMI; the same run again is
// no new record.
void long_handler_reported(ktest *t)
{
    fake_reason_port port(0);
    action s(NMI_LOCAL, slow_handler, "ktest_slow");
    KT_EXPECT_EQ(t, s.add(), 0);
    u64 saved = nmi_longest_ns;
    nmi_longest_ns = 100 * 1000;
    capture cap;
    synthetic_nmi(0x8000);
    KT_EXPECT(t, s.na.max_duration >= 100 * 1000);
    msleep(100);
    const char *text = cap.finish();
    nmi_longest_ns = saved;
    // The handler spins a little over 0.1 ms; a host that stalls the
    // emulator meanwhile makes it longer, so only the form is checked.
    if (count_of(text, "INFO: NMI handler (") != 1 || !strstr(text, "slow_handler") ||
        !strstr(text, ") took too long to run: ") || !strstr(text, " msecs"))
        ktest_fail(t, __FILE__, __LINE__, "log \"%s\"", text);
    local_touch_nmi();
}

// The threshold as debugfs shows it, written back through the file.
long debugfs_threshold(const char *path, const char *write)
{
    path_ops::kernel_ds_scope ds;
    long fd = sys_open(path, write ? O_WRONLY : O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long r;
    if (write) {
        r = sys_write((unsigned int)fd, write, strlen(write));
    } else {
        char buf[32];
        long n = sys_read((unsigned int)fd, buf, sizeof(buf) - 1);
        buf[n > 0 ? n : 0] = '\0';
        r = n > 0 && kstrtol(buf, 10, &r) == 0 ? r : -EIO;
    }
    sys_close((unsigned int)fd);
    return r;
}

void longest_ns_in_debugfs(ktest *t)
{
    const char *dir = "/ktest_nmi_debugfs";
    path_ops::kernel_ds_scope ds;
    KT_EXPECT_EQ(t, path_ops::do_mkdir(dir), 0);
    KT_EXPECT_EQ(t, path_ops::do_mount("debugfs", dir, "debugfs", 0), 0);
    const char *file = "/ktest_nmi_debugfs/x86/nmi_longest_ns";
    u64 saved = nmi_longest_ns;
    KT_EXPECT_EQ(t, debugfs_threshold(file, nullptr), (long)saved);
    KT_EXPECT_EQ(t, debugfs_threshold(file, "2500000"), 7);
    KT_EXPECT_EQ(t, nmi_longest_ns, 2500000ull);
    nmi_longest_ns = saved;
    path_ops::settle();
    KT_EXPECT_EQ(t, path_ops::do_umount(dir), 0);
    KT_EXPECT_EQ(t, path_ops::do_rmdir(dir), 0);
}

void sysctls(ktest *t)
{
    ktest_util::proc_sys sys("/ktest_nmi_proc");
    KT_EXPECT(t, sys.ok());
    static const struct {
        const char *file;
        int *var;
    } rows[] = {
        {"unknown_nmi_panic", &unknown_nmi_panic},
        {"panic_on_unrecovered_nmi", &panic_on_unrecovered_nmi},
        {"panic_on_io_nmi", &panic_on_io_nmi},
    };
    for (const auto &r : rows) {
        int saved = *r.var;
        long w = sys.write(r.file, "7");
        int seen = *r.var;
        *r.var = saved;
        if (sys.read_long(r.file) != saved || w != 1 || seen != 7)
            ktest_fail(t, __FILE__, __LINE__, "%s: write %ld, variable %d, read %ld", r.file, w, seen,
                       sys.read_long(r.file));
    }
}

// ---- real NMIs -------------------------------------------------------------------

// A self NMI through the APIC driver reaches the local list: every
// handler runs, the claim counts as normal, and the entry counted it.
void self_nmi_reaches_local_handlers(ktest *t)
{
    KT_EXPECT(t, apic != &apic_noop);
    action a(NMI_LOCAL, handler_a, "ktest_a"), b(NMI_LOCAL, handler_b, "ktest_b");
    KT_EXPECT_EQ(t, a.add(), 0);
    KT_EXPECT_EQ(t, b.add(), 0);
    reset_script(1, 0);
    struct nmi_stats before = stats_now();
    unsigned int count = nmi_count_now();
    apic->send_IPI_self(NMI_VECTOR);
    for (int i = 0; i < 1000 && order_len < 2; i++)
        mdelay(1);
    KT_EXPECT_STREQ(t, order, "ab");
    KT_EXPECT(t, saw_nmi_context);
    KT_EXPECT(t, stats_now().normal - before.normal >= 1);
    KT_EXPECT(t, nmi_count_now() - count >= 1);
}

// The back trace of all CPUs: with the caller included, this CPU answers
// its own NMI and every other online CPU its own, once; without it the
// others alone answer, and on one CPU nothing is sent.
void backtrace_of_all_cpus(ktest *t)
{
    KT_EXPECT(t, apic != &apic_noop);
    char line[32];
    unsigned int cpu;
    capture cap;
    arch_trigger_all_cpu_backtrace(true);
    const char *text = cap.finish();
    KT_EXPECT(t, strstr(text, "sending NMI to all CPUs:"));
    for_each_online_cpu(cpu) {
        snprintf(line, sizeof(line), "NMI backtrace for cpu %u\n", cpu);
        KT_EXPECT_EQ(t, count_of(text, line), 1);
    }
    KT_EXPECT(t, strstr(text, "EIP:"));

    capture cap2;
    arch_trigger_all_cpu_backtrace(false);
    const char *others = cap2.finish();
    if (num_online_cpus() == 1) {
        KT_EXPECT(t, !strstr(others, "sending NMI"));
        KT_EXPECT(t, !strstr(others, "NMI backtrace"));
        return;
    }
    KT_EXPECT(t, strstr(others, "sending NMI to other CPUs:"));
    for_each_online_cpu(cpu) {
        snprintf(line, sizeof(line), "NMI backtrace for cpu %u\n", cpu);
        KT_EXPECT_EQ(t, count_of(others, line), (int)cpu == raw_smp_processor_id() ? 0 : 1);
    }
}

// The monitor's NMI: nobody claims it, it is reported as unknown, and the
// kernel goes on.  The wait is long only when the host is slow.  Only a
// boot flagged "ktest.nmi_monitor" has a runner that sends one.
void monitor_nmi_is_unknown(ktest *t)
{
    if (!ktest_cmdline_has("ktest.nmi_monitor"))
        return;
    unsigned int unknown = stats_now().unknown;
    pr_info("ktest: nmi: waiting for the monitor's NMI\n");
    for (int i = 0; i < 120 * 10 && stats_now().unknown == unknown; i++)
        msleep(100);
    KT_EXPECT_EQ(t, stats_now().unknown - unknown, 1u);
}

} // namespace

KTEST_SUITE(nmi, KTEST_CASE(register_refuses_null_handler), KTEST_CASE(local_handlers_all_run),
            KTEST_CASE(stopped_nmis_only_count), KTEST_CASE(back_to_back_swallowing),
            KTEST_CASE(nesting_latch_repeats_once), KTEST_CASE(fault_address_survives), KTEST_CASE(reason_bytes),
            KTEST_CASE(unclaimed_system_error), KTEST_CASE(long_handler_reported), KTEST_CASE(longest_ns_in_debugfs),
            KTEST_CASE(sysctls),
            KTEST_CASE(self_nmi_reaches_local_handlers), KTEST_CASE(backtrace_of_all_cpus));
KTEST_SUITE(nmi_monitor, KTEST_CASE(monitor_nmi_is_unknown));
