// Device memory through /dev/mem: the HPET's register page mapped into a
// program reads the block's capability word, and the memory-type record
// (debugfs "pat_memtype_list") holds one reservation per mapping: the
// mapping's own, a forked child's copy, none once both are gone.
#include "runtime/ulib.h"

#include <uapi/tovix/mman.h>

namespace {

constexpr unsigned long HPET_BASE = 0xFED00000;
// Capabilities, low word: vendor 0x8086, legacy routing, a 64-bit
// counter, three timers, revision 1.
constexpr u32 HPET_CAPS_LOW = 0x8086A201;

const char list_path[] = "/tmp/dbg/x86/pat_memtype_list";

bool debugfs_ready()
{
    long fd = sys_open("/tmp/dbg/x86", O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        sys_close((int)fd);
        return true;
    }
    sys_mkdir("/tmp/dbg", 0755);
    return sys(__NR_mount, L("debugfs"), L("/tmp/dbg"), L("debugfs"), 0, 0) == 0;
}

char text[8192];

// How many lines of the list are exactly this reservation.
int reservations_of(const char *line)
{
    long n = read_file(list_path, text, sizeof(text));
    if (n < 0)
        return -1;
    if (memcmp(text, "PAT memtype list:\n", 18) != 0)
        return -2;
    size_t len = strlen(line);
    int count = 0;
    for (char *p = text; *p;) {
        char *eol = p;
        while (*eol && *eol != '\n')
            eol++;
        if ((size_t)(eol - p) == len && memcmp(p, line, len) == 0)
            count++;
        p = *eol ? eol + 1 : eol;
    }
    return count;
}

// Without range registers a write-back request for device memory is
// granted uncached-minus.
const char hpet_line[] = "uncached-minus @ 0xfed00000-0xfed01000";

volatile u32 *map_hpet(int fd)
{
    return (volatile u32 *)sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, HPET_BASE >> 12);
}

int child_reads(void *arg)
{
    volatile u32 *regs = (volatile u32 *)arg;
    // The child's copy of the mapping holds a reservation of its own.
    CHECK(regs[0] == HPET_CAPS_LOW);
    return reservations_of(hpet_line);
}

int test_hpet_page()
{
    CHECK(debugfs_ready());
    int before = reservations_of(hpet_line);
    CHECK(before >= 0);

    long fd = sys_open("/dev/mem", O_RDONLY);
    CHECK(fd >= 0);
    volatile u32 *regs = map_hpet((int)fd);
    CHECK((unsigned long)regs < 0xfffff000ul);
    CHECK(regs[0] == HPET_CAPS_LOW);
    CHECK(reservations_of(hpet_line) == before + 1);

    int st = in_child(child_reads, (void *)regs);
    CHECK(exited_with(st, before + 2));
    CHECK(reservations_of(hpet_line) == before + 1);

    CHECK(sys_munmap((void *)regs, 4096) == 0);
    CHECK(reservations_of(hpet_line) == before);
    sys_close((int)fd);
    return 0;
}

// RAM above the first megabyte is refused before any reservation.
int test_ram_refused()
{
    long fd = sys_open("/dev/mem", O_RDONLY);
    CHECK(fd >= 0);
    void *p = sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)fd, 0x200000 >> 12);
    CHECK((long)p == -EPERM);
    sys_close((int)fd);
    return 0;
}

} // namespace

CASES({"hpet_page", test_hpet_page}, {"ram_refused", test_ram_refused})
