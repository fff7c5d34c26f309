// Warnings, assertions and stack dumps as they appear on the console: the
// cut-here line, the source position, the symbolised call trace, the end
// marker and the taint that a warning leaves.
#include <tovix/bug.h>
#include <tovix/ctype.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/ptrace.h>

// A ud2 with no bug-table entry, never executed.
extern "C" void ktest_bare_ud2(void);
__asm__(".pushsection .text\n"
        ".globl ktest_bare_ud2\n"
        "ktest_bare_ud2:\n"
        "\tud2\n"
        "\tret\n"
        ".popsection\n");

namespace {

// Keeps the compiler from deciding conditions at build time.
volatile int truth = 1;
volatile int falsity = 0;

// True when sym (symbol text up to its "+0x" offset) names the function
// name; functions of an unnamed namespace print with that prefix, and
// their signature or clone suffix after the name.
bool names(const char *sym, const char *name)
{
    static const char kAnon[] = "(anonymous namespace)::";
    if (!strncmp(sym, kAnon, sizeof(kAnon) - 1))
        sym += sizeof(kAnon) - 1;
    size_t n = strlen(name);
    return !strncmp(sym, name, n) && (sym[n] == '+' || sym[n] == '(' || sym[n] == ' ');
}

// True when text holds a trace line " [<xxxxxxxx>] " + mark + symbol + "+0x",
// with mark "" (a frame on the frame-pointer chain) or "? " (a guess).
bool has_trace_line(const char *text, const char *name, bool reliable)
{
    for (const char *p = text; (p = strstr(p, " [<")); p++) {
        const char *q = p + 3;
        int digits = 0;
        while (digits < 8 && isxdigit(q[digits]))
            digits++;
        if (digits != 8 || strncmp(q + 8, ">] ", 3) != 0)
            continue;
        q += 11;
        bool guess = strncmp(q, "? ", 2) == 0;
        if (guess)
            q += 2;
        const char *eol = strchrnul(q, '\n');
        const char *off = strstr(q, "+0x");
        if (guess == !reliable && off && off < eol && names(q, name))
            return true;
    }
    return false;
}

// The number of times needle occurs in text.
int count(const char *text, const char *needle)
{
    int c = 0;
    for (const char *p = text; (p = strstr(p, needle)); p += strlen(needle))
        c++;
    return c;
}

// The end marker: "---[ end trace " 16 hex digits " ]---".
bool has_end_marker(const char *text)
{
    const char *p = strstr(text, "---[ end trace ");
    if (!p)
        return false;
    p += strlen("---[ end trace ");
    for (int i = 0; i < 16; i++)
        if (!isxdigit(p[i]))
            return false;
    return !strncmp(p + 16, " ]---", 5);
}

noinline int warn_here(int *line)
{
    *line = __LINE__ + 1;
    return WARN_ON(truth);
}

void warn_on_report(ktest *t)
{
    int line;
    ktest_capture_begin();
    int ret = warn_here(&line);
    const char *out = ktest_capture_end();

    KT_EXPECT(t, ret);
    KT_EXPECT_EQ(t, count(out, "------------[ cut here ]------------\n"), 1);
    // The position line names the file, the line and the warning code.
    char where[160];
    snprintf(where, sizeof(where), "WARNING: CPU: 0 PID: %d at %s:%d ", current->pid, __FILE__, line);
    const char *pos = strstr(out, where);
    KT_EXPECT(t, pos != nullptr);
    if (pos) {
        const char *sym = pos + strlen(where), *eol = strchrnul(sym, '\n');
        KT_EXPECT(t, names(sym, "warn_here"));
        KT_EXPECT(t, eol - sym > 2 && !strncmp(eol - 2, "()", 2));
    }
    KT_EXPECT(t, strstr(out, "Modules linked in:\n") != nullptr);
    char who[64];
    snprintf(who, sizeof(who), "CPU: 0 PID: %d Comm: %s ", current->pid, current->comm);
    KT_EXPECT(t, strstr(out, who) != nullptr);
    KT_EXPECT(t, strstr(out, "Call Trace:\n") != nullptr);
    // The walk follows the frame pointers from the dump up through the
    // warning to the code that warned and its caller.
    KT_EXPECT(t, has_trace_line(out, "dump_stack", true));
    KT_EXPECT(t, has_trace_line(out, "warn_here", true));
    KT_EXPECT(t, has_trace_line(out, "warn_on_report", true));
    KT_EXPECT(t, has_end_marker(out));
    // The trace comes after the report's head and before its end.
    const char *cut = strstr(out, "cut here"), *trace = strstr(out, "Call Trace:"), *end = strstr(out, "---[ end trace");
    KT_EXPECT(t, cut && trace && end && cut < trace && trace < end);
    if (t->failures)
        printk(KERN_ERR "ktest: captured:\n%s", out);

    // A warning taints with W, and only the W slot shows it.
    KT_EXPECT(t, test_taint(TAINT_WARN));
    const char *taint = print_tainted();
    KT_EXPECT(t, !strncmp(taint, "Tainted: ", 9));
    KT_EXPECT_EQ(t, strlen(taint), 9 + 13);
    KT_EXPECT_EQ(t, taint[9 + TAINT_WARN - 1], 'W');
}

void warn_quiet_when_false(ktest *t)
{
    ktest_capture_begin();
    int a = WARN_ON(falsity);
    int b = WARN(falsity, "never %d\n", 1);
    int c = WARN_ONCE(falsity, "never\n");
    const char *out = ktest_capture_end();
    KT_EXPECT_EQ(t, a, 0);
    KT_EXPECT_EQ(t, b, 0);
    KT_EXPECT_EQ(t, c, 0);
    KT_EXPECT_STREQ(t, out, "");
}

noinline int warn_once_site(int cond) { return WARN_ON_ONCE(cond); }

void warn_once_reports_once(ktest *t)
{
    ktest_capture_begin();
    int first = warn_once_site(1);
    int second = warn_once_site(1);
    int quiet = warn_once_site(0);
    const char *out = ktest_capture_end();
    // Each call answers its condition; only the first one reports.
    KT_EXPECT_EQ(t, first, 1);
    KT_EXPECT_EQ(t, second, 1);
    KT_EXPECT_EQ(t, quiet, 0);
    KT_EXPECT_EQ(t, count(out, "cut here"), 1);
    KT_EXPECT(t, has_trace_line(out, "warn_once_site", true));
}

void warn_with_message_and_taint(ktest *t)
{
    ktest_capture_begin();
    int ret = WARN(truth, "ktest message %d\n", 42);
    const char *out = ktest_capture_end();
    KT_EXPECT(t, ret);
    // The message comes between the position line and the module list.
    const char *pos = strstr(out, "WARNING: CPU:"), *msg = strstr(out, "ktest message 42\n"),
               *mods = strstr(out, "Modules linked in:");
    KT_EXPECT(t, pos && msg && mods && pos < msg && msg < mods);

    bool user_before = test_taint(TAINT_USER);
    ktest_capture_begin();
    WARN_TAINT(truth, TAINT_USER, "ktest taint\n");
    out = ktest_capture_end();
    KT_EXPECT(t, strstr(out, "ktest taint\n") != nullptr);
    KT_EXPECT(t, !user_before);
    KT_EXPECT(t, test_taint(TAINT_USER));
    KT_EXPECT_EQ(t, print_tainted()[9 + TAINT_USER - 1], 'U');
}

noinline void dump_from_here()
{
    dump_stack();
    barrier(); // a call in tail position would leave no frame of ours
}

void dump_stack_trace(ktest *t)
{
    ktest_capture_begin();
    dump_from_here();
    const char *out = ktest_capture_end();
    char who[64];
    snprintf(who, sizeof(who), "CPU: 0 PID: %d Comm: %s ", current->pid, current->comm);
    KT_EXPECT(t, !strncmp(strstr(out, "CPU: ") ?: "", who, strlen(who)));
    KT_EXPECT(t, strstr(out, "Tainted: ") != nullptr);
    KT_EXPECT(t, has_trace_line(out, "dump_stack", true));
    KT_EXPECT(t, has_trace_line(out, "dump_from_here", true));
    KT_EXPECT(t, has_trace_line(out, "dump_stack_trace", true));
    KT_EXPECT(t, has_trace_line(out, "run_phase", true));
    KT_EXPECT(t, strstr(out, "cut here") == nullptr);
}

// Called only to fail: its assertion is in the bug table all the same.
noinline void asserting(int x)
{
    BUG_ON(x == 12345);
}

extern "C" char __init_begin[], __init_end[];

void bug_table_entries(ktest *t)
{
    const bug_entry *mine = nullptr;
    int entries = 0;
    for (const bug_entry *b = __start___bug_table; b < __stop___bug_table; b++) {
        entries++;
        // Start-up code is gone (and poisoned) once the suites run.
        if (b->bug_addr >= (unsigned long)__init_begin && b->bug_addr < (unsigned long)__init_end)
            continue;
        KT_EXPECT(t, is_valid_bugaddr(b->bug_addr));
        KT_EXPECT_EQ(t, b->flags, 0);
        KT_EXPECT(t, find_bug(b->bug_addr) != nullptr);
        if (b->file && !strcmp(b->file, __FILE__))
            mine = b;
    }
    KT_EXPECT(t, entries > 0);
    KT_EXPECT(t, mine != nullptr);
    if (!mine)
        return;
    KT_EXPECT(t, find_bug(mine->bug_addr) == mine);
    KT_EXPECT(t, find_bug(mine->bug_addr + 1) == nullptr);

    pt_regs regs = {};
    regs.ip = mine->bug_addr;
    regs.cs = 0x60;
    ktest_capture_begin();
    int type = report_bug(mine->bug_addr, &regs);
    const char *out = ktest_capture_end();
    KT_EXPECT_EQ(t, type, BUG_TRAP_TYPE_BUG);
    KT_EXPECT(t, strstr(out, "------------[ cut here ]------------\n") != nullptr);
    char want[160];
    snprintf(want, sizeof(want), "kernel BUG at %s:%u!\n", __FILE__, mine->line);
    KT_EXPECT(t, strstr(out, want) != nullptr);
}

void report_bug_without_entry(ktest *t)
{
    pt_regs regs = {};
    unsigned long bare = (unsigned long)ktest_bare_ud2;
    KT_EXPECT(t, is_valid_bugaddr(bare));
    KT_EXPECT(t, find_bug(bare) == nullptr);
    ktest_capture_begin();
    int type = report_bug(bare, &regs);
    const char *out = ktest_capture_end();
    KT_EXPECT_EQ(t, type, BUG_TRAP_TYPE_BUG);
    char want[96];
    snprintf(want, sizeof(want), "Kernel BUG at %p [verbose debug info unavailable]\n", (void *)bare);
    KT_EXPECT(t, strstr(out, want) != nullptr);

    // Not an assertion: no ud2 there, a user address, an unmapped one.
    const unsigned long not_bugs[] = {(unsigned long)warn_on_report, 0x1000, 0xe0000000};
    for (unsigned long addr : not_bugs) {
        ktest_capture_begin();
        type = report_bug(addr, &regs);
        out = ktest_capture_end();
        KT_EXPECT_EQ(t, type, BUG_TRAP_TYPE_NONE);
        KT_EXPECT_STREQ(t, out, "");
    }
}

// "ktest.bug": an assertion that fails.  Until the trap handlers exist the
// early exception handler reports the invalid opcode and stops.
void bug_traps(ktest *t)
{
    if (!ktest_cmdline_has("ktest.bug"))
        return;
    printk(KERN_INFO "ktest: a failing assertion\n");
    asserting(12345);
    ktest_fail(t, __FILE__, __LINE__, "BUG_ON went on");
}

} // namespace

KTEST_SUITE(warn, KTEST_CASE(warn_on_report), KTEST_CASE(warn_quiet_when_false),
            KTEST_CASE(warn_once_reports_once), KTEST_CASE(warn_with_message_and_taint),
            KTEST_CASE(dump_stack_trace), KTEST_CASE(bug_table_entries), KTEST_CASE(report_bug_without_entry),
            KTEST_CASE(bug_traps));
