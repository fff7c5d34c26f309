// The microcode loader from user space, on one program for three boots:
// SandyBridge under -smp 2 (the Intel late path: "version", reload over
// firmware files this program writes, /dev/cpu/microcode), -cpu phenom
// (the AMD half takes no user images) and "dis_ucode_ldr" (no device, no
// files).  The processors keep revision 1 whatever is written, so every
// update the kernel tries is reported failed.
#include "runtime/kmsg.h"
#include "runtime/ulib.h"

#include <uapi/tovix/capability.h>
#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>

namespace {

constexpr const char *kFirmware = "/lib/firmware/intel-ucode/06-2a-01";
constexpr const char *kReload = "/tmp/sys/devices/system/cpu/microcode/reload";
constexpr unsigned kSig = 0x206a1;
constexpr unsigned kDataWords = 4;
constexpr unsigned kImageBytes = 48 + kDataWords * 4;
constexpr unsigned kCapSysRawio = 17;

enum boot_kind { INTEL, AMD, DISABLED };

boot_kind this_boot()
{
    static char text[2048];
    if (read_file("/proc/cmdline", text, sizeof text) > 0 && contains(text, "dis_ucode_ldr"))
        return DISABLED;
    if (read_file("/proc/cpuinfo", text, sizeof text) > 0 && contains(text, "AuthenticAMD"))
        return AMD;
    return INTEL;
}

// An image the Intel checks accept: header words, data, and a checksum
// word that makes the sum of all words 0.
void make_image(unsigned *w, unsigned rev)
{
    memset(w, 0, kImageBytes);
    w[0] = 1;           // header version
    w[1] = rev;
    w[2] = 0x01022027;  // 1 February 2027
    w[3] = kSig;
    w[5] = 1;           // loader version
    w[6] = 1;           // platform flags: the processors' pf 1
    w[7] = kDataWords * 4;
    w[8] = kImageBytes;
    for (unsigned i = 0; i < kDataWords; i++)
        w[12 + i] = 0x11111111u * (i + 1);
    unsigned sum = 0;
    for (unsigned i = 0; i < kImageBytes / 4; i++)
        sum += w[i];
    w[4] = 0u - sum;
}

// The firmware file: one image per revision, the last cut to `last_bytes`
// when non-zero.
long write_firmware(const unsigned *revs, int count, unsigned last_bytes)
{
    sys_mkdir("/lib/firmware/intel-ucode", 0755);
    long fd = sys_open(kFirmware, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return fd;
    for (int i = 0; i < count; i++) {
        unsigned w[kImageBytes / 4];
        make_image(w, revs[i]);
        size_t n = (i == count - 1 && last_bytes) ? last_bytes : kImageBytes;
        if (sys_write((int)fd, w, n) != (long)n)
            return -EIO;
    }
    return sys_close((int)fd);
}

int online_cpus()
{
    char text[64];
    if (read_file("/tmp/sys/devices/system/cpu/online", text, sizeof text) <= 0)
        return -1;
    // "0" or "0-N"
    const char *dash = text;
    while (*dash && *dash != '-')
        dash++;
    return *dash ? (dash[1] - '0') + 1 : 1;
}

bool log_per_cpu(const char *what, int cpus)
{
    for (int cpu = 0; cpu < cpus; cpu++) {
        char num[8], text[96];
        join_into(text, sizeof text, "microcode: CPU", utoa((unsigned long)cpu, num), what);
        if (!kmsg::find(text))
            return false;
    }
    return true;
}

int version_reads_one()
{
    CHECK(sysfs_ready());
    char text[32];
    boot_kind kind = this_boot();
    if (kind == DISABLED) {
        CHECK(read_file("/tmp/sys/devices/system/cpu/cpu0/microcode/version", text, sizeof text) == -ENOENT);
        return 0;
    }
    int cpus = online_cpus();
    CHECK(cpus >= 1);
    for (int cpu = 0; cpu < cpus; cpu++) {
        char num[8], path[96];
        const char *dir = join_into(path, sizeof path, "/tmp/sys/devices/system/cpu/cpu", utoa((unsigned long)cpu, num),
                                    "/microcode/version");
        CHECK(read_file(dir, text, sizeof text) > 0);
        CHECK(streq(text, kind == AMD ? "0x1000065\n" : "0x1\n"));
        join_into(path, sizeof path, "/tmp/sys/devices/system/cpu/cpu", num, "/microcode/processor_flags");
        CHECK(read_file(path, text, sizeof text) > 0);
        CHECK(streq(text, kind == AMD ? "0x0\n" : "0x1\n"));
    }
    return 0;
}

// reload over a table of firmware files, in order: the kept update of one
// step is what the next ones see.
int reload_follows_the_file()
{
    if (this_boot() != INTEL)
        return 0;
    CHECK(sysfs_ready());
    int cpus = online_cpus();
    CHECK(cpus >= 1);
    static const struct {
        unsigned revs[3];
        int count;
        unsigned last_bytes;   // cut the last image to this many bytes
        const char *write;
        long result;           // 0: the written size
        const char *logged;    // per CPU, after "microcode: CPU<n>"
    } steps[] = {
        {{1}, 1, 0, "1", 0, nullptr},                                  // the revision it has: nothing
        {{2}, 1, 0, "0", 0, nullptr},                                  // not 1: ignored
        {{2}, 1, 0, "2", 0, nullptr},
        {{2}, 1, 0, "junk", -EINVAL, nullptr},                         // the parse error
        {{2}, 1, 0, "1", 0, " update to revision 0x2 failed"},
        {{1, 3}, 2, 0, "0x1", 0, " update to revision 0x3 failed"},    // the newest of the file, any base
        {{2, 4}, 2, 30, "1", -EINVAL, nullptr},                        // a truncated last image
    };
    for (const auto &s : steps) {
        CHECK(write_firmware(s.revs, s.count, s.last_bytes) == 0);
        kmsg::mark();
        long r = write_text_file(kReload, s.write);
        CHECK(r == (s.result ? s.result : (long)strlen(s.write)));
        if (s.logged)
            CHECK(log_per_cpu(s.logged, cpus));
        else if (s.result == -EINVAL && s.last_bytes)
            CHECK(kmsg::find("microcode: Error reloading microcode on CPU 0"));
        else
            CHECK(!kmsg::find("update to revision"));
    }
    // The failed reload kept each CPU's update: a CPU that comes back
    // online is given it again without a file.
    if (cpus > 1) {
        CHECK(sys_unlink(kFirmware) == 0);
        kmsg::mark();
        CHECK(write_text_file("/tmp/sys/devices/system/cpu/cpu1/online", "0") == 1);
        CHECK(write_text_file("/tmp/sys/devices/system/cpu/cpu1/online", "1") == 1);
        CHECK(kmsg::find("microcode: CPU1 update to revision 0x3 failed"));
        char text[32];
        CHECK(read_file("/tmp/sys/devices/system/cpu/cpu1/microcode/version", text, sizeof text) > 0);
        CHECK(streq(text, "0x1\n"));
    }
    return 0;
}

bool set_caps(unsigned mask)
{
    __user_cap_header_struct hdr = {_TOVIX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[0].effective = data[0].permitted = mask;
    return sys(__NR_capset, L(&hdr), L(data)) == 0;
}

int open_without_rawio(void *)
{
    if (!set_caps(~(1u << kCapSysRawio)))
        return 2;
    return sys_open("/dev/cpu/microcode", O_WRONLY) == -EPERM ? 0 : 1;
}

int device_file()
{
    char text[1024];
    CHECK(read_file("/proc/misc", text, sizeof text) > 0);
    boot_kind kind = this_boot();
    if (kind == DISABLED) {
        CHECK(!contains(text, "184 microcode"));
        CHECK(sys_open("/dev/cpu/microcode", O_WRONLY) < 0);
        CHECK(read_file("/tmp/sys/devices/system/cpu/microcode/reload", text, sizeof text) == -ENOENT);
        return 0;
    }
    CHECK(contains(text, "184 microcode"));
    CHECK(in_child(open_without_rawio) == 0);

    long fd = sys_open("/dev/cpu/microcode", O_WRONLY);
    CHECK(fd >= 0);
    CHECK(sys(__NR_lseek, fd, 0, 0) == -ESPIPE);
    // Low in the address space, so that the oversized length below still
    // names user memory and reaches the driver.
    static unsigned w[kImageBytes / 4];
    make_image(w, 2);
    // More pages than the machine has: refused before anything is read.
    CHECK(sys_write((int)fd, w, 0x7ffff000u) == -EINVAL);
    if (kind == AMD) {
        // The AMD half takes no user images.
        CHECK(sys_write((int)fd, w, sizeof w) == -EINVAL);
    } else {
        // A buffer the kernel cannot read ends the scan as an error.
        CHECK(sys_write((int)fd, reinterpret_cast<void *>(16), sizeof w) == -EINVAL);
        // A truncated image too.
        CHECK(sys_write((int)fd, w, sizeof w - 4) == -EINVAL);
        kmsg::mark();
        CHECK(sys_write((int)fd, w, sizeof w) == (long)sizeof w);
        CHECK(kmsg::find("update to revision 0x2 failed"));
    }
    sys_close((int)fd);
    return 0;
}

} // namespace

CASES({"version_reads_one", version_reads_one}, {"reload_follows_the_file", reload_follows_the_file},
      {"device_file", device_file})
