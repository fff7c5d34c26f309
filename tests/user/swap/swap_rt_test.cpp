// Swap round trips under real pressure: a 64 MiB kernel with disk 0 of the
// test block driver beside it (p1 a tbfs holding a swap file, p2 a swap
// partition).  Anonymous memory, a tmpfs file and anonymous memory again
// on the swap file, each 1.5 times the RAM, go out and come back intact;
// swapoff brings what is still out back in.  Then what swap pressure does
// to advice and locking: MADV_WILLNEED reads swapped-out pages back
// without a fault, and locked pages stay resident until munlock.
//
// Every page carries its number, a generation and a checksum, so a page
// that comes back as another page, an older copy or torn is caught.
// Counts are bounded by what the RAM can hold, never by time.
#include "runtime/ulib.h"
#include "swap/page_stamp.h"
#include "swap/ram_pages.h"

namespace {

constexpr long PG = 4096;
constexpr unsigned WORDS = PG / 4;
constexpr int MADV_WILLNEED = 3;
constexpr int MCL_CURRENT = 1;
constexpr const char *SWAPDEV = "/tmp/tbd0p2";
constexpr const char *FSDEV = "/tmp/tbd0p1";
constexpr const char *FSDIR = "/tmp/disk";
constexpr const char *SWAPFILE = "/tmp/disk/swapfile";
constexpr const char *TMPDIR = "/tmp/big";

char text[8192];
alignas(4096) unsigned buf[WORDS];
alignas(4096) char zeros[64 * 1024];
unsigned char vec[16384];
unsigned long long pm[512];

long swapon(const char *path, int flags = 0) { return sys(__NR_swapon, L(path), flags); }
long swapoff(const char *path) { return sys(__NR_swapoff, L(path)); }
long mincore(const void *a, long n, unsigned char *v) { return sys(__NR_mincore, L(a), n, L(v)); }
long madvise(const void *a, long n, int adv) { return sys(__NR_madvise, L(a), n, adv); }
long pwrite(int fd, const void *b, size_t n, long off) { return sys(__NR_pwrite64, fd, L(b), (long)n, off, 0); }
long pread(int fd, void *b, size_t n, long off) { return sys(__NR_pread64, fd, L(b), (long)n, off, 0); }
bool mapped(const void *p) { return (unsigned long)p < 0xfffff000ul; }

long vmstat(const char *key) { return file_number("/proc/vmstat", key); }
long meminfo(const char *key) { return file_number("/proc/meminfo", key); }

// Page n of generation gen, and whether a page is that.
void stamp(unsigned *w, unsigned long n, unsigned gen) { page_stamp(w, 0, n, gen); }
bool intact(const unsigned *w, unsigned long n, unsigned gen) { return page_stamp_intact(w, 0, n, gen); }

char *anon(unsigned long pages) { return (char *)sys_mmap(nullptr, pages * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS); }

// How many of the pages at a are not resident (mincore 0), or -1.
long absent(const void *a, unsigned long pages)
{
    if (pages > sizeof vec || mincore(a, (long)pages * PG, vec) != 0)
        return -1;
    long n = 0;
    for (unsigned long i = 0; i < pages; i++)
        n += !(vec[i] & 1);
    return n;
}

// Each page of the area written, in order, as generation gen.
void fill(char *a, unsigned long pages, unsigned gen) { page_stamp_fill(a, pages, gen, stamp); }

unsigned long first_bad(const char *a, unsigned long pages, unsigned gen)
{
    return page_stamp_first_bad(a, pages, gen, intact);
}

// These cases move many times the RAM through an emulated disk, however
// slowly a busy host runs it: the runner's time limit bounds them, not
// the case runner's alarm.
void no_alarm() { sys_alarm(0); }

// The swap partition, formatted and on.
bool swap_partition_on()
{
    // One a failed case left on.
    swapoff(SWAPDEV);
    return make_block_node("tbd0p2", SWAPDEV) == 0 && write_swap_header(SWAPDEV) == 0 && swapon(SWAPDEV) == 0;
}

// Switched on again after a swapoff that brought everything back, the area
// has every slot free: swapoff left no count behind.
int clean_after_swapoff(const char *path)
{
    CHECK(meminfo("SwapTotal:") == 0 && meminfo("SwapFree:") == 0);
    CHECK(swapon(path) == 0);
    CHECK(meminfo("SwapTotal:") > 0);
    CHECK(meminfo("SwapFree:") == meminfo("SwapTotal:"));
    CHECK(swapoff(path) == 0);
    return 0;
}

// Anonymous memory of 1.5 times the RAM through the swap area that is on
// (path): written, read back intact, counted out and in.  Then the first
// quarter of the RAM's worth, long since pushed out, is kept and swapoff
// brings it all back.
int anon_round_trip(const char *path)
{
    unsigned long ram = ram_pages(), pages = ram * 3 / 2, keep = ram / 4;
    long total = meminfo("SwapTotal:");
    CHECK(ram > 0 && total > 0);
    CHECK(meminfo("SwapFree:") == total);
    // The area holds what the RAM cannot.
    CHECK((unsigned long)total / 4 > pages - ram + keep);
    long out0 = vmstat("pswpout"), in0 = vmstat("pswpin");
    char *a = anon(pages);
    CHECK(mapped(a));
    fill(a, pages, 1);
    // At most the RAM's worth is resident: the rest went out.
    CHECK(vmstat("pswpout") - out0 >= (long)(pages - ram));
    CHECK(meminfo("SwapFree:") < total);
    CHECK(first_bad(a, pages, 1) == pages);
    // ... and what was out when the reading began had to come in.
    CHECK(vmstat("pswpin") - in0 >= (long)(pages - ram));

    CHECK(sys_munmap(a + keep * PG, (pages - keep) * PG) == 0);
    long out = absent(a, keep);
    CHECK(out > 0);
    CHECK(meminfo("SwapFree:") < total);
    CHECK(swapoff(path) == 0);
    CHECK(absent(a, keep) == 0);
    CHECK(first_bad(a, keep, 1) == keep);
    CHECK(clean_after_swapoff(path) == 0);
    CHECK(first_bad(a, keep, 1) == keep);
    CHECK(sys_munmap(a, keep * PG) == 0);
    return 0;
}

int anon_on_partition()
{
    no_alarm();
    CHECK(swap_partition_on());
    CHECK(read_file("/proc/swaps", text, sizeof text) > 0);
    return anon_round_trip(SWAPDEV);
}

// A tmpfs file of the given size (0: a quarter of the RAM larger than the
// free memory), written and read with write and read: its pages go out to
// swap and come back.  Cut down to a quarter of the RAM, what is still out
// comes back with swapoff.
int tmpfs_trip(unsigned long pages)
{
    no_alarm();
    unsigned long ram = ram_pages(), keep = ram / 4;
    CHECK(ram > 0 && swap_partition_on());
    if (!pages)
        pages = (unsigned long)meminfo("MemFree:") / 4 + ram / 4;
    long total = meminfo("SwapTotal:");
    CHECK(pages > ram && (unsigned long)total / 4 > pages - ram + keep);
    sys_mkdir(TMPDIR, 0755);
    // Room for the whole file: tmpfs takes half the RAM by default.
    CHECK(sys(__NR_mount, L("tmpfs"), L(TMPDIR), L("tmpfs"), 0, L("size=120m")) == 0);
    long fd = sys_open("/tmp/big/file", O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHECK(fd >= 0);
    long out0 = vmstat("pswpout"), in0 = vmstat("pswpin");
    for (unsigned long i = 0; i < pages; i++) {
        stamp(buf, i, 2);
        CHECK(pwrite((int)fd, buf, PG, (long)(i * PG)) == PG);
    }
    CHECK(vmstat("pswpout") - out0 >= (long)(pages - ram));
    for (unsigned long i = 0; i < pages; i++) {
        CHECK(pread((int)fd, buf, PG, (long)(i * PG)) == PG);
        CHECK(intact(buf, i, 2));
    }
    CHECK(vmstat("pswpin") - in0 >= (long)(pages - ram));

    CHECK(sys(__NR_ftruncate, fd, (long)(keep * PG)) == 0);
    CHECK(meminfo("SwapFree:") < total);
    char *m = (char *)sys_mmap(nullptr, keep * PG, PROT_READ, MAP_SHARED, (int)fd);
    CHECK(mapped(m));
    CHECK(absent(m, keep) > 0);
    CHECK(swapoff(SWAPDEV) == 0);
    // Back in the file's cache, with nothing read yet.
    CHECK(absent(m, keep) == 0);
    CHECK(first_bad(m, keep, 2) == keep);
    CHECK(clean_after_swapoff(SWAPDEV) == 0);
    CHECK(sys_munmap(m, keep * PG) == 0);
    sys_close((int)fd);
    CHECK(sys_unlink("/tmp/big/file") == 0);
    CHECK(sys(__NR_umount, L(TMPDIR), 0) == 0);
    return 0;
}

int tmpfs_round_trip() { return tmpfs_trip(0); }

// 1.5 times the RAM: with the file's resident part and its swapped part
// together near the RAM plus the area, the area fills while pages already
// written to it still sit in the swap cache.  Those copies must still be
// dropped (and slots only the cache holds given back), or the file does
// not fit and the OOM killer takes the writer.
int tmpfs_fills_swap() { return tmpfs_trip(ram_pages() * 3 / 2); }

// A swap file on tbfs (p1): made with write, formatted, switched on, and
// the anonymous round trip through it.
int anon_on_swap_file()
{
    no_alarm();
    constexpr long FILE_MB = 56;
    sys_mkdir(FSDIR, 0755);
    CHECK(make_block_node("tbd0p1", FSDEV) == 0);
    CHECK(sys(__NR_mount, L(FSDEV), L(FSDIR), L("tbfs"), 0, 0) == 0);
    long fd = sys_open(SWAPFILE, O_RDWR | O_CREAT | O_TRUNC, 0600);
    CHECK(fd >= 0);
    for (long off = 0; off < FILE_MB << 20; off += sizeof zeros)
        CHECK(pwrite((int)fd, zeros, sizeof zeros, off) == (long)sizeof zeros);
    CHECK(sys(__NR_fsync, fd) == 0);
    sys_close((int)fd);
    CHECK(write_swap_header(SWAPFILE) == 0);
    CHECK(swapon(SWAPFILE) == 0);
    CHECK(read_file("/proc/swaps", text, sizeof text) > 0);
    const char *line = text;
    while (*line && *line != '\n')
        line++;
    CHECK(starts_with(line + 1, SWAPFILE));
    CHECK(starts_with(line + 1 + 40, "file\t"));
    CHECK(meminfo("SwapTotal:") == FILE_MB * 1024 - 4);
    CHECK(anon_round_trip(SWAPFILE) == 0);
    CHECK(sys_unlink(SWAPFILE) == 0);
    CHECK(sys(__NR_umount, L(FSDIR), 0) == 0);
    return 0;
}

// Anonymous memory of 1.5 times the RAM, written twice over: everything
// older goes out to swap.
bool squeeze(char *b, unsigned long pages)
{
    for (unsigned gen = 3; gen < 5; gen++)
        for (unsigned long i = 0; i < pages; i += 1)
            *(unsigned long *)(b + i * PG) = i + gen;
    return true;
}

long majflt()
{
    long ru[18];
    return sys(__NR_getrusage, 0, L(ru)) == 0 ? ru[4 + 5] : -1;
}

// MADV_WILLNEED on memory that swap pressure pushed out starts reading it
// back: mincore turns to 1 with no fault taken, and touching the pages
// afterwards takes no major fault either.
int willneed_reads_back()
{
    no_alarm();
    constexpr unsigned long N = 64;
    unsigned long ram = ram_pages(), pages = ram * 3 / 2;
    CHECK(ram > 0 && swap_partition_on());
    // The program's own pages (code, data, stack) stay in: the only major
    // faults it could take are on the area under test.
    CHECK(sys(__NR_mlockall, MCL_CURRENT) == 0);
    char *a = anon(N), *b = anon(pages);
    CHECK(mapped(a) && mapped(b));
    fill(a, N, 5);
    CHECK(squeeze(b, pages));
    CHECK(sys_munmap(b, pages * PG) == 0);
    CHECK(absent(a, N) >= (long)N / 2);
    long maj = majflt();
    CHECK(maj >= 0);
    CHECK(madvise(a, N * PG, MADV_WILLNEED) == 0);
    // The reads are started, not waited for: wait for them page by page.
    // No count of the loop bounds it: the runner's limit does.
    while (absent(a, N) != 0)
        sleep_ms(1);
    CHECK(majflt() == maj);
    CHECK(first_bad(a, N, 5) == N);
    CHECK(majflt() == maj);
    CHECK(sys_munmap(a, N * PG) == 0);
    CHECK(swapoff(SWAPDEV) == 0);
    return 0;
}

long status_kb(const char *key) { return file_number("/proc/self/status", key); }

unsigned long hex(const char *&p)
{
    unsigned long v = 0;
    for (;; p++) {
        int d = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10 : -1;
        if (d < 0)
            return v;
        v = v * 16 + (unsigned long)d;
    }
}

// "Locked:" of the smaps record of the area holding addr, in kB (after
// munlock the area may have merged with a neighbour), or -1.
long smaps_locked(const void *addr)
{
    static char smaps[32768];
    if (read_file("/proc/self/smaps", smaps, sizeof smaps) <= 0)
        return -1;
    bool inside = false;
    for (const char *p = smaps; *p;) {
        const char *line = p;
        unsigned long start = hex(p), end = 0;
        if (p - line == 8 && *p == '-') {
            end = hex(++p);
            inside = start <= (unsigned long)addr && (unsigned long)addr < end;
        } else if (inside && memcmp(line, "Locked:", 7) == 0) {
            p = line + 7;
            while (*p == ' ')
                p++;
            long v = 0;
            while (*p >= '0' && *p <= '9')
                v = v * 10 + (*p++ - '0');
            return v;
        }
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return -1;
}

// The pagemap entries of the pages at a: how many have the present bit
// (63) and how many the swapped one (62).
bool pagemap_bits(const void *a, unsigned long pages, long &present, long &swapped)
{
    long fd = sys_open("/proc/self/pagemap", O_RDONLY);
    if (fd < 0 || pages > sizeof pm / sizeof pm[0])
        return false;
    long r = pread((int)fd, pm, pages * 8, (long)((unsigned long)a / PG * 8));
    sys_close((int)fd);
    if (r != (long)(pages * 8))
        return false;
    present = swapped = 0;
    for (unsigned long i = 0; i < pages; i++) {
        present += pm[i] >> 63 & 1;
        swapped += pm[i] >> 62 & 1;
    }
    return true;
}

// Locked pages stay resident while 1.5 times the RAM goes through swap:
// mincore, pagemap, smaps and status agree.  Once unlocked, the same
// pressure takes them out.
int locked_stay_resident()
{
    no_alarm();
    constexpr unsigned long N = 256;
    unsigned long ram = ram_pages(), pages = ram * 3 / 2;
    CHECK(ram > 0 && swap_partition_on());
    char *l = anon(N), *b = anon(pages);
    CHECK(mapped(l) && mapped(b));
    long lck0 = status_kb("VmLck:");
    CHECK(lck0 >= 0);
    fill(l, N, 6);
    CHECK(sys(__NR_mlock, L(l), N * PG) == 0);
    long out0 = vmstat("pswpout");
    CHECK(squeeze(b, pages));
    CHECK(vmstat("pswpout") - out0 >= (long)(pages + N - ram));
    long present = 0, swapped = 0;
    CHECK(absent(l, N) == 0);
    CHECK(pagemap_bits(l, N, present, swapped));
    CHECK(present == (long)N && swapped == 0);
    CHECK(smaps_locked(l) == (long)(N * PG / 1024));
    CHECK(status_kb("VmLck:") == lck0 + (long)(N * PG / 1024));
    CHECK(first_bad(l, N, 6) == N);

    CHECK(sys(__NR_munlock, L(l), N * PG) == 0);
    CHECK(smaps_locked(l) == 0);
    CHECK(status_kb("VmLck:") == lck0);
    CHECK(squeeze(b, pages));
    long gone = absent(l, N);
    CHECK(gone >= (long)N / 2);
    CHECK(pagemap_bits(l, N, present, swapped));
    CHECK(present + swapped == (long)N && swapped > 0);
    CHECK(sys_munmap(b, pages * PG) == 0);
    CHECK(first_bad(l, N, 6) == N);
    CHECK(sys_munmap(l, N * PG) == 0);
    CHECK(swapoff(SWAPDEV) == 0);
    return 0;
}

} // namespace

CASES({"anon_on_partition", anon_on_partition}, {"tmpfs_round_trip", tmpfs_round_trip},
      {"tmpfs_fills_swap", tmpfs_fills_swap},
      {"anon_on_swap_file", anon_on_swap_file}, {"willneed_reads_back", willneed_reads_back},
      {"locked_stay_resident", locked_stay_resident});
