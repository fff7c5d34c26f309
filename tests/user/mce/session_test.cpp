// Machine checks injected by QEMU's monitor on four CPUs: the program
// prints each "mce" command after "tovix-monitor:" and the runner sends it
// (the page addresses are known only here).  Each case waits for what the
// kernel must do, bounded only as a hang.
#include "../cpu_pin.h"
#include "../runtime/ulib.h"

#include <uapi/tovix/mman.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/signal.h>
#include <uapi/tovix/x86/mce.h>

namespace {

constexpr int kCpu = 2;
constexpr int kBank = 1;
constexpr const char *kDev = "/tmp/mcelog";
constexpr const char *kSys = "/tmp/sys/devices/system/machinecheck/machinecheck0/";

struct pollfd_user {
    int fd;
    short events;
    short revents;
};

char *hex(unsigned long long v, char *buf)
{
    const char *d = "0123456789abcdef";
    char tmp[17];
    int n = 0;
    do {
        tmp[n++] = d[v & 15];
        v >>= 4;
    } while (v);
    buf[0] = '0';
    buf[1] = 'x';
    for (int i = 0; i < n; i++)
        buf[2 + i] = tmp[n - 1 - i];
    buf[2 + n] = 0;
    return buf;
}

// "mce [-b] cpu bank status mcgstatus addr misc" for the runner.
void inject(bool broadcast, int cpu, unsigned long long status, unsigned long long mcg, unsigned long long addr,
            unsigned long long misc)
{
    char line[200], a[24], b[24], c[24], d[24], n[8];
    join_into(line, sizeof line, "tovix-monitor: mce ", broadcast ? "-b " : "", utoa(cpu, n));
    char *p = line + strlen(line);
    join_into(p, sizeof line - (p - line), " 1 ", hex(status, a), " ");
    p = line + strlen(line);
    join_into(p, sizeof line - (p - line), hex(mcg, b), " ", hex(addr, c));
    p = line + strlen(line);
    join_into(p, sizeof line - (p - line), " ", hex(misc, d), "\n");
    print(line);
}

bool device_ready()
{
    long fd = sys_open(kDev, O_RDONLY);
    if (fd >= 0) {
        sys_close((int)fd);
        return true;
    }
    return sys(__NR_mknod, L(kDev), 0020600, (10 << 8) | MCELOG_MINOR) == 0;
}

// Waits (bounded as a hang) until /dev/mcelog is readable, then reads the
// log whole: the number of records, into recs.
long read_log(struct mce *recs, long wait_ms)
{
    long fd = sys_open(kDev, O_RDONLY);
    if (fd < 0)
        return fd;
    pollfd_user p = {(int)fd, POLLIN, 0};
    sys(__NR_poll, L(&p), 1, wait_ms);
    long n = sys_read((int)fd, recs, MCE_LOG_LEN * sizeof(struct mce));
    sys_close((int)fd);
    return n < 0 ? n : n / (long)sizeof(struct mce);
}

// The physical address of the page at v (the page is present).
unsigned long long phys_of(const void *v)
{
    if (!proc_ready())
        return 0;
    long fd = sys_open("/proc/self/pagemap", O_RDONLY);
    if (fd < 0)
        return 0;
    unsigned long long entry = 0;
    long off = (long)((unsigned long)v / 4096 * 8);
    if (sys(__NR_lseek, fd, off, 0) != off || sys_read((int)fd, &entry, 8) != 8)
        entry = 0;
    sys_close((int)fd);
    if (!(entry >> 63))
        return 0;
    return (entry & ((1ULL << 55) - 1)) * 4096;
}

long corrupted_kb() { return file_number("/proc/meminfo", "HardwareCorrupted"); }

// ---- a corrected error, polled

int corrected_error_is_polled_and_logged()
{
    CHECK(sysfs_ready() && device_ready());
    char path[160];
    CHECK(write_text_file(join_into(path, sizeof path, kSys, "trigger"), "/bin/t_mce_trigger") > 0);
    CHECK(write_text_file(join_into(path, sizeof path, kSys, "check_interval"), "1") > 0);
    struct mce recs[MCE_LOG_LEN];
    CHECK(read_log(recs, 0) == 0);
    constexpr unsigned long long status = 0x9000000000000000ULL | 0x17a; // VAL | EN, corrected
    inject(false, kCpu, status, 0, 0, 0);
    long n = read_log(recs, 120000);
    CHECK(n == 1);
    CHECK(recs[0].status == status);
    CHECK(recs[0].bank == kBank);
    CHECK(recs[0].extcpu == kCpu);
    // The trigger runs when the events are reported.
    long fd = -1;
    for (int i = 0; i < 1200 && fd < 0; i++) {
        fd = sys_open("/tmp/mce-trigger-ran", O_RDONLY);
        if (fd < 0)
            sleep_ms(100);
    }
    CHECK(fd >= 0);
    sys_close((int)fd);
    CHECK(write_text_file(join_into(path, sizeof path, kSys, "trigger"), "\n") >= 0);
    CHECK(write_text_file(join_into(path, sizeof path, kSys, "check_interval"), "300") > 0);
    return 0;
}

// ---- an action-required error in a spinning task

struct ar_report {
    volatile int code;
    volatile unsigned long addr;
    volatile int got;
    volatile unsigned long long phys; // the spinner's page
    volatile int spinning;            // its loop runs with interrupts masked
    volatile unsigned long vaddr;     // the spinner's page, where it runs
};
ar_report *report;

void on_sigbus(int, siginfo_t *si, void *)
{
    report->code = si->si_code;
    report->addr = (unsigned long)si->si_addr;
    report->got = 1;
    // Dies by the signal itself, as without a handler.
    set_handler(SIGBUS, (void *)SIG_DFL, 0);
    sys_kill((int)sys_getpid(), SIGBUS);
}

volatile unsigned long long ar_phys;
volatile char *ar_page;

int spin_over_own_page(void *)
{
    if (!pin_to(kCpu))
        return 90;
    ar_page = static_cast<volatile char *>(
        sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS));
    ar_page[0] = 1;
    unsigned long long phys = phys_of((const void *)ar_page);
    if (!phys)
        return 91;
    report->phys = phys;
    report->vaddr = (unsigned long)ar_page;
    set_handler(SIGBUS, (void *)on_sigbus, SA_SIGINFO);
    report->got = 0;
    // The error must land while this CPU runs here, not in a tick's
    // interrupt: with the I/O privilege the loop masks interrupts, which a
    // machine check ignores.  The parent asks for the error once it does.
    if (sys(__NR_iopl, 3) != 0)
        return 92;
    __asm__ __volatile__("cli");
    report->spinning = 1;
    for (;;)
        (void)ar_page[(report->got + 64) & 4095];
}

