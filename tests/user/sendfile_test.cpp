// Files on tmpfs when they grow without bound, and sendfile into a socket: a file copied onto itself
// with sendfile stops at the mount's size limit, the limit refuses writes
// with ENOSPC, a task killed in the middle of a long copy dies there and
// then, and a file renamed over while still open keeps a whole name.
//
// The calls that could run away run in a child under a watchdog: a
// generous bound, then SIGKILL, then a bounded wait for the child to go.
// A hang shows as a failed check, not as a stuck program.
#include "runtime/ulib.h"

#include <uapi/tovix/socket.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/statfs.h>

namespace {

constexpr long PAGE = 4096;
constexpr long KIB = 1024, MIB = 1024 * 1024;

long sendfile64(int out, int in, long long *off, size_t n)
{
    return sys(__NR_sendfile64, out, in, L(off), (long)n);
}
long ftruncate64(int fd, long long len) { return sys(__NR_ftruncate64, fd, (long)len, (long)(len >> 32)); }
long lseek(int fd, long off, int whence) { return sys(__NR_lseek, fd, off, whence); }
long pwrite_at(int fd, const void *buf, size_t n, long long pos)
{
    return sys(__NR_pwrite64, fd, L(buf), (long)n, (long)pos, (long)(pos >> 32));
}
long long fsize(int fd)
{
    struct stat64 st;
    long r = sys(__NR_fstat64, fd, L(&st));
    return r < 0 ? r : st.st_size;
}
long free_blocks(const char *dir, unsigned long long *total)
{
    struct statfs64 st;
    long r = sys(__NR_statfs64, L(dir), (long)sizeof(st), L(&st));
    if (r < 0)
        return r;
    *total = st.f_blocks;
    return (long)st.f_bfree;
}
long readlink(const char *path, char *buf, size_t n) { return sys(__NR_readlink, L(path), L(buf), (long)n); }

// A tmpfs of its own, with these options, on dir.
bool mount_tmpfs(const char *dir, const char *options)
{
    sys_mkdir(dir, 0755);
    return sys(__NR_mount, L("tmpfs"), L(dir), L("tmpfs"), 0, L(options)) == 0;
}
long umount(const char *dir) { return sys(__NR_umount, L(dir), 0); }

unsigned char block[64 * 1024];

// A file of `n` bytes of pattern, its position at the end.
long make_file(const char *path, long n)
{
    for (long i = 0; i < (long)sizeof(block); i++)
        block[i] = (unsigned char)(i * 13 + i / 256);
    long fd = sys_open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd < 0)
        return fd;
    for (long done = 0; done < n;) {
        long chunk = n - done < (long)sizeof(block) ? n - done : (long)sizeof(block);
        if (sys_write((int)fd, block, (size_t)chunk) != chunk)
            return -EIO;
        done += chunk;
    }
    return fd;
}

// Waits up to `ms` for the child; 0 with *status set when it went, else
// the wait4 error or 1 (still there).
long wait_bounded(long pid, int *status, long ms)
{
    for (long waited = 0;; waited += 20) {
        long w = sys_wait4((int)pid, status, WNOHANG);
        if (w != 0)
            return w == pid ? 0 : (w < 0 ? w : 1);
        if (waited >= ms)
            return 1;
        sleep_ms(20);
    }
}

// The watchdog: the child's wait status, or -1 when it had to be killed
// (and -2 when even SIGKILL did not end it within the bound).
int run_watched(int (*fn)(void *), void *arg, long ms)
{
    long pid = sys_fork();
    if (pid < 0)
        return (int)pid;
    if (pid == 0)
        sys_exit(fn(arg));
    int status = 0;
    if (wait_bounded(pid, &status, ms) == 0)
        return status;
    print("  watchdog: the child is still running; killing it\n");
    sys_kill((int)pid, SIGKILL);
    return wait_bounded(pid, &status, 60 * 1000) == 0 ? -1 : -2;
}

// ---- A file copied onto itself: the output runs ahead of the input,
// so every round reads what the last one wrote and the file grows until
// the count or the space runs out.  The mount's limit ends it with the
// bytes copied so far, and the space is full after.

constexpr const char *LIMIT_DIR = "/tmp/t_sf_limit";

int copy_onto_itself(void *)
{
    long fd = make_file("/tmp/t_sf_limit/self", 64 * KIB);
    CHECK(fd >= 0);
    long long off = 0;
    long r = sendfile64((int)fd, (int)fd, &off, 0x3a3a3a3a);
    CHECK(r > 0 && r <= 2 * MIB);
    CHECK(fsize((int)fd) == 64 * KIB + r && off == r);
    unsigned long long total = 0;
    CHECK(free_blocks(LIMIT_DIR, &total) == 0 && total == 2 * MIB / PAGE);
    // Nothing more fits; the same call again copies nothing.
    CHECK(sys_write((int)fd, block, PAGE) == -ENOSPC);
    off = 0;
    CHECK(sendfile64((int)fd, (int)fd, &off, 0x3a3a3a3a) == -ENOSPC);
    return 0;
}

