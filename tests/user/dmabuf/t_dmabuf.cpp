// dma-buf descriptors as user space sees them, through the test exporter
// (tests/modules/dmabuf_test.cpp, misc device "dmabuf_test"): seeking,
// mapping, passing a descriptor over a Unix socket, the debugfs listing
// dma_buf/bufinfo in its exact format, and the exporter's ioctls refusing
// bad requests cleanly.  Runs alone as the first process, as root; every
// case closes what it opened, so the listing is empty between cases.
#include <initializer_list>

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/uio.h>
#include <uapi/tovix/unistd.h>

#include "../../modules/dmabuf_test.h"
#include "runtime/ulib.h"

namespace {

const char MODULE[] = "/lib/modules/3.16.0-9-vesk-686-pae/dmabuf_test.ko";
const char NODE[] = "/tmp/dmabuf_test";
const char DEBUG_DIR[] = "/tmp/debug";
const char BUFINFO[] = "/tmp/debug/dma_buf/bufinfo";
constexpr unsigned long PAGE = 4096;

long ioctl(long fd, unsigned long cmd, const void *arg) { return sys(__NR_ioctl, fd, (long)cmd, L(arg)); }
long lseek(long fd, long off, int whence) { return sys(__NR_lseek, fd, off, whence); }

// The module loaded, debugfs mounted and the device's node made, once.
bool ready()
{
    static bool done;
    if (done)
        return true;
    if (!sysfs_ready())
        return false;
    char dev[32];
    if (read_file("/tmp/sys/class/misc/dmabuf_test/dev", dev, sizeof dev) < 0) {
        long fd = sys_open(MODULE, O_RDONLY);
        if (fd < 0)
            return false;
        long r = sys(__NR_finit_module, fd, L(""), 0);
        sys_close((int)fd);
        if (r != 0 || read_file("/tmp/sys/class/misc/dmabuf_test/dev", dev, sizeof dev) < 0)
            return false;
    }
    // "10:<minor>\n"
    long major = 0, minor = 0;
    const char *p = dev;
    while (*p >= '0' && *p <= '9')
        major = major * 10 + (*p++ - '0');
    if (*p++ != ':')
        return false;
    while (*p >= '0' && *p <= '9')
        minor = minor * 10 + (*p++ - '0');
    sys_unlink(NODE);
    if (sys(__NR_mknod, L(NODE), S_IFCHR | 0600, (major << 8) | minor) != 0)
        return false;
    sys_mkdir(DEBUG_DIR, 0755);
    long m = sys(__NR_mount, L("none"), L(DEBUG_DIR), L("debugfs"), 0, 0);
    if (m != 0 && m != -EBUSY)
        return false;
    done = true;
    return true;
}

long open_device() { return ready() ? sys_open(NODE, O_RDWR) : -ENODEV; }

// A new buffer's descriptor, or a negative error.
long export_buffer(long dev, uint32_t size, uint32_t flags = 0)
{
    dmabuf_test_export e = {size, flags, -1};
    long r = ioctl(dev, DMABUF_TEST_EXPORT, &e);
    return r < 0 ? r : e.fd;
}

char text[4096];
const char *bufinfo()
{
    long n = read_file(BUFINFO, text, sizeof text);
    if (n < 0)
        text[0] = '\0';
    return text;
}

// The listing with no buffer at all.
const char EMPTY[] = "\nDma-buf Objects:\nsize\tflags\tmode\tcount\texp_name\n\nTotal 0 objects, 0 bytes\n";

int seeking_gives_the_size()
{
    long dev = open_device();
    CHECK(dev >= 0);
    long fd = export_buffer(dev, 10000);
    CHECK(fd >= 0);
    CHECK(lseek(fd, 0, SEEK_END) == 10000);
    CHECK(lseek(fd, 0, SEEK_SET) == 0);
    // Nothing else is a position of a dma-buf.
    struct {
        long off;
        int whence;
    } bad[] = {{1, SEEK_SET}, {-1, SEEK_END}, {1, SEEK_END}, {0, SEEK_CUR}, {5, SEEK_CUR}, {0, 3}, {0, 4}};
    for (auto &b : bad)
        CHECK(lseek(fd, b.off, b.whence) == -EINVAL);
    // The end again, after the refusals.
    CHECK(lseek(fd, 0, SEEK_END) == 10000);
    sys_close((int)fd);
    sys_close((int)dev);
    return 0;
}

int mapping_stays_inside_the_buffer()
{
    long dev = open_device();
    CHECK(dev >= 0);
    long fd = export_buffer(dev, 3 * PAGE - 100); // three pages, the last one short
    CHECK(fd >= 0);
    auto *p = static_cast<unsigned char *>(sys_mmap(nullptr, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0));
    CHECK((long)p > 0 || (long)p < -4095);
    CHECK(p[0] == 0 && p[3 * PAGE - 1] == 0); // the exporter's pages come zeroed
    p[5] = 0xA5;
    p[2 * PAGE + 9] = 0x5A;
    // The device sees what the user wrote: same pages, through the exporter.
    dmabuf_test_import im = {(int32_t)fd, 5, 0, 0};
    CHECK(ioctl(dev, DMABUF_TEST_IMPORT, &im) == 0);
    CHECK(im.value == 0xA5 && im.nents == 1);
    im = {(int32_t)fd, 2 * PAGE + 9, 0, 0};
    CHECK(ioctl(dev, DMABUF_TEST_IMPORT, &im) == 0);
    CHECK(im.value == 0x5A);
    // A part from an offset inside.
    auto *q = static_cast<unsigned char *>(sys_mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, (int)fd, 2));
    CHECK((long)q > 0 || (long)q < -4095);
    CHECK(q[9] == 0x5A);
    sys_munmap(q, PAGE);
    // Past the buffer: by length, by offset, and by an offset that would wrap.
    struct {
        unsigned long len;
        long pgoff;
    } bad[] = {{4 * PAGE, 0}, {PAGE, 3}, {2 * PAGE, 2}, {PAGE, 0x7FFFFFFF}, {2 * PAGE, (long)0xFFFFF}};
    for (auto &b : bad)
        CHECK((long)sys_mmap(nullptr, b.len, PROT_READ, MAP_SHARED, (int)fd, b.pgoff) == -EINVAL);
    sys_munmap(p, 3 * PAGE);
    sys_close((int)fd);
    sys_close((int)dev);
    CHECK(streq(bufinfo(), EMPTY));
    return 0;
}

