// The compressed swap cache under real pressure: a 64 MiB kernel booted
// with "zswap.enabled=1", swapping to p2 of the test block driver's disk.
// Compressible pages pushed out stay compressed in memory and come back
// from there; pages of /dev/urandom bytes are refused and reach the disk;
// a pool capped at 1% of the RAM evicts to the disk; swapoff leaves the
// pool empty.  Every page is checked when it comes back.
//
// Counts are bounded by what the RAM holds, never by time.
#include "runtime/ulib.h"
#include "swap/page_stamp.h"
#include "swap/ram_pages.h"

namespace {

constexpr long PG = 4096;
constexpr unsigned WORDS = PG / 4;
constexpr const char *SWAPDEV = "/tmp/tbd0p2";
constexpr const char *DEBUGDIR = "/tmp/debug";
constexpr const char *PARAMS = "/tmp/sys/module/zswap/parameters/";
// Random pages: few, as /dev/urandom is slow under emulation; they are
// written first, so reclaim meets them first.
constexpr unsigned long RANDOM_PAGES = 1024;

char text[256];
unsigned hashes[RANDOM_PAGES];

long swapon(const char *path) { return sys(__NR_swapon, L(path), 0); }
long swapoff(const char *path) { return sys(__NR_swapoff, L(path)); }
long vmstat(const char *key) { return file_number("/proc/vmstat", key); }
bool mapped(const void *p) { return (unsigned long)p < 0xfffff000ul; }
char *anon(unsigned long pages)
{
    return (char *)sys_mmap(nullptr, pages * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
}

// A debugfs counter ("zswap/stored_pages"), or -1.
long long counter(const char *name)
{
    char path[96];
    size_t n = 0;
    for (const char *s = DEBUGDIR; *s; s++)
        path[n++] = *s;
    path[n++] = '/';
    for (const char *s = name; *s && n < sizeof path - 1; s++)
        path[n++] = *s;
    path[n] = 0;
    return read_number_file(path);
}

long long param_number(const char *name)
{
    char path[96];
    size_t n = 0;
    for (const char *s = PARAMS; *s; s++)
        path[n++] = *s;
    for (const char *s = name; *s && n < sizeof path - 1; s++)
        path[n++] = *s;
    path[n] = 0;
    return read_number_file(path);
}

// A page that compresses well but still tells what it is: its number and
// generation, a short pseudo-random run, a filler that follows from both,
// the sum of every word last.
void stamp(unsigned *w, unsigned long page, unsigned gen)
{
    unsigned x = (unsigned)page * 2654435761u ^ gen, sum = 0;
    w[0] = (unsigned)page;
    w[1] = gen;
    for (unsigned i = 2; i < WORDS - 1; i++) {
        if (i < 40) {
            x = x * 1103515245u + 12345u;
            w[i] = x;
        } else {
            w[i] = (unsigned)page ^ (gen << 24) ^ (i & 7);
        }
    }
    for (unsigned i = 0; i < WORDS - 1; i++)
        sum += w[i] * (i + 1);
    w[WORDS - 1] = sum;
}

bool intact(const unsigned *w, unsigned long page, unsigned gen)
{
    static unsigned want[WORDS];
    stamp(want, page, gen);
    return memcmp(w, want, PG) == 0;
}

void fill(char *a, unsigned long pages, unsigned gen) { page_stamp_fill(a, pages, gen, stamp); }

unsigned long first_bad(const char *a, unsigned long pages, unsigned gen)
{
    return page_stamp_first_bad(a, pages, gen, intact);
}

unsigned hash(const char *p)
{
    unsigned h = 2166136261u;
    for (long i = 0; i < PG; i++)
        h = (h ^ (unsigned char)p[i]) * 16777619u;
    return h;
}

bool ready()
{
    sys_mkdir(DEBUGDIR, 0755);
    long r = sys(__NR_mount, L("debugfs"), L(DEBUGDIR), L("debugfs"), 0, 0);
    if (r != 0 && r != -EBUSY)
        return false;
    if (!sysfs_ready())
        return false;
    swapoff(SWAPDEV);
    return make_block_node("tbd0p2", SWAPDEV) == 0 && write_swap_header(SWAPDEV) == 0 && swapon(SWAPDEV) == 0;
}

int compressed_round_trip()
{
    // The runner's time limit bounds a case that moves the RAM's worth.
    sys_alarm(0);
    CHECK(ready());
    // The boot asked for an unknown compressor or none: lzo either way.
    CHECK(read_file("/tmp/sys/module/zswap/parameters/compressor", text, sizeof text) > 0);
    CHECK(streq(text, "lzo\n"));
    CHECK(read_file("/tmp/sys/module/zswap/parameters/enabled", text, sizeof text) > 0);
    CHECK(streq(text, "Y\n"));
    CHECK(param_number("max_pool_percent") == 20);

    unsigned long ram = ram_pages(), pages = ram;
    CHECK(ram > 0);
    long long stores0 = counter("frontswap/succ_stores"), loads0 = counter("frontswap/loads");
    long long poor0 = counter("zswap/reject_compress_poor");
    CHECK(stores0 >= 0 && loads0 >= 0 && poor0 >= 0);
    CHECK(counter("zswap/stored_pages") == 0);
    long out0 = vmstat("pswpout");

    // Random pages first, then compressible ones of the RAM's size.
    char *r = anon(RANDOM_PAGES);
    CHECK(mapped(r));
    long fd = sys_open("/dev/urandom", O_RDONLY);
    CHECK(fd >= 0);
    for (unsigned long i = 0; i < RANDOM_PAGES; i++) {
        CHECK(sys_read((int)fd, r + i * PG, PG) == PG);
        hashes[i] = hash(r + i * PG);
    }
    sys_close((int)fd);
    char *a = anon(pages);
    CHECK(mapped(a));
    fill(a, pages, 1);

    // While pages are out: held compressed, counted as stored.
    long long stored = counter("zswap/stored_pages");
    CHECK(stored > 0);
    CHECK(counter("zswap/pool_pages") > 0);
    // The store counter is a plain increment that racing stores may lose
    // (and a store in flight has entered the pool before it counts), so it
    // only shows that stores were counted, not how many.
    CHECK(counter("frontswap/succ_stores") > stores0);
    // The random pages could not be kept and went to the disk.
    CHECK(counter("zswap/reject_compress_poor") > poor0);
    CHECK(vmstat("pswpout") > out0);

    // Reading back: from the pool, every page whole.
    CHECK(first_bad(a, pages, 1) == pages);
    CHECK(counter("frontswap/loads") > loads0);
    for (unsigned long i = 0; i < RANDOM_PAGES; i++)
        CHECK(hash(r + i * PG) == hashes[i]);

    // A pool capped at 1%: stores evict to the disk.
    long long hit0 = counter("zswap/pool_limit_hit"), wb0 = counter("zswap/written_back_pages");
    CHECK(write_number_file("/tmp/sys/module/zswap/parameters/max_pool_percent", 1) > 0);
    CHECK(param_number("max_pool_percent") == 1);
    fill(a, pages, 2);
    CHECK(counter("zswap/pool_limit_hit") > hit0);
    CHECK(counter("zswap/written_back_pages") > wb0);
    CHECK(first_bad(a, pages, 2) == pages);
    CHECK(write_number_file("/tmp/sys/module/zswap/parameters/max_pool_percent", 20) > 0);

    // Kept: the random pages and a quarter of the RAM's worth, long since
    // pushed out again.  Swapoff brings it all back and leaves nothing
    // stored.
    unsigned long keep = ram / 4;
    CHECK(sys_munmap(a + keep * PG, (pages - keep) * PG) == 0);
    CHECK(swapoff(SWAPDEV) == 0);
    CHECK(counter("zswap/stored_pages") == 0);
    CHECK(counter("zswap/pool_pages") == 0);
    CHECK(first_bad(a, keep, 2) == keep);
    for (unsigned long i = 0; i < RANDOM_PAGES; i++)
        CHECK(hash(r + i * PG) == hashes[i]);
    CHECK(sys_munmap(a, keep * PG) == 0);
    CHECK(sys_munmap(r, RANDOM_PAGES * PG) == 0);
    return 0;
}

} // namespace

CASES({"compressed_round_trip", compressed_round_trip});
