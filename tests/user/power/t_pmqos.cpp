// The quality-of-service device files as a program sees them: an open
// file holds one request at the class default, a write changes it (four
// bytes are a binary value, anything else hexadecimal text), a read gives
// the class's aggregate, and closing the file drops the request.
#include "runtime/ulib.h"

#include <uapi/tovix/fcntl.h>

namespace {

// A node for a misc device of /sys/class/misc (sysfs on /tmp/sys).
long make_misc_node(const char *name, char *node, size_t size)
{
    char path[96], text[32];
    join_into(path, sizeof path, "/tmp/sys/class/misc/", name, "/dev");
    if (!sysfs_ready() || read_file(path, text, sizeof text) <= 0)
        return -ENOENT;
    long major = 0, minor = 0;
    const char *p = text;
    while (*p >= '0' && *p <= '9')
        major = major * 10 + (*p++ - '0');
    if (*p++ != ':')
        return -EINVAL;
    while (*p >= '0' && *p <= '9')
        minor = minor * 10 + (*p++ - '0');
    long devt = (minor & 0xff) | (major << 8) | ((minor & ~0xffl) << 12);
    join_into(node, size, "/tmp/", name);
    sys_unlink(node);
    return sys(__NR_mknod, L(node), 020600, devt);
}

// The node's path, made once per case.
const char *node_of(const char *name)
{
    static char nodes[3][64];
    static const char *names[3] = {"cpu_dma_latency", "network_latency", "network_throughput"};
    for (int i = 0; i < 3; i++)
        if (streq(name, names[i]))
            return make_misc_node(name, nodes[i], sizeof nodes[i]) == 0 ? nodes[i] : "/nonexistent";
    return "/nonexistent";
}

long open_class(const char *name) { return sys_open(node_of(name), O_RDWR); }

// The aggregate as the file reports it, or the negative read result.
long read_value(long fd)
{
    int v = 0;
    long n = sys(__NR_pread64, fd, L(&v), 4, 0, 0);
    return n == 4 ? v : (n < 0 ? n : -1000 - n);
}

long write_binary(long fd, int v) { return sys_write((int)fd, &v, 4); }
long write_text(long fd, const char *s) { return sys_write((int)fd, s, strlen(s)); }

int defaults_with_one_open_file()
{
    struct row {
        const char *name;
        long value;
    };
    static const row rows[] = {
        {"cpu_dma_latency", 2000000000},
        {"network_latency", 2000000000},
        {"network_throughput", 0},
    };
    for (const row &r : rows) {
        long fd = open_class(r.name);
        CHECK(fd >= 0);
        int v = -1;
        CHECK(sys_read((int)fd, &v, 4) == 4);
        CHECK(v == r.value);
        // The position moved past the value: nothing more to read.
        CHECK(sys_read((int)fd, &v, 4) == 0);
        sys_close((int)fd);
    }
    return 0;
}

// Minimum classes: the smallest open request wins; closing a file takes
// its request away.  The maximum class: the largest wins.
int requests_live_as_long_as_their_files()
{
    long a = open_class("cpu_dma_latency"), b = open_class("cpu_dma_latency");
    CHECK(a >= 0 && b >= 0);
    CHECK(write_binary(a, 100) == 4);
    CHECK(read_value(b) == 100);
    CHECK(write_binary(b, 50) == 4);
    CHECK(read_value(a) == 50);
    sys_close((int)b);
    CHECK(read_value(a) == 100);
    sys_close((int)a);
    long c = open_class("cpu_dma_latency");
    CHECK(read_value(c) == 2000000000);
    sys_close((int)c);

    long x = open_class("network_throughput"), y = open_class("network_throughput");
    CHECK(write_binary(x, 300) == 4 && write_binary(y, 700) == 4);
    CHECK(read_value(x) == 700);
    sys_close((int)y);
    CHECK(read_value(x) == 300);
    sys_close((int)x);
    long z = open_class("network_throughput");
    CHECK(read_value(z) == 0);
    sys_close((int)z);
    return 0;
}

// Anything but four bytes is hexadecimal text.
int text_writes_are_hexadecimal()
{
    struct row {
        const char *text;
        long result; // of the write
        long value;  // the aggregate after it (-1: unchanged)
    };
    static const row rows[] = {
        {"10", 2, 16},
        {"10\n", 3, 16},
        {"0x20", 4, 0x30327830}, // four bytes: the binary word they spell
        {"0x21\n", 5, 33},
        {"ff", 2, 255},
        {"zz", -EINVAL, -1},
        {"", -EINVAL, -1},
        {"12 34", -EINVAL, -1},
        {"1234567890abcdef0123456789abcdef0123", -EINVAL, -1},
    };
    for (const row &r : rows) {
        long fd = open_class("network_latency");
        CHECK(fd >= 0);
        CHECK(write_binary(fd, 7) == 4);
        long w = write_text(fd, r.text);
        if (w != r.result) {
            print(r.text);
            print_num(": write", w);
            return 1;
        }
        long want = r.value < 0 ? 7 : r.value;
        CHECK(read_value(fd) == want);
        sys_close((int)fd);
    }
    // Four raw bytes are a little-endian value.
    long fd = open_class("network_latency");
    unsigned char raw[4] = {0x78, 0x56, 0x34, 0x12};
    CHECK(sys_write((int)fd, raw, 4) == 4);
    CHECK(read_value(fd) == 0x12345678);
    // A value the kernel cannot fetch.
    CHECK(sys_write((int)fd, (void *)16, 4) == -EFAULT);
    CHECK(sys_write((int)fd, (void *)16, 3) == -EFAULT);
    CHECK(read_value(fd) == 0x12345678);
    sys_close((int)fd);
    return 0;
}

// Many opens and closes leave nothing behind: the class returns to its
// empty value each time.
int opens_and_closes_balance()
{
    for (int round = 0; round < 50; round++) {
        long fds[4];
        for (int i = 0; i < 4; i++) {
            fds[i] = open_class("cpu_dma_latency");
            CHECK(fds[i] >= 0);
            CHECK(write_binary(fds[i], 1000 + i) == 4);
        }
        CHECK(read_value(fds[3]) == 1000);
        for (int i = 0; i < 4; i++)
            sys_close((int)fds[i]);
    }
    long fd = open_class("cpu_dma_latency");
    CHECK(read_value(fd) == 2000000000);
    sys_close((int)fd);
    return 0;
}

} // namespace

CASES({"defaults_with_one_open_file", defaults_with_one_open_file},
      {"requests_live_as_long_as_their_files", requests_live_as_long_as_their_files},
      {"text_writes_are_hexadecimal", text_writes_are_hexadecimal},
      {"opens_and_closes_balance", opens_and_closes_balance})