// "%08zu\t%08x\t%08x\t%08ld\t%s\n" of one buffer, then its attached devices.
const char *one_buffer(char *out, size_t size, const char *count, const char *devices, const char *ndev)
{
    join_into(out, size, "\nDma-buf Objects:\nsize\tflags\tmode\tcount\texp_name\n",
              "00010000\t00000002\t00000007\t", count);
    size_t n = strlen(out);
    join_into(out + n, size - n, "\tdmabuf_test\n\tAttached Devices:\n", devices, "Total ");
    n = strlen(out);
    join_into(out + n, size - n, ndev, " devices attached\n\n\nTotal 1 objects, 10000 bytes\n");
    return out;
}

int the_listing_in_its_exact_format()
{
    long dev = open_device();
    CHECK(dev >= 0);
    CHECK(streq(bufinfo(), EMPTY));
    long fd = export_buffer(dev, 10000);
    CHECK(fd >= 0);
    // Size, the file's open flags (read-write) and mode (read, write,
    // seek), one reference, the exporter; no device yet.
    char want[1024];
    CHECK(streq(bufinfo(), one_buffer(want, sizeof want, "00000001", "", "0")));
    int ifd = (int)fd;
    CHECK(ioctl(dev, DMABUF_TEST_ATTACH, &ifd) == 0);
    // The attachment holds a reference of its own.
    CHECK(streq(bufinfo(), one_buffer(want, sizeof want, "00000002", "\tdmabuf_test\n", "1")));
    CHECK(ioctl(dev, DMABUF_TEST_ATTACH, &ifd) == -EBUSY);
    CHECK(ioctl(dev, DMABUF_TEST_DETACH, nullptr) == 0);
    CHECK(streq(bufinfo(), one_buffer(want, sizeof want, "00000001", "", "0")));
    // Two buffers: newest first, the totals add up.
    long fd2 = export_buffer(dev, 4096);
    CHECK(fd2 >= 0);
    const char *b = bufinfo();
    const char *first = b;
    while (*first && !starts_with(first, "00004096"))
        first++;
    const char *second = b;
    while (*second && !starts_with(second, "00010000"))
        second++;
    CHECK(*first && *second && first < second);
    CHECK(contains(b, "\nTotal 2 objects, 14096 bytes\n"));
    sys_close((int)fd2);
    // An attachment kept when the descriptor closes: the buffer stays
    // listed until the device's file lets it go.
    CHECK(ioctl(dev, DMABUF_TEST_ATTACH, &ifd) == 0);
    sys_close((int)fd);
    CHECK(streq(bufinfo(), one_buffer(want, sizeof want, "00000001", "\tdmabuf_test\n", "1")));
    sys_close((int)dev);
    CHECK(streq(bufinfo(), EMPTY));
    return 0;
}

