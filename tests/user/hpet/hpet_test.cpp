// /dev/hpet from user space.  The machine has one free comparator (timer 2
// of three, 100 MHz counter).  On `pc` its only allowed route is a legacy
// interrupt, so interrupts cannot be turned on; on `q35` it gets GSI 16
// and the expiry cases run: reads counting expiries, poll and SIGIO, in
// one-shot and periodic mode, with the comparator's configuration read
// through the mapped page where it may be mapped.  The machine is told by
// its host bridge (PCI 00:00.0), not by anything the driver says.  A boot
// with "hpet_mmap=0" expects the mapping refused.
#include "runtime/ulib.h"

#include <uapi/tovix/hpet.h>
#include <uapi/tovix/poll.h>

namespace {

constexpr u32 kTickHz = 100000000;

struct poll_record {
    int fd;
    short events, revents;
};
static_assert(sizeof(poll_record) == 8);

long ioctl(int fd, unsigned int cmd, long arg) { return sys(__NR_ioctl, fd, (long)cmd, arg); }

long open_hpet(int flags = O_RDONLY) { return sys_open("/dev/hpet", flags); }

bool is_q35()
{
    static int known = -1;
    if (known < 0) {
        char buf[32] = {};
        known = sysfs_ready() && read_file("/tmp/sys/bus/pci/devices/0000:00:00.0/device", buf, sizeof buf) > 0 &&
                starts_with(buf, "0x29c0");
    }
    return known == 1;
}

bool mmap_disabled_by_option()
{
    char buf[1024] = {};
    return read_file("/proc/cmdline", buf, sizeof buf) > 0 && contains(buf, "hpet_mmap=0");
}

long set_freq(int fd, unsigned long hz) { return ioctl(fd, HPET_REQ_SET_FREQ, (long)hz); }

long poll_now(int fd, short *revents, int timeout_ms = 0)
{
    poll_record p = {fd, POLLIN | POLLRDNORM, 0};
    long r = sys(__NR_poll, L(&p), 1, timeout_ms);
    *revents = p.revents;
    return r;
}

// The IRQ whose /proc/interrupts line names the action `name` (the
// last word of the line, or one of a shared line's names), or -1.
long irq_of_action(const char *name)
{
    static char text[8192];
    if (read_file("/proc/interrupts", text, sizeof text) <= 0)
        return -2;
    size_t n = strlen(name);
    for (char *line = text; *line;) {
        char *end = line;
        while (*end && *end != '\n')
            end++;
        char keep = *end;
        *end = '\0';
        bool named = false;
        for (char *p = line; *p && !named; p++)
            named = (p == line || p[-1] == ' ' || p[-1] == ',') && !memcmp(p, name, n) &&
                    (p[n] == '\0' || p[n] == ',' || p[n] == ' ');
        long irq = -1;
        if (named) {
            char *p = line;
            while (*p == ' ')
                p++;
            irq = 0;
            while (*p >= '0' && *p <= '9')
                irq = irq * 10 + (*p++ - '0');
            if (*p != ':')
                irq = -1;
        }
        *end = keep;
        if (named)
            return irq;
        line = keep ? end + 1 : end;
    }
    return -1;
}

// Drops root (and with it CAP_SYS_RESOURCE) for the rest of the process.
bool drop_root() { return sys(__NR_setresuid, 1000, 1000, 1000) == 0; }

// ---- opening

int case_open()
{
    // Refused opens take no comparator: the read-only open after them
    // still finds the one free comparator.
    const struct {
        int flags;
        long expect;
    } refused[] = {{O_WRONLY, -EINVAL}, {O_RDWR, -EINVAL}, {O_RDWR | O_NONBLOCK, -EINVAL}};
    for (const auto &row : refused)
        CHECK(open_hpet(row.flags) == row.expect);

    long fd = open_hpet();
    CHECK(fd >= 0);
    CHECK(open_hpet() == -EBUSY);
    CHECK(open_hpet(O_RDONLY | O_NONBLOCK) == -EBUSY);
    // No seeking on the device.
    CHECK(sys(__NR_lseek, fd, 0, 0) == -ESPIPE);
    sys_close((int)fd);
    // Released, the comparator is free again.
    fd = open_hpet();
    CHECK(fd >= 0);
    sys_close((int)fd);
    return 0;
}

// ---- the information request and frequencies

int case_info_and_frequency()
{
    long fd = open_hpet();
    CHECK(fd >= 0);

    hpet_info info;
    memset(&info, 0xff, sizeof info);
    CHECK(ioctl((int)fd, HPET_REQ_INFO, L(&info)) == 0);
    CHECK(info.hi_ireqfreq == 0); // none set yet
    CHECK(info.hi_hpet == 0 && info.hi_timer == 2);
    CHECK((info.hi_flags & ~HPET_INFO_PERIODIC) == 0);
    CHECK(ioctl((int)fd, HPET_REQ_INFO, 0xC0000000) == -EFAULT);
    CHECK(ioctl((int)fd, 0x6807, 0) == -EINVAL);

    char text[32] = {};
    CHECK(read_file("/proc/sys/dev/hpet/max-user-freq", text, sizeof text) > 0);
    CHECK(streq(text, "64\n"));

    // Who sets what under which limit; a frequency faster than the counter
    // leaves no period to program.
    const struct {
        bool root;
        int limit;
        unsigned long hz;
        long expect;
    } rows[] = {
        {false, 64, 64, 0},          {false, 64, 65, -EACCES},       {false, 64, 0, -EINVAL},
        {true, 64, 65, 0},           {true, 64, 0, -EINVAL},         {false, 128, 65, 0},
        {false, 128, 129, -EACCES},  {true, 64, kTickHz, 0},         {true, 64, 3ul * kTickHz, -EINVAL},
    };
    for (const auto &row : rows) {
        CHECK(write_number_file("/proc/sys/dev/hpet/max-user-freq", row.limit) > 0);
        long pid = sys_fork();
        if (pid == 0) {
            if (!row.root && !drop_root())
                sys_exit(90);
            long r = set_freq((int)fd, row.hz);
            if (r != row.expect)
                sys_exit(91);
            hpet_info got = {};
            if (ioctl((int)fd, HPET_REQ_INFO, L(&got)) != 0)
                sys_exit(92);
            // A refused request leaves the last frequency; an accepted one
            // reads back as set.
            if (r == 0 && got.hi_ireqfreq != row.hz)
                sys_exit(93);
            sys_exit(0);
        }
        int st = reap(pid);
        if (!exited_with(st, 0))
            print_num("frequency row failed with", exited(st) ? exit_code(st) : -1);
        CHECK(exited_with(st, 0));
    }
    CHECK(write_number_file("/proc/sys/dev/hpet/max-user-freq", 64) > 0);

    // 64 Hz is 1,562,500 ticks, and reads back as 64.
    CHECK(set_freq((int)fd, 64) == 0);
    CHECK(ioctl((int)fd, HPET_REQ_INFO, L(&info)) == 0);
    CHECK(info.hi_ireqfreq == 64);

    // Closing forgets the frequency.
    sys_close((int)fd);
    fd = open_hpet();
    CHECK(fd >= 0);
    CHECK(ioctl((int)fd, HPET_REQ_INFO, L(&info)) == 0);
    CHECK(info.hi_ireqfreq == 0);
    sys_close((int)fd);
    return 0;
}

// ---- turning interrupts on and off

int case_interrupt_on()
{
    long fd = open_hpet();
    CHECK(fd >= 0);
    CHECK(ioctl((int)fd, HPET_REQ_INTERRUPT_ON, 0) == -EIO); // no frequency
    CHECK(ioctl((int)fd, HPET_REQ_INTERRUPT_OFF, 0) == 0);  // nothing to stop
    CHECK(set_freq((int)fd, 64) == 0);

    if (!is_q35()) {
        // The only allowed route is a legacy interrupt: none is routed, and
        // a failed attempt leaves interrupts off rather than "busy".
        CHECK(ioctl((int)fd, HPET_REQ_INTERRUPT_ON, 0) == -EIO);
        CHECK(ioctl((int)fd, HPET_REQ_INTERRUPT_ON, 0) == -EIO);
        CHECK(irq_of_action("hpet2") == -1);
        sys_close((int)fd);
        return 0;
    }

    CHECK(ioctl((int)fd, HPET_REQ_INTERRUPT_ON, 0) == 0);
    // Comparator 2 on GSI 16 (level, low), the first allowed route that is
    // no legacy interrupt.
    CHECK(irq_of_action("hpet2") == 16);
    CHECK(ioctl((int)fd, HPET_REQ_INTERRUPT_ON, 0) == -EBUSY);
    CHECK(ioctl((int)fd, HPET_REQ_INTERRUPT_OFF, 0) == 0);
    CHECK(irq_of_action("hpet2") == -1);
    CHECK(ioctl((int)fd, HPET_REQ_INTERRUPT_OFF, 0) == 0);
    CHECK(ioctl((int)fd, HPET_REQ_INTERRUPT_ON, 0) == 0);
    // Closed with interrupts on: the release frees the interrupt, so the
    // next holder can take it again.
    sys_close((int)fd);
    fd = open_hpet();
    CHECK(fd >= 0);
    CHECK(set_freq((int)fd, 64) == 0);
    CHECK(ioctl((int)fd, HPET_REQ_INTERRUPT_ON, 0) == 0);
    sys_close((int)fd);
    CHECK(irq_of_action("hpet2") == -1);
    return 0;
}

// ---- reads and poll without expiries

int case_read_refusals()
{
    long fd = open_hpet(O_RDONLY | O_NONBLOCK);
    CHECK(fd >= 0);
    u32 count = 0;
    short revents = 0;
    // Without a frequency: no reads, and never readable.
    CHECK(sys_read((int)fd, &count, 4) == -EIO);
    CHECK(poll_now((int)fd, &revents) == 0);

    CHECK(set_freq((int)fd, 64) == 0);
    const struct {
        size_t size;
        long expect;
    } rows[] = {{0, -EINVAL}, {2, -EINVAL}, {3, -EINVAL}, {4, -EAGAIN}, {8, -EAGAIN}};
    for (const auto &row : rows) {
        u32 buf[2] = {};
        CHECK(sys_read((int)fd, buf, row.size) == row.expect);
    }
    CHECK(poll_now((int)fd, &revents) == 0);
    sys_close((int)fd);
    return 0;
}

// ---- the register page

int case_mapping()
{
    long fd = open_hpet();
    CHECK(fd >= 0);
    constexpr size_t kPage = 4096;

    if (mmap_disabled_by_option()) {
        const int kinds[] = {MAP_SHARED, MAP_PRIVATE};
        for (int kind : kinds)
            CHECK((long)sys_mmap(nullptr, kPage, PROT_READ, kind, (int)fd, 0) == -EACCES);
        sys_close((int)fd);
        return 0;
    }

    // Only the one page, from its start; the file is read-only, so no
    // shared writable mapping either.
    const struct {
        size_t len;
        int prot;
        long pgoff;
        long expect;
    } refused[] = {
        {2 * kPage, PROT_READ, 0, -EINVAL},
        {kPage, PROT_READ, 1, -EINVAL},
        {kPage, PROT_READ | PROT_WRITE, 0, -EACCES},
    };
    for (const auto &row : refused)
        CHECK((long)sys_mmap(nullptr, row.len, row.prot, MAP_SHARED, (int)fd, row.pgoff) == row.expect);

    auto *regs = (volatile u32 *)sys_mmap(nullptr, kPage, PROT_READ, MAP_SHARED, (int)fd, 0);
    CHECK((unsigned long)regs < 0xfffff000ul);
    // The capabilities: three comparators, a 10 ns (10,000,000 fs) period.
    CHECK(((regs[0] >> 8) & 0x1f) == 2);
    CHECK(regs[1] == 10000000);
    // The main counter moves under the mapping.
    u32 first = regs[0xf0 / 4];
    long deadline = clock_ms() + 20000;
    while (regs[0xf0 / 4] == first && clock_ms() < deadline)
        sys_yield();
    CHECK(regs[0xf0 / 4] != first);
    CHECK(sys_munmap((void *)regs, kPage) == 0);
    sys_close((int)fd);
    return 0;
}

// ---- expiries (q35)

volatile int sigio_seen;
void on_sigio(int) { sigio_seen = sigio_seen + 1; }

// Blocking reads: each returns once at least one expiry happened.
int read_expiries(int fd, int reads)
{
    for (int i = 0; i < reads; i++) {
        u32 count = 0;
        CHECK(sys_read(fd, &count, sizeof count) == 4);
        CHECK(count >= 1);
    }
    return 0;
}

int run_expiries(bool periodic)
{
    long fd = open_hpet();
    CHECK(fd >= 0);
    CHECK(set_freq((int)fd, 64) == 0);
    hpet_info info = {};
    CHECK(ioctl((int)fd, HPET_REQ_INFO, L(&info)) == 0);
    if (periodic) {
        CHECK(info.hi_flags & HPET_INFO_PERIODIC);
        CHECK(ioctl((int)fd, HPET_REQ_PERIODIC_ON, 0) == 0);
    }
    CHECK(ioctl((int)fd, HPET_REQ_INTERRUPT_ON, 0) == 0);

    // Where the page may be mapped, comparator 2's configuration shows how
    // it was programmed: enabled, level-triggered, 32-bit, routed to 16,
    // periodic exactly when asked.
    volatile u32 *regs = nullptr;
    if (!mmap_disabled_by_option()) {
        regs = (volatile u32 *)sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)fd, 0);
        CHECK((unsigned long)regs < 0xfffff000ul);
    }
    auto config = [regs] { return regs[(0x100 + 0x20 * 2) / 4]; };
    if (regs) {
        u32 cfg = config();
        CHECK((cfg & 0x0106) == 0x0106);
        CHECK(((cfg >> 9) & 0x1f) == 16);
        CHECK(!!(cfg & 0x0008) == periodic);
    }

    CHECK(read_expiries((int)fd, 3) == 0);

    // Poll waits for the next expiry, which a read then takes.
    short revents = 0;
    CHECK(poll_now((int)fd, &revents, 30000) == 1);
    CHECK(revents == (POLLIN | POLLRDNORM));
    u32 count = 0;
    CHECK(sys_read((int)fd, &count, sizeof count) == 4 && count >= 1);

    // Every SIGIO follows an expiry counted first: after three signals
    // and no read, a read returns at least three.
    CHECK(set_handler(SIGIO, (void *)on_sigio, SA_RESTART) == 0);
    CHECK(sys(__NR_fcntl, fd, F_SETOWN, sys_getpid()) == 0);
    CHECK(sys(__NR_fcntl, fd, F_SETFL, FASYNC) == 0);
    sigio_seen = 0;
    while (sigio_seen < 3)
        sys_pause();
    CHECK(sys_read((int)fd, &count, sizeof count) == 4);
    CHECK(count >= 3);
    CHECK(sys(__NR_fcntl, fd, F_SETFL, 0) == 0);

    // Back to one-shot: the handler re-arms the comparator and expiries go
    // on.
    CHECK(ioctl((int)fd, HPET_REQ_PERIODIC_OFF, 0) == (info.hi_flags & HPET_INFO_PERIODIC ? 0 : -ENXIO));
    if (regs)
        CHECK(!(config() & 0x0008));
    CHECK(read_expiries((int)fd, 3) == 0);

    // Off: whatever came before is drained, then nothing more arrives.
    CHECK(ioctl((int)fd, HPET_REQ_INTERRUPT_OFF, 0) == 0);
    if (regs) {
        CHECK(!(config() & 0x0004));
        CHECK(sys_munmap((void *)regs, 4096) == 0);
    }
    CHECK(sys(__NR_fcntl, fd, F_SETFL, O_NONBLOCK) == 0);
    long r = sys_read((int)fd, &count, sizeof count);
    CHECK(r == 4 || r == -EAGAIN);
    CHECK(sys_read((int)fd, &count, sizeof count) == -EAGAIN);
    CHECK(poll_now((int)fd, &revents) == 0);
    sys_close((int)fd);
    return 0;
}

int case_expiries_one_shot()
{
    sys_alarm(120); // a hung wait ends the case
    return run_expiries(false);
}

int case_expiries_periodic()
{
    sys_alarm(120);
    return run_expiries(true);
}

const user_case pc_cases[] = {
    {"open", case_open},
    {"info_and_frequency", case_info_and_frequency},
    {"interrupt_on", case_interrupt_on},
    {"read_refusals", case_read_refusals},
    {"mapping", case_mapping},
};

const user_case q35_cases[] = {
    {"open", case_open},
    {"info_and_frequency", case_info_and_frequency},
    {"interrupt_on", case_interrupt_on},
    {"read_refusals", case_read_refusals},
    {"mapping", case_mapping},
    {"expiries_one_shot", case_expiries_one_shot},
    {"expiries_periodic", case_expiries_periodic},
};

} // namespace

int main(int argc, char **argv, char **)
{
    if (is_q35())
        run_cases(argv[0], q35_cases, sizeof(q35_cases) / sizeof(q35_cases[0]), argc, argv);
    run_cases(argv[0], pc_cases, sizeof(pc_cases) / sizeof(pc_cases[0]), argc, argv);
}
