// crash_marker TEXT: writes TEXT into a page of its own, prints the page's
// physical address from /proc/self/pagemap ("marker at 0x..."), and stays
// (the page with it) until the machine crashes.
// crash_marker -c CPU: moves to that CPU and crashes the machine there
// through SysRq 'c'.
#include "runtime/ulib.h"

namespace {

int crash_on(unsigned cpu)
{
    unsigned long mask = 1ul << cpu;
    long r = sys(__NR_sched_setaffinity, 0, sizeof(mask), (long)&mask);
    if (r) {
        print_num("crash_marker: sched_setaffinity: error ", r);
        return 1;
    }
    long fd = sys_open("/proc/sysrq-trigger", O_WRONLY);
    if (fd < 0) {
        print_num("crash_marker: sysrq-trigger: error ", fd);
        return 1;
    }
    sys_write((int)fd, "c", 1);
    print("crash_marker: still running after SysRq 'c'\n");
    return 1;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc == 3 && streq(argv[1], "-c"))
        return crash_on((unsigned)(argv[2][0] - '0'));
    if (argc != 2) {
        print("usage: crash_marker TEXT | -c CPU\n");
        return 2;
    }
    auto *page = static_cast<char *>(sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS));
    if ((long)page < 0 && (long)page > -4096) {
        print_num("crash_marker: mmap: error ", (long)page);
        return 1;
    }
    size_t len = strlen(argv[1]);
    memcpy(page, argv[1], len + 1);
    long r = sys(__NR_mlock, (long)page, 4096);
    if (r) {
        print_num("crash_marker: mlock: error ", r);
        return 1;
    }

    long fd = sys_open("/proc/self/pagemap", O_RDONLY);
    if (fd < 0) {
        print_num("crash_marker: pagemap: error ", fd);
        return 1;
    }
    // One 64-bit entry per virtual page: bit 63 present, bits 0-54 the frame.
    u64 entry = 0;
    unsigned long index = (unsigned long)page / 4096;
    if (sys(__NR_lseek, fd, (long)(index * 8), 0) < 0 || sys_read((int)fd, &entry, 8) != 8) {
        print("crash_marker: pagemap: no entry\n");
        return 1;
    }
    sys_close((int)fd);
    if (!(entry >> 63)) {
        print("crash_marker: the page is not present\n");
        return 1;
    }
    u64 phys = (entry & ((1ull << 55) - 1)) * 4096;
    char num[20];
    print("marker at 0x");
    print(utoa((unsigned long)phys, num, 16));
    print("\n");
    for (;;)
        sys_pause();
}