int test_self_copy_stops_at_the_limit()
{
    CHECK(mount_tmpfs(LIMIT_DIR, "size=2m"));
    int st = run_watched(copy_onto_itself, nullptr, 120 * 1000);
    sys_unlink("/tmp/t_sf_limit/self");
    CHECK(umount(LIMIT_DIR) == 0);
    CHECK(st >= 0 && exited(st) && exit_code(st) == 0);
    return 0;
}

// ---- The size limit in its two spellings: a write past it stops at it
// exactly, and then fails with ENOSPC.  A file made longer by ftruncate is
// sparse and takes no space, so the truncation passes; writing into the
// hole past the limit is refused.  Space comes back when the file goes.

int test_size_limit_gives_enospc()
{
    static const struct {
        const char *options;
        long pages;
    } rows[] = {{"size=1m", 256}, {"nr_blocks=40", 40}, {"size=10k", 3}};
    for (const auto &row : rows) {
        CHECK(mount_tmpfs(LIMIT_DIR, row.options));
        long fd = sys_open("/tmp/t_sf_limit/f", O_CREAT | O_RDWR | O_TRUNC, 0644);
        CHECK(fd >= 0);
        long total = 0, r;
        while ((r = sys_write((int)fd, block, sizeof(block))) > 0)
            total += r;
        CHECK(r == -ENOSPC);
        CHECK(total == row.pages * PAGE);
        unsigned long long blocks = 0;
        CHECK(free_blocks(LIMIT_DIR, &blocks) == 0 && (long)blocks == row.pages);

        CHECK(ftruncate64((int)fd, 16 * MIB) == 0 && fsize((int)fd) == 16 * MIB);
        CHECK(pwrite_at((int)fd, block, 1, 8 * MIB) == -ENOSPC);
        CHECK(pwrite_at((int)fd, block, 1, total - 1) == 1); // a page it has
        sys_close((int)fd);
        CHECK(sys_unlink("/tmp/t_sf_limit/f") == 0);
        CHECK(free_blocks(LIMIT_DIR, &blocks) == row.pages);
        CHECK(umount(LIMIT_DIR) == 0);
    }
    return 0;
}

// ---- SIGKILL ends a task in the middle of a long sendfile.  The child
// copies a file onto itself on a mount large enough for the copy to take
// a while; once the file has grown the parent kills it.  A kill that only
// takes effect when the call returns lets the file grow to the limit.

constexpr const char *BIG_DIR = "/tmp/t_sf_big";
constexpr long BIG_LIMIT = 96 * MIB;

int copy_until_killed(void *)
{
    long fd = sys_open("/tmp/t_sf_big/self", O_RDWR);
    CHECK(fd >= 0);
    CHECK(lseek((int)fd, 0, 2) == 64 * KIB);
    long long off = 0;
    sendfile64((int)fd, (int)fd, &off, 0x7ffff000);
    return 0; // killed in the call, or it ran into the limit first
}

int test_kill_ends_a_long_sendfile()
{
    CHECK(mount_tmpfs(BIG_DIR, "size=96m"));
    long fd = make_file("/tmp/t_sf_big/self", 64 * KIB);
    CHECK(fd >= 0);
    long pid = sys_fork();
    CHECK(pid >= 0);
    if (pid == 0)
        sys_exit(copy_until_killed(nullptr));

    // Wait for the copy to be well under way (or over: a starved parent
    // proves nothing, and says so).
    long long grown = 0;
    int status = 0;
    bool gone = false;
    for (long waited = 0; waited < 120 * 1000; waited += 2) {
        grown = fsize((int)fd);
        if (grown > 2 * MIB)
            break;
        if (sys_wait4((int)pid, &status, WNOHANG) == pid) {
            gone = true;
            break;
        }
        sleep_ms(2);
    }
    long long at_kill = 0, after = 0;
    if (!gone) {
        sys_kill((int)pid, SIGKILL);
        at_kill = fsize((int)fd);
        long w = wait_bounded(pid, &status, 60 * 1000);
        after = fsize((int)fd);
        if (w != 0) {
            print("  the killed child is still there\n");
            CHECK(w == 0);
        }
        print_num("  size when killed, KiB: ", (long)(at_kill / KIB));
        print_num("  size once reaped, KiB: ", (long)(after / KIB));
    }
    sys_close((int)fd);
    sys_unlink("/tmp/t_sf_big/self");
    CHECK(umount(BIG_DIR) == 0);
    if (gone || at_kill >= BIG_LIMIT) {
        print("  the copy ended before the kill: nothing shown\n");
        return 0;
    }
    CHECK(killed_by(status, SIGKILL));
    // One round of the copy (a pipe's worth) may finish after the kill.
    CHECK(after - at_kill <= 4 * MIB);
    return 0;
}

