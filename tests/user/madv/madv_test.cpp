// Memory locking, advice, residency, sync and nonlinear remapping as a
// program sees them, with the /proc files that report on them (smaps,
// status, pagemap, clear_refs).  The program runs alone as the first
// process, as root; cases that need an ordinary user drop to one in their
// own child.  The clear_refs case runs last: its write of 4 changes the
// pagemap format for the rest of the boot.
#include "runtime/ulib.h"

#include <uapi/tovix/sched.h>

namespace {

constexpr long PG = 4096;
constexpr int MCL_CURRENT = 1, MCL_FUTURE = 2;
constexpr int MADV_NORMAL = 0, MADV_RANDOM = 1, MADV_SEQUENTIAL = 2, MADV_WILLNEED = 3, MADV_DONTNEED = 4,
              MADV_REMOVE = 9, MADV_DONTFORK = 10, MADV_DOFORK = 11, MADV_MERGEABLE = 12, MADV_UNMERGEABLE = 13, MADV_DONTDUMP = 16,
              MADV_DODUMP = 17;
constexpr int MS_ASYNC = 1, MS_INVALIDATE = 2, MS_SYNC = 4;
constexpr int RLIMIT_MEMLOCK = 8;
constexpr const char *DIR = "/tmp/madv";

char text[32768];
char text2[4096];
char name[96];
unsigned char vec[64];

struct rlim {
    unsigned long cur, max;
};

long mlock(const void *a, long n) { return sys(__NR_mlock, L(a), n); }
long munlock(const void *a, long n) { return sys(__NR_munlock, L(a), n); }
long mlockall(int f) { return sys(__NR_mlockall, f); }
long munlockall() { return sys(__NR_munlockall); }
long madvise(const void *a, long n, int adv) { return sys(__NR_madvise, L(a), n, adv); }
long mincore(const void *a, long n, unsigned char *v) { return sys(__NR_mincore, L(a), n, L(v)); }
long msync(const void *a, long n, int f) { return sys(__NR_msync, L(a), n, f); }
long remap_file_pages(void *a, long n, long prot, long pgoff, long flags)
{
    return sys(__NR_remap_file_pages, L(a), n, prot, pgoff, flags);
}
long pread(int fd, void *b, size_t n, long long off)
{
    return sys(__NR_pread64, fd, L(b), (long)n, (long)(off & 0xffffffff), (long)(off >> 32));
}
long pwrite(int fd, const void *b, size_t n, long off) { return sys(__NR_pwrite64, fd, L(b), (long)n, off, 0); }
long set_memlock(unsigned long cur)
{
    rlim r = {cur, cur};
    return sys(__NR_setrlimit, RLIMIT_MEMLOCK, L(&r));
}
char *anon(long pages, int prot = PROT_READ | PROT_WRITE, int flags = MAP_PRIVATE)
{
    return (char *)sys_mmap(nullptr, pages * PG, prot, flags | MAP_ANONYMOUS);
}
bool mapped(void *p) { return (unsigned long)p < 0xfffff000ul; }

bool tmpfs_ready()
{
    sys_mkdir(DIR, 0755);
    long r = sys(__NR_mount, L("tmpfs"), L(DIR), L("tmpfs"), 0, 0);
    return r == 0 || r == -EBUSY;
}

// A tmpfs file of `pages` pages, byte of page p = 'a' + p.
long tmp_file(const char *leaf, long pages)
{
    if (!tmpfs_ready())
        return -1;
    size_t d = strlen(DIR);
    memcpy(name, DIR, d);
    name[d] = '/';
    memcpy(name + d + 1, leaf, strlen(leaf) + 1);
    sys_unlink(name);
    long fd = sys_open(name, O_RDWR | O_CREAT, 0644);
    if (fd < 0)
        return fd;
    static char page[PG];
    for (long p = 0; p < pages; p++) {
        memset(page, 'a' + (int)p, PG);
        if (pwrite((int)fd, page, PG, p * PG) != PG)
            return -1;
    }
    return fd;
}

long parse_num(const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return v;
}

// The value of "Field:" in the smaps record of the area starting at addr
// (kB), or -1.
long smaps_field(unsigned long addr, const char *field)
{
    if (read_file("/proc/self/smaps", text, sizeof text) <= 0)
        return -1;
    char head[16];
    utoa(addr, head, 16);
    // Eight hex digits, then '-'.
    char key[16];
    size_t n = strlen(head);
    memset(key, '0', 8 - n);
    memcpy(key + 8 - n, head, n);
    key[8] = '-';
    key[9] = 0;
    const char *rec = nullptr;
    for (const char *p = text; *p;) {
        if (memcmp(p, key, 9) == 0) {
            rec = p;
            break;
        }
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    if (!rec)
        return -1;
    size_t fl = strlen(field);
    for (const char *p = rec; *p;) {
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
        // The next area's line starts with a hex digit and a '-' at 8.
        if (p[0] && p[8] == '-')
            return -1;
        if (memcmp(p, field, fl) == 0)
            return parse_num(p + fl);
    }
    return -1;
}

// Whether the VmFlags line of the area at addr holds the mnemonic.
bool smaps_flag(unsigned long addr, const char *mn)
{
    if (smaps_field(addr, "Size:") < 0)
        return false;
    char key[16];
    utoa(addr, name, 16);
    size_t n = strlen(name);
    memset(key, '0', 8 - n);
    memcpy(key + 8 - n, name, n);
    key[8] = '-';
    key[9] = 0;
    const char *p = text;
    while (*p && memcmp(p, key, 9) != 0)
        p++;
    while (*p && memcmp(p, "VmFlags:", 8) != 0)
        p++;
    char want[4] = {' ', mn[0], mn[1], ' '};
    for (; *p && *p != '\n'; p++)
        if (memcmp(p, want, 4) == 0)
            return true;
    return false;
}

long status_field(const char *field)
{
    if (read_file("/proc/self/status", text2, sizeof text2) <= 0)
        return -1;
    size_t fl = strlen(field);
    for (const char *p = text2; *p; p++)
        if ((p == text2 || p[-1] == '\n') && memcmp(p, field, fl) == 0)
            return parse_num(p + fl);
    return -1;
}

// The pagemap entry of addr.
bool pagemap_entry(const void *addr, u64 *out)
{
    long fd = sys_open("/proc/self/pagemap", O_RDONLY);
    if (fd < 0)
        return false;
    long r = pread((int)fd, out, 8, (long long)((unsigned long)addr / PG) * 8);
    sys_close((int)fd);
    return r == 8;
}

bool all_resident(const void *a, long pages, unsigned char want)
{
    memset(vec, 0xee, sizeof vec);
    if (mincore(a, pages * PG, vec) != 0)
        return false;
    for (long i = 0; i < pages; i++)
        if (vec[i] != want)
            return false;
    return true;
}

// ---- Memory locking

// Who may lock how much: the limit, the capability, the range size.
int lock_limits_table()
{
    char *a = anon(4);
    CHECK(mapped(a));
    struct row {
        unsigned long limit;
        bool as_user;
        long len;
        long want;
    } rows[] = {
        {0, true, PG, -EPERM},         // no limit, no capability
        {PG, true, 2 * PG, -ENOMEM},   // limit smaller than the range
        {2 * PG, true, 2 * PG, 0},     // within it
        {0, false, 4 * PG, 0},         // root needs no limit
        {PG, false, 4 * PG, 0},        // nor room in one
    };
    for (const row &r : rows) {
        long pid = sys_fork();
        if (pid == 0) {
            sys_alarm(10);
            if (set_memlock(r.limit) != 0)
                sys_exit(90);
            if (r.as_user && sys(__NR_setuid, 1000) != 0)
                sys_exit(91);
            long got = mlock(a, r.len);
            sys_exit(got == r.want ? 0 : 92);
        }
        CHECK(exited_with(reap(pid), 0));
    }
    return 0;
}

// A locked range is resident and shows as locked in every report; munlock
// undoes the reports.
int lock_shows_everywhere()
{
    char *a = anon(4);
    CHECK(mapped(a));
    CHECK(all_resident(a, 4, 0));
    long lck0 = status_field("VmLck:");
    CHECK(mlock(a + 100, 4 * PG - 100) == 0); // rounded out to the pages
    CHECK(all_resident(a, 4, 1));
    u64 e = 0;
    CHECK(pagemap_entry(a + 3 * PG, &e));
    CHECK(e >> 63 == 1);
    CHECK((e & ((1ull << 55) - 1)) != 0);
    CHECK(smaps_field((unsigned long)a, "Locked:") == 16);
    CHECK(smaps_field((unsigned long)a, "Rss:") == 16);
    CHECK(smaps_flag((unsigned long)a, "lo"));
    CHECK(status_field("VmLck:") == lck0 + 16);
    CHECK(munlock(a, 4 * PG) == 0);
    CHECK(status_field("VmLck:") == lck0);
    CHECK(smaps_field((unsigned long)a, "Locked:") == 0);
    CHECK(!smaps_flag((unsigned long)a, "lo"));
    // Still resident: unlocking does not drop pages.
    CHECK(all_resident(a, 4, 1));
    // A hole: the part before it is locked, then -ENOMEM.
    char *b = anon(3);
    CHECK(mapped(b));
    CHECK(sys_munmap(b + PG, PG) == 0);
    CHECK(mlock(b, 3 * PG) == -ENOMEM);
    CHECK(smaps_flag((unsigned long)b, "lo"));
    return 0;
}

// mlockall(MCL_FUTURE): later mappings come locked and populated; after
// munlockall they do not.
int lockall_future()
{
    CHECK(mlockall(0) == -EINVAL);
    CHECK(mlockall(8) == -EINVAL);
    CHECK(mlockall(MCL_FUTURE) == 0);
    char *a = anon(3);
    CHECK(mapped(a));
    CHECK(all_resident(a, 3, 1));
    CHECK(smaps_field((unsigned long)a, "Locked:") == 12);
    CHECK(munlockall() == 0);
    CHECK(smaps_field((unsigned long)a, "Locked:") == 0);
    char *b = anon(3);
    CHECK(mapped(b));
    CHECK(all_resident(b, 3, 0));
    CHECK(!smaps_flag((unsigned long)b, "lo"));
    return 0;
}

// A no-access area: mlock marks it locked but fails to fault it in
// (-ENOMEM); lock-all over it succeeds without faulting it.
int lock_no_access_area()
{
    char *a = anon(2, PROT_NONE);
    CHECK(mapped(a));
    CHECK(mlock(a, 2 * PG) == -ENOMEM);
    CHECK(smaps_flag((unsigned long)a, "lo"));
    CHECK(munlock(a, 2 * PG) == 0);
    CHECK(mlockall(MCL_CURRENT) == 0);
    CHECK(smaps_flag((unsigned long)a, "lo"));
    CHECK(all_resident(a, 2, 0));
    CHECK(munlockall() == 0);
    return 0;
}

// ---- Advice

int child_reads_byte(void *p) { return *(volatile char *)p; }

// Advice and its errors, one row each.
int advice_table()
{
    char *a = anon(4);
    CHECK(mapped(a));
    memset(a, 0x5a, 4 * PG);
    // Dropped anonymous pages read back as zeros.
    CHECK(madvise(a + PG, 2 * PG, MADV_DONTNEED) == 0);
    CHECK(a[0] == 0x5a && a[PG] == 0 && a[3 * PG - 1] == 0 && a[3 * PG] == 0x5a);

    long fd = tmp_file("adv", 4);
    CHECK(fd >= 0);
    // A private file mapping reads the file again after DONTNEED.
    char *pf = (char *)sys_mmap(nullptr, 4 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE, (int)fd, 0);
    CHECK(mapped(pf));
    pf[PG] = 'Z';
    CHECK(pf[PG] == 'Z');
    CHECK(madvise(pf, 4 * PG, MADV_DONTNEED) == 0);
    CHECK(pf[PG] == 'b');
    // WILLNEED brings the file's pages in: resident before any touch.
    char *wf = (char *)sys_mmap(nullptr, 4 * PG, PROT_READ, MAP_SHARED, (int)fd, 0);
    CHECK(mapped(wf));
    CHECK(madvise(wf, 4 * PG, MADV_WILLNEED) == 0);
    CHECK(all_resident(wf, 4, 1));
    CHECK(madvise(a, 4 * PG, MADV_WILLNEED) == 0);

    // REMOVE punches a hole in a shared writable file range; the size
    // stays.
    char *sf = (char *)sys_mmap(nullptr, 4 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
    CHECK(mapped(sf));
    CHECK(sf[2 * PG] == 'c');
    CHECK(madvise(sf + PG, 2 * PG, MADV_REMOVE) == 0);
    CHECK(sf[PG] == 0 && sf[2 * PG] == 0 && sf[3 * PG] == 'd' && sf[0] == 'a');
    char b = 1;
    CHECK(pread((int)fd, &b, 1, PG + 7) == 1 && b == 0);
    CHECK(sys(__NR_lseek, fd, 0, 2) == 4 * PG);
    // ... but not in a private one.
    CHECK(madvise(pf, PG, MADV_REMOVE) == -EACCES);
    CHECK(madvise(a, PG, MADV_REMOVE) == -EINVAL);

    // A locked area refuses to drop its pages.
    char *l = anon(2);
    CHECK(mapped(l));
    CHECK(mlock(l, 2 * PG) == 0);
    CHECK(madvise(l, 2 * PG, MADV_DONTNEED) == -EINVAL);
    CHECK(munlock(l, 2 * PG) == 0);

    // Merging advice on a private area is taken and given back.
    CHECK(madvise(a, PG, MADV_MERGEABLE) == 0);
    CHECK(madvise(a, PG, MADV_UNMERGEABLE) == 0);

    // Bad advice, start or range.
    CHECK(madvise(a, PG, 14) == -EINVAL);
    CHECK(madvise(a, PG, 15) == -EINVAL);
    CHECK(madvise(a, PG, 5) == -EINVAL);
    CHECK(madvise(a + 1, PG, MADV_NORMAL) == -EINVAL);
    CHECK(madvise(a, 0, MADV_NORMAL) == 0);
    CHECK(madvise(a, -1, MADV_NORMAL) == -EINVAL);
    // A hole: the mapped parts get the advice, the call -ENOMEM.
    char *h = anon(3);
    CHECK(mapped(h));
    CHECK(sys_munmap(h + PG, PG) == 0);
    CHECK(madvise(h, 3 * PG, MADV_RANDOM) == -ENOMEM);
    CHECK(smaps_flag((unsigned long)h, "rr") && smaps_flag((unsigned long)(h + 2 * PG), "rr"));
    CHECK(madvise(h, PG, MADV_SEQUENTIAL) == 0);
    CHECK(smaps_flag((unsigned long)h, "sr") && !smaps_flag((unsigned long)h, "rr"));
    CHECK(madvise(h, PG, MADV_NORMAL) == 0);
    CHECK(!smaps_flag((unsigned long)h, "sr"));
    CHECK(madvise(h, PG, MADV_DONTDUMP) == 0 && smaps_flag((unsigned long)h, "dd"));
    CHECK(madvise(h, PG, MADV_DODUMP) == 0 && !smaps_flag((unsigned long)h, "dd"));

    // Poison injection needs the administrator.
    long pid = sys_fork();
    if (pid == 0) {
        sys_alarm(10);
        if (sys(__NR_setuid, 1000) != 0)
            sys_exit(90);
        sys_exit(madvise(a, PG, 100) == -EPERM && madvise(a, PG, 101) == -EPERM ? 0 : 91);
    }
    CHECK(exited_with(reap(pid), 0));

    // DONTFORK: the child has no such range.
    char *nf = anon(1);
    CHECK(mapped(nf));
    nf[0] = 7;
    CHECK(madvise(nf, PG, MADV_DONTFORK) == 0);
    CHECK(smaps_flag((unsigned long)nf, "dc"));
    CHECK(killed_by(in_child([](void *p) { return child_reads_byte(p); }, nf), SIGSEGV));
    CHECK(madvise(nf, PG, MADV_DOFORK) == 0);
    CHECK(exited_with(in_child([](void *p) { return child_reads_byte(p); }, nf), 7));
    sys_close((int)fd);
    return 0;
}

// The areas of /proc/self/maps that start in [a, a + n).
long areas_in(const void *a, long n)
{
    if (read_file("/proc/self/maps", text, sizeof text) <= 0)
        return -1;
    unsigned long lo = (unsigned long)a, hi = lo + (unsigned long)n;
    long count = 0;
    for (const char *p = text; *p;) {
        unsigned long start = 0;
        for (; (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'); p++)
            start = start * 16 + (unsigned long)(*p <= '9' ? *p - '0' : *p - 'a' + 10);
        if (start >= lo && start < hi)
            count++;
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return count;
}

// Flag advice over ranges of areas and holes: the result and the areas
// left are the same whether some area changes (the walk under the writer)
// or none does (the first look under the reader answers alone).
int flag_advice_walk()
{
    struct row {
        const char *what;
        int pre;      // advice applied to page 2 first, or -1
        int advice;   // then over pages [first, first + pages)
        int first, pages;
        long result;
        long areas;   // areas starting in the 5 pages afterwards
        const char *flag; // smaps flag expected on page 2, or null
    } rows[] = {
        // Page 1 is a hole throughout: areas [0,1) and [2,5).
        {"no change, hole inside", -1, MADV_NORMAL, 0, 5, -ENOMEM, 2, nullptr},
        {"change, hole inside", -1, MADV_RANDOM, 0, 5, -ENOMEM, 2, "rr"},
        {"change after an unchanged area", MADV_RANDOM, MADV_RANDOM, 0, 3, -ENOMEM, 3, "rr"},
        {"all in the hole", -1, MADV_RANDOM, 1, 1, -ENOMEM, 2, nullptr},
        {"hole at the start, no change", -1, MADV_DOFORK, 1, 3, -ENOMEM, 2, nullptr},
        {"repeated: the area stays split", MADV_DONTFORK, MADV_DONTFORK, 2, 1, 0, 3, "dc"},
        {"undone: the areas merge again", MADV_DONTDUMP, MADV_DODUMP, 2, 1, 0, 2, nullptr},
        // Merging advice always takes the writer: it registers the space.
        {"merging after a hole", -1, MADV_MERGEABLE, 1, 2, -ENOMEM, 3, nullptr},
        {"merging on a changed area", MADV_SEQUENTIAL, MADV_MERGEABLE, 2, 1, 0, 3, "sr"},
    };
    for (const row &r : rows) {
        char *a = anon(5);
        CHECK(mapped(a));
        CHECK(sys_munmap(a + PG, PG) == 0);
        if (r.pre >= 0)
            CHECK(madvise(a + 2 * PG, PG, r.pre) == 0);
        long got = madvise(a + r.first * PG, r.pages * PG, r.advice);
        if (got != r.result || areas_in(a, 5 * PG) != r.areas ||
            (r.flag && !smaps_flag((unsigned long)(a + 2 * PG), r.flag))) {
            print("flag_advice_walk: ");
            print(r.what);
            print("\n");
            CHECK(got == r.result);
            CHECK(areas_in(a, 5 * PG) == r.areas);
            CHECK(false);
        }
        CHECK(sys_munmap(a, 5 * PG) == 0);
    }
    return 0;
}

// ---- Advice, faults and syncs from four threads on one mapping

constexpr int FUTEX_WAIT = 0;
constexpr int FUTEX_WAKE = 1;
constexpr long ADV_PAGES = 16;
constexpr long ADV_ROUNDS = 100;

// Each thread counts its rounds and notes a failure; main stops them.
// `done` counts the threads past ADV_ROUNDS: main sleeps on it, so that
// it takes no CPU from the four while they work.
struct adv_run {
    char *m;
    int stop;
    long rounds[4];
    int bad[4];
    int done;
};
adv_run run;
char adv_stacks[4][16384];

// One more round of thread t; the round that reaches ADV_ROUNDS wakes main.
void adv_round(int t)
{
    if (__atomic_add_fetch(&run.rounds[t], 1, __ATOMIC_RELAXED) != ADV_ROUNDS)
        return;
    __atomic_fetch_add(&run.done, 1, __ATOMIC_SEQ_CST);
    sys(__NR_futex, L(&run.done), FUTEX_WAKE, 1, 0);
}

// Pages 0-15: hints, fork and dump flags page by page, changing some
// areas and repeating what others have; every call succeeds.
int adv_flags(void *)
{
    static const int advice[] = {MADV_RANDOM, MADV_NORMAL, MADV_DONTFORK, MADV_SEQUENTIAL,
                                 MADV_DOFORK, MADV_DONTDUMP, MADV_NORMAL, MADV_DODUMP};
    for (long i = 0; !__atomic_load_n(&run.stop, __ATOMIC_RELAXED); i++) {
        for (long p = 0; p < ADV_PAGES; p++)
            if (madvise(run.m + p * PG, PG, advice[(i + p * 3) % 8]) != 0)
                __atomic_store_n(&run.bad[0], 1, __ATOMIC_RELAXED);
        adv_round(0);
    }
    return 0;
}

// Pages 0-7: written, dropped in one call across whatever areas the
// flags make of them (zeros again), read ahead.  Every drop that finds
// pages and every write over a zero page is a TLB shootdown the caller
// waits for, and each of those waits for the other CPU to be given host
// time: a round makes one drop call (a shootdown per area it meets), not
// eight drops and eight copies, or a busy host stretches the hundred
// rounds past any run's limit.  The write to byte 16 brings
// a fresh page (nothing was mapped), and byte 17 must read zero on it;
// volatile keeps that read after the write (a read first would map the
// zero page, and the write would copy it).
int adv_drop(void *)
{
    while (!__atomic_load_n(&run.stop, __ATOMIC_RELAXED)) {
        for (long p = 0; p < 8; p++) {
            char *pg = run.m + p * PG;
            pg[17] = (char)(p + 1);
            if (pg[17] != (char)(p + 1))
                __atomic_store_n(&run.bad[1], 1, __ATOMIC_RELAXED);
        }
        if (madvise(run.m, 8 * PG, MADV_DONTNEED) != 0)
            __atomic_store_n(&run.bad[1], 1, __ATOMIC_RELAXED);
        for (long p = 0; p < 8; p++) {
            volatile char *pg = run.m + p * PG;
            pg[16] = 1;
            if (pg[17] != 0 || pg[16] != 1)
                __atomic_store_n(&run.bad[1], 1, __ATOMIC_RELAXED);
        }
        if (madvise(run.m, 8 * PG, MADV_WILLNEED) != 0)
            __atomic_store_n(&run.bad[1], 1, __ATOMIC_RELAXED);
        adv_round(1);
    }
    return 0;
}

// The whole range: synced and its residency asked; pages 8-15 stay in.
int adv_sync(void *)
{
    static unsigned char v[ADV_PAGES];
    while (!__atomic_load_n(&run.stop, __ATOMIC_RELAXED)) {
        if (msync(run.m, ADV_PAGES * PG, MS_ASYNC) != 0 || mincore(run.m, ADV_PAGES * PG, v) != 0)
            __atomic_store_n(&run.bad[2], 1, __ATOMIC_RELAXED);
        for (long p = 8; p < ADV_PAGES; p++)
            if (v[p] != 1)
                __atomic_store_n(&run.bad[2], 1, __ATOMIC_RELAXED);
        adv_round(2);
    }
    return 0;
}

// Pages 8-15: a pattern written and checked, through every split and merge.
int adv_touch(void *)
{
    for (long i = 0; !__atomic_load_n(&run.stop, __ATOMIC_RELAXED); i++) {
        for (long p = 8; p < ADV_PAGES; p++) {
            char *pg = run.m + p * PG;
            if (pg[100] != (char)(p * 7) || pg[PG - 1] != (char)p)
                __atomic_store_n(&run.bad[3], 1, __ATOMIC_RELAXED);
            pg[(i * 64) % PG] = pg[(i * 64) % PG];
        }
        adv_round(3);
    }
    return 0;
}

int advice_under_threads()
{
    run.m = anon(ADV_PAGES);
    CHECK(mapped(run.m));
    for (long p = 8; p < ADV_PAGES; p++) {
        run.m[p * PG + 100] = (char)(p * 7);
        run.m[p * PG + PG - 1] = (char)p;
    }
    int (*const fns[4])(void *) = {adv_flags, adv_drop, adv_sync, adv_touch};
    static volatile u32 tids[4];
    for (int t = 0; t < 4; t++) {
        tids[t] = 1;
        CHECK(spawn_thread(fns[t], nullptr, adv_stacks[t], sizeof adv_stacks[t],
                           CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID, &tids[t]) > 0);
    }
    // Every thread gets its rounds in, however the others hold the lock.
    for (int d; (d = __atomic_load_n(&run.done, __ATOMIC_SEQ_CST)) < 4;)
        sys(__NR_futex, L(&run.done), FUTEX_WAIT, d, 0);
    __atomic_store_n(&run.stop, 1, __ATOMIC_RELAXED);
    for (int t = 0; t < 4; t++)
        while (tids[t] != 0)
            sys(__NR_futex, L(&tids[t]), FUTEX_WAIT, (long)tids[t], 0);
    for (int t = 0; t < 4; t++)
        CHECK(__atomic_load_n(&run.bad[t], __ATOMIC_RELAXED) == 0);
    // Back to plain flags, the range is one area again.
    CHECK(madvise(run.m, ADV_PAGES * PG, MADV_NORMAL) == 0);
    CHECK(madvise(run.m, ADV_PAGES * PG, MADV_DOFORK) == 0);
    CHECK(madvise(run.m, ADV_PAGES * PG, MADV_DODUMP) == 0);
    CHECK(areas_in(run.m, ADV_PAGES * PG) == 1);
    for (long p = 8; p < ADV_PAGES; p++)
        CHECK(run.m[p * PG + 100] == (char)(p * 7) && run.m[p * PG + PG - 1] == (char)p);
    return 0;
}

// ---- A poisoned page touched

// Written by the handler: read only through volatile accesses.
struct poison_seen {
    int count, code;
    void *addr;
};
volatile poison_seen seen;
char *poisoned;

// Notes the signal and maps a fresh page over the poisoned one, so the
// access is retried on it.
void on_poison(int, siginfo_t *info, void *)
{
    seen.count = seen.count + 1;
    seen.code = info->si_code;
    seen.addr = info->si_addr;
    sys_mmap(poisoned, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED);
}

int read_poisoned(void *)
{
    return *(volatile char *)poisoned;
}

// Poison injected into a page of an address space: whichever thread
// touches the page next gets SIGBUS with the action-required code and the
// address, in its handler; the process goes on.
int poison_touched(void *in_thread)
{
    char *a = anon(2);
    if (!mapped(a))
        return 10;
    memset(a, 0x33, 2 * PG);
    poisoned = a + PG;
    if (set_handler(SIGBUS, (void *)on_poison, SA_SIGINFO) != 0)
        return 11;
    if (madvise(poisoned, PG, 100) != 0)
        return 12;
    int got;
    if (in_thread) {
        static char stack[16384];
        volatile u32 tid = 1;
        if (spawn_thread(read_poisoned, nullptr, stack, sizeof stack, CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID,
                         &tid) <= 0)
            return 13;
        while (tid != 0)
            sys(__NR_futex, L(&tid), FUTEX_WAIT, (long)tid, 0);
        got = poisoned[0];
    } else {
        got = read_poisoned(nullptr);
    }
    if (seen.count != 1 || seen.code != BUS_MCEERR_AR || seen.addr != poisoned)
        return 14;
    // The fresh page reads zeros; the page beside it kept its data.
    return got == 0 && a[0] == 0x33 ? 0 : 15;
}

int read_poisoned_blocked(void *)
{
    sigset_t bus = sigset_of(SIGBUS);
    sys_rt_sigprocmask(SIG_BLOCK, &bus, nullptr);
    return *(volatile char *)poisoned;
}

// The same touch from a thread (or the only one) that blocks SIGBUS: the
// signal cannot wait, so it is forced, and the handler installed for the
// process does not save it: the whole process dies of SIGBUS.
int poison_touched_blocked(void *in_thread)
{
    char *a = anon(2);
    if (!mapped(a))
        return 10;
    memset(a, 0x33, 2 * PG);
    poisoned = a + PG;
    if (set_handler(SIGBUS, (void *)on_poison, SA_SIGINFO) != 0)
        return 11;
    if (madvise(poisoned, PG, 100) != 0)
        return 12;
    if (in_thread) {
        static char stack[16384];
        volatile u32 tid = 1;
        if (spawn_thread(read_poisoned_blocked, nullptr, stack, sizeof stack,
                         CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID, &tid) <= 0)
            return 13;
        while (tid != 0)
            sys(__NR_futex, L(&tid), FUTEX_WAIT, (long)tid, 0);
    } else {
        read_poisoned_blocked(nullptr);
    }
    return 14;
}

int poison_touch_signal()
{
    CHECK(exited_with(in_child(poison_touched, nullptr), 0));
    CHECK(exited_with(in_child(poison_touched, (void *)1), 0));
    CHECK(killed_by(in_child(poison_touched_blocked, nullptr), SIGBUS));
    CHECK(killed_by(in_child(poison_touched_blocked, (void *)1), SIGBUS));
    return 0;
}

// ---- Residency

int residency()
{
    char *a = anon(4);
    CHECK(mapped(a));
    CHECK(all_resident(a, 4, 0));
    a[2 * PG] = 1;
    memset(vec, 0xee, sizeof vec);
    CHECK(mincore(a, 4 * PG, vec) == 0);
    CHECK(vec[0] == 0 && vec[1] == 0 && vec[2] == 1 && vec[3] == 0 && vec[4] == 0xee);
    // A partial last page counts as one.
    CHECK(mincore(a, 2 * PG + 1, vec) == 0 && vec[2] == 1);
    // File pages: the cache state, untouched.
    long fd = tmp_file("res", 2);
    CHECK(fd >= 0);
    char *f = (char *)sys_mmap(nullptr, 3 * PG, PROT_READ, MAP_SHARED, (int)fd, 0);
    CHECK(mapped(f));
    CHECK(mincore(f, 3 * PG, vec) == 0);
    CHECK(vec[0] == 1 && vec[1] == 1 && vec[2] == 0);
    CHECK(mincore(a + 1, PG, vec) == -EINVAL);
    CHECK(mincore((void *)0xC0000000, PG, vec) == -ENOMEM);
    CHECK(sys_munmap(a, PG) == 0);
    CHECK(mincore(a, PG, vec) == -ENOMEM);
    CHECK(mincore(a + PG, PG, (unsigned char *)0xC0000000) == -EFAULT);
    sys_close((int)fd);
    return 0;
}

// ---- Sync

int sync_calls()
{
    long fd = tmp_file("sync", 2);
    CHECK(fd >= 0);
    char *f = (char *)sys_mmap(nullptr, 2 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
    CHECK(mapped(f));
    f[5] = 'Q';
    CHECK(msync(f, 2 * PG, MS_SYNC) == 0);
    char b = 0;
    CHECK(pread((int)fd, &b, 1, 5) == 1 && b == 'Q');
    CHECK(msync(f, 2 * PG, MS_ASYNC) == 0);
    CHECK(msync(f, 2 * PG, MS_INVALIDATE) == 0);
    CHECK(msync(f, 2 * PG, MS_ASYNC | MS_SYNC) == -EINVAL);
    CHECK(msync(f, PG, 8) == -EINVAL);
    CHECK(msync(f + 1, PG, MS_SYNC) == -EINVAL);
    CHECK(msync(f, 0, MS_SYNC) == 0);
    CHECK(msync(f, -2 * PG, MS_SYNC) == -ENOMEM);
    char *l = anon(2);
    CHECK(mapped(l));
    CHECK(mlock(l, 2 * PG) == 0);
    CHECK(msync(l, 2 * PG, MS_INVALIDATE) == -EBUSY);
    CHECK(msync(l, 2 * PG, MS_SYNC) == 0);
    char *h = anon(3);
    CHECK(mapped(h));
    CHECK(sys_munmap(h + PG, PG) == 0);
    CHECK(msync(h, 3 * PG, MS_ASYNC) == -ENOMEM);
    sys_close((int)fd);
    return 0;
}

// ---- Nonlinear remapping

int remap_pages()
{
    long fd = tmp_file("remap", 4);
    CHECK(fd >= 0);
    char *f = (char *)sys_mmap(nullptr, 4 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
    CHECK(mapped(f));
    CHECK(f[0] == 'a' && f[3 * PG] == 'd');
    // The linear offset: nothing changes.
    CHECK(remap_file_pages(f + PG, PG, 0, 1, 0) == 0);
    CHECK(!smaps_flag((unsigned long)f, "nl"));
    // Reversed: page i shows file page 3 - i.
    for (long i = 0; i < 4; i++)
        CHECK(remap_file_pages(f + i * PG, PG, 0, 3 - i, 0) == 0);
    CHECK(f[0] == 'd' && f[PG] == 'c' && f[2 * PG] == 'b' && f[3 * PG] == 'a');
    CHECK(smaps_flag((unsigned long)f, "nl"));
    CHECK(smaps_field((unsigned long)f, "Nonlinear:") == 16);
    // A write lands in the file page it shows.
    f[5] = 'X';
    char b = 0;
    CHECK(pread((int)fd, &b, 1, 3 * PG + 5) == 1 && b == 'X');
    CHECK(remap_file_pages(f, PG, PROT_READ, 0, 0) == -EINVAL);
    CHECK(remap_file_pages(f, 5 * PG, 0, 0, 0) == -EINVAL);
    char *p = (char *)sys_mmap(nullptr, 2 * PG, PROT_READ, MAP_PRIVATE, (int)fd, 0);
    CHECK(mapped(p));
    CHECK(remap_file_pages(p, PG, 0, 1, 0) == -EINVAL);
    sys_close((int)fd);
    return 0;
}

// ---- /proc reports

// This task's page faults so far, minor and major (getrusage).
long faults_so_far()
{
    long ru[18] = {};
    return sys(__NR_getrusage, 0, L(ru)) == 0 ? ru[4 + 4] + ru[4 + 5] : -1;
}

// The smaps Rss fields add up to VmRSS.
int smaps_sum_is_rss()
{
    memset(text, 1, sizeof text);
    memset(text2, 1, sizeof text2);
    char *a = anon(5);
    CHECK(mapped(a));
    a[0] = a[3 * PG] = 1;
    for (int tries = 0; tries < 5; tries++) {
        // VmRSS folds in this task's pending fault counts only now and
        // then; unmapping a touched page folds them in at once.  A fault
        // after that (a code page of this fresh child that fault-around
        // left out, say) is pending again while smaps already sees its
        // page: such a round proves nothing and is taken again.
        long faults = faults_so_far();
        char *t = anon(1);
        CHECK(mapped(t));
        t[0] = 1;
        long folded = faults_so_far();
        CHECK(sys_munmap(t, PG) == 0);
        long before = status_field("VmRSS:");
        CHECK(read_file("/proc/self/smaps", text, sizeof text) > 0);
        long sum = 0;
        for (const char *p = text; *p; p++)
            if ((p == text || p[-1] == '\n') && memcmp(p, "Rss:", 4) == 0)
                sum += parse_num(p + 4);
        long after = status_field("VmRSS:");
        CHECK(faults >= 0 && folded > faults);
        if (before == after && faults_so_far() == folded) {
            CHECK(sum == after);
            CHECK(smaps_field((unsigned long)a, "Rss:") == 8);
            CHECK(smaps_field((unsigned long)a, "Anonymous:") == 8);
            CHECK(smaps_field((unsigned long)a, "Private_Dirty:") == 8);
            CHECK(smaps_field((unsigned long)a, "Pss:") == 8);
            CHECK(smaps_field((unsigned long)a, "Size:") == 20);
            CHECK(smaps_field((unsigned long)a, "KernelPageSize:") == 4);
            return 0;
        }
    }
    CHECK(!"VmRSS kept changing or faults kept coming");
    return 0;
}

// A page mapped by three processes adds a third of 4 kB to each Pss.
int shared_pss()
{
    char *a = anon(3, PROT_READ | PROT_WRITE, MAP_SHARED);
    CHECK(mapped(a));
    memset(a, 1, 3 * PG);
    // Each child maps the pages by touching them (a fork leaves shared
    // memory to be faulted in): 3 pages / 3 maps = 4 kB.
    auto touch_and_wait = [](long p) {
        for (long i = 0; i < 3; i++)
            (void)*(volatile char *)(p + i * PG);
        sys_pause();
        return 0;
    };
    long p1 = spawn(touch_and_wait, L(a));
    long p2 = spawn(touch_and_wait, L(a));
    CHECK(p1 > 0 && p2 > 0);
    // Each page adds a third of 4 kB, in 1/4096ths of a byte, rounded
    // down: just under 4 kB in all.
    const long want = (long)((3 * ((4096ull << 12) / 3)) >> 22);
    long pss = -1;
    for (int i = 0; i < 50; i++) {
        pss = smaps_field((unsigned long)a, "Pss:");
        if (pss == want)
            break;
        sleep_ms(20);
    }
    CHECK(pss == want);
    CHECK(smaps_field((unsigned long)a, "Shared_Dirty:") == 12);
    sys_kill((int)p1, SIGKILL);
    sys_kill((int)p2, SIGKILL);
    reap(p1);
    reap(p2);
    return 0;
}

int pagemap_edges()
{
    long fd = sys_open("/proc/self/pagemap", O_RDONLY);
    CHECK(fd >= 0);
    u64 e[4];
    char *a = anon(2);
    CHECK(mapped(a));
    a[0] = 1;
    unsigned long vpn = (unsigned long)a / PG;
    CHECK(pread((int)fd, e, 8, 4) == -EINVAL);
    CHECK(pread((int)fd, e, 12, (long long)vpn * 8) == -EINVAL);
    CHECK(pread((int)fd, e, 0, (long long)vpn * 8) == 0);
    CHECK(pread((int)fd, e, 8, (0xC0000000ll / PG) * 8) == 0);
    CHECK(pread((int)fd, e, 16, (long long)vpn * 8) == 16);
    // Present: bit 63, the shift 12 in bits 55-60, a frame; absent: the
    // shift only.
    CHECK(e[0] >> 63 == 1 && ((e[0] >> 55) & 0x3f) == 12 && (e[0] & ((1ull << 55) - 1)) != 0);
    CHECK(((e[0] >> 61) & 1) == 0 && ((e[0] >> 62) & 1) == 0);
    CHECK(e[1] == (12ull << 55));
    // A file page carries bit 61.
    long tf = tmp_file("pm", 1);
    CHECK(tf >= 0);
    char *f = (char *)sys_mmap(nullptr, PG, PROT_READ, MAP_SHARED, (int)tf, 0);
    CHECK(mapped(f));
    CHECK(f[0] == 'a');
    CHECK(pagemap_entry(f, e) && (e[0] >> 61 & 7) == 5);
    // The last page below the limit, and a read running over the limit
    // stops there.
    CHECK(pread((int)fd, e, 32, (0xC0000000ll / PG - 2) * 8) == 16);
    // Sequential reads advance the position.
    CHECK(sys(__NR_lseek, fd, (long)(vpn * 8), 0) == (long)(vpn * 8));
    CHECK(sys_read((int)fd, e, 8) == 8 && e[0] >> 63 == 1);
    CHECK(sys_read((int)fd, e, 8) == 8 && e[0] == (12ull << 55));
    sys_close((int)fd);
    sys_close((int)tf);
    return 0;
}

// clear_refs: 1-3 clear the accessed state (smaps Referenced then counts
// what was touched since); 5 is refused; after 4 every pagemap entry has
// bits 55-60 zero.  Last: 4 changes the format for good.
int clear_refs_last()
{
    char *a = anon(4);
    CHECK(mapped(a));
    memset(a, 1, 4 * PG);
    CHECK(smaps_field((unsigned long)a, "Referenced:") == 16);
    CHECK(write_text_file("/proc/self/clear_refs", "5") == -EINVAL);
    CHECK(write_text_file("/proc/self/clear_refs", "0") == -EINVAL);
    CHECK(write_text_file("/proc/self/clear_refs", "x") < 0);
    CHECK(write_text_file("/proc/self/clear_refs", "3\n") == 2);
    CHECK(smaps_field((unsigned long)a, "Referenced:") == 16);
    CHECK(write_text_file("/proc/self/clear_refs", "1") == 1);
    CHECK(smaps_field((unsigned long)a, "Referenced:") == 0);
    a[PG] = 2;
    (void)*(volatile char *)(a + 3 * PG);
    CHECK(smaps_field((unsigned long)a, "Referenced:") == 8);
    CHECK(write_text_file("/proc/self/clear_refs", "2") == 1);
    CHECK(smaps_field((unsigned long)a, "Referenced:") == 0);
    u64 e = 0;
    CHECK(pagemap_entry(a, &e) && ((e >> 55) & 0x3f) == 12);
    CHECK(write_text_file("/proc/self/clear_refs", "4") == 1);
    CHECK(pagemap_entry(a, &e) && e >> 63 == 1 && ((e >> 55) & 0x3f) == 0);
    return 0;
}

} // namespace

CASES({"lock_limits_table", lock_limits_table}, {"lock_shows_everywhere", lock_shows_everywhere},
      {"lockall_future", lockall_future}, {"lock_no_access_area", lock_no_access_area},
      {"advice_table", advice_table}, {"flag_advice_walk", flag_advice_walk},
      {"advice_under_threads", advice_under_threads}, {"poison_touch_signal", poison_touch_signal},
      {"residency", residency}, {"sync_calls", sync_calls},
      {"remap_pages", remap_pages}, {"smaps_sum_is_rss", smaps_sum_is_rss}, {"shared_pss", shared_pss},
      {"pagemap_edges", pagemap_edges}, {"clear_refs_last", clear_refs_last})
