// kexec_load's refusals from user space, and what each leaves behind: a
// loaded image stays loaded through every refused call (the segment that
// ends past 4 GiB among them), a caller without CAP_SYS_BOOT is refused,
// 0 segments unloads, and reboot's kexec command without an image gives
// -EINVAL and returns.  Runs as root in the kexec session, before the
// real load.
#include <uapi/tovix/kexec.h>
#include <uapi/tovix/reboot.h>

#include "runtime/ulib.h"

namespace {

constexpr u32 PAGE = 4096;
constexpr u32 BASE = 0x2000000; // 32 MiB: RAM on every test machine
alignas(4096) unsigned char data[4 * PAGE];
char *const BAD_ADDR = reinterpret_cast<char *>(0xc0000000);

kexec_segment seg(const void *buf, size_t bufsz, u32 mem, size_t memsz)
{
    return kexec_segment{buf, bufsz, reinterpret_cast<const void *>(mem), memsz};
}

long kexec_load(unsigned long entry, unsigned long nr, const kexec_segment *segs, unsigned long flags)
{
    return sys(__NR_kexec_load, (long)entry, (long)nr, L(segs), (long)flags);
}

long loaded(const char *file)
{
    if (!sysfs_ready())
        return -1;
    char path[64];
    return (long)read_number_file(join_into(path, sizeof path, "/tmp/sys/kernel/", file));
}

// A small valid image: two pages of data and a zeroed third.
long load_small()
{
    kexec_segment s = seg(data, 2 * PAGE, BASE, 3 * PAGE);
    return kexec_load(BASE, 1, &s, KEXEC_ARCH_386);
}

int refused_calls_keep_the_image()
{
    CHECK(load_small() == 0);
    CHECK(loaded("kexec_loaded") == 1);

    kexec_segment seventeen[17];
    for (u32 i = 0; i < 17; i++)
        seventeen[i] = seg(data, 0, BASE + i * PAGE, PAGE);
    struct Case {
        const char *what;
        kexec_segment segs[2];
        unsigned long nr, flags;
        const kexec_segment *from;
        long expect;
    } cases[] = {
        {"17 segments", {}, 17, KEXEC_ARCH_386, seventeen, -EINVAL},
        {"flag bit 1", {seg(data, PAGE, BASE, PAGE)}, 1, KEXEC_ARCH_386 | KEXEC_PRESERVE_CONTEXT, nullptr, -EINVAL},
        {"flag bit 2", {seg(data, PAGE, BASE, PAGE)}, 1, KEXEC_ARCH_386 | 0x4, nullptr, -EINVAL},
        {"architecture 0x40000", {seg(data, PAGE, BASE, PAGE)}, 1, 0x40000, nullptr, -EINVAL},
        {"mem not page aligned", {seg(data, 16, BASE + 0x10, PAGE)}, 1, KEXEC_ARCH_386, nullptr, -EADDRNOTAVAIL},
        {"end not page aligned", {seg(data, 16, BASE, 100)}, 1, KEXEC_ARCH_386, nullptr, -EADDRNOTAVAIL},
        // The 32-bit end wraps to 0x1000: aligned, and below the other.
        {"end past 4 GiB", {seg(data, PAGE, BASE, PAGE), seg(data, PAGE, 0xfffff000, 2 * PAGE)}, 2, KEXEC_ARCH_386,
         nullptr, -EADDRNOTAVAIL},
        {"overlapping segments", {seg(data, PAGE, BASE, 2 * PAGE), seg(data, PAGE, BASE + PAGE, PAGE)}, 2,
         KEXEC_ARCH_386, nullptr, -EINVAL},
        {"bufsz above memsz", {seg(data, 2 * PAGE, BASE, PAGE)}, 1, KEXEC_ARCH_386, nullptr, -EINVAL},
        {"segment array unreadable", {}, 1, KEXEC_ARCH_386, reinterpret_cast<const kexec_segment *>(BAD_ADDR), -EFAULT},
        {"segment data unreadable", {seg(BAD_ADDR, PAGE, BASE, PAGE)}, 1, KEXEC_ARCH_386, nullptr, -EFAULT},
        // No crash region is reserved here: its entry lies outside.
        {"crash image without a region", {seg(data, PAGE, BASE, PAGE)}, 1, KEXEC_ARCH_386 | KEXEC_ON_CRASH, nullptr,
         -EADDRNOTAVAIL},
    };
    for (const Case &c : cases) {
        long r = kexec_load(BASE, c.nr, c.from ? c.from : c.segs, c.flags);
        if (r != c.expect) {
            print("t_kexec: ");
            print(c.what);
            print_num(": got ", r);
        }
        CHECK(r == c.expect);
        CHECK(loaded("kexec_loaded") == 1);
    }
    CHECK(loaded("kexec_crash_loaded") == 0);
    return 0;
}

int without_cap_sys_boot(void *)
{
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 90;
    kexec_segment s = seg(data, PAGE, BASE, PAGE);
    CHECK(kexec_load(BASE, 1, &s, KEXEC_ARCH_386) == -EPERM);
    CHECK(kexec_load(0, 0, nullptr, KEXEC_ARCH_386) == -EPERM);
    CHECK(sys(__NR_reboot, (long)LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, (long)LINUX_REBOOT_CMD_KEXEC, 0) == -EPERM);
    return 0;
}

int unprivileged_caller_refused()
{
    CHECK(load_small() == 0);
    int st = in_child(without_cap_sys_boot);
    CHECK(exited_with(st, 0));
    CHECK(loaded("kexec_loaded") == 1);
    return 0;
}

int replace_and_unload()
{
    CHECK(load_small() == 0);
    // A second image replaces the first.
    kexec_segment two[] = {seg(data, PAGE, BASE, PAGE), seg(data + PAGE, 10, BASE + 4 * PAGE, 2 * PAGE)};
    CHECK(kexec_load(BASE, 2, two, KEXEC_ARCH_DEFAULT) == 0);
    CHECK(loaded("kexec_loaded") == 1);
    CHECK(kexec_load(0, 0, nullptr, KEXEC_ARCH_386) == 0);
    CHECK(loaded("kexec_loaded") == 0);
    // Unloading nothing is no error either.
    CHECK(kexec_load(0, 0, nullptr, KEXEC_ARCH_386) == 0);
    // Nothing to start: the command returns.
    CHECK(sys(__NR_reboot, (long)LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, (long)LINUX_REBOOT_CMD_KEXEC, 0) == -EINVAL);
    return 0;
}

} // namespace

CASES({"refused calls keep the image", refused_calls_keep_the_image},
      {"unprivileged caller refused", unprivileged_caller_refused},
      {"replace and unload", replace_and_unload})
