// System V shared memory through the raw ipc() calls: creation and its
// limits, attach and detach with their address rules, removal while
// attached, attach counts across fork, the orphan rules, memory locking
// against RLIMIT_MEMLOCK, and the two IPC_STAT layouts byte by byte.
#include "sysv.h"

#include <uapi/tovix/resource.h>
#include <uapi/tovix/shm.h>

namespace {

constexpr unsigned long PAGE = 4096;
constexpr long IDS_PER_SEQ = 32768; // identifier = sequence * 32768 + index

long shmget(int key, unsigned long size, int flags) { return ipc(SHMGET, key, (long)size, flags, nullptr); }
long shmctl(long id, int cmd, void *buf = nullptr) { return ipc(SHMCTL, id, cmd, 0, buf); }
long shmdt(const void *addr) { return ipc(SHMDT, 0, 0, 0, addr); }
// shmat through ipc(): the address comes back in the word at `third`.
long shmat(long id, const void *addr, int flags, char **where)
{
    unsigned long raddr = 0;
    long r = ipc(SHMAT, id, flags, L(&raddr), addr);
    if (r == 0)
        *where = (char *)raddr;
    return r;
}
char *attach(long id, int flags = 0)
{
    char *p = nullptr;
    return shmat(id, nullptr, flags, &p) == 0 ? p : nullptr;
}

// Removes the segment when the case ends, whichever way it ends: the
// tables must be empty after the program.
struct segment {
    long id;
    explicit segment(long i) : id(i) {}
    ~segment()
    {
        if (id >= 0)
            shmctl(id, IPC_RMID);
    }
    segment(const segment &) = delete;
};

long nattch(long id)
{
    shmid64_ds ds;
    long r = shmctl(id, IPC_STAT | IPC_64, &ds);
    return r < 0 ? r : (long)ds.shm_nattch;
}
long mode_of(long id)
{
    shmid64_ds ds;
    long r = shmctl(id, IPC_STAT | IPC_64, &ds);
    return r < 0 ? r : (long)ds.shm_perm.mode;
}
long shm_tot()
{
    shm_info info;
    long r = shmctl(0, SHM_INFO, &info);
    return r < 0 ? r : (long)info.shm_tot;
}
long now() { return sys(__NR_time, 0); }

// An address range of `pages` pages nobody uses (mapped, then let go).
char *free_range(unsigned long pages)
{
    void *p = sys_mmap(nullptr, pages * PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
    if ((long)p < 0 && (long)p > -4096)
        return nullptr;
    sys_munmap(p, pages * PAGE);
    return (char *)p;
}

long write_sysctl(const char *path, const char *value)
{
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long r = sys_write((int)fd, value, strlen(value));
    sys_close((int)fd);
    return r < 0 ? r : 0;
}

long setrlimit(int res, unsigned long cur, unsigned long max)
{
    unsigned long r[2] = {cur, max};
    return sys(__NR_setrlimit, res, L(r));
}

// ---- creation

int shm_one_byte_segment()
{
    long before = shm_tot();
    CHECK(before >= 0);
    segment s(shmget(IPC_PRIVATE, 1, 0600));
    CHECK(s.id >= 0);
    shmid64_ds ds;
    CHECK(shmctl(s.id, IPC_STAT | IPC_64, &ds) == 0);
    CHECK(ds.shm_segsz == 1);
    CHECK(shm_tot() == before + 1);
    // The whole page is there to use.
    char *p = attach(s.id);
    CHECK(p != nullptr);
    p[0] = 1;
    p[PAGE - 1] = 2;
    CHECK(shmdt(p) == 0);
    shmctl(s.id, IPC_RMID);
    s.id = -1;
    CHECK(shm_tot() == before);
    return 0;
}

int shm_get_errors()
{
    constexpr int KEY = 0x53484d01;
    segment s(shmget(KEY, 2 * PAGE, IPC_CREAT | 0600));
    CHECK(s.id >= 0);
    struct {
        const char *what;
        int key;
        unsigned long size;
        int flags;
        long expect;
    } cases[] = {
        {"size 0", IPC_PRIVATE, 0, 0600, -EINVAL},
        {"above shmmax", IPC_PRIVATE, SHMMAX + 1, 0600, -EINVAL},
        {"larger than the existing segment", KEY, 2 * PAGE + 1, 0600, -EINVAL},
        {"smaller than the existing segment", KEY, PAGE, 0600, s.id},
        {"existing with IPC_EXCL", KEY, PAGE, IPC_CREAT | IPC_EXCL | 0600, -EEXIST},
        {"huge pages with an empty pool", IPC_PRIVATE, 2 * 1024 * 1024, SHM_HUGETLB | 0600, -ENOMEM},
        {"huge page size unknown", IPC_PRIVATE, 2 * 1024 * 1024, SHM_HUGETLB | 3 << SHM_HUGE_SHIFT | 0600, -EINVAL},
    };
    for (auto &c : cases) {
        long r = shmget(c.key, c.size, c.flags);
        if (r != c.expect) {
            print(c.what);
            print_num(": got", r);
            if (r >= 0 && r != s.id)
                shmctl(r, IPC_RMID);
            CHECK(r == c.expect);
        }
    }
    return 0;
}

int shm_ctl_and_detach_errors()
{
    segment s(shmget(IPC_PRIVATE, PAGE, 0600));
    CHECK(s.id >= 0);
    char *p = attach(s.id);
    CHECK(p != nullptr);
    shmid64_ds ds;
    struct {
        const char *what;
        long result;
        long expect;
    } cases[] = {
        {"negative identifier", shmctl(-1, IPC_STAT | IPC_64, &ds), -EINVAL},
        {"unknown command", shmctl(s.id, 99, &ds), -EINVAL},
        {"stale sequence", shmctl(s.id + IDS_PER_SEQ, IPC_STAT | IPC_64, &ds), -EIDRM},
        {"bad buffer", shmctl(s.id, IPC_STAT | IPC_64, (void *)8), -EFAULT},
        {"attach of a negative identifier", shmat(-1, nullptr, 0, &p), -EINVAL},
        {"replace flag without an address", shmat(s.id, nullptr, SHM_REMAP, &p), -EINVAL},
        {"detach unaligned", shmdt(p + 1), -EINVAL},
        {"detach where nothing is attached", shmdt(p + PAGE), -EINVAL},
        {"address word unwritable", ipc(SHMAT, s.id, 0, 8, nullptr), -EFAULT},
    };
    for (auto &c : cases) {
        if (c.result != c.expect) {
            print(c.what);
            print_num(": got", c.result);
            CHECK(c.result == c.expect);
        }
    }
    CHECK(shmdt(p) == 0);
    CHECK(shmdt(p) == -EINVAL);
    return 0;
}

// ---- attach and detach

int shm_rmid_while_attached()
{
    constexpr int KEY = 0x53484d02;
    segment old_seg(shmget(KEY, PAGE, IPC_CREAT | IPC_EXCL | 0600));
    CHECK(old_seg.id >= 0);
    char *p = attach(old_seg.id);
    CHECK(p != nullptr);
    p[10] = 42;
    CHECK(shmctl(old_seg.id, IPC_RMID) == 0);

    // The key is free again; the old segment stays, marked and attached.
    segment fresh(shmget(KEY, PAGE, IPC_CREAT | IPC_EXCL | 0600));
    CHECK(fresh.id >= 0 && fresh.id != old_seg.id);
    shmid64_ds ds;
    CHECK(shmctl(old_seg.id, IPC_STAT | IPC_64, &ds) == 0);
    CHECK(ds.shm_perm.mode == (SHM_DEST | 0600));
    CHECK(ds.shm_perm.key == IPC_PRIVATE);
    CHECK(ds.shm_nattch == 1);
    CHECK(p[10] == 42);

    // The last detach destroys it.
    CHECK(shmdt(p) == 0);
    long r = shmctl(old_seg.id, IPC_STAT | IPC_64, &ds);
    CHECK(r == -EINVAL);
    old_seg.id = -1;
    return 0;
}

int shm_attach_address_rules()
{
    segment s(shmget(IPC_PRIVATE, 2 * PAGE, 0600));
    CHECK(s.id >= 0);
    char *base = free_range(4);
    CHECK(base != nullptr);
    char *p = nullptr;

    // Not on the attach granularity: refused, or rounded down on request.
    CHECK(shmat(s.id, base + 123, 0, &p) == -EINVAL);
    CHECK(shmat(s.id, base + PAGE + 123, SHM_RND, &p) == 0);
    CHECK(p == base + PAGE);
    CHECK(shmdt(p) == 0);

    // Over an existing mapping: refused, or replacing it on request.
    char *anon = (char *)sys_mmap(base + PAGE, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED);
    CHECK(anon == base + PAGE);
    anon[0] = 'a';
    CHECK(shmat(s.id, base, 0, &p) == -EINVAL);
    CHECK(anon[0] == 'a');
    CHECK(shmat(s.id, base, SHM_REMAP, &p) == 0);
    CHECK(p == base);
    CHECK(anon[0] == 0); // the segment's second page now
    p[PAGE] = 's';
    CHECK(nattch(s.id) == 1);
    CHECK(shmdt(p) == 0);
    CHECK(nattch(s.id) == 0);
    return 0;
}

int shm_partial_unmap_then_detach()
{
    segment s(shmget(IPC_PRIVATE, 4 * PAGE, 0600));
    CHECK(s.id >= 0);
    char *p = attach(s.id);
    CHECK(p != nullptr);
    // Cutting the second page out leaves two pieces, each counted.
    CHECK(sys_munmap(p + PAGE, PAGE) == 0);
    CHECK(nattch(s.id) == 2);
    // A protection change splits the upper piece once more.
    CHECK(sys(__NR_mprotect, L(p + 3 * PAGE), PAGE, PROT_READ) == 0);
    CHECK(nattch(s.id) == 3);
    CHECK(shmdt(p) == 0);
    CHECK(nattch(s.id) == 0);
    // Nothing of it is left mapped.
    static const unsigned long gone[] = {0, 2, 3};
    for (unsigned long page : gone)
        CHECK(sys(__NR_mprotect, L(p + page * PAGE), PAGE, PROT_READ) == -ENOMEM);
    return 0;
}

// ---- sharing

int shm_data_between_attaches_and_fork()
{
    segment s(shmget(IPC_PRIVATE, 2 * PAGE, 0600));
    CHECK(s.id >= 0);
    char *a = attach(s.id);
    char *b = attach(s.id);
    CHECK(a != nullptr && b != nullptr && a != b);
    CHECK(nattch(s.id) == 2);
    memcpy(a + PAGE + 5, "through a", 10);
    CHECK(memcmp(b + PAGE + 5, "through a", 10) == 0);

    char *ro = attach(s.id, SHM_RDONLY);
    CHECK(ro != nullptr);
    CHECK(memcmp(ro + PAGE + 5, "through a", 10) == 0);
    CHECK(shmdt(ro) == 0);

    long pid = sys_fork();
    if (pid == 0) {
        // Every copied mapping is an attach of its own.
        if (nattch(s.id) != 4)
            sys_exit(2);
        memcpy(b, "from the child", 15);
        sys_exit(0);
    }
    CHECK(exited_with(reap(pid), 0));
    CHECK(memcmp(a, "from the child", 15) == 0);
    CHECK(nattch(s.id) == 2);
    shmid64_ds ds;
    CHECK(shmctl(s.id, IPC_STAT | IPC_64, &ds) == 0);
    CHECK(ds.shm_lpid == (int)pid); // the child's exit detached last
    CHECK(shmdt(a) == 0 && shmdt(b) == 0);
    return 0;
}

int other_user_no_access(void *arg)
{
    long id = (long)arg;
    char *p = nullptr;
    if (sys(__NR_setuid, 1000) != 0)
        return 2;
    // Neither owner nor group: the other bits (none) apply.
    return shmat(id, nullptr, SHM_RDONLY, &p) == -EACCES ? 0 : 3;
}

int owner_read_only(void *)
{
    if (sys(__NR_setuid, 1000) != 0)
        return 2;
    segment mine(shmget(IPC_PRIVATE, PAGE, 0400));
    char *p = nullptr;
    if (mine.id < 0 || shmat(mine.id, nullptr, 0, &p) != -EACCES)
        return 3;
    if (shmat(mine.id, nullptr, SHM_RDONLY, &p) != 0)
        return 4;
    return shmdt(p) == 0 ? 0 : 5;
}

int shm_attach_permissions()
{
    segment s(shmget(IPC_PRIVATE, PAGE, 0400));
    CHECK(s.id >= 0);
    CHECK(exited_with(in_child(other_user_no_access, (void *)s.id), 0));
    CHECK(exited_with(in_child(owner_read_only), 0));
    return 0;
}

// ---- old-layout attach count

int shm_old_layout_nattch_wraps()
{
    // 70000 attaches: 35000 mappings here and their copies in a child.
    constexpr long HALF = 35000;
    segment s(shmget(IPC_PRIVATE, PAGE, 0600));
    CHECK(s.id >= 0);
    for (long i = 0; i < HALF; i++) {
        char *p = nullptr;
        long r = shmat(s.id, nullptr, SHM_RDONLY, &p);
        if (r != 0) {
            print_num("attach number", i);
            print_num("failed with", r);
            CHECK(r == 0);
        }
    }
    CHECK(nattch(s.id) == HALF);
    long pid = sys_fork();
    if (pid == 0) {
        shmid_ds old;
        shmid64_ds ds;
        if (shmctl(s.id, IPC_STAT | IPC_64, &ds) != 0 || ds.shm_nattch != 2 * HALF)
            sys_exit(2);
        if (shmctl(s.id, IPC_STAT, &old) != 0 || old.shm_nattch != (2 * HALF) % 65536)
            sys_exit(3);
        sys_exit(0);
    }
    CHECK(exited_with(reap(pid), 0));
    CHECK(nattch(s.id) == HALF);
    return 0;
}

// ---- orphans

constexpr int ORPHAN_KEY = 0x53484d03;
// Creates a segment with the key and leaves without attaching it.
int make_orphan(long key) { return shmget((int)key, PAGE, IPC_CREAT | IPC_EXCL | 0600) >= 0 ? 0 : 1; }

int shm_rmid_forced_orphans()
{
    const char *knob = "/proc/sys/kernel/shm_rmid_forced";
    char buf[8];
    CHECK(read_file(knob, buf, sizeof(buf)) > 0 && buf[0] == '0');
    shmid64_ds ds;

    // With the knob off orphans outlive their creators.
    CHECK(exited_with(reap(spawn(make_orphan, ORPHAN_KEY)), 0));
    CHECK(exited_with(reap(spawn(make_orphan, ORPHAN_KEY + 1)), 0));
    segment orphan(shmget(ORPHAN_KEY, 0, 0));
    segment attached_orphan(shmget(ORPHAN_KEY + 1, 0, 0));
    segment mine(shmget(IPC_PRIVATE, PAGE, 0600));
    CHECK(orphan.id >= 0 && attached_orphan.id >= 0 && mine.id >= 0);
    char *p = attach(attached_orphan.id);
    CHECK(p != nullptr);

    long set = write_sysctl(knob, "1");
    // Setting it swept the unattached orphan only.
    long swept = shmctl(orphan.id, IPC_STAT | IPC_64, &ds);
    long kept_attached = shmctl(attached_orphan.id, IPC_STAT | IPC_64, &ds);
    long kept_mine = shmctl(mine.id, IPC_STAT | IPC_64, &ds);
    // The last detach takes any segment now, and a creator's exit its
    // unattached segments.
    long detached = shmdt(p);
    long gone = shmctl(attached_orphan.id, IPC_STAT | IPC_64, &ds);
    long child = reap(spawn(make_orphan, ORPHAN_KEY + 2));
    long left = shmget(ORPHAN_KEY + 2, 0, 0);
    write_sysctl(knob, "0");
    if (left >= 0)
        shmctl(left, IPC_RMID);

    CHECK(set == 0);
    CHECK(swept == -EINVAL);
    orphan.id = -1;
    CHECK(kept_attached == 0 && kept_mine == 0);
    CHECK(detached == 0 && gone == -EINVAL);
    attached_orphan.id = -1;
    CHECK(exited_with((int)child, 0) && left == -ENOENT);
    return 0;
}

// ---- locking

int lock_refused(void *arg)
{
    long foreign = (long)arg;
    // Setting the user ID drops CAP_IPC_LOCK.
    if (sys(__NR_setuid, 1000) != 0)
        return 2;
    if (shmctl(foreign, SHM_LOCK) != -EPERM)
        return 3;
    segment a(shmget(IPC_PRIVATE, 2 * PAGE, 0600));
    if (a.id < 0)
        return 4;
    // The owner, without a locked-memory allowance at all.
    if (setrlimit(RLIMIT_MEMLOCK, 0, 0) != 0 || shmctl(a.id, SHM_LOCK) != -EPERM)
        return 5;
    return 0;
}

int lock_within_limit(void *)
{
    if (setrlimit(RLIMIT_MEMLOCK, 4 * PAGE, 4 * PAGE) != 0 || sys(__NR_setuid, 1000) != 0)
        return 2;
    segment a(shmget(IPC_PRIVATE, 2 * PAGE, 0600));
    segment b(shmget(IPC_PRIVATE, 3 * PAGE, 0600));
    if (a.id < 0 || b.id < 0)
        return 3;
    if (shmctl(a.id, SHM_LOCK) != 0 || !(mode_of(a.id) & SHM_LOCKED))
        return 4;
    // Locking twice charges once.
    if (shmctl(a.id, SHM_LOCK) != 0)
        return 5;
    // 2 + 3 pages exceed the 4 allowed.
    if (shmctl(b.id, SHM_LOCK) != -ENOMEM || (mode_of(b.id) & SHM_LOCKED))
        return 6;
    // Unlocking gives the charge back.
    if (shmctl(a.id, SHM_UNLOCK) != 0 || (mode_of(a.id) & SHM_LOCKED))
        return 7;
    if (shmctl(b.id, SHM_LOCK) != 0)
        return 8;
    if (shmctl(a.id, SHM_LOCK) != -ENOMEM)
        return 9;
    // Destroying a locked segment gives its charge back as well.
    shmctl(b.id, IPC_RMID);
    b.id = -1;
    if (shmctl(a.id, SHM_LOCK) != 0)
        return 10;
    // A locked segment is still ordinary shared memory.
    char *p = attach(a.id);
    if (!p)
        return 11;
    p[PAGE + 1] = 7;
    return shmdt(p) == 0 ? 0 : 12;
}

int shm_lock_against_memlock_limit()
{
    // Made by root, open to all: the other user is not its owner.
    segment foreign(shmget(IPC_PRIVATE, PAGE, 0666));
    CHECK(foreign.id >= 0);
    int st = in_child(lock_refused, (void *)foreign.id);
    if (!exited_with(st, 0))
        print_num("refusing child status", st);
    CHECK(exited_with(st, 0));
    st = in_child(lock_within_limit);
    if (!exited_with(st, 0))
        print_num("locking child status", st);
    CHECK(exited_with(st, 0));
    return 0;
}

// ---- layouts

void put32(unsigned char *b, int off, unsigned long v) { memcpy(b + off, &v, 4); }
void put16(unsigned char *b, int off, unsigned short v) { memcpy(b + off, &v, 2); }
unsigned long get32(const unsigned char *b, int off)
{
    unsigned long v;
    memcpy(&v, b + off, 4);
    return v;
}

int shm_stat_layouts_byte_by_byte()
{
    constexpr int KEY = 0x53484d04;
    long t0 = now();
    segment s(shmget(KEY, 5000, IPC_CREAT | IPC_EXCL | 0640));
    CHECK(s.id >= 0);
    char *p = attach(s.id);
    CHECK(p != nullptr);
    char *q = attach(s.id);
    CHECK(q != nullptr && shmdt(q) == 0);
    long t1 = now();
    unsigned long pid = (unsigned long)sys_getpid();
    unsigned short seq = (unsigned short)(s.id / IDS_PER_SEQ);

    // 64-bit layout: 84 bytes, times followed by zero words.
    unsigned char got[100], want[100];
    memset(got, 0xa5, sizeof(got));
    CHECK(shmctl(s.id, IPC_STAT | IPC_64, got) == 0);
    static const int times[] = {40, 48, 56};
    for (int off : times) {
        long t = (long)get32(got, off);
        CHECK(t >= t0 && t <= t1);
    }
    memset(want, 0, 84);
    memset(want + 84, 0xa5, sizeof(want) - 84);
    put32(want, 0, KEY);
    put16(want, 20, 0640);
    put16(want, 24, seq);
    put32(want, 36, 5000);
    put32(want, 40, get32(got, 40));
    put32(want, 48, get32(got, 48));
    put32(want, 56, get32(got, 56));
    put32(want, 64, pid);
    put32(want, 68, pid);
    put32(want, 72, 1);
    CHECK(memcmp(got, want, sizeof(got)) == 0);

    // Old layout: 48 bytes, 16-bit IDs, process IDs and count.
    memset(got, 0xa5, sizeof(got));
    CHECK(shmctl(s.id, IPC_STAT, got) == 0);
    memset(want, 0, 48);
    memset(want + 48, 0xa5, sizeof(want) - 48);
    put32(want, 0, KEY);
    put16(want, 12, 0640);
    put16(want, 14, seq);
    put32(want, 16, 5000);
    put32(want, 20, get32(got, 20));
    put32(want, 24, get32(got, 24));
    put32(want, 28, get32(got, 28));
    put16(want, 32, (unsigned short)pid);
    put16(want, 34, (unsigned short)pid);
    put16(want, 36, 1);
    CHECK(get32(got, 20) >= (unsigned long)t0 && get32(got, 28) <= (unsigned long)t1);
    CHECK(memcmp(got, want, sizeof(got)) == 0);

    // Status by table index answers with the full identifier.
    shmid64_ds ds;
    CHECK(shmctl(s.id % IDS_PER_SEQ, SHM_STAT | IPC_64, &ds) == s.id);
    CHECK(ds.shm_segsz == 5000);

    // IPC_SET changes owner and permission bits only, in either layout.
    shmid_ds set_old = {};
    set_old.shm_perm.uid = 7;
    set_old.shm_perm.gid = 8;
    set_old.shm_perm.mode = 0604 | SHM_LOCKED;
    set_old.shm_segsz = 1;
    CHECK(shmctl(s.id, IPC_SET, &set_old) == 0);
    CHECK(shmctl(s.id, IPC_STAT | IPC_64, &ds) == 0);
    CHECK(ds.shm_perm.uid == 7 && ds.shm_perm.gid == 8 && ds.shm_perm.cuid == 0);
    CHECK(ds.shm_perm.mode == 0604 && ds.shm_segsz == 5000);
    CHECK(shmdt(p) == 0);
    return 0;
}

int shm_info_commands()
{
    segment a(shmget(IPC_PRIVATE, PAGE, 0600));
    segment b(shmget(IPC_PRIVATE, 3 * PAGE, 0600));
    CHECK(a.id >= 0 && b.id >= 0);
    long highest = (a.id % IDS_PER_SEQ) > (b.id % IDS_PER_SEQ) ? a.id % IDS_PER_SEQ : b.id % IDS_PER_SEQ;

    unsigned char got[48], want[48];
    memset(got, 0xa5, sizeof(got));
    CHECK(shmctl(0, IPC_INFO | IPC_64, got) >= highest);
    memset(want, 0, 36);
    memset(want + 36, 0xa5, sizeof(want) - 36);
    put32(want, 0, SHMMAX);
    put32(want, 4, SHMMIN);
    put32(want, 8, SHMMNI);
    put32(want, 12, SHMSEG);
    put32(want, 16, SHMALL);
    CHECK(memcmp(got, want, sizeof(got)) == 0);

    // The old record caps shmmax to what an int holds.
    memset(got, 0xa5, sizeof(got));
    CHECK(shmctl(0, IPC_INFO, got) >= highest);
    memset(want + 20, 0xa5, sizeof(want) - 20);
    put32(want, 0, 0x7fffffff);
    CHECK(memcmp(got, want, sizeof(got)) == 0);

    // Usage: the two segments' pages, two of them resident after touching.
    char *p = attach(b.id);
    CHECK(p != nullptr);
    p[0] = 1;
    p[2 * PAGE] = 1;
    shm_info info;
    long r = shmctl(0, SHM_INFO, &info);
    CHECK(r >= highest);
    CHECK(info.used_ids >= 2);
    CHECK(info.shm_tot >= 4 && info.shm_rss >= 2);
    CHECK(info.swap_attempts == 0 && info.swap_successes == 0);
    CHECK(shmdt(p) == 0);
    return 0;
}

// Right-aligns v in `width` columns (decimal or octal) after `out`.
char *field(char *out, unsigned long v, int width, int base = 10)
{
    char digits[24];
    utoa(v, digits, base);
    for (int n = (int)strlen(digits); n < width; n++)
        *out++ = ' ';
    for (char *d = digits; *d; d++)
        *out++ = *d;
    return out;
}

int shm_proc_sysvipc_line()
{
    constexpr int KEY = 0x53484d05;
    segment s(shmget(KEY, 10000, IPC_CREAT | IPC_EXCL | 0604));
    CHECK(s.id >= 0);
    char *p = attach(s.id);
    CHECK(p != nullptr);
    p[PAGE] = 1; // one page resident
    long pid = sys_getpid();

    static char text[8192];
    CHECK(read_file("/proc/sysvipc/shm", text, sizeof(text)) > 0);
    const char *header = "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid"
                         "      atime      dtime      ctime        rss       swap\n";
    CHECK(starts_with(text, header));

    // "key id  perms size cpid lpid  nattch uid gid cuid cgid" then the
    // times, then resident and swapped bytes.
    char want[160], *w = want;
    w = field(w, KEY, 10);
    *w++ = ' ';
    w = field(w, (unsigned long)s.id, 10);
    *w++ = ' ';
    *w++ = ' ';
    w = field(w, 0604, 4, 8);
    *w++ = ' ';
    w = field(w, 10000, 10);
    *w++ = ' ';
    w = field(w, (unsigned long)pid, 5);
    *w++ = ' ';
    w = field(w, (unsigned long)pid, 5);
    *w++ = ' ';
    *w++ = ' ';
    w = field(w, 1, 5);
    for (int i = 0; i < 4; i++) {
        *w++ = ' ';
        w = field(w, 0, 5);
    }
    *w++ = ' ';
    *w = 0;
    const char *line = nullptr;
    for (const char *t = text; *t; t++)
        if ((t == text || t[-1] == '\n') && starts_with(t, want))
            line = t;
    if (!line) {
        print(text);
        print(want);
    }
    CHECK(line != nullptr);
    // Three times, then 4096 resident bytes and nothing swapped.
    const char *tail = line + strlen(want) + 3 * 11;
    CHECK(starts_with(tail, "      4096          0\n"));
    CHECK(shmdt(p) == 0);
    return 0;
}

} // namespace

SYSV_CASE_TABLE(sysv_shm_cases, {"shm_one_byte_segment", shm_one_byte_segment},
                {"shm_get_errors", shm_get_errors}, {"shm_ctl_and_detach_errors", shm_ctl_and_detach_errors},
                {"shm_rmid_while_attached", shm_rmid_while_attached},
                {"shm_attach_address_rules", shm_attach_address_rules},
                {"shm_partial_unmap_then_detach", shm_partial_unmap_then_detach},
                {"shm_data_between_attaches_and_fork", shm_data_between_attaches_and_fork},
                {"shm_attach_permissions", shm_attach_permissions},
                {"shm_old_layout_nattch_wraps", shm_old_layout_nattch_wraps},
                {"shm_rmid_forced_orphans", shm_rmid_forced_orphans},
                {"shm_lock_against_memlock_limit", shm_lock_against_memlock_limit},
                {"shm_stat_layouts_byte_by_byte", shm_stat_layouts_byte_by_byte},
                {"shm_info_commands", shm_info_commands}, {"shm_proc_sysvipc_line", shm_proc_sysvipc_line})
