// The snapshot device as a hibernating program sees it: one opener at a
// time, the request rules (what each refuses before its step), swap slots
// from an area on the test disk, and an image made, sized and read out in
// pieces.  Over two boots (a disk file that survives the power-off): the
// first boot's program makes the image, stores it raw on tbd0 and powers
// off; the next boot's program, as /init, writes it back and asks the
// kernel to jump into it, and the first program goes on from its
// SNAP_CREATE_IMAGE, which now answers 0.
//
// The boot line chooses: "tsnap=image" and "tsnap=restore" are the two
// halves; without either the cases run.
#include "runtime/ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/reboot.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/suspend_ioctls.h>

namespace {

constexpr const char *SNAPSHOT = "/tmp/snapshot";
constexpr const char *DISK = "/tmp/tbd0";
constexpr unsigned int MISC_MAJOR = 10;
constexpr unsigned int SNAPSHOT_MINOR_NR = 231;
constexpr long PAGE = 4096;
// The first page of the disk says what follows it.
constexpr u64 STORE_MAGIC = 0x474d49504e53ULL; // "SNPIMG"

long ioctl(long fd, unsigned long cmd, long arg = 0) { return sys(__NR_ioctl, fd, (long)cmd, arg); }
long mknod(const char *path, int mode, unsigned int rdev) { return sys(__NR_mknod, L(path), mode, rdev); }
long swapon(const char *path) { return sys(__NR_swapon, L(path), 0); }
long swapoff(const char *path) { return sys(__NR_swapoff, L(path)); }

// The user encoding of a device number: minor's low byte, 12 bits of
// major, then the minor's upper bits.
unsigned int user_dev(unsigned int major, unsigned int minor)
{
    return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

bool snapshot_node()
{
    sys_unlink(SNAPSHOT);
    return mknod(SNAPSHOT, S_IFCHR | 0600, user_dev(MISC_MAJOR, SNAPSHOT_MINOR_NR)) == 0;
}

long open_snapshot(int flags) { return snapshot_node() ? sys_open(SNAPSHOT, flags) : -1000; }

// The disk's device number as "MAJ:MIN" from sysfs, in the user encoding.
unsigned int disk_dev()
{
    char buf[32];
    if (!sysfs_ready() || read_file("/tmp/sys/class/block/tbd0/dev", buf, sizeof(buf)) <= 0)
        return 0;
    unsigned int major = 0, minor = 0, *at = &major;
    for (const char *p = buf; *p && *p != '\n'; p++) {
        if (*p == ':')
            at = &minor;
        else
            *at = *at * 10 + (*p - '0');
    }
    return user_dev(major, minor);
}

// A swap area over the whole of tbd0, switched on.
bool swap_on_disk()
{
    swapoff(DISK);
    return make_block_node("tbd0", DISK) == 0 && write_swap_header(DISK) == 0 && swapon(DISK) == 0;
}

// ---- The open rules.
int case_one_opener()
{
    long fd = open_snapshot(O_RDONLY);
    CHECK(fd >= 0);
    // Every other opener is refused while it is open, whatever its mode.
    CHECK(sys_open(SNAPSHOT, O_RDONLY) == -EBUSY);
    CHECK(sys_open(SNAPSHOT, O_WRONLY) == -EBUSY);
    CHECK(sys_close(fd) == 0);
    // Read-write is no mode of the device, and leaves it free.
    CHECK(sys_open(SNAPSHOT, O_RDWR) == -ENOSYS);
    fd = sys_open(SNAPSHOT, O_WRONLY);
    CHECK(fd >= 0);
    CHECK(sys_close(fd) == 0);
    fd = sys_open(SNAPSHOT, O_RDONLY);
    CHECK(fd >= 0);
    CHECK(sys_close(fd) == 0);
    return 0;
}

// ---- What each request refuses before its step.  (opener, the steps
// before, the request, its argument kind, the answer.)
enum Arg { NONE, INT_OUT, U64_OUT, AREA_ZERO, AREA_NODEV };

struct Row {
    const char *name;
    int flags;
    bool freeze_first;
    unsigned long cmd;
    Arg arg;
    long want;
};

const Row kRows[] = {
    {"create before freeze", O_RDONLY, false, SNAP_CREATE_IMAGE, INT_OUT, -EPERM},
    {"create by a restoring opener", O_WRONLY, true, SNAP_CREATE_IMAGE, INT_OUT, -EPERM},
    {"image size before an image", O_RDONLY, true, SNAP_GET_IMAGE_SIZE, U64_OUT, -ENODATA},
    {"restore by a hibernating opener", O_RDONLY, true, SNAP_ATOMIC_RESTORE, NONE, -EPERM},
    {"restore without an image", O_WRONLY, true, SNAP_ATOMIC_RESTORE, NONE, -EPERM},
    {"restore unfrozen", O_WRONLY, false, SNAP_ATOMIC_RESTORE, NONE, -EPERM},
    {"suspend to RAM unfrozen", O_RDONLY, false, SNAP_S2RAM, NONE, -EPERM},
    {"power off without platform support", O_RDONLY, false, SNAP_POWER_OFF, NONE, 0},
    {"a slot without a swap area", O_RDONLY, false, SNAP_ALLOC_SWAP_PAGE, U64_OUT, -ENODEV},
    {"free slots without a swap area", O_RDONLY, false, SNAP_FREE_SWAP_PAGES, NONE, -ENODEV},
    {"swap area of device 0", O_RDONLY, false, SNAP_SET_SWAP_AREA, AREA_ZERO, -EINVAL},
    {"swap area of no swap device", O_RDONLY, false, SNAP_SET_SWAP_AREA, AREA_NODEV, -ENODEV},
    {"unfreeze unfrozen", O_RDONLY, false, SNAP_UNFREEZE, NONE, 0},
    {"free without an image", O_RDONLY, false, SNAP_FREE, NONE, 0},
    {"preferred image size", O_RDONLY, false, SNAP_PREF_IMAGE_SIZE, NONE, 0},
    {"platform support", O_RDONLY, false, SNAP_PLATFORM_SUPPORT, NONE, 0},
    // The request numbers: another type, a number past the last, and a
    // number in range that names no request.
    {"another type", O_RDONLY, false, 0x5401, NONE, -ENOTTY},
    {"number past the last", O_RDONLY, false, 0x3315, NONE, -ENOTTY},
    {"a gap in the numbers", O_RDONLY, false, 0x3303, NONE, -ENOTTY},
};

int case_request_rules()
{
    for (const Row &r : kRows) {
        long fd = open_snapshot(r.flags);
        CHECK(fd >= 0);
        if (r.freeze_first)
            CHECK(ioctl(fd, SNAP_FREEZE) == 0);
        int out_int = 7;
        u64 out_u64 = 7;
        struct resume_swap_area area = {0, 0};
        long arg = 0;
        switch (r.arg) {
        case NONE:
            break;
        case INT_OUT:
            arg = L(&out_int);
            break;
        case U64_OUT:
            arg = L(&out_u64);
            break;
        case AREA_ZERO:
            arg = L(&area);
            break;
        case AREA_NODEV:
            // The misc device itself: a device, but no swap area.
            area.dev = user_dev(MISC_MAJOR, SNAPSHOT_MINOR_NR);
            arg = L(&area);
            break;
        }
        long got = ioctl(fd, r.cmd, arg);
        if (got != r.want) {
            print("t_snapshot: ");
            print(r.name);
            print_num(": answered", got);
            print_num("  wanted", r.want);
        }
        CHECK(got == r.want);
        // A refused request stores nothing.
        if (r.want < 0)
            CHECK(out_int == 7 && out_u64 == 7);
        // After device 0 the opener has no swap area.
        if (r.arg == AREA_ZERO)
            CHECK(ioctl(fd, SNAP_ALLOC_SWAP_PAGE, L(&out_u64)) == -ENODEV);
        CHECK(sys_close(fd) == 0);
    }
    return 0;
}

// Not the administrator: every request is refused, reads are not.
int unprivileged(void *)
{
    long fd = open_snapshot(O_RDONLY);
    if (fd < 0 || sys(__NR_setuid, 1000) != 0)
        return 2;
    int out = 7;
    if (ioctl(fd, SNAP_FREEZE) != -EPERM || ioctl(fd, SNAP_CREATE_IMAGE, L(&out)) != -EPERM || out != 7)
        return 3;
    char b[16];
    if (sys_read((int)fd, b, sizeof(b)) != -ENODATA)
        return 4;
    return 0;
}

int case_unprivileged()
{
    CHECK(exited_with(in_child(unprivileged), 0));
    // Its release gave the device back.
    long fd = open_snapshot(O_RDONLY);
    CHECK(fd >= 0);
    CHECK(sys_close(fd) == 0);
    return 0;
}

// ---- Swap slots from the area on tbd0.
int case_swap_slots()
{
    CHECK(swap_on_disk());
    unsigned int dev = disk_dev();
    CHECK(dev != 0);
    long fd = open_snapshot(O_RDONLY);
    CHECK(fd >= 0);
    struct resume_swap_area area = {0, dev};
    CHECK(ioctl(fd, SNAP_SET_SWAP_AREA, L(&area)) == 0);
    u64 avail = 0, avail2 = 0, a = 0, b = 0;
    CHECK(ioctl(fd, SNAP_AVAIL_SWAP_SIZE, L(&avail)) == 0);
    CHECK(avail > 0 && avail % PAGE == 0);
    CHECK(ioctl(fd, SNAP_ALLOC_SWAP_PAGE, L(&a)) == 0);
    CHECK(ioctl(fd, SNAP_ALLOC_SWAP_PAGE, L(&b)) == 0);
    // Byte offsets of two different slots past the header page.
    CHECK(a >= (u64)PAGE && b >= (u64)PAGE && a % PAGE == 0 && b % PAGE == 0 && a != b);
    CHECK(ioctl(fd, SNAP_AVAIL_SWAP_SIZE, L(&avail2)) == 0);
    CHECK(avail2 == avail - 2 * PAGE);
    // The area cannot change while slots are taken from it.
    CHECK(ioctl(fd, SNAP_SET_SWAP_AREA, L(&area)) == -EPERM);
    CHECK(ioctl(fd, SNAP_FREE_SWAP_PAGES) == 0);
    CHECK(ioctl(fd, SNAP_AVAIL_SWAP_SIZE, L(&avail2)) == 0);
    CHECK(avail2 == avail);
    CHECK(ioctl(fd, SNAP_SET_SWAP_AREA, L(&area)) == 0);
    // Slots left taken at close are given back by the release.
    CHECK(ioctl(fd, SNAP_ALLOC_SWAP_PAGE, L(&a)) == 0);
    CHECK(sys_close(fd) == 0);
    fd = open_snapshot(O_RDONLY);
    CHECK(fd >= 0);
    CHECK(ioctl(fd, SNAP_SET_SWAP_AREA, L(&area)) == 0);
    CHECK(ioctl(fd, SNAP_AVAIL_SWAP_SIZE, L(&avail2)) == 0);
    CHECK(avail2 == avail);
    CHECK(sys_close(fd) == 0);
    CHECK(swapoff(DISK) == 0);
    return 0;
}

// ---- An image made and read out: 100-byte reads cut each page into 40
// pieces of 100 bytes and one of 96, and the stream ends with 0.
int case_image_read_out()
{
    long fd = open_snapshot(O_RDONLY);
    CHECK(fd >= 0);
    CHECK(ioctl(fd, SNAP_FREEZE) == 0);
    // A second freeze is no error.
    CHECK(ioctl(fd, SNAP_FREEZE) == 0);
    int in_suspend = 7;
    CHECK(ioctl(fd, SNAP_CREATE_IMAGE, L(&in_suspend)) == 0);
    CHECK(in_suspend == 1);
    CHECK(ioctl(fd, SNAP_CREATE_IMAGE, L(&in_suspend)) == -EPERM);
    // No thaw while an image is ready.
    CHECK(ioctl(fd, SNAP_UNFREEZE) == 0);
    u64 size = 0;
    CHECK(ioctl(fd, SNAP_GET_IMAGE_SIZE, L(&size)) == 0);
    CHECK(size > 0 && size % PAGE == 0);
    static char buf[128];
    u64 total = 0;
    long pieces = 0;
    for (;;) {
        long n = sys_read((int)fd, buf, 100);
        CHECK(n >= 0);
        if (n == 0)
            break;
        pieces++;
        // Within a page: 100 bytes until the last 96.
        long at = (long)(total % PAGE);
        CHECK(n == (at == 4000 ? 96 : 100));
        total += n;
        CHECK(total <= size);
    }
    CHECK(total == size);
    CHECK(pieces == (long)(size / PAGE) * 41);
    CHECK(ioctl(fd, SNAP_FREE) == 0);
    CHECK(sys_read((int)fd, buf, 100) == -ENODATA);
    CHECK(ioctl(fd, SNAP_UNFREEZE) == 0);
    CHECK(sys_close(fd) == 0);
    return 0;
}

// ---- /sys/power's hibernation files.
long read_text(const char *path, char *buf, long size)
{
    if (!sysfs_ready())
        return -1000;
    return read_file(path, buf, size);
}

int case_sysfs_files()
{
    char buf[256];
    const char *disk = "/tmp/sys/power/disk";
    CHECK(read_text(disk, buf, sizeof(buf)) > 0);
    // The names in order, each followed by one space, the mode in
    // brackets; "platform" only with the firmware's hooks.
    bool platform = starts_with(buf, "[platform] ") || starts_with(buf, "platform ");
    const char *rest = platform ? buf + (buf[0] == '[' ? 11 : 9) : buf;
    CHECK(streq(rest, platform ? "shutdown reboot suspend \n" : "[shutdown] reboot suspend \n") ||
          (platform && buf[0] == '[' && streq(rest, "shutdown reboot suspend \n")));
    // Lengths must match a name exactly; a newline ends the text.
    CHECK(write_text_file(disk, "shut") == -EINVAL);
    CHECK(write_text_file(disk, "shutdownx") == -EINVAL);
    CHECK(write_text_file(disk, "\n") == -EINVAL);
    CHECK(write_text_file(disk, "reboot\n") == 7);
    CHECK(read_text(disk, buf, sizeof(buf)) > 0);
    CHECK(contains(buf, "[reboot] ") && !contains(buf, "[shutdown]"));
    if (!platform)
        CHECK(write_text_file(disk, "platform\n") == -EINVAL);
    CHECK(write_text_file(disk, platform ? "platform" : "shutdown") > 0);
    // The sizes: a leading number, else EINVAL and the value stays.
    const char *isz = "/tmp/sys/power/image_size";
    long long before = read_number_file(isz);
    CHECK(before >= 0);
    // The device's preferred size is the same setting.
    long fd = open_snapshot(O_RDONLY);
    CHECK(fd >= 0);
    CHECK(ioctl(fd, SNAP_PREF_IMAGE_SIZE, 12345678) == 0);
    CHECK(sys_close(fd) == 0);
    CHECK(read_number_file(isz) == 12345678);
    CHECK(write_text_file(isz, "abc") == -EINVAL);
    CHECK(read_number_file(isz) == 12345678);
    CHECK(write_text_file(isz, "1048576 pages") > 0);
    CHECK(read_number_file(isz) == 1048576);
    CHECK(write_number_file(isz, before) > 0);
    const char *rsz = "/tmp/sys/power/reserved_size";
    long long reserved = read_number_file(rsz);
    CHECK(reserved >= 0);
    CHECK(write_text_file(rsz, "x1") == -EINVAL);
    CHECK(read_number_file(rsz) == reserved);
    // The resume device as major:minor; a name that resolves to nothing
    // is refused.
    CHECK(read_text("/tmp/sys/power/resume", buf, sizeof(buf)) > 0);
    CHECK(streq(buf, "0:0\n"));
    CHECK(write_text_file("/tmp/sys/power/resume", "/dev/nosuchdisk9\n") == -EINVAL);
    CHECK(write_text_file("/tmp/sys/power/resume", "junk") == -EINVAL);
    // Every form of a device name resolves to tbd0 (no image is there: the
    // resume looks, finds none and the write still succeeds).
    char dev[32], hex[16], want[40];
    CHECK(read_text("/tmp/sys/class/block/tbd0/dev", dev, sizeof(dev)) > 0);
    join_into(want, sizeof(want), dev);
    unsigned int major = 0, minor = 0, *at = &major;
    for (const char *p = dev; *p && *p != '\n'; p++)
        if (*p == ':')
            at = &minor;
        else
            *at = *at * 10 + (*p - '0');
    utoa(user_dev(major, minor), hex, 16);
    const char *const names[] = {"/dev/tbd0", "/dev/tbd0\n", dev, hex};
    for (const char *name : names) {
        CHECK(write_text_file("/tmp/sys/power/resume", name) == (long)strlen(name));
        CHECK(read_text("/tmp/sys/power/resume", buf, sizeof(buf)) > 0);
        CHECK(streq(buf, want));
    }
    // A disk that does not exist, a partition number with a leading zero,
    // a major past 12 bits, a minor past 20, and a hexadecimal number with
    // junk after it.
    const char *const bad[] = {"/dev/nosuch0p1", "/dev/tbd09", "4096:0", "1:1048576", "fe00x"};
    for (const char *name : bad) {
        long got = write_text_file("/tmp/sys/power/resume", name);
        if (got != -EINVAL) {
            print("t_snapshot: resume name ");
            print(name);
            print_num(" gave", got);
        }
        CHECK(got == -EINVAL);
    }
    return 0;
}

// ---- The two boots.
void say(const char *what)
{
    print("t_snapshot: ");
    print(what);
    print("\n");
}

[[noreturn]] void quit(const char *why, int code)
{
    say(why);
    sys(__NR_exit, code);
    __builtin_unreachable();
}

void *page_buffer(long size)
{
    void *p = sys_mmap(nullptr, (size_t)size, 3 /* read, write */, 0x22 /* private, anonymous */);
    return (long)p < 0 && (long)p > -4096 ? nullptr : p;
}

// First boot: make the image, store it after a header page on tbd0, and
// power off.  Comes back here (CREATE_IMAGE answers 0) in the restored
// system, which then runs on.
[[noreturn]] void make_image()
{
    if (make_block_node("tbd0", DISK) != 0)
        quit("no tbd0", 2);
    long fd = open_snapshot(O_RDONLY);
    if (fd < 0)
        quit("cannot open the device", 3);
    if (ioctl(fd, SNAP_FREEZE) != 0)
        quit("SNAP_FREEZE failed", 4);
    int in_suspend = 7;
    if (ioctl(fd, SNAP_CREATE_IMAGE, L(&in_suspend)) != 0)
        quit("SNAP_CREATE_IMAGE failed", 5);
    if (in_suspend == 0) {
        say("SNAP_CREATE_IMAGE gave 0: resumed from the image");
        if (ioctl(fd, SNAP_FREE) != 0 || ioctl(fd, SNAP_UNFREEZE) != 0 || sys_close(fd) != 0)
            quit("the clean-up after the resume failed", 6);
        quit("done", 0);
    }
    if (in_suspend != 1)
        quit("SNAP_CREATE_IMAGE gave neither 0 nor 1", 7);
    say("SNAP_CREATE_IMAGE gave 1");
    u64 size = 0;
    if (ioctl(fd, SNAP_GET_IMAGE_SIZE, L(&size)) != 0 || !size)
        quit("no image size", 8);
    char *page = static_cast<char *>(page_buffer(PAGE));
    long disk = sys_open(DISK, O_WRONLY | O_DIRECT);
    if (!page || disk < 0)
        quit("cannot open tbd0", 9);
    memset(page, 0, PAGE);
    u64 head[2] = {STORE_MAGIC, size};
    memcpy(page, head, sizeof(head));
    if (sys_write((int)disk, page, PAGE) != PAGE)
        quit("cannot write the header page", 10);
    for (u64 done = 0; done < size; done += PAGE) {
        if (sys_read((int)fd, page, PAGE) != PAGE)
            quit("a short read of the image", 11);
        if (sys_write((int)disk, page, PAGE) != PAGE)
            quit("cannot store an image page", 12);
    }
    sys(__NR_fsync, disk);
    sys_close(disk);
    print_num("t_snapshot: stored image bytes", (long)size);
    sys(__NR_reboot, (long)LINUX_REBOOT_MAGIC1, (long)LINUX_REBOOT_MAGIC2, (long)LINUX_REBOOT_CMD_POWER_OFF, 0);
    quit("the power-off came back", 13);
}

// Next boot, as /init: the stored image back through the device, then the
// jump, which never returns when it works.
[[noreturn]] void restore_image()
{
    if (make_block_node("tbd0", DISK) != 0)
        quit("no tbd0", 20);
    char *page = static_cast<char *>(page_buffer(PAGE));
    long disk = sys_open(DISK, O_RDONLY | O_DIRECT);
    if (!page || disk < 0 || sys_read((int)disk, page, PAGE) != PAGE)
        quit("cannot read tbd0", 21);
    u64 head[2];
    memcpy(head, page, sizeof(head));
    if (head[0] != STORE_MAGIC || !head[1] || head[1] % PAGE)
        quit("no stored image on tbd0", 22);
    long fd = open_snapshot(O_WRONLY);
    if (fd < 0)
        quit("cannot open the device", 23);
    if (ioctl(fd, SNAP_FREEZE) != 0)
        quit("SNAP_FREEZE failed", 24);
    for (u64 done = 0; done < head[1]; done += PAGE) {
        if (sys_read((int)disk, page, PAGE) != PAGE)
            quit("a short read of tbd0", 25);
        if (sys_write((int)fd, page, PAGE) != PAGE)
            quit("the device took less than a page", 26);
    }
    say("image written back");
    // What this boot's console has not sent yet is gone once the image's
    // memory replaces this kernel's: let it reach the line first.
    ioctl(1, TTY_SEND_BREAK, 1);
    long r = ioctl(fd, SNAP_ATOMIC_RESTORE);
    print_num("t_snapshot: SNAP_ATOMIC_RESTORE returned", r);
    quit("the restore failed", 27);
}

// ---- Hibernation switched off at boot ("hibernate=no", "nohibernate",
// "kaslr"): the device, "disk" and the sleep state all say so.
int case_disabled()
{
    CHECK(open_snapshot(O_RDONLY) == -EPERM);
    char buf[256];
    CHECK(read_text("/tmp/sys/power/disk", buf, sizeof(buf)) > 0);
    CHECK(streq(buf, "[disabled]\n"));
    CHECK(write_text_file("/tmp/sys/power/disk", "shutdown") == -EPERM);
    CHECK(read_text("/tmp/sys/power/state", buf, sizeof(buf)) > 0);
    CHECK(!contains(buf, "disk"));
    CHECK(write_text_file("/tmp/sys/power/state", "disk") < 0);
    return 0;
}

// "hibernate=noresume" and "hibernate=nocompress" leave hibernation on.
int case_enabled()
{
    long fd = open_snapshot(O_RDONLY);
    CHECK(fd >= 0);
    CHECK(sys_close(fd) == 0);
    char buf[256];
    CHECK(read_text("/tmp/sys/power/disk", buf, sizeof(buf)) > 0);
    CHECK(!contains(buf, "disabled") && contains(buf, "shutdown "));
    CHECK(read_text("/tmp/sys/power/state", buf, sizeof(buf)) > 0);
    CHECK(contains(buf, "disk"));
    return 0;
}

const user_case boot_option_cases[] = {
    {"hibernation off", case_disabled},
};
const user_case boot_option_on_cases[] = {
    {"hibernation on", case_enabled},
};

} // namespace

const user_case cases[] = {
    {"one opener", case_one_opener},
    {"request rules", case_request_rules},
    {"unprivileged", case_unprivileged},
    {"swap slots", case_swap_slots},
    {"image read out", case_image_read_out},
    {"sysfs files", case_sysfs_files},
};

int main(int argc, char **argv, char **)
{
    char cmdline[1024];
    if (read_file("/proc/cmdline", cmdline, sizeof(cmdline)) > 0) {
        if (contains(cmdline, "tsnap=image"))
            make_image();
        if (contains(cmdline, "tsnap=restore"))
            restore_image();
        if (contains(cmdline, "tsnap=off"))
            run_cases(argv[0], boot_option_cases, 1, argc, argv);
        if (contains(cmdline, "tsnap=on"))
            run_cases(argv[0], boot_option_on_cases, 1, argc, argv);
    }
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
