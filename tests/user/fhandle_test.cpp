// File handles from user space on a tmpfs of its own: the handle's size
// (12 bytes, learnt from an EOVERFLOW with room 0), the limits of
// handle_bytes, the mount id against /proc/self/mountinfo, reopening a
// file and a directory by handle relative to a descriptor or the working
// directory, EPERM for uid 1000, ESTALE once the file is gone, and bad
// input of every kind (flags, pointers, garbage handles, a filesystem
// without handles) answered with an error and no kernel report.
#include "runtime/ulib.h"

#include <uapi/tovix/fhandle.h>
#include <uapi/tovix/stat.h>

namespace {

const char DIR[] = "/tmp/fh";
const char FILE_PATH[] = "/tmp/fh/file";
const char LINK_PATH[] = "/tmp/fh/link";
const char SUB_PATH[] = "/tmp/fh/sub";
const char TEXT[] = "handle me";

// A file_handle with room for the largest body (and a little more, to see
// what is written past it).
struct handle_buf {
    unsigned int handle_bytes;
    int handle_type;
    unsigned char body[MAX_HANDLE_SZ + 8];
};
static_assert(__builtin_offsetof(handle_buf, body) == __builtin_offsetof(struct file_handle, f_handle));
constexpr size_t HEADER = sizeof(struct file_handle);

long name_to_handle(int dfd, const char *path, void *h, int *mnt_id, int flags = 0)
{
    return sys(__NR_name_to_handle_at, dfd, L(path), L(h), L(mnt_id), flags);
}
long open_by_handle(int mountfd, const void *h, int flags) { return sys(__NR_open_by_handle_at, mountfd, L(h), flags); }

bool ready()
{
    static bool done;
    if (done)
        return true;
    sys_mkdir("/tmp", 01777);
    sys_mkdir(DIR, 0755);
    if (sys(__NR_mount, L("none"), L(DIR), L("tmpfs"), 0, 0) != 0)
        return false;
    long fd = sys_open(FILE_PATH, O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || sys_write((int)fd, TEXT, sizeof(TEXT) - 1) != (long)sizeof(TEXT) - 1)
        return false;
    sys_close((int)fd);
    done = sys_mkdir(SUB_PATH, 0755) == 0 && sys(__NR_symlink, L("file"), L(LINK_PATH)) == 0;
    return done;
}

// A handle of path with room for 128 bytes.
long get_handle(const char *path, handle_buf *b, int *mnt_id, int flags = 0)
{
    memset(b, 0, sizeof(*b));
    b->handle_bytes = MAX_HANDLE_SZ;
    return name_to_handle(AT_FDCWD, path, b, mnt_id, flags);
}

unsigned long long ino_of(const char *path)
{
    struct stat64 st = {};
    return sys(__NR_stat64, L(path), L(&st)) == 0 ? st.st_ino : 0;
}
unsigned long long ino_of_fd(long fd)
{
    struct stat64 st = {};
    return sys(__NR_fstat64, fd, L(&st)) == 0 ? st.st_ino : 0;
}

int sizes_and_overflow()
{
    CHECK(ready());
    handle_buf b;
    int mnt_id = -1;
    memset(&b, 0, sizeof(b));
    // No room: EOVERFLOW, and the header says how much tmpfs needs.
    b.handle_bytes = 0;
    CHECK(name_to_handle(AT_FDCWD, FILE_PATH, &b, &mnt_id) == -EOVERFLOW);
    CHECK(b.handle_bytes == 12);
    for (unsigned int room : (const unsigned int[]){1u, 4u, 11u}) {
        memset(&b, 0x5a, sizeof(b));
        b.handle_bytes = room;
        CHECK(name_to_handle(AT_FDCWD, FILE_PATH, &b, &mnt_id) == -EOVERFLOW);
        CHECK(b.handle_bytes == 12);
        CHECK(b.body[0] == 0x5a); // only the header came back
    }
    for (unsigned int room : (const unsigned int[]){12u, 13u, 128u}) {
        memset(&b, 0, sizeof(b));
        b.handle_bytes = room;
        CHECK(name_to_handle(AT_FDCWD, FILE_PATH, &b, &mnt_id) == 0);
        CHECK(b.handle_bytes == 12);
        CHECK(b.handle_type == 1);
    }
    b.handle_bytes = 129;
    CHECK(name_to_handle(AT_FDCWD, FILE_PATH, &b, &mnt_id) == -EINVAL);
    b.handle_bytes = 0xffffffffu;
    CHECK(name_to_handle(AT_FDCWD, FILE_PATH, &b, &mnt_id) == -EINVAL);
    // And on the open side: 0 and 129 are refused before anything else.
    CHECK(get_handle(FILE_PATH, &b, &mnt_id) == 0);
    for (unsigned int bytes : (const unsigned int[]){0u, 129u, 0x80000000u}) {
        handle_buf copy = b;
        copy.handle_bytes = bytes;
        CHECK(open_by_handle(AT_FDCWD, &copy, O_RDONLY) == -EINVAL);
    }
    return 0;
}

// The mount id is the first field of the mount's line in mountinfo.
int mount_id_matches_mountinfo()
{
    CHECK(ready());
    handle_buf b;
    int mnt_id = -1;
    CHECK(get_handle(FILE_PATH, &b, &mnt_id) == 0);
    static char info[16384];
    CHECK(read_file("/proc/self/mountinfo", info, sizeof(info)) > 0);
    long found = -1;
    for (char *line = info; *line;) {
        char *end = line;
        while (*end && *end != '\n')
            end++;
        char saved = *end;
        *end = '\0';
        // "ID PARENT MAJ:MIN ROOT MOUNTPOINT ..."
        const char *f = line;
        long id = 0;
        while (*f >= '0' && *f <= '9')
            id = id * 10 + (*f++ - '0');
        for (int field = 0; field < 3 && *f; field++) {
            f++;
            while (*f && *f != ' ')
                f++;
        }
        if (*f == ' ' && starts_with(f + 1, DIR) && (f[1 + sizeof(DIR) - 1] == ' '))
            found = id;
        *end = saved;
        line = *end ? end + 1 : end;
    }
    CHECK(found >= 0);
    CHECK(mnt_id == found);
    return 0;
}

int reopen_by_handle()
{
    CHECK(ready());
    handle_buf b;
    int mnt_id;
    CHECK(get_handle(FILE_PATH, &b, &mnt_id) == 0);
    long dirfd = sys_open(DIR, O_RDONLY | O_DIRECTORY);
    CHECK(dirfd >= 0);
    long fd = open_by_handle((int)dirfd, &b, O_RDONLY);
    CHECK(fd >= 0);
    char buf[32] = {};
    CHECK(sys_read((int)fd, buf, sizeof(buf)) == (long)sizeof(TEXT) - 1);
    CHECK(streq(buf, TEXT));
    CHECK(ino_of_fd(fd) == ino_of(FILE_PATH));
    sys_close((int)fd);
    // Relative to the working directory's mount, and for writing.
    CHECK(sys(__NR_chdir, L(DIR)) == 0);
    fd = open_by_handle(AT_FDCWD, &b, O_WRONLY | O_APPEND);
    CHECK(fd >= 0);
    CHECK(sys_write((int)fd, "!", 1) == 1);
    sys_close((int)fd);
    CHECK(sys(__NR_chdir, L("/")) == 0);
    // A directory, opened as one.
    handle_buf d;
    CHECK(get_handle(SUB_PATH, &d, &mnt_id) == 0);
    fd = open_by_handle((int)dirfd, &d, O_RDONLY | O_DIRECTORY);
    CHECK(fd >= 0);
    CHECK(ino_of_fd(fd) == ino_of(SUB_PATH));
    sys_close((int)fd);
    // A symbolic link's own handle or, followed, its target's.
    handle_buf l, lf;
    CHECK(get_handle(LINK_PATH, &l, &mnt_id) == 0);
    CHECK(get_handle(LINK_PATH, &lf, &mnt_id, AT_SYMLINK_FOLLOW) == 0);
    CHECK(memcmp(&lf, &b, HEADER + 12) == 0);
    CHECK(memcmp(&l, &b, HEADER + 12) != 0);
    CHECK(open_by_handle((int)dirfd, &l, O_RDONLY) == -ELOOP);
    // The descriptor's own file with an empty path.
    long ffd = sys_open(FILE_PATH, O_RDONLY);
    CHECK(ffd >= 0);
    handle_buf e;
    memset(&e, 0, sizeof(e));
    e.handle_bytes = MAX_HANDLE_SZ;
    CHECK(name_to_handle((int)ffd, "", &e, &mnt_id, AT_EMPTY_PATH) == 0);
    CHECK(memcmp(&e, &b, HEADER + 12) == 0);
    CHECK(name_to_handle((int)ffd, "", &e, &mnt_id) == -ENOENT);
    sys_close((int)ffd);
    sys_close((int)dirfd);
    return 0;
}

int as_user_1000(void *arg)
{
    const handle_buf *b = static_cast<const handle_buf *>(arg);
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 2;
    if (open_by_handle(AT_FDCWD, b, O_RDONLY) != -EPERM)
        return 3;
    // Making a handle needs no privilege.
    handle_buf mine;
    int mnt_id;
    if (get_handle(FILE_PATH, &mine, &mnt_id) != 0 || memcmp(&mine, b, HEADER + 12) != 0)
        return 4;
    return 0;
}

int uid_1000_may_not_open()
{
    CHECK(ready());
    static handle_buf b;
    int mnt_id;
    CHECK(get_handle(FILE_PATH, &b, &mnt_id) == 0);
    int st = in_child(as_user_1000, &b);
    CHECK(exited_with(st, 0));
    return 0;
}

int removed_file_is_stale()
{
    CHECK(ready());
    const char path[] = "/tmp/fh/doomed";
    long fd = sys_open(path, O_WRONLY | O_CREAT, 0644);
    CHECK(fd >= 0);
    sys_close((int)fd);
    handle_buf b;
    int mnt_id;
    CHECK(get_handle(path, &b, &mnt_id) == 0);
    long dirfd = sys_open(DIR, O_RDONLY | O_DIRECTORY);
    CHECK(dirfd >= 0);
    fd = open_by_handle((int)dirfd, &b, O_RDONLY);
    CHECK(fd >= 0);
    sys_close((int)fd);
    // Relative to another filesystem's mount (the working directory's,
    // the root) the handle names nothing.
    CHECK(open_by_handle(AT_FDCWD, &b, O_RDONLY) == -ESTALE);
    CHECK(sys_unlink(path) == 0);
    CHECK(open_by_handle((int)dirfd, &b, O_RDONLY) == -ESTALE);
    // A new file in its place is another file.
    fd = sys_open(path, O_WRONLY | O_CREAT, 0644);
    CHECK(fd >= 0);
    sys_close((int)fd);
    CHECK(open_by_handle((int)dirfd, &b, O_RDONLY) == -ESTALE);
    sys_close((int)dirfd);
    return 0;
}

int bad_input_never_oopses()
{
    CHECK(ready());
    clear_kernel_log();
    handle_buf good;
    int mnt_id;
    CHECK(get_handle(FILE_PATH, &good, &mnt_id) == 0);
    long dirfd = sys_open(DIR, O_RDONLY | O_DIRECTORY);
    CHECK(dirfd >= 0);

    // Flags, pointers, descriptors.
    handle_buf b = good;
    CHECK(name_to_handle(AT_FDCWD, FILE_PATH, &b, &mnt_id, 0x1) == -EINVAL);
    CHECK(name_to_handle(AT_FDCWD, FILE_PATH, &b, &mnt_id, 0x200) == -EINVAL);
    CHECK(name_to_handle(AT_FDCWD, FILE_PATH, nullptr, &mnt_id) == -EFAULT);
    CHECK(name_to_handle(AT_FDCWD, FILE_PATH, (void *)0xc0000000, &mnt_id) == -EFAULT);
    b.handle_bytes = MAX_HANDLE_SZ;
    CHECK(name_to_handle(AT_FDCWD, FILE_PATH, &b, nullptr) == -EFAULT);
    CHECK(name_to_handle(AT_FDCWD, nullptr, &b, &mnt_id) == -EFAULT);
    CHECK(name_to_handle(AT_FDCWD, "/tmp/fh/none", &b, &mnt_id) == -ENOENT);
    CHECK(open_by_handle(AT_FDCWD, nullptr, O_RDONLY) == -EFAULT);
    CHECK(open_by_handle(AT_FDCWD, (void *)0xc0000000, O_RDONLY) == -EFAULT);
    CHECK(open_by_handle(999, &good, O_RDONLY) == -EBADF);
    CHECK(open_by_handle(-5, &good, O_RDONLY) == -EBADF);
    // The body runs past the end of a mapping.
    char *page = (char *)sys_mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK((unsigned long)page < 0xfffff000ul);
    CHECK(sys_munmap(page + 4096, 4096) == 0);
    struct file_handle *edge = (struct file_handle *)(page + 4096 - 16);
    edge->handle_bytes = 64;
    edge->handle_type = 1;
    CHECK(open_by_handle(AT_FDCWD, edge, O_RDONLY) == -EFAULT);
    sys_munmap(page, 4096);
    // proc hands out no handles.
    CHECK(proc_ready());
    CHECK(get_handle("/proc/self/status", &b, &mnt_id) == -EOPNOTSUPP);

    // Garbage bodies and types: stale or invalid, never a file.
    const int types[] = {0, 1, 2, 3, 255, -1, 0x7fffffff};
    const unsigned int lengths[] = {4, 8, 11, 12, 16, 128};
    const unsigned char fills[] = {0x00, 0xff, 0x5a};
    for (int type : types)
        for (unsigned int len : lengths)
            for (unsigned char fill : fills) {
                handle_buf g;
                memset(&g, fill, sizeof(g));
                g.handle_bytes = len;
                g.handle_type = type;
                long r = open_by_handle((int)dirfd, &g, O_RDONLY);
                if (r >= 0)
                    sys_close((int)r);
                CHECK(r == -ESTALE || r == -EINVAL);
            }
    // The real file's number with a wrong generation, and the reverse.
    b = good;
    b.body[0] ^= 1;
    CHECK(open_by_handle((int)dirfd, &b, O_RDONLY) == -ESTALE);
    b = good;
    b.body[4] ^= 0x80;
    CHECK(open_by_handle((int)dirfd, &b, O_RDONLY) == -ESTALE);
    b = good;
    b.body[8] = 1; // a high word of the number
    CHECK(open_by_handle((int)dirfd, &b, O_RDONLY) == -ESTALE);
    // A handle that is too short for tmpfs.
    b = good;
    b.handle_bytes = 8;
    CHECK(open_by_handle((int)dirfd, &b, O_RDONLY) == -ESTALE);
    // Open flags the handle's open refuses.
    CHECK(open_by_handle((int)dirfd, &good, O_RDONLY | O_CREAT) == -EINVAL);
    CHECK(open_by_handle((int)dirfd, &good, O_RDONLY | O_DIRECTORY) == -ENOTDIR);
    sys_close((int)dirfd);
    CHECK(!kernel_log_warned());
    return 0;
}

} // namespace

CASES({"handle sizes and EOVERFLOW", sizes_and_overflow}, {"the mount id is mountinfo's", mount_id_matches_mountinfo},
      {"reopening by handle", reopen_by_handle}, {"uid 1000 gets EPERM", uid_1000_may_not_open},
      {"a removed file is stale", removed_file_is_stale}, {"bad input never oopses", bad_input_never_oopses})