long send_fd(long sock, int fd)
{
    static char ctl[CMSG_SPACE(sizeof(int))];
    memset(ctl, 0, sizeof ctl);
    auto *h = reinterpret_cast<cmsghdr *>(ctl);
    h->cmsg_len = CMSG_LEN(sizeof(int));
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(h), &fd, sizeof fd);
    iovec iov = {(void *)"f", 1};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctl;
    msg.msg_controllen = sizeof ctl;
    long args[3] = {sock, L(&msg), 0};
    return sys(__NR_socketcall, SYS_SENDMSG, L(args));
}

int recv_fd(long sock)
{
    union {
        cmsghdr h;
        char buf[CMSG_SPACE(sizeof(int))];
    } ctl;
    char b[4];
    iovec iov = {b, sizeof b};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = &ctl;
    msg.msg_controllen = sizeof ctl;
    long args[3] = {sock, L(&msg), 0};
    long r = sys(__NR_socketcall, SYS_RECVMSG, L(args));
    if (r < 0)
        return (int)r;
    if (msg.msg_controllen < sizeof(cmsghdr) || ctl.h.cmsg_type != SCM_RIGHTS)
        return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(&ctl.h), sizeof fd);
    return fd;
}

int passed_over_a_unix_socket()
{
    long dev = open_device();
    CHECK(dev >= 0);
    long fd = export_buffer(dev, 10000);
    CHECK(fd >= 0);
    int s[2];
    long args[4] = {AF_UNIX, SOCK_STREAM, 0, L(s)};
    CHECK(sys(__NR_socketcall, SYS_SOCKETPAIR, L(args)) == 0);
    CHECK(send_fd(s[0], (int)fd) == 1);
    int got = recv_fd(s[1]);
    CHECK(got >= 0 && got != fd);
    char want[1024];
    // Two descriptors, one buffer.
    CHECK(streq(bufinfo(), one_buffer(want, sizeof want, "00000002", "", "0")));
    CHECK(lseek(got, 0, SEEK_END) == 10000);
    // What one side writes the other reads: the same buffer.
    auto *p = static_cast<unsigned char *>(sys_mmap(nullptr, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0));
    auto *q = static_cast<unsigned char *>(sys_mmap(nullptr, PAGE, PROT_READ, MAP_SHARED, got, 0));
    CHECK((unsigned long)p < 0xFFFFF000ul && (unsigned long)q < 0xFFFFF000ul);
    p[77] = 0x77;
    CHECK(q[77] == 0x77);
    sys_munmap(p, PAGE);
    sys_munmap(q, PAGE);
    sys_close((int)fd);
    CHECK(streq(bufinfo(), one_buffer(want, sizeof want, "00000001", "", "0")));
    sys_close(got);
    // Both closed: the buffer has left the list.
    CHECK(streq(bufinfo(), EMPTY));
    sys_close(s[0]);
    sys_close(s[1]);
    sys_close((int)dev);
    return 0;
}

