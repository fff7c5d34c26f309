// The in-kernel test runner.
#include <tovix/console.h>
#include <tovix/init.h>
#include <tovix/ktest.h>
#include <tovix/notifier.h>
#include <tovix/panic.h>
#include <tovix/kstrtox.h>
#include <tovix/sched.h>
#include <tovix/smp.h>
#include <tovix/tick.h>
#include <tovix/x86/i8253.h>
#include <tovix/printk.h>
#include <tovix/stdarg.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/early_printk.h>
#include <tovix/x86/io.h>
#include <tovix/x86/processor.h>

extern "C" __noreturn void do_exit(long code);
extern "C" const ktest_suite __ktest_suites_start[], __ktest_suites_end[];

namespace {

// QEMU's isa-debug-exit device: writing v ends QEMU with status 2v+1.
constexpr u16 kDebugExitPort = 0xf4;
constexpr u32 kExitPass = 0x10; // status 33
constexpr u32 kExitFail = 0x11; // status 35

char *requested;

int ktest_setup(char *str)
{
    requested = str;
    return 1;
}

// "ktest=a,b" runs those suites; "ktest=all" every one, and
// "ktest=all,-a,-b" every one but those (suites written for a machine
// set-up that a boot of their own gives them); a name ending in '*'
// stands for every suite it begins.
bool wanted(const char *suite)
{
    size_t n = strlen(suite);
    bool all = !strncmp(requested, "all", 3) && (requested[3] == '\0' || requested[3] == ',');
    for (const char *p = requested; *p;) {
        const char *end = strchrnul(p, ',');
        bool exclude = *p == '-';
        const char *name = exclude ? p + 1 : p;
        size_t len = (size_t)(end - name);
        // "fb_*" names every suite that begins with "fb_".
        bool prefix = len && name[len - 1] == '*';
        if (prefix ? n >= len - 1 && !strncmp(name, suite, len - 1) : len == n && !strncmp(name, suite, n))
            return !exclude;
        p = *end ? end + 1 : end;
    }
    return all;
}

// Large enough for a few stack dumps.
char capture_buf[32768];
size_t capture_len;

void capture_write(console *, const char *s, unsigned int n)
{
    while (n-- && capture_len + 1 < sizeof(capture_buf))
        capture_buf[capture_len++] = *s++;
    capture_buf[capture_len] = '\0';
}

// Not registered but linked in directly (see ktest_capture_begin): the
// registry would refuse a console the command line does not name.  It
// counts as a boot console, so that the early consoles a case registers
// may still join it and a real console device that a case registers
// retires it with the other boot consoles.
console capture_console = {
    .name = "ktestcap",
    .write = capture_write,
    .read = nullptr,
    .device = nullptr,
    .unblank = nullptr,
    .setup = nullptr,
    .early_setup = nullptr,
    .flags = CON_BOOT | CON_ENABLED | CON_ANYTIME,
    .index = 0,
    .cflag = 0,
    .data = nullptr,
    .next = nullptr,
};

[[noreturn]] void exit_qemu(bool pass)
{
    outl(pass ? kExitPass : kExitFail, kDebugExitPort);
    // Not under QEMU with the exit device: stop here.
    halt_forever();
}

} // namespace

__setup("ktest=", ktest_setup);

extern "C" void ktest_fail(ktest *t, const char *file, int line, const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vscnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    t->failures++;
    printk(KERN_ERR "ktest:   %s:%d: %s\n", file, line, buf);
}

extern "C" void ktest_capture_begin(void)
{
    // Whatever was logged before belongs to nobody's capture: print it
    // out first, then listen behind the console device so that the list's
    // head and the boot consoles stay as they were.
    console_lock();
    console_unlock();
    console_lock();
    capture_len = 0;
    capture_buf[0] = '\0';
    if (console_drivers) {
        capture_console.next = console_drivers->next;
        console_drivers->next = &capture_console;
    } else {
        capture_console.next = nullptr;
        console_drivers = &capture_console;
    }
    console_unlock();
}

extern "C" const char *ktest_capture_end(void)
{
    // Everything logged so far reaches the capture before it leaves.
    console_lock();
    console_unlock();
    console_lock();
    for (console **pp = &console_drivers; *pp; pp = &(*pp)->next) {
        if (*pp == &capture_console) {
            *pp = capture_console.next;
            break;
        }
    }
    console_unlock();
    return capture_buf;
}

extern "C" bool ktest_cmdline_has(const char *word)
{
    size_t n = strlen(word);
    for (const char *p = boot_command_line; (p = strstr(p, word)); p += n) {
        bool starts = p == boot_command_line || p[-1] == ' ';
        bool ends = p[n] == '\0' || p[n] == ' ' || p[n] == '=';
        if (starts && ends)
            return true;
    }
    return false;
}

