// /proc/mtrr from user space: its text lines, text commands and ioctls, the
// per-file counts a close undoes, and the hostile requests: bad sizes and
// bases, a base whose page number does not fit, a type clash, an unused
// register, a ninth range, an overlong line, no privilege, bad pointers.
// The machine's firmware uses register 0 only; every case frees what it
// adds, so each starts from that layout.
#include "runtime/ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/unistd.h>
#include <uapi/tovix/x86/mtrr.h>

namespace {

const char kPath[] = "/proc/mtrr";
const char kFirst[] = "reg00: base=0x080000000 ( 2048MB), size= 2048MB, count=1: uncachable\n";

long ioctl(int fd, unsigned cmd, void *arg) { return sys(__NR_ioctl, fd, (long)cmd, L(arg)); }

long write_line(const char *line)
{
    long fd = sys_open(kPath, O_RDWR);
    if (fd < 0)
        return fd;
    long r = sys_write((int)fd, line, strlen(line));
    sys_close((int)fd);
    return r;
}

bool text_has(const char *needle)
{
    static char buf[4096];
    return read_file(kPath, buf, sizeof(buf)) > 0 && contains(buf, needle);
}

int text_lines()
{
    char buf[4096];
    CHECK(read_file(kPath, buf, sizeof(buf)) > 0);
    CHECK(starts_with(buf, kFirst));
    const char add512k[] = "base=0xf8000000 size=0x80000 type=write-combining\n";
    const char add1m[] = "base=0xf8100000   size=0x100000\ttype=write-through \n";
    CHECK(write_line(add512k) == (long)strlen(add512k));
    CHECK(write_line(add1m) == (long)strlen(add1m));
    CHECK(text_has("reg01: base=0x0f8000000 ( 3968MB), size=  512KB, count=1: write-combining\n"));
    CHECK(text_has("reg02: base=0x0f8100000 ( 3969MB), size=    1MB, count=1: write-through\n"));
    // Without its newline the line loses the type name's last letter.
    CHECK(write_line("base=0xf8200000 size=0x100000 type=write-through") == -EINVAL);
    CHECK(!text_has("0x0f8200000"));
    CHECK(write_line("disable=1\n") == 10);
    CHECK(write_line("disable=0x2\n") == 12);
    CHECK(write_line("disable=2\n") == -EINVAL);
    CHECK(write_line("disable=9\n") == -EINVAL);
    CHECK(read_file(kPath, buf, sizeof(buf)) == (long)strlen(kFirst));
    CHECK(write_line("frobnicate\n") == -EINVAL);
    CHECK(write_line("") == -EINVAL);
    return 0;
}

// 79 bytes and a newline are taken whole; one more byte cuts the type.
int long_lines()
{
    char line[100];
    const char head[] = "base=0xf8000000 size=0x100000 type=";
    const char type[] = "write-combining";
    for (int extra = 0; extra < 2; extra++) {
        size_t len = 80 + (size_t)extra;
        memset(line, ' ', sizeof(line));
        memcpy(line, head, sizeof(head) - 1);
        // The type ends just before the last byte: in the 80-byte line that
        // is the newline, in the 81-byte one the type's own last letter.
        memcpy(line + len - 1 - (sizeof(type) - 1), type, sizeof(type) - 1);
        line[len - 1] = '\n';
        line[len] = '\0';
        long r = write_line(line);
        if (!extra) {
            CHECK(r == 80);
            CHECK(text_has("reg01: base=0x0f8000000"));
            CHECK(write_line("disable=1\n") == 10);
        } else {
            CHECK(r == -EINVAL);
            CHECK(!text_has("reg01:"));
        }
    }
    return 0;
}

int file_counts_undone_on_close()
{
    long fd = sys_open(kPath, O_RDWR);
    CHECK(fd >= 0);
    mtrr_sentry s = {0xF8000000u, 0x100000u, MTRR_TYPE_WRCOMB};
    long reg = ioctl((int)fd, MTRRIOC_ADD_ENTRY, &s);
    CHECK(reg == 1);
    CHECK(ioctl((int)fd, MTRRIOC_ADD_ENTRY, &s) == 1);
    CHECK(text_has("reg01: base=0x0f8000000 ( 3968MB), size=    1MB, count=2: write-combining\n"));
    mtrr_gentry g = {1, 0, 0, 0};
    CHECK(ioctl((int)fd, MTRRIOC_GET_ENTRY, &g) == 0);
    CHECK(g.base == 0xF8000000u && g.size == 0x100000u && g.type == MTRR_TYPE_WRCOMB);
    mtrr_gentry gp = {1, 0, 0, 0};
    CHECK(ioctl((int)fd, MTRRIOC_GET_PAGE_ENTRY, &gp) == 0);
    CHECK(gp.base == 0xF8000u && gp.size == 0x100u);
    // The firmware's range ends at the last byte below 4 GiB: it fits.
    mtrr_gentry g0 = {0, 1, 1, 1};
    CHECK(ioctl((int)fd, MTRRIOC_GET_ENTRY, &g0) == 0);
    CHECK(g0.base == 0x80000000u && g0.size == 0x80000000u && g0.type == MTRR_TYPE_UNCACHABLE);
    // A range above 4 GiB does not fit the byte record: zeros; pages do.
    mtrr_sentry high = {0x100000u, 0x100u, MTRR_TYPE_WRCOMB};
    CHECK(ioctl((int)fd, MTRRIOC_SET_PAGE_ENTRY, &high) == 2);
    mtrr_gentry gh = {2, 1, 1, 1};
    CHECK(ioctl((int)fd, MTRRIOC_GET_ENTRY, &gh) == 0);
    CHECK(gh.base == 0 && gh.size == 0 && gh.type == 0);
    CHECK(ioctl((int)fd, MTRRIOC_GET_PAGE_ENTRY, &gh) == 0);
    CHECK(gh.base == 0x100000u && gh.size == 0x100u && gh.type == MTRR_TYPE_WRCOMB);
    CHECK(text_has("reg02: base=0x100000000 ( 4096MB), size=    1MB, count=1: write-combining\n"));
    CHECK(ioctl((int)fd, MTRRIOC_KILL_PAGE_ENTRY, &high) == 2);
    mtrr_gentry gbad = {8, 0, 0, 0};
    CHECK(ioctl((int)fd, MTRRIOC_GET_ENTRY, &gbad) == -EINVAL);
    // A page-unit add through a second file, deleted through it.
    long fd2 = sys_open(kPath, O_RDWR);
    CHECK(fd2 >= 0);
    mtrr_sentry p = {0xF8200u, 0x100u, MTRR_TYPE_WRTHROUGH};
    CHECK(ioctl((int)fd2, MTRRIOC_ADD_PAGE_ENTRY, &p) == 2);
    CHECK(ioctl((int)fd2, MTRRIOC_DEL_PAGE_ENTRY, &p) == 2);
    CHECK(ioctl((int)fd2, MTRRIOC_DEL_PAGE_ENTRY, &p) == -EINVAL);
    sys_close((int)fd2);
    // Two adds through the file: its close deletes twice.
    sys_close((int)fd);
    CHECK(!text_has("reg01:"));
    // Set and kill are not tied to a file.
    fd = sys_open(kPath, O_RDWR);
    CHECK(fd >= 0);
    CHECK(ioctl((int)fd, MTRRIOC_SET_ENTRY, &s) == 1);
    sys_close((int)fd);
    CHECK(text_has("reg01: base=0x0f8000000"));
    fd = sys_open(kPath, O_RDWR);
    CHECK(ioctl((int)fd, MTRRIOC_KILL_ENTRY, &s) == 1);
    CHECK(ioctl((int)fd, MTRRIOC_KILL_ENTRY, &s) == -EINVAL);
    sys_close((int)fd);
    CHECK(!text_has("reg01:"));
    return 0;
}

int hostile_ranges()
{
    const struct {
        const char *line;
    } bad[] = {
        {"base=0xf8000000 size=0 type=uncachable\n"},
        {"base=0xf8000000 size=0x3000 type=uncachable\n"},
        {"base=0xf8001000 size=0x2000 type=uncachable\n"},
        {"base=0xf8000100 size=0x1000 type=uncachable\n"},
        {"base=0xf8000000 size=0x1100 type=uncachable\n"},
        {"base=0x1000000000 size=0x1000 type=uncachable\n"},
        {"base=0xff0000000 size=0x20000000 type=uncachable\n"},
        {"base=0xF0000000F8000000 size=0x1000 type=uncachable\n"},
        {"base=0xf8000000 size=0x1000000000000000 type=uncachable\n"},
        {"base=0xf8000000 size=0x1000 type=write-back-ish\n"},
        {"base=0xf8000000 type=uncachable size=0x1000\n"},
    };
    for (const auto &b : bad) {
        long r = write_line(b.line);
        if (r != -EINVAL) {
            print(b.line);
            print_num("result", r);
        }
        CHECK(r == -EINVAL);
    }
    // No register at the wrapped address of the oversized base.
    CHECK(!text_has("reg01:"));

    long fd = sys_open(kPath, O_RDWR);
    CHECK(fd >= 0);
    mtrr_sentry wc = {0xF8000000u, 0x100000u, MTRR_TYPE_WRCOMB};
    CHECK(ioctl((int)fd, MTRRIOC_ADD_ENTRY, &wc) == 1);
    mtrr_sentry wp = {0xF8000000u, 0x80000u, MTRR_TYPE_WRPROT};
    CHECK(ioctl((int)fd, MTRRIOC_ADD_ENTRY, &wp) == -EINVAL);
    mtrr_sentry half = {0xF8080000u, 0x100000u, MTRR_TYPE_WRCOMB};
    CHECK(ioctl((int)fd, MTRRIOC_ADD_ENTRY, &half) == -EINVAL);
    mtrr_sentry t7 = {0xF9000000u, 0x1000u, 7};
    CHECK(ioctl((int)fd, MTRRIOC_ADD_ENTRY, &t7) == -EINVAL);
    mtrr_sentry z = {0xF9000000u, 0, MTRR_TYPE_WRCOMB};
    CHECK(ioctl((int)fd, MTRRIOC_ADD_ENTRY, &z) == -EINVAL);
    mtrr_sentry odd = {0xF9000800u, 0x1000u, MTRR_TYPE_WRCOMB};
    CHECK(ioctl((int)fd, MTRRIOC_ADD_ENTRY, &odd) == -EINVAL);
    CHECK(ioctl((int)fd, MTRRIOC_DEL_ENTRY, &odd) == -EINVAL);
    // Registers 2..7 fill; the ninth range has none.
    for (unsigned i = 0; i < 6; i++) {
        mtrr_sentry s = {0xF9000000u + i * 0x100000u, 0x100000u, MTRR_TYPE_WRCOMB};
        CHECK(ioctl((int)fd, MTRRIOC_ADD_ENTRY, &s) == (long)(2 + i));
    }
    mtrr_sentry ninth = {0xFA000000u, 0x100000u, MTRR_TYPE_WRCOMB};
    CHECK(ioctl((int)fd, MTRRIOC_ADD_ENTRY, &ninth) == -ENOSPC);
    CHECK(write_line("base=0xfa000000 size=0x100000 type=write-through\n") == -ENOSPC);
    CHECK(text_has("reg07: base=0x0f9500000"));
    sys_close((int)fd);
    CHECK(!text_has("reg01:") && !text_has("reg07:"));
    CHECK(ioctl(0, 0x4d4d, nullptr) < 0);
    return 0;
}

int unprivileged()
{
    long fd = sys_open(kPath, O_RDWR);
    CHECK(fd >= 0);
    CHECK(sys(__NR_setresuid, 1000, 1000, 1000) == 0);
    const char line[] = "base=0xf8000000 size=0x100000 type=uncachable\n";
    CHECK(sys_write((int)fd, line, sizeof(line) - 1) == -EPERM);
    mtrr_sentry s = {0xF8000000u, 0x100000u, MTRR_TYPE_WRCOMB};
    static const unsigned changes[] = {MTRRIOC_ADD_ENTRY,      MTRRIOC_SET_ENTRY,      MTRRIOC_DEL_ENTRY,
                                       MTRRIOC_KILL_ENTRY,     MTRRIOC_ADD_PAGE_ENTRY, MTRRIOC_SET_PAGE_ENTRY,
                                       MTRRIOC_DEL_PAGE_ENTRY, MTRRIOC_KILL_PAGE_ENTRY};
    for (unsigned cmd : changes)
        CHECK(ioctl((int)fd, cmd, &s) == -EPERM);
    mtrr_gentry g = {0, 0, 0, 0};
    CHECK(ioctl((int)fd, MTRRIOC_GET_PAGE_ENTRY, &g) == 0);
    CHECK(g.size == 0x80000u);
    char buf[256];
    CHECK(read_file(kPath, buf, sizeof(buf)) > 0 && starts_with(buf, kFirst));
    sys_close((int)fd);
    return 0;
}

int bad_pointers()
{
    long fd = sys_open(kPath, O_RDWR);
    CHECK(fd >= 0);
    void *bad = (void *)16;
    CHECK(sys_write((int)fd, bad, 40) == -EFAULT);
    CHECK(ioctl((int)fd, MTRRIOC_ADD_ENTRY, bad) == -EFAULT);
    CHECK(ioctl((int)fd, MTRRIOC_GET_ENTRY, bad) == -EFAULT);
    CHECK(ioctl((int)fd, MTRRIOC_GET_PAGE_ENTRY, (void *)0xC0000000u) == -EFAULT);
    CHECK(ioctl((int)fd, 0x4D0Au, bad) == -ENOTTY);
    sys_close((int)fd);
    CHECK(!text_has("reg01:"));
    return 0;
}

} // namespace

CASES({"text_lines", text_lines}, {"long_lines", long_lines},
      {"file_counts_undone_on_close", file_counts_undone_on_close}, {"hostile_ranges", hostile_ranges},
      {"unprivileged", unprivileged}, {"bad_pointers", bad_pointers})