int bad_exporter_requests_are_refused()
{
    long dev = open_device();
    CHECK(dev >= 0);
    clear_kernel_log();
    dmabuf_test_export e;
    struct {
        uint32_t size, flags;
        long err;
    } bad_exports[] = {{0, 0, -EINVAL}, {64 * 1024 + 1, 0, -EINVAL}, {0xFFFFFFFFu, 0, -EINVAL},
                       {4096, O_NONBLOCK, -EINVAL}, {4096, 0x80000000u, -EINVAL}};
    for (auto &b : bad_exports) {
        e = {b.size, b.flags, -1};
        CHECK(ioctl(dev, DMABUF_TEST_EXPORT, &e) == b.err);
    }
    // Records the device cannot read or write.
    CHECK(ioctl(dev, DMABUF_TEST_EXPORT, (void *)8) == -EFAULT);
    CHECK(ioctl(dev, DMABUF_TEST_IMPORT, (void *)0xC0000000ul) == -EFAULT);
    CHECK(ioctl(dev, DMABUF_TEST_ATTACH, nullptr) == -EFAULT);
    CHECK(ioctl(dev, 0x4242, nullptr) == -ENOTTY);
    CHECK(ioctl(dev, DMABUF_TEST_DETACH, nullptr) == -EINVAL);
    // Imports of what is not a dma-buf: a bad descriptor, a pipe, the
    // device itself; and an offset past the buffer.
    int pfd[2];
    CHECK(sys(__NR_pipe, L(pfd)) == 0);
    struct {
        int32_t fd;
        long err;
    } bad_imports[] = {{-1, -EBADF}, {999, -EBADF}, {pfd[0], -EINVAL}, {(int32_t)dev, -EINVAL}};
    for (auto &b : bad_imports) {
        dmabuf_test_import im = {b.fd, 0, 0, 0};
        CHECK(ioctl(dev, DMABUF_TEST_IMPORT, &im) == b.err);
        CHECK(ioctl(dev, DMABUF_TEST_ATTACH, &b.fd) == b.err);
    }
    // The pipe still works: the refused import left its reference alone.
    CHECK(sys_write(pfd[1], "x", 1) == 1);
    char c;
    CHECK(sys_read(pfd[0], &c, 1) == 1 && c == 'x');
    long fd = export_buffer(dev, 4096);
    CHECK(fd >= 0);
    dmabuf_test_import im = {(int32_t)fd, 4096, 0, 0};
    CHECK(ioctl(dev, DMABUF_TEST_IMPORT, &im) == -EINVAL);
    // A descriptor from an export with O_CLOEXEC carries the flag.
    long cfd = export_buffer(dev, 4096, O_CLOEXEC);
    CHECK(cfd >= 0);
    CHECK(sys(__NR_fcntl64, cfd, F_GETFD) == 1); // FD_CLOEXEC
    CHECK(sys(__NR_fcntl64, fd, F_GETFD) == 0);
    sys_close((int)cfd);
    sys_close((int)fd);
    sys_close(pfd[0]);
    sys_close(pfd[1]);
    sys_close((int)dev);
    CHECK(streq(bufinfo(), EMPTY));
    CHECK(!kernel_log_warned());
    return 0;
}

// While a descriptor lives the module is held; with none it unloads.
int the_module_stays_while_a_buffer_lives()
{
    long dev = open_device();
    CHECK(dev >= 0);
    long fd = export_buffer(dev, 4096);
    CHECK(fd >= 0);
    sys_close((int)dev);
    CHECK(sys(__NR_delete_module, L("dmabuf_test"), O_NONBLOCK) == -EWOULDBLOCK);
    CHECK(lseek(fd, 0, SEEK_END) == 4096);
    sys_close((int)fd);
    CHECK(sys(__NR_delete_module, L("dmabuf_test"), O_NONBLOCK) == 0);
    return 0;
}

} // namespace

CASES({"seeking_gives_the_size", seeking_gives_the_size},
      {"mapping_stays_inside_the_buffer", mapping_stays_inside_the_buffer},
      {"the_listing_in_its_exact_format", the_listing_in_its_exact_format},
      {"passed_over_a_unix_socket", passed_over_a_unix_socket},
      {"bad_exporter_requests_are_refused", bad_exporter_requests_are_refused},
      {"the_module_stays_while_a_buffer_lives", the_module_stays_while_a_buffer_lives})
