// Panic, the taint string, the oops report and its bracketing.
//
// "ktest.panic_exit" registers a panic notifier that ends QEMU with its own
// status (37), so the runner can tell a deliberate panic from a hang or a
// failure.  The cases that leave the kernel changed for good run only when
// their boot option asks for them: "ktest.panic" panics, "ktest.oops"
// prints oops reports (which taint the kernel and turn lock debugging off).
#include <tovix/bug.h>
#include <tovix/ctype.h>
#include <tovix/hexdump.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <tovix/module.h>
#include <tovix/notifier.h>
#include <tovix/oflux.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/io.h>
#include <tovix/x86/page.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/stacktrace.h>

namespace {

// QEMU's isa-debug-exit device: writing v ends QEMU with status 2v+1.
constexpr u16 kDebugExitPort = 0xf4;
constexpr u32 kExitPanic = 0x12; // status 37

int panic_exit_notify(notifier_block *, unsigned long, void *)
{
    outl(kExitPanic, kDebugExitPort);
    return NOTIFY_DONE;
}

notifier_block panic_exit_nb = {panic_exit_notify, nullptr, 0};

int panic_exit_setup(char *)
{
    atomic_notifier_chain_register(&panic_notifier_list, &panic_exit_nb);
    return 1;
}

// ---- Helpers over captured console text.

// The text after needle, or NULL.
const char *after(const char *text, const char *needle)
{
    const char *p = strstr(text, needle);
    return p ? p + strlen(needle) : nullptr;
}

// True when sym (symbol text up to "+0x") names the function name, with or
// without the unnamed-namespace prefix.
bool names(const char *sym, const char *name)
{
    static const char kAnon[] = "(anonymous namespace)::";
    if (!strncmp(sym, kAnon, sizeof(kAnon) - 1))
        sym += sizeof(kAnon) - 1;
    size_t n = strlen(name);
    return !strncmp(sym, name, n) && (sym[n] == '+' || sym[n] == '(' || sym[n] == ' ');
}

// Reads the "Code:" line: the byte count, the index of the marked byte
// (-1 if none), its value, and whether it ends with "  Bad EIP value.".
struct code_line {
    int bytes = 0;
    int marked = -1;
    unsigned marked_value = 0;
    bool bad = false;
};

code_line parse_code(const char *text)
{
    code_line c;
    const char *p = after(text, "Code:");
    if (!p)
        return c;
    const char *eol = strchrnul(p, '\n');
    while (p < eol) {
        if (!strncmp(p, "  Bad EIP value.", 16)) {
            c.bad = true;
            break;
        }
        if (*p != ' ')
            break;
        p++;
        bool mark = *p == '<';
        if (mark)
            p++;
        if (!isxdigit(p[0]) || !isxdigit(p[1]))
            break;
        if (mark) {
            c.marked = c.bytes;
            c.marked_value = (unsigned)(hex_to_bin(p[0]) * 16 + hex_to_bin(p[1]));
            p++;
        }
        p += 2;
        c.bytes++;
    }
    return c;
}

// A kernel-mode register frame as an exception from code at ip would
// leave it.
void kernel_frame(pt_regs *r, unsigned long ip)
{
    *r = {};
    r->ax = 0xaaaa0001;
    r->bx = 0xbbbb0002;
    r->cx = 0xcccc0003;
    r->dx = 0xdddd0004;
    r->si = 0x51510005;
    r->di = 0xd1d10006;
    r->bp = current_frame_pointer();
    r->ds = 0x7b;
    r->es = 0x7b;
    r->fs = 0xd8;
    r->orig_ax = (unsigned long)-1;
    r->ip = ip;
    r->cs = 0x60;
    r->flags = 0x46;
}

// ---- Cases that leave nothing behind.

void taint_string(ktest *t)
{
    unsigned long saved = tainted_mask;
    tainted_mask = 0;
    KT_EXPECT_STREQ(t, print_tainted(), "Not tainted");
    KT_EXPECT_EQ(t, get_taint(), 0);
    add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
    KT_EXPECT_STREQ(t, print_tainted(), "Tainted:         W    ");
    add_taint(TAINT_FORCED_MODULE, LOCKDEP_STILL_OK);
    add_taint(TAINT_UNSIGNED_MODULE, LOCKDEP_STILL_OK);
    KT_EXPECT_STREQ(t, print_tainted(), "Tainted: F       W   E");
    KT_EXPECT_EQ(t, get_taint(), (1ul << 1) | (1ul << 9) | (1ul << 13));
    KT_EXPECT(t, test_taint(TAINT_UNSIGNED_MODULE) && !test_taint(TAINT_DIE));
    tainted_mask = saved;
}

void end_marker_counts_up(ktest *t)
{
    ktest_capture_begin();
    print_oops_end_marker();
    print_oops_end_marker();
    const char *out = ktest_capture_end();
    const char *first = after(out, "---[ end trace ");
    const char *second = first ? after(first, "---[ end trace ") : nullptr;
    KT_EXPECT(t, first && second);
    if (!first || !second)
        return;
    char a[17] = {}, b[17] = {};
    memcpy(a, first, 16);
    memcpy(b, second, 16);
    unsigned long long ida, idb;
    KT_EXPECT_EQ(t, kstrtoull(a, 16, &ida), 0);
    KT_EXPECT_EQ(t, kstrtoull(b, 16, &idb), 0);
    KT_EXPECT(t, ida != 0);
    KT_EXPECT_EQ(t, idb, ida + 1);
    KT_EXPECT(t, !strncmp(first + 16, " ]---\n", 6));
}

void modules_line(ktest *t)
{
    ktest_capture_begin();
    print_modules();
    const char *out = ktest_capture_end();
    // No module can be loaded yet: the list is empty.
    const char *p = after(out, "Modules linked in:");
    KT_EXPECT(t, p && *p == '\n');
}

// Words of the raw stack dump in a dump_stack() report.
int raw_stack_words(const char *out)
{
    const char *p = strstr(out, "CPU: ");
    const char *end = strstr(out, "Call Trace:");
    if (!p || !end)
        return -1;
    p = strchr(p, '\n');
    int words = 0;
    for (; p && p < end; p++) {
        if (p[0] == ' ' && isxdigit(p[1])) {
            int n = 0;
            while (isxdigit(p[1 + n]))
                n++;
            if (n == 8 && (p[9] == ' ' || p[9] == '\n'))
                words++;
            p += n;
        }
    }
    return words;
}

void raw_stack_depth(ktest *t)
{
    int saved = kstack_depth_to_print;
    ktest_capture_begin();
    dump_stack();
    const char *out = ktest_capture_end();
    KT_EXPECT_EQ(t, raw_stack_words(out), saved);

    // No raw words at all, and still the call trace.
    kstack_depth_to_print = 0;
    ktest_capture_begin();
    dump_stack();
    out = ktest_capture_end();
    kstack_depth_to_print = saved;
    KT_EXPECT_EQ(t, raw_stack_words(out), 0);
    KT_EXPECT(t, strstr(out, "] dump_stack+0x") != nullptr);
}

// "code_bytes=100000" is cut to the largest dump.
void code_bytes_option(ktest *t)
{
    if (ktest_cmdline_has("code_bytes"))
        KT_EXPECT_EQ(t, code_bytes, 8192);
    else
        KT_EXPECT_EQ(t, code_bytes, 64);
}

// ---- "ktest.oops": oops reports printed for real.

noinline void oops_report(ktest *t)
{
    if (!ktest_cmdline_has("ktest.oops"))
        return;
    pt_regs regs;
    unsigned long ip = (unsigned long)&oops_report + 0x40;
    kernel_frame(&regs, ip);

    KT_EXPECT(t, !test_taint(TAINT_DIE));
    ktest_capture_begin();
    unsigned long flags = oops_begin();
    int stopped = __die("ktest oops", &regs, 0x12345);
    oops_end(flags, &regs, 0);
    const char *out = ktest_capture_end();

    KT_EXPECT_EQ(t, stopped, 0);
    KT_EXPECT(t, strstr(out, "ktest oops: 2345 [#1] PREEMPT SMP \n") != nullptr);
    KT_EXPECT(t, strstr(out, "Modules linked in:\n") != nullptr);
    char who[64];
    snprintf(who, sizeof(who), "CPU: 0 PID: %d Comm: %s ", current->pid, current->comm);
    KT_EXPECT(t, strstr(out, who) != nullptr);
    KT_EXPECT(t, strstr(out, "task: ") != nullptr);
    char want[128];
    snprintf(want, sizeof(want), "EIP: 0060:[<%08lx>] EFLAGS: 00000046 CPU: 0\n", ip);
    KT_EXPECT(t, strstr(out, want) != nullptr);
    const char *sym = after(out, "EIP is at ");
    KT_EXPECT(t, sym && names(sym, "oops_report"));
    KT_EXPECT(t, strstr(out, "EAX: aaaa0001 EBX: bbbb0002 ECX: cccc0003 EDX: dddd0004\n") != nullptr);
    snprintf(want, sizeof(want), "ESI: 51510005 EDI: d1d10006 EBP: %08lx ESP: %08lx\n", regs.bp,
             (unsigned long)&regs.sp);
    KT_EXPECT(t, strstr(out, want) != nullptr);
    KT_EXPECT(t, strstr(out, " DS: 007b ES: 007b FS: 00d8 GS: ") != nullptr);
    KT_EXPECT(t, strstr(out, "CR0: ") != nullptr);
    // The debug registers hold their reset values: no lines for them.
    KT_EXPECT(t, strstr(out, "DR0: ") == nullptr);
    snprintf(want, sizeof(want), "Oflux domain %s\n", oflux_root.name);
    KT_EXPECT(t, strstr(out, want) != nullptr);
    KT_EXPECT(t, strstr(out, "Stack:\n") != nullptr);
    KT_EXPECT(t, strstr(out, "Call Trace:\n") != nullptr);
    // Code around EIP: 64 bytes, the one at EIP marked at position 43.
    code_line code = parse_code(out);
    KT_EXPECT_EQ(t, code.bytes, 64);
    KT_EXPECT_EQ(t, code.marked, 43);
    KT_EXPECT_EQ(t, code.marked_value, *(const u8 *)ip);
    KT_EXPECT(t, !code.bad);
    snprintf(want, sizeof(want), "EIP: [<%08lx>] ", ip);
    sym = after(out, want);
    KT_EXPECT(t, sym && names(sym, "oops_report"));
    snprintf(want, sizeof(want), " SS:ESP 0068:%08lx\n", (unsigned long)&regs.sp);
    KT_EXPECT(t, strstr(out, want) != nullptr);
    KT_EXPECT(t, strstr(out, "---[ end trace ") != nullptr);
    if (t->failures)
        printk(KERN_ERR "ktest: captured:\n%s", out);

    // The kernel is marked as having died, and lock debugging is off.
    KT_EXPECT(t, test_taint(TAINT_DIE));
    KT_EXPECT_EQ(t, print_tainted()[9 + TAINT_DIE - 1], 'D');
    KT_EXPECT_EQ(t, debug_locks, 0);
    KT_EXPECT_EQ(t, oops_in_progress, 0);

    // The count goes on.
    ktest_capture_begin();
    flags = oops_begin();
    __die("ktest oops", &regs, 0);
    oops_end(flags, &regs, 0);
    out = ktest_capture_end();
    KT_EXPECT(t, strstr(out, "ktest oops: 0000 [#2] PREEMPT SMP \n") != nullptr);
}

void oops_code_bytes(ktest *t)
{
    if (!ktest_cmdline_has("ktest.oops"))
        return;
    pt_regs regs;

    // Nothing readable can lie below the kernel: the dump gives up.
    kernel_frame(&regs, 0x1000);
    ktest_capture_begin();
    show_regs(&regs);
    const char *out = ktest_capture_end();
    code_line code = parse_code(out);
    KT_EXPECT_EQ(t, code.bytes, 0);
    KT_EXPECT(t, code.bad);
    KT_EXPECT(t, strstr(out, "Code:  Bad EIP value.\n") != nullptr);

    // The 43 bytes before EIP would start below the kernel: the dump
    // starts at EIP and covers 64 - 43 + 1 bytes.
    kernel_frame(&regs, __PAGE_OFFSET + 10);
    ktest_capture_begin();
    show_regs(&regs);
    out = ktest_capture_end();
    code = parse_code(out);
    KT_EXPECT_EQ(t, code.bytes, 22);
    KT_EXPECT_EQ(t, code.marked, 0);
    KT_EXPECT(t, !code.bad);
}

// "ktest.panic": panics.  With "ktest.panic_exit" QEMU then ends with the
// panic status; without it the machine stays in the panic loop.
void deliberate_panic(ktest *t)
{
    if (!ktest_cmdline_has("ktest.panic"))
        return;
    panic("ktest: deliberate panic %d", 37);
    ktest_fail(t, __FILE__, __LINE__, "panic returned");
}

} // namespace

__setup("ktest.panic_exit", panic_exit_setup);

KTEST_SUITE(panic, KTEST_CASE(taint_string), KTEST_CASE(end_marker_counts_up), KTEST_CASE(modules_line),
            KTEST_CASE(raw_stack_depth), KTEST_CASE(code_bytes_option), KTEST_CASE(oops_report),
            KTEST_CASE(oops_code_bytes), KTEST_CASE(deliberate_panic));
