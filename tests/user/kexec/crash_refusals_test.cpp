// Crash images and the region, from user space on a machine booted with
// "crashkernel=32M@64M": an image whose entry or any segment lies outside
// the region is refused with -EADDRNOTAVAIL (a segment below it, one
// running past its end, one whose end passes 4 GiB), a load refused by the
// region's bounds has dropped the crash image loaded before it while a
// malformed one (the 4 GiB end) leaves it, the region keeps its size, and
// 0 segments with the crash flag unloads.  Runs as root in the crash
// session, before the real load.
#include <uapi/tovix/kexec.h>

#include "runtime/ulib.h"

namespace {

constexpr u32 PAGE = 4096;
constexpr u32 BASE = 0x4000000;     // the region: 64 MiB ...
constexpr u32 END = 0x6000000;      // ... to 96 MiB
alignas(4096) unsigned char data[2 * PAGE];

kexec_segment seg(u32 mem, size_t memsz)
{
    return kexec_segment{data, PAGE, reinterpret_cast<const void *>(mem), memsz};
}

long crash_load(unsigned long entry, const kexec_segment &s)
{
    return sys(__NR_kexec_load, (long)entry, 1, L(&s), (long)(KEXEC_ARCH_386 | KEXEC_ON_CRASH));
}

long sys_number(const char *file)
{
    if (!sysfs_ready())
        return -1;
    char path[64];
    return (long)read_number_file(join_into(path, sizeof path, "/tmp/sys/kernel/", file));
}

int crash_images_stay_in_the_region()
{
    CHECK(sys_number("kexec_crash_size") == 33554432);
    struct Case {
        const char *what;
        unsigned long entry;
        kexec_segment s;
        long expect;
        // A malformed call (a segment ending past 4 GiB) is refused before
        // the loaded image goes; a call refused by the region's bounds has
        // already dropped it, since the new image was to replace it.
        bool keeps = false;
    } cases[] = {
        {"entry and segment inside", BASE + 0x10, seg(BASE, 2 * PAGE), 0},
        {"entry below the region", BASE - PAGE, seg(BASE, PAGE), -EADDRNOTAVAIL},
        {"entry past the region", END, seg(BASE, PAGE), -EADDRNOTAVAIL},
        {"segment below the region", BASE, seg(BASE - PAGE, PAGE), -EADDRNOTAVAIL},
        {"segment running past its end", BASE, seg(END - PAGE, 2 * PAGE), -EADDRNOTAVAIL},
        {"segment ending past 4 GiB", BASE, seg(0xfffff000u, 2 * PAGE), -EADDRNOTAVAIL, true},
        {"its last page", END - PAGE, seg(END - PAGE, PAGE), 0},
    };
    for (const Case &c : cases) {
        // A loaded crash image before each call.
        kexec_segment ok = seg(BASE, PAGE);
        CHECK(crash_load(BASE, ok) == 0);
        CHECK(sys_number("kexec_crash_loaded") == 1);
        long r = crash_load(c.entry, c.s);
        if (r != c.expect) {
            print("t_crash: ");
            print(c.what);
            print_num(": ", r);
        }
        CHECK(r == c.expect);
        CHECK(sys_number("kexec_crash_loaded") == (c.expect == 0 || c.keeps ? 1 : 0));
        // Nothing touches the region's size or the normal slot.
        CHECK(sys_number("kexec_crash_size") == 33554432);
        CHECK(sys_number("kexec_loaded") == 0);
    }
    CHECK(sys(__NR_kexec_load, 0, 0, 0, (long)(KEXEC_ARCH_386 | KEXEC_ON_CRASH)) == 0);
    CHECK(sys_number("kexec_crash_loaded") == 0);
    return 0;
}

} // namespace

CASES({"crash images stay in the region", crash_images_stay_in_the_region})
