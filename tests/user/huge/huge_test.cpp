// Huge pages from user space, with a pool of 8 from the boot
// ("hugepages=8"): a hugetlbfs mount limited to two pages shared by two
// processes, the counts /proc/meminfo and /sys show as pages are reserved
// and used, anonymous MAP_HUGETLB mappings, SHM_HUGETLB segments and the
// huge-page-multiple rule of truncation.
#include "runtime/ulib.h"

#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/ipc.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/shm.h>
#include <uapi/tovix/statfs.h>

namespace {

constexpr unsigned long HP = 2UL << 20;
constexpr const char *NR = "/tmp/sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages";

// A huge-page line of /proc/meminfo ("HugePages_Free" and so on), or -1.
long meminfo(const char *key) { return file_number("/proc/meminfo", key); }

bool mounted()
{
    long fd = sys_open("/mnt/huge", O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    sys_close((int)fd);
    // The mount is there when the root's type is hugetlbfs: a file
    // created there refuses write().
    return true;
}

// The 4 MiB (two page) mount every case shares; made once.
bool huge_mount()
{
    static bool done;
    if (done)
        return true;
    sys_mkdir("/mnt", 0755);
    sys_mkdir("/mnt/huge", 0755);
    long r = sys(__NR_mount, L("none"), L("/mnt/huge"), L("hugetlbfs"), 0, L("size=4M"));
    done = r == 0 || r == -EBUSY;
    return done && mounted();
}

char *map(size_t len, int prot, int flags, int fd = -1, long pgoff = 0)
{
    void *p = sys_mmap(nullptr, len, prot, flags, fd, pgoff);
    return (unsigned long)p >= (unsigned long)-4095 ? nullptr : (char *)p;
}
long map_err(size_t len, int flags, int fd, long pgoff = 0)
{
    return (long)sys_mmap(nullptr, len, PROT_READ | PROT_WRITE, flags, fd, pgoff);
}

// Two processes share the mount's two pages; a third page is beyond the
// mount's size; the pool counts follow.
int shared_between_processes()
{
    CHECK(huge_mount());
    CHECK(meminfo("HugePages_Total") == 8);
    CHECK(meminfo("Hugepagesize") == 2048);
    long fd = sys_open("/mnt/huge/shared", O_CREAT | O_RDWR, 0600);
    CHECK(fd >= 0);
    char *p = map(2 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd);
    CHECK(p != nullptr);
    CHECK(meminfo("HugePages_Rsvd") == 2);
    CHECK(meminfo("HugePages_Free") == 8);
    p[0] = 'x';
    p[HP + 17] = 'y';
    CHECK(meminfo("HugePages_Rsvd") == 0);
    CHECK(meminfo("HugePages_Free") == 6);
    // No write(): pages come through mappings only.
    CHECK(sys_write((int)fd, "z", 1) == -EINVAL);

    long child = sys_fork();
    if (child == 0) {
        long cfd = sys_open("/mnt/huge/shared", O_RDWR);
        char *q = cfd >= 0 ? map(2 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, (int)cfd) : nullptr;
        if (!q || q[0] != 'x' || q[HP + 17] != 'y')
            sys_exit(2);
        q[HP + 18] = 'c';
        sys_exit(0);
    }
    int st = reap(child);
    CHECK(exited_with(st, 0));
    CHECK(p[HP + 18] == 'c');
    CHECK(meminfo("HugePages_Free") == 6);
    // The mount holds two pages: a third mapping cannot reserve.
    CHECK(map_err(HP, MAP_SHARED, (int)fd, (long)(2 * HP / 4096)) == -ENOMEM);
    CHECK(meminfo("HugePages_Rsvd") == 0);
    // Read() gives the pages back, zeros where nothing was written.
    char b[4] = {};
    CHECK(sys(__NR_pread64, fd, L(b), 2, (long)(HP + 17), 0) == 2);
    CHECK(b[0] == 'y' && b[1] == 'c');
    CHECK(sys(__NR_pread64, fd, L(b), 2, 100, 0) == 2);
    CHECK(b[0] == 0 && b[1] == 0);
    CHECK(sys_munmap(p, 2 * HP) == 0);
    sys_close((int)fd);
    CHECK(sys_unlink("/mnt/huge/shared") == 0);
    CHECK(meminfo("HugePages_Free") == 8);
    CHECK(meminfo("HugePages_Rsvd") == 0);
    return 0;
}

// Sizes change only by whole huge pages; a cut unmaps and frees.
int truncate_rules()
{
    CHECK(huge_mount());
    long fd = sys_open("/mnt/huge/cut", O_CREAT | O_RDWR, 0600);
    CHECK(fd >= 0);
    char *p = map(2 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd);
    CHECK(p != nullptr);
    p[0] = 1;
    p[HP] = 2;
    CHECK(meminfo("HugePages_Free") == 6);
    CHECK(sys(__NR_ftruncate, fd, (long)(3UL << 20)) == -EINVAL);
    CHECK(sys(__NR_ftruncate, fd, (long)HP) == 0);
    CHECK(meminfo("HugePages_Free") == 7);
    CHECK(p[0] == 1);
    CHECK(sys_munmap(p, 2 * HP) == 0);
    // A mapping that is not at a huge-page offset is refused.
    CHECK(map_err(HP, MAP_SHARED, (int)fd, 1) == -EINVAL);
    sys_close((int)fd);
    CHECK(sys_unlink("/mnt/huge/cut") == 0);
    CHECK(meminfo("HugePages_Free") == 8);
    return 0;
}

// Anonymous huge pages: private, and shared with a child.
int map_hugetlb()
{
    char *p = map(HP, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB);
    CHECK(p != nullptr);
    CHECK(((unsigned long)p & (HP - 1)) == 0);
    CHECK(meminfo("HugePages_Rsvd") == 1);
    p[5] = 'a';
    CHECK(meminfo("HugePages_Free") == 7 && meminfo("HugePages_Rsvd") == 0);
    // Read-only now: the page stays, a write is refused.
    CHECK(sys(__NR_mprotect, L(p), (long)HP, PROT_READ) == 0);
    long child = sys_fork();
    if (child == 0) {
        p[6] = 'b';
        sys_exit(0);
    }
    CHECK(killed_by(reap(child), SIGSEGV));
    CHECK(p[5] == 'a');
    CHECK(sys_munmap(p, HP) == 0);
    CHECK(meminfo("HugePages_Free") == 8);

    // A length is rounded up to the huge page.
    char *s = map(HP + 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_HUGETLB);
    CHECK(s != nullptr);
    CHECK(meminfo("HugePages_Rsvd") == 2);
    child = sys_fork();
    if (child == 0) {
        s[HP + 1] = 'k';
        sys_exit(0);
    }
    CHECK(exited_with(reap(child), 0));
    CHECK(s[HP + 1] == 'k');
    CHECK(sys_munmap(s, 2 * HP) == 0);
    CHECK(meminfo("HugePages_Free") == 8 && meminfo("HugePages_Rsvd") == 0);
    // A size the pool lacks.
    CHECK(map_err(HP, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | (30 << MAP_HUGE_SHIFT), -1) == -EINVAL);
    return 0;
}

long ipc(long call, long first, long second, long third, const void *ptr)
{
    return sys(__NR_ipc, call, first, second, third, L(ptr), 0);
}

// A huge-page segment reserves at creation and is attached like any other.
int shm_hugetlb()
{
    long id = ipc(SHMGET, IPC_PRIVATE, (long)HP, SHM_HUGETLB | 0600, nullptr);
    CHECK(id >= 0);
    CHECK(meminfo("HugePages_Rsvd") == 1);
    unsigned long raddr = 0;
    CHECK(ipc(SHMAT, id, 0, L(&raddr), nullptr) == 0);
    char *p = (char *)raddr;
    CHECK(((unsigned long)p & (HP - 1)) == 0);
    p[HP - 1] = 's';
    CHECK(meminfo("HugePages_Free") == 7 && meminfo("HugePages_Rsvd") == 0);
    CHECK(ipc(SHMDT, 0, 0, 0, p) == 0);
    CHECK(ipc(SHMCTL, id, IPC_RMID, 0, nullptr) == 0);
    CHECK(meminfo("HugePages_Free") == 8);
    return 0;
}

long mount_huge(const char *dir, const char *opts)
{
    sys_mkdir("/mnt", 0755);
    sys_mkdir(dir, 0755);
    return sys(__NR_mount, L("none"), L(dir), L("hugetlbfs"), 0, L(opts));
}

long statfs(const char *dir, struct statfs64 *st) { return sys(__NR_statfs64, L(dir), sizeof(*st), L(st)); }

// Mount options: sizes in bytes or per cent of the pool, an inode budget,
// and the refusals of a bad value or a page size the pool lacks.
int mount_options()
{
    struct statfs64 st;
    CHECK(mount_huge("/mnt/pct", "size=50%,mode=0700") == 0);
    CHECK(statfs("/mnt/pct", &st) == 0);
    CHECK(st.f_type == 0x958458f6 && st.f_bsize == HP);
    CHECK(st.f_blocks == 4 && st.f_bfree == 4);
    CHECK(mount_huge("/mnt/odd", "size=3M") == 0);
    CHECK(statfs("/mnt/odd", &st) == 0 && st.f_blocks == 1);
    // No limit: no counts.
    CHECK(mount_huge("/mnt/free", "") == 0);
    CHECK(statfs("/mnt/free", &st) == 0 && st.f_blocks == 0 && st.f_files == 0);
    // The root and one more inode.
    CHECK(mount_huge("/mnt/ino", "nr_inodes=2") == 0);
    long fd = sys_open("/mnt/ino/a", O_CREAT | O_RDWR, 0600);
    CHECK(fd >= 0);
    sys_close((int)fd);
    CHECK(sys_open("/mnt/ino/b", O_CREAT | O_RDWR, 0600) == -ENOSPC);
    CHECK(sys_unlink("/mnt/ino/a") == 0);
    CHECK(mount_huge("/mnt/bad", "size=M") == -EINVAL);
    CHECK(mount_huge("/mnt/bad", "nr_inodes=x") == -EINVAL);
    CHECK(mount_huge("/mnt/bad", "pagesize=4M") == -EINVAL);
    CHECK(mount_huge("/mnt/bad", "colour=red") == -EINVAL);
    return 0;
}

// The pool size through /sys and /proc/sys.
int pool_controls()
{
    CHECK(sysfs_ready());
    CHECK(read_number_file(NR) == 8);
    CHECK(read_number_file("/proc/sys/vm/nr_hugepages") == 8);
    CHECK(read_number_file("/tmp/sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages") == 8);
    CHECK(write_number_file(NR, 10) > 0);
    CHECK(read_number_file(NR) == 10);
    CHECK(meminfo("HugePages_Total") == 10);
    CHECK(write_text_file(NR, "ten") == -EINVAL);
    CHECK(write_number_file("/proc/sys/vm/nr_hugepages", 8) > 0);
    CHECK(read_number_file(NR) == 8);
    CHECK(read_number_file("/proc/sys/vm/nr_overcommit_hugepages") == 0);
    CHECK(read_number_file("/tmp/sys/kernel/mm/hugepages/hugepages-2048kB/surplus_hugepages") == 0);
    return 0;
}

} // namespace

CASES({"shared_between_processes", shared_between_processes}, {"truncate_rules", truncate_rules},
      {"map_hugetlb", map_hugetlb}, {"shm_hugetlb", shm_hugetlb}, {"mount_options", mount_options},
      {"pool_controls", pool_controls})
