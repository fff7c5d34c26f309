// The memory devices of major 1 and the misc major as a program sees them:
// /dev/null, /dev/zero and /dev/full with their vector and mapping paths,
// /dev/mem and /dev/port (privileged, bounded seeks, RAM in the first
// megabyte readable, RAM above it refused), the empty minors, an unregistered misc
// minor, and the random devices' reads and ioctls.
//
// Nodes the archive does not carry (empty minors, nodes an unprivileged
// child may open) are made in /tmp with mknod for the case.
#include "runtime/ulib.h"

#include <uapi/tovix/random.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/uio.h>

namespace {

constexpr unsigned int dev(unsigned int major, unsigned int minor) { return (major << 8) | (minor & 0xff); }

long mknod(const char *path, int mode, unsigned int rdev) { return sys(__NR_mknod, L(path), mode, rdev); }
long ioctl(int fd, unsigned int cmd, long arg) { return sys(__NR_ioctl, fd, (long)cmd, arg); }
long readv(int fd, const iovec *iov, int n) { return sys(__NR_readv, fd, L(iov), n); }
long writev(int fd, const iovec *iov, int n) { return sys(__NR_writev, fd, L(iov), n); }
long lseek(int fd, long off, int whence) { return sys(__NR_lseek, fd, off, whence); }

// The 64-bit seek: the error, or 0 with the new position in *pos.
long llseek(int fd, u64 off, int whence, u64 *pos)
{
    long long result = 0;
    long r = sys(__NR_llseek, fd, (long)(off >> 32), (long)(u32)off, L(&result), whence);
    *pos = (u64)result;
    return r;
}

// A fresh node in /tmp: 0 or the error.
long node(const char *path, unsigned int major, unsigned int minor, int mode = 0666)
{
    sys_unlink(path);
    long r = mknod(path, S_IFCHR | mode, dev(major, minor));
    if (r == 0)
        r = sys_chmod(path, mode);
    return r;
}

bool all_bytes(const unsigned char *p, size_t n, unsigned char v)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != v)
            return false;
    return true;
}

unsigned char buf[16384];

int test_null()
{
    long fd = sys_open("/dev/null", O_RDWR);
    CHECK(fd >= 0);
    // Nothing is read from the buffer: any length is taken whole.
    CHECK(sys_write((int)fd, buf, sizeof(buf)) == (long)sizeof(buf));
    CHECK(sys_write((int)fd, buf, 0) == 0);
    CHECK(sys_read((int)fd, buf, sizeof(buf)) == 0);
    iovec iov[3] = {{buf, 10}, {buf + 100, 0}, {buf + 200, 4000}};
    CHECK(writev((int)fd, iov, 3) == 4010);
    CHECK(lseek((int)fd, 1234, SEEK_SET) == 0);
    CHECK(sys_close((int)fd) == 0);
    return 0;
}

int test_zero_read()
{
    long fd = sys_open("/dev/zero", O_RDWR);
    CHECK(fd >= 0);
    memset(buf, 0xAA, sizeof(buf));
    CHECK(sys_read((int)fd, buf, 10000) == 10000);
    CHECK(all_bytes(buf, 10000, 0));
    CHECK(buf[10000] == 0xAA);
    CHECK(sys_read((int)fd, buf, 0) == 0);
    CHECK(sys_write((int)fd, buf, 777) == 777);
    CHECK(lseek((int)fd, 99, SEEK_SET) == 0);

    // Every segment is filled, the empty one included.
    memset(buf, 0xAA, sizeof(buf));
    iovec iov[3] = {{buf, 5000}, {buf + 6000, 0}, {buf + 8000, 3}};
    CHECK(readv((int)fd, iov, 3) == 5003);
    CHECK(all_bytes(buf, 5000, 0) && buf[5000] == 0xAA);
    CHECK(all_bytes(buf + 8000, 3, 0) && buf[8003] == 0xAA);

    // A buffer that ends in unmapped memory: what fits is cleared and
    // counted; a buffer that is all bad is a fault.
    unsigned char *two = (unsigned char *)sys_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK((unsigned long)two < 0xFFFFF000ul);
    two[0] = 1;
    CHECK(sys_munmap(two + 4096, 4096) == 0);
    CHECK(sys_read((int)fd, two + 4000, 1000) == 96);
    CHECK(sys_read((int)fd, two + 4096, 10) == -EFAULT);
    CHECK(sys_read((int)fd, (void *)0xC0000000, 10) == -EFAULT);
    sys_munmap(two, 4096);
    CHECK(sys_close((int)fd) == 0);
    return 0;
}