int spinner_child(void *)
{
    return spin_over_own_page(nullptr);
}

int action_required_error_kills_the_consumer()
{
    CHECK(device_ready() && proc_ready());
    report = static_cast<ar_report *>(sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS));
    long before = corrupted_kb();
    CHECK(before >= 0);
    report->spinning = 0;
    // Nothing this side waits on may be left to the spinner's CPU, which
    // takes no interrupt: not this task's sleeps, whose timers stay on the
    // CPU the task sleeps on.
    CHECK(pin_to(0));
    long pid = sys_fork();
    if (pid == 0)
        sys(__NR_exit, spinner_child(nullptr));
    CHECK(pid > 0);
    // Bounded as a hang only: the spinner has its CPU to itself.
    for (int i = 0; i < 6000 && !report->spinning; i++)
        sleep_ms(10);
    CHECK(report->spinning);
    unsigned long long phys = report->phys;
    inject(true, kCpu, 0xbd80000000000134ULL, 0x6, phys, 0x8c);
    int st = reap(pid);
    CHECK(killed_by(st, SIGBUS));
    CHECK(report->got == 1);
    CHECK(report->code == BUS_MCEERR_AR);
    CHECK(report->addr == report->vaddr);
    struct mce recs[MCE_LOG_LEN];
    long n = read_log(recs, 120000);
    CHECK(n >= 1);
    bool found = false;
    for (long i = 0; i < n; i++)
        if (recs[i].status == 0xbd80000000000134ULL) {
            CHECK(recs[i].mcgstatus == 0x6);
            CHECK(recs[i].misc == 0x8c);
            CHECK(recs[i].extcpu == kCpu);
            CHECK(recs[i].bank == kBank);
            CHECK(recs[i].addr == phys);
            found = true;
        }
    CHECK(found);
    print_num("HardwareCorrupted kB before", before);
    print_num("HardwareCorrupted kB after", corrupted_kb());
    CHECK(corrupted_kb() == before + 4);
    return 0;
}

// ---- an action-optional scrub error

int action_optional_error_reaches_memory_failure()
{
    CHECK(device_ready() && proc_ready());
    volatile char *page = static_cast<volatile char *>(
        sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS));
    page[0] = 1;
    unsigned long long phys = phys_of((const void *)page);
    CHECK(phys != 0);
    long before = corrupted_kb();
    // VAL | UC | EN | MISCV | ADDRV | S, memory scrub: no AR, restartable.
    inject(true, kCpu, 0xbd000000000000c0ULL, 0x5, phys, 0x8c);
    struct mce recs[MCE_LOG_LEN];
    long n = read_log(recs, 120000);
    CHECK(n >= 1);
    bool found = false;
    for (long i = 0; i < n; i++)
        if (recs[i].status == 0xbd000000000000c0ULL && recs[i].addr == phys)
            found = true;
    CHECK(found);
    // The ring's work hands the frame to memory failure.
    for (int i = 0; i < 1200 && corrupted_kb() == before; i++)
        sleep_ms(100);
    CHECK(corrupted_kb() == before + 4);
    return 0;
}

// ---- the fatal ones (each the last of its boot)

int fatal_error_panics()
{
    inject(true, kCpu, 0xb200000000000000ULL, 0x5, 0, 0);
    for (;;)
        sys_pause();
}

int unbroadcast_error_times_out()
{
    inject(false, kCpu, 0xb200000000000000ULL, 0x5, 0, 0);
    for (;;)
        sys_pause();
}

} // namespace

// The boot option "mce_session=fatal" or "=timeout" (in the environment of
// the first program) picks the boot that ends in a panic.
const user_case recoverable[] = {
    {"corrected_error_is_polled_and_logged", corrected_error_is_polled_and_logged},
    {"action_required_error_kills_the_consumer", action_required_error_kills_the_consumer},
    {"action_optional_error_reaches_memory_failure", action_optional_error_reaches_memory_failure},
};
const user_case fatal[] = {{"fatal_error_panics", fatal_error_panics}};
const user_case timeout[] = {{"unbroadcast_error_times_out", unbroadcast_error_times_out}};

int main(int argc, char **argv, char **)
{
    const char *which = getenv("mce_session");
    if (which && streq(which, "fatal"))
        run_cases(argv[0], fatal, 1, argc, argv);
    if (which && streq(which, "timeout"))
        run_cases(argv[0], timeout, 1, argc, argv);
    run_cases(argv[0], recoverable, sizeof(recoverable) / sizeof(recoverable[0]), argc, argv);
}