extern "C" void ktest_early_hooks(void)
{
    ktest_snapshot_boot_tables();
    if (ktest_cmdline_has("ktest.early_fault")) {
        // The console options are parsed only later; the test needs the
        // report on the serial port, so set that up itself.
        static char opts[] = "serial,ttyS0,115200";
        setup_early_printk(opts);
        printk(KERN_INFO "ktest: faulting before the trap table exists\n");
        (void)*(volatile unsigned long *)0xa0000000ul;
    }
}

// The timer's first tick reports, once, the services it does not find
// yet: let it land here rather than inside a case that counts log records.
static void settle_first_tick(void)
{
    if (!global_clock_event)
        return;
    unsigned long flags = arch_local_save_flags();
    local_irq_enable();
    volatile ktime_t *next = &tick_next_period;
    ktime_t start = *next;
    for (unsigned long spins = 0; *next == start && spins < 400000000ul; spins++)
        cpu_relax();
    arch_local_irq_restore(flags);
}

namespace {
int passed, failed;

// The suites test the boot CPU's own hardware and per-CPU state (its PIT
// and 8259, its tick device, its page lists): the runner stays on that CPU
// so that the balancer cannot move it halfway through a case.  Suites that
// want other CPUs start threads of their own there.  A case that moves the
// runner is put back before the next one.
void stay_on_boot_cpu()
{
    if (set_cpus_allowed_ptr(current, cpumask_of(0)))
        printk(KERN_ERR "ktest: cannot keep the runner on CPU 0\n");
}

// Runs the requested suites of one phase (boot suites or the others).
noinline void run_phase(bool boot)
{
    stay_on_boot_cpu();
    settle_first_tick();
    for (const ktest_suite *s = __ktest_suites_start; s < __ktest_suites_end; s++) {
        if (s->boot != boot || !wanted(s->name))
            continue;
        for (unsigned i = 0; i < s->ncases; i++) {
            ktest t = {s->name, s->cases[i].name, 0};
            stay_on_boot_cpu();
            s->cases[i].run(&t);
            if (t.failures) {
                failed++;
                printk(KERN_ERR "ktest: FAIL %s.%s\n", s->name, t.name);
            } else {
                passed++;
                printk(KERN_INFO "ktest: ok %s.%s\n", s->name, t.name);
            }
        }
    }
}

// The verdict of both phases: true when at least one case ran and none failed.
bool verdict()
{
    printk(KERN_INFO "ktest: %d passed, %d failed\n", passed, failed);
    return failed == 0 && passed > 0;
}

// PID 1's exit reaches the panic "Attempted to kill init! exitcode=...":
// its code is the verdict.  Other panics keep whatever status they get.
constexpr char kKillInit[] = "Attempted to kill init! exitcode=";

int init_exit_notify(notifier_block *, unsigned long, void *msg)
{
    const char *text = static_cast<const char *>(msg);
    if (strncmp(text, kKillInit, sizeof(kKillInit) - 1))
        return NOTIFY_DONE;
    const char *code = text + sizeof(kKillInit) - 1;
    exit_qemu(!strncmp(code, "0x00000000", 10) && (code[10] == '\0' || code[10] == '\n'));
}

notifier_block init_exit_nb = {init_exit_notify, nullptr, 0};
} // namespace

extern "C" void ktest_register_init_exit(void)
{
    atomic_notifier_chain_register(&panic_notifier_list, &init_exit_nb);
}

// "ktest.kill_init=N": PID 1 exits with code N instead of running the
// suites, so the notifier's verdict and the QEMU runner are checked alone.
long kill_init_code = -1;
int kill_init_setup(char *str)
{
    kill_init_code = simple_strtol(str, nullptr, 0);
    return 1;
}
__setup("ktest.kill_init=", kill_init_setup);

extern "C" void ktest_run_boot_suites(void)
{
    if (requested)
        run_phase(true);
}

extern "C" void ktest_run_in_init(void)
{
    // "ktest.kill_init=N": PID 1 exits with code N before any suite, which
    // checks the verdict's way out (the notifier and the QEMU runner).
    if (kill_init_code >= 0) {
        ktest_register_init_exit();
        do_exit(kill_init_code);
    }
    // Without suites the first user program runs: its exit is the verdict
    // of a user-space test archive, so QEMU ends with it as well.
    ktest_register_init_exit();
    if (!requested)
        return;
    run_phase(false);
    do_exit(verdict() ? 0 : 1);
}