int test_zero_mmap()
{
    long fd = sys_open("/dev/zero", O_RDWR);
    CHECK(fd >= 0);
    // Private: zero pages of its own, writable.
    unsigned char *p = (unsigned char *)sys_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE, (int)fd, 0);
    CHECK((unsigned long)p < 0xFFFFF000ul);
    CHECK(all_bytes(p, 8192, 0));
    p[5000] = 7;
    CHECK(p[5000] == 7);

    // Shared: one memory for parent and child.
    unsigned char *s = (unsigned char *)sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
    CHECK((unsigned long)s < 0xFFFFF000ul);
    CHECK(all_bytes(s, 4096, 0));
    s[0] = 42;
    long child = sys_fork();
    if (child == 0) {
        s[1] = (unsigned char)(s[0] + 1);
        p[0] = 9; // private: the parent does not see it
        sys_exit(0);
    }
    int st = 0;
    CHECK(sys_wait4((int)child, &st, 0) == child && exited(st));
    CHECK(s[1] == 43);
    CHECK(p[0] == 0);
    sys_munmap(p, 8192);
    sys_munmap(s, 4096);
    sys_close((int)fd);
    return 0;
}

// Shared anonymous memory nobody touched before the forks is still one
// object: a grandchild's writes, on both sides of an mprotect split, are
// what the first process reads once the grandchild is gone.
int test_shared_anon_untouched()
{
    const size_t len = 4 * 4096;
    volatile unsigned int *s = (volatile unsigned int *)sys_mmap(nullptr, len, PROT_READ | PROT_WRITE,
                                                                 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK((unsigned long)s < 0xFFFFF000ul);
    CHECK(sys(__NR_mprotect, L((void *)(s + 1024)), 4096, PROT_READ) == 0);
    long child = sys_fork();
    if (child == 0) {
        long grandchild = sys_fork();
        if (grandchild == 0) {
            for (unsigned int i = 0; i < 2000; i++)
                s[0] = s[0] + 1;
            s[2048] = 0xC0FFEE;
            sys_exit(0);
        }
        int st = 0;
        sys_exit(sys_wait4((int)grandchild, &st, 0) == grandchild && exited(st) ? 0 : 1);
    }
    int st = 0;
    CHECK(sys_wait4((int)child, &st, 0) == child && exited(st) && exit_code(st) == 0);
    CHECK(s[0] == 2000);
    CHECK(s[1024] == 0);
    CHECK(s[2048] == 0xC0FFEE);
    sys_munmap((void *)s, len);
    return 0;
}

int test_full()
{
    long fd = sys_open("/dev/full", O_RDWR);
    CHECK(fd >= 0);
    CHECK(sys_write((int)fd, buf, 1) == -ENOSPC);
    memset(buf, 0xAA, 200);
    CHECK(sys_read((int)fd, buf, 100) == 100);
    CHECK(all_bytes(buf, 100, 0) && buf[100] == 0xAA);
    CHECK(lseek((int)fd, 5, SEEK_SET) == 0);
    sys_close((int)fd);
    return 0;
}

int test_empty_minors()
{
    const unsigned int minors[] = {0, 2, 6, 10, 12, 200};
    for (unsigned int m : minors) {
        CHECK(node("/tmp/mem_empty", 1, m) == 0);
        CHECK(sys_open("/tmp/mem_empty", O_RDONLY) == -ENXIO);
    }
    // Minor 11 is the kernel log's reader.
    CHECK(node("/tmp/mem_empty", 1, 11) == 0);
    long kmsg = sys_open("/tmp/mem_empty", O_RDONLY);
    CHECK(kmsg >= 0);
    sys_close((int)kmsg);
    // A misc minor nobody registered.
    CHECK(node("/tmp/mem_empty", 10, 200) == 0);
    CHECK(sys_open("/tmp/mem_empty", O_RDONLY) == -ENODEV);
    sys_unlink("/tmp/mem_empty");
    return 0;
}

int test_mem()
{
    CHECK(node("/tmp/mem_mem", 1, 1, 0600) == 0);
    long fd = sys_open("/tmp/mem_mem", O_RDWR);
    CHECK(fd >= 0);
    // RAM in the first megabyte is open to a privileged reader.
    u64 pos = 0;
    CHECK(llseek((int)fd, 0x1000, SEEK_SET, &pos) == 0 && pos == 0x1000);
    CHECK(sys_read((int)fd, buf, 64) == 64);
    CHECK(llseek((int)fd, 0, SEEK_CUR, &pos) == 0 && pos == 0x1040);
    // RAM above it is not.
    CHECK(llseek((int)fd, 0x200000, SEEK_SET, &pos) == 0 && pos == 0x200000);
    CHECK(sys_read((int)fd, buf, 16) == -EPERM);
    // A read that reaches from the first megabyte into RAM above it.
    CHECK(llseek((int)fd, 0x100000 - 8, SEEK_SET, &pos) == 0);
    CHECK(sys_read((int)fd, buf, 16) == -EPERM);

    // Positions stop short of the error numbers' range.
    CHECK(llseek((int)fd, 0xFFFFF000ull, SEEK_SET, &pos) == 0 && pos == 0xFFFFF000ull);
    CHECK(llseek((int)fd, 0xFFFFF001ull, SEEK_SET, &pos) == -EOVERFLOW);
    CHECK(llseek((int)fd, 1, SEEK_CUR, &pos) == -EOVERFLOW);
    CHECK(llseek((int)fd, ~0ull, SEEK_SET, &pos) == -EOVERFLOW);
    CHECK(llseek((int)fd, 0x100000000ull, SEEK_SET, &pos) == -EOVERFLOW);
    CHECK(llseek((int)fd, 0, SEEK_END, &pos) == -EINVAL);
    CHECK(llseek((int)fd, 0, SEEK_CUR, &pos) == 0 && pos == 0xFFFFF000ull);
    // Far beyond the directly mapped memory.
    CHECK(sys_read((int)fd, buf, 16) == -EFAULT);
    sys_close((int)fd);
    sys_unlink("/tmp/mem_mem");
    return 0;
}

int test_port()
{
    CHECK(node("/tmp/mem_port", 1, 4, 0600) == 0);
    long fd = sys_open("/tmp/mem_port", O_RDWR);
    CHECK(fd >= 0);
    u64 pos = 0;
    CHECK(llseek((int)fd, 65530, SEEK_SET, &pos) == 0);
    CHECK(sys_read((int)fd, buf, 10) == 6);
    CHECK(llseek((int)fd, 0, SEEK_CUR, &pos) == 0 && pos == 65536);
    CHECK(sys_read((int)fd, buf, 10) == 0);
    CHECK(sys_write((int)fd, buf, 10) == 0);
    // The user buffer is checked whole before any port is touched.
    CHECK(llseek((int)fd, 65530, SEEK_SET, &pos) == 0);
    CHECK(sys_read((int)fd, (void *)0xBFFFFFFC, 10) == -EFAULT);
    CHECK(llseek((int)fd, 0, SEEK_CUR, &pos) == 0 && pos == 65530);
    sys_close((int)fd);
    sys_unlink("/tmp/mem_port");
    return 0;
}

int unprivileged_opens(void *)
{
    if (sys(__NR_setuid, 1000) != 0)
        return 1;
    if (sys_open("/tmp/mem_mem", O_RDONLY) != -EPERM)
        return 2;
    if (sys_open("/tmp/mem_port", O_RDONLY) != -EPERM)
        return 3;
    // The others need no privilege.
    long fd = sys_open("/tmp/mem_null", O_RDWR);
    if (fd < 0)
        return 4;
    sys_close((int)fd);
    return 0;
}

int test_rawio_needs_privilege()
{
    CHECK(node("/tmp/mem_mem", 1, 1) == 0);
    CHECK(node("/tmp/mem_port", 1, 4) == 0);
    CHECK(node("/tmp/mem_null", 1, 3) == 0);
    int st = in_child(unprivileged_opens);
    sys_unlink("/tmp/mem_mem");
    sys_unlink("/tmp/mem_port");
    sys_unlink("/tmp/mem_null");
    CHECK(exited(st) && exit_code(st) == 0);
    return 0;
}

int test_urandom()
{
    long fd = sys_open("/dev/urandom", O_RDONLY);
    CHECK(fd >= 0);
    static unsigned char a[4096], b[4096];
    CHECK(sys_read((int)fd, a, sizeof(a)) == (long)sizeof(a));
    CHECK(sys_read((int)fd, b, sizeof(b)) == (long)sizeof(b));
    CHECK(memcmp(a, b, sizeof(a)) != 0);
    CHECK(!all_bytes(a, sizeof(a), 0));
    // An odd length, and a buffer that is not there.
    CHECK(sys_read((int)fd, a, 13) == 13);
    CHECK(sys_read((int)fd, (void *)0xC0000000, 13) == -EFAULT);
    // Seeking does nothing.
    CHECK(lseek((int)fd, 100, SEEK_SET) == 0);
    sys_close((int)fd);
    return 0;
}

int test_random()
{
    long fd = sys_open("/dev/random", O_RDWR | O_NONBLOCK);
    CHECK(fd >= 0);
    CHECK(sys_read((int)fd, buf, 0) == 0);
    // Never more than 512 bytes at once; with no estimate, nothing.
    long n = sys_read((int)fd, buf, 1000);
    CHECK(n == -EAGAIN || (n > 0 && n <= 512));

    int bits = -1;
    CHECK(ioctl((int)fd, RANDOM_GET_ENTROPY_COUNT, L(&bits)) == 0);
    CHECK(bits >= 0 && bits <= 4096);
    CHECK(ioctl((int)fd, RANDOM_GET_ENTROPY_COUNT, 0xC0000000) == -EFAULT);
    CHECK(ioctl((int)fd, 0x5299, 0) == -EINVAL);

    // Writing mixes the bytes in and credits nothing.
    CHECK(ioctl((int)fd, RANDOM_ZAP_ENTROPY_COUNT, 0) == 0);
    CHECK(sys_write((int)fd, buf, 1000) == 1000);
    CHECK(ioctl((int)fd, RANDOM_GET_ENTROPY_COUNT, L(&bits)) == 0);
    CHECK(bits < 64);
    CHECK(sys_read((int)fd, buf, 100) == -EAGAIN);

    // A credit, then a debit past the estimate: down to 0, not below.
    CHECK(ioctl((int)fd, RANDOM_CLEAR_POOL, 0) == 0);
    int credit = 200;
    CHECK(ioctl((int)fd, RANDOM_ADD_TO_ENTROPY_COUNT, L(&credit)) == 0);
    CHECK(ioctl((int)fd, RANDOM_GET_ENTROPY_COUNT, L(&bits)) == 0);
    CHECK(bits >= 100 && bits <= 260);
    credit = -100000;
    CHECK(ioctl((int)fd, RANDOM_ADD_TO_ENTROPY_COUNT, L(&credit)) == 0);
    CHECK(ioctl((int)fd, RANDOM_GET_ENTROPY_COUNT, L(&bits)) == 0);
    CHECK(bits >= 0 && bits < 64);

    // Adding entropy: a negative credit is refused before anything is read.
    struct {
        random_entropy_input head;
        unsigned int words[4];
    } in = {{-1, 16}, {1, 2, 3, 4}};
    CHECK(ioctl((int)fd, RANDOM_ADD_ENTROPY, L(&in)) == -EINVAL);
    in.head.entropy_count = 128;
    CHECK(ioctl((int)fd, RANDOM_ADD_ENTROPY, L(&in)) == 0);
    CHECK(ioctl((int)fd, RANDOM_GET_ENTROPY_COUNT, L(&bits)) == 0);
    CHECK(bits >= 64);
    in.head.buf_size = 1 << 20; // the bytes run past the structure's page
    long r = ioctl((int)fd, RANDOM_ADD_ENTROPY, L(&in));
    CHECK(r == -EFAULT || r == 0);
    sys_close((int)fd);
    return 0;
}

int unprivileged_random(void *)
{
    if (sys(__NR_setuid, 1000) != 0)
        return 1;
    long fd = sys_open("/dev/urandom", O_RDONLY);
    if (fd < 0)
        return 2;
    int v = 10;
    if (ioctl((int)fd, RANDOM_ADD_TO_ENTROPY_COUNT, L(&v)) != -EPERM)
        return 3;
    if (ioctl((int)fd, RANDOM_ZAP_ENTROPY_COUNT, 0) != -EPERM)
        return 4;
    if (ioctl((int)fd, RANDOM_GET_ENTROPY_COUNT, L(&v)) != 0)
        return 5;
    return 0;
}

int test_random_privilege()
{
    int st = in_child(unprivileged_random);
    CHECK(exited(st) && exit_code(st) == 0);
    return 0;
}

} // namespace

CASES({"null", test_null}, {"zero_read", test_zero_read}, {"zero_mmap", test_zero_mmap}, {"shared_anon_untouched", test_shared_anon_untouched}, {"full", test_full},
      {"empty_minors", test_empty_minors}, {"mem", test_mem}, {"port", test_port},
      {"rawio_needs_privilege", test_rawio_needs_privilege}, {"urandom", test_urandom}, {"random", test_random},
      {"random_privilege", test_random_privilege})