// ---- A file renamed over while open: /proc's link for the descriptor
// names the entry it is left with, whole, and marks it deleted.  The
// replaced entry takes the moved one's old name.

constexpr const char *RO_DIR = "/tmp/t_sf_ro";
constexpr const char *LONG_NAME = "a_name_of_thirty_three_characters"; // inline, near the limit

int test_rename_over_an_open_file()
{
    static_assert(sizeof("a_name_of_thirty_three_characters") - 1 == 33);
    static const struct {
        const char *replaced, *moved;
    } rows[] = {{LONG_NAME, "b"}, {"b", LONG_NAME}};
    sys_mkdir("/proc", 0555);
    char probe[8];
    if (readlink("/proc/self/exe", probe, sizeof(probe)) < 0)
        CHECK(sys(__NR_mount, L("proc"), L("/proc"), L("proc"), 0, 0) == 0);
    sys_mkdir(RO_DIR, 0755);
    for (const auto &row : rows) {
        char replaced[96], moved[96], link[64], want[128], got[128];
        size_t dl = strlen(RO_DIR);
        memcpy(replaced, RO_DIR, dl);
        replaced[dl] = '/';
        memcpy(replaced + dl + 1, row.replaced, strlen(row.replaced) + 1);
        memcpy(moved, RO_DIR, dl);
        moved[dl] = '/';
        memcpy(moved + dl + 1, row.moved, strlen(row.moved) + 1);

        long fd = sys_open(replaced, O_CREAT | O_RDWR | O_TRUNC, 0644);
        long other = sys_open(moved, O_CREAT | O_RDWR | O_TRUNC, 0644);
        CHECK(fd >= 0 && other >= 0);
        sys_close((int)other);
        CHECK(sys(__NR_rename, L(moved), L(replaced)) == 0);

        memcpy(link, "/proc/self/fd/", 14);
        utoa((unsigned long)fd, link + 14);
        size_t ml = strlen(moved);
        memcpy(want, moved, ml);
        memcpy(want + ml, " (deleted)", 11);
        long n = readlink(link, got, sizeof(got));
        CHECK(n == (long)strlen(want));
        CHECK(memcmp(got, want, (size_t)n) == 0);
        sys_close((int)fd);
        CHECK(sys_unlink(replaced) == 0);
    }
    return 0;
}

// ---- A socket as sendfile's output: the file arrives whole, however
// many calls it takes, and the socket keeps no position of its own, so a
// plain write after it still goes out (a socket refuses positioned writes).

int test_sendfile_into_a_socket()
{
    constexpr long SIZE = 256 * KIB;
    constexpr const char *PATH = "/tmp/t_sf_sock";
    long fd = make_file(PATH, SIZE);
    CHECK(fd >= 0);
    int sv[2];
    long args[4] = {AF_UNIX, SOCK_STREAM, 0, L(sv)};
    CHECK(sys(__NR_socketcall, SYS_SOCKETPAIR, L(args)) == 0);
    long pid = sys_fork();
    if (pid == 0) {
        sys_close(sv[0]);
        static unsigned char got[4096];
        long at = 0;
        for (;;) {
            long n = sys_read(sv[1], got, sizeof(got));
            if (n <= 0)
                break;
            for (long i = 0; i < n; i++, at++) {
                unsigned char want = at < SIZE ? (unsigned char)(at % (long)sizeof(block) * 13 +
                                                                  at % (long)sizeof(block) / 256)
                                               : (unsigned char)"end"[at - SIZE];
                if (got[i] != want)
                    sys_exit(2);
            }
        }
        sys_exit(at == SIZE + 3 ? 0 : 3);
    }
    CHECK(pid > 0);
    sys_close(sv[1]);
    long long off = 0;
    long calls = 0;
    while (off < SIZE) {
        long n = sendfile64(sv[0], (int)fd, &off, (size_t)(SIZE - off));
        if (n <= 0) {
            print_num("t_sendfile: sendfile into the socket gave", n);
            print_num("t_sendfile: after bytes", (long)off);
            break;
        }
        calls++;
    }
    CHECK(off == SIZE);
    CHECK(sys_write(sv[0], "end", 3) == 3);
    sys_close(sv[0]);
    int st = 0;
    CHECK(wait_bounded(pid, &st, 60000) == 0);
    CHECK(exited_with(st, 0));
    sys_close((int)fd);
    CHECK(sys_unlink(PATH) == 0);
    return 0;
}

} // namespace

CASES({"self_copy_stops_at_the_limit", test_self_copy_stops_at_the_limit},
      {"size_limit_gives_enospc", test_size_limit_gives_enospc},
      {"kill_ends_a_long_sendfile", test_kill_ends_a_long_sendfile},
      {"rename_over_an_open_file", test_rename_over_an_open_file},
      {"sendfile_into_a_socket", test_sendfile_into_a_socket})
