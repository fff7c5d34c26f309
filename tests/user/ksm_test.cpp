// Same-page merging seen from user space, on a 64 MiB kernel with a swap
// partition on disk 0 of the test block driver.
//
// 256 pages of one pattern and 256 of another in a mergeable area become
// two merged pages ("pages_shared" 2, "pages_sharing" 510); a write gives
// the written page its own copy; advice 13 on half the range leaves
// private copies; a forked child's mappings join the merged pages; merged
// pages pushed out to swap by a hog come back intact; "run" 2 unmerges
// everything.  Four processes faulting and rewriting their areas while
// ksmd merges keep every byte.  Shared mappings are never merged; the
// control files refuse what they cannot take.
//
// ksmd only merges a page whose checksum held over a scan, so every wait
// is for "full_scans" to advance, never for a time.
#include "runtime/ulib.h"
#include "swap/ram_pages.h"

namespace {

constexpr long PG = 4096;
constexpr unsigned WORDS = PG / 4;
constexpr unsigned long HALF = 256, PAGES = 2 * HALF;
constexpr int MADV_MERGEABLE = 12;
constexpr int MADV_UNMERGEABLE = 13;
constexpr const char *KSM = "/tmp/sys/kernel/mm/ksm/";
constexpr const char *SWAPDEV = "/tmp/tbd0p2";

char path_buf[128];
unsigned char vec[PAGES];

long madvise(const void *a, long n, int adv) { return sys(__NR_madvise, L(a), n, adv); }
long mincore(const void *a, long n, unsigned char *v) { return sys(__NR_mincore, L(a), n, L(v)); }
bool mapped(const void *p) { return (unsigned long)p < 0xfffff000ul; }

const char *ksm_file(const char *name)
{
    unsigned n = 0;
    for (const char *s = KSM; *s; s++)
        path_buf[n++] = *s;
    for (const char *s = name; *s && n < sizeof path_buf - 1; s++)
        path_buf[n++] = *s;
    path_buf[n] = 0;
    return path_buf;
}

long long ksm(const char *name) { return read_number_file(ksm_file(name)); }
long set_ksm(const char *name, long long v) { return write_number_file(ksm_file(name), v); }

// Until ksmd completed n more full scans.  The poll interval only spares
// the CPU ksmd needs; the runner's limit bounds the wait.
void wait_full_scans(long long n)
{
    long long target = ksm("full_scans") + n;
    while (ksm("full_scans") < target)
        sleep_ms(10);
}

// ksmd on, as fast as it goes: a whole area in one batch, and short naps.
bool ksm_running()
{
    return sysfs_ready() && set_ksm("pages_to_scan", 4096) > 0 && set_ksm("sleep_millisecs", 1) > 0 &&
           set_ksm("run", 1) > 0;
}

// Word i of a page of pattern p (p 0 and 1 the two halves, others the
// pages of a faulting worker).
inline unsigned pattern_word(unsigned p, unsigned i) { return (i * 2654435761u) ^ (p * 0x9e3779b9u) ^ 0x5a5a0000u; }

void fill_page(unsigned *w, unsigned p)
{
    for (unsigned i = 0; i < WORDS; i++)
        w[i] = pattern_word(p, i);
}

bool page_is(const unsigned *w, unsigned p)
{
    for (unsigned i = 0; i < WORDS; i++)
        if (w[i] != pattern_word(p, i))
            return false;
    return true;
}

inline unsigned half_of(unsigned long i) { return i < HALF ? 0 : 1; }

unsigned *page_at(char *a, unsigned long i) { return (unsigned *)(a + i * PG); }

// The two-pattern area, written and marked mergeable.
char *two_patterns()
{
    char *a = (char *)sys_mmap(nullptr, PAGES * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    if (!mapped(a))
        return nullptr;
    for (unsigned long i = 0; i < PAGES; i++)
        fill_page(page_at(a, i), half_of(i));
    return madvise(a, PAGES * PG, MADV_MERGEABLE) == 0 ? a : nullptr;
}

// The first page (from `from`) that does not read its pattern, or PAGES.
// Page 0 may carry the one word a case changed.
unsigned long first_bad(char *a, unsigned long from = 0, unsigned changed0 = 0)
{
    for (unsigned long i = from; i < PAGES; i++) {
        unsigned *w = page_at(a, i);
        if (i == 0 && changed0) {
            if (w[0] != changed0)
                return 0;
            for (unsigned k = 1; k < WORDS; k++)
                if (w[k] != pattern_word(0, k))
                    return 0;
            continue;
        }
        if (!page_is(w, half_of(i)))
            return i;
    }
    return PAGES;
}

bool counters_are(long long shared, long long sharing)
{
    return ksm("pages_shared") == shared && ksm("pages_sharing") == sharing;
}

int child_shares(void *arg)
{
    char *a = (char *)arg;
    // The child's own mappings reach the merged pages once ksmd has seen
    // its space: every one of the 255 pattern-0 pages it maps joins.
    wait_full_scans(2);
    CHECK(counters_are(1, 254 + 255));
    CHECK(first_bad(a, 0, 0x12345678u) == PAGES);
    return 0;
}

int merges_and_unmerges()
{
    CHECK(ksm_running());
    CHECK(ksm("run") == 1);
    char *a = two_patterns();
    CHECK(a);
    wait_full_scans(3);
    CHECK(counters_are(2, 510));
    CHECK(first_bad(a) == PAGES);

    // A write takes a private copy; the page's item leaves the node at the
    // next scan.  The written page is unique now: it never merges again.
    page_at(a, 0)[0] = 0x12345678u;
    CHECK(first_bad(a, 0, 0x12345678u) == PAGES);
    wait_full_scans(2);
    CHECK(counters_are(2, 509));

    // Advice 13 on the second half: private copies, readable as before,
    // and the second pattern's merged page goes.
    CHECK(madvise(a + HALF * PG, HALF * PG, MADV_UNMERGEABLE) == 0);
    CHECK(first_bad(a, 0, 0x12345678u) == PAGES);
    wait_full_scans(2);
    CHECK(counters_are(1, 254));

    // A forked child shares the merged pages, and gives them back.
    int st = in_child(child_shares, a);
    CHECK(exited_with(st, 0));
    wait_full_scans(2);
    CHECK(counters_are(1, 254));

    // "run" 2 breaks every merged page and starts the count again.
    CHECK(set_ksm("run", 2) > 0);
    CHECK(ksm("run") == 2);
    CHECK(counters_are(0, 0));
    CHECK(ksm("full_scans") == 0);
    CHECK(first_bad(a, 0, 0x12345678u) == PAGES);
    CHECK(set_ksm("run", 3) == -EINVAL);
    CHECK(ksm("run") == 2);
    CHECK(set_ksm("run", 0) > 0);
    CHECK(!kernel_log_warned());
    return 0;
}

// What the control files refuse, each leaving its value as it was.
int control_files_refuse()
{
    CHECK(sysfs_ready());
    CHECK(set_ksm("pages_to_scan", 123) > 0 && set_ksm("sleep_millisecs", 45) > 0);
    struct {
        const char *file, *text;
        long long kept;
    } rows[] = {
        {"run", "3", 0},
        {"run", "-1", 0},
        {"run", "1x", 0},
        {"pages_to_scan", "many", 123},
        {"pages_to_scan", "4294967296", 123},
        {"sleep_millisecs", "-5", 45},
        {"sleep_millisecs", "\n", 45},
    };
    for (auto &r : rows) {
        if (write_text_file(ksm_file(r.file), r.text) != -EINVAL || ksm(r.file) != r.kept) {
            print(r.file);
            print(" took ");
            print(r.text);
            print("\n");
            CHECK(false);
        }
    }
    CHECK(set_ksm("pages_to_scan", 4294967295ll) > 0 && ksm("pages_to_scan") == 4294967295ll);
    // The read-only counters take no writes.
    CHECK(write_text_file(ksm_file("full_scans"), "5") < 0);
    CHECK(ksm("pages_volatile") >= 0);
    CHECK(set_ksm("pages_to_scan", 100) > 0 && set_ksm("sleep_millisecs", 20) > 0);
    return 0;
}

// Shared memory is never merged: advice 12 answers 0 and changes nothing,
// while a private area beside it merges.
int shared_mapping_not_merged()
{
    CHECK(ksm_running());
    char *s = (char *)sys_mmap(nullptr, 16 * PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    char *p = (char *)sys_mmap(nullptr, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK(mapped(s) && mapped(p));
    for (unsigned long i = 0; i < 16; i++)
        fill_page(page_at(s, i), 0);
    fill_page(page_at(p, 0), 1);
    fill_page(page_at(p, 1), 1);
    long long shared0 = ksm("pages_shared"), sharing0 = ksm("pages_sharing");
    CHECK(madvise(s, 16 * PG, MADV_MERGEABLE) == 0);
    CHECK(madvise(p, 2 * PG, MADV_MERGEABLE) == 0);
    wait_full_scans(3);
    // Only the private pair merged.
    CHECK(ksm("pages_shared") == shared0 + 1 && ksm("pages_sharing") == sharing0 + 1);
    for (unsigned long i = 0; i < 16; i++)
        CHECK(page_is(page_at(s, i), 0));
    CHECK(set_ksm("run", 2) > 0);
    CHECK(set_ksm("run", 0) > 0);
    return 0;
}

// ---- under memory pressure

long absent(const void *a, unsigned long pages)
{
    if (pages > sizeof vec || mincore(a, (long)pages * PG, vec) != 0)
        return -1;
    long n = 0;
    for (unsigned long i = 0; i < pages; i++)
        n += !(vec[i] & 1);
    return n;
}

// How many of the pages at a have swap entries (pagemap bit 62), or -1.
unsigned long long pm[PAGES];
long swapped_entries(const void *a, unsigned long pages)
{
    if (!proc_ready())
        return -1;
    long fd = sys_open("/proc/self/pagemap", O_RDONLY);
    if (fd < 0)
        return -1;
    long r = sys(__NR_pread64, fd, L(pm), (long)(pages * 8), (long)((unsigned long)a / PG * 8), 0);
    sys_close((int)fd);
    if (r != (long)(pages * 8))
        return -1;
    long n = 0;
    for (unsigned long i = 0; i < pages; i++)
        n += pm[i] >> 62 & 1;
    return n;
}

// Every frame that several pages of the area map is a merged page: an
// ordinary page mapped at two addresses would be out of reach of the
// reverse map from all but one of them (so never reclaimed or migrated).
bool frames_sound(char *a)
{
    if (!proc_ready())
        return false;
    long fd = sys_open("/proc/self/pagemap", O_RDONLY);
    if (fd < 0)
        return false;
    long r = sys(__NR_pread64, fd, L(pm), (long)(PAGES * 8), (long)((unsigned long)a / PG * 8), 0);
    sys_close((int)fd);
    long kf = sys_open("/proc/kpageflags", O_RDONLY);
    if (r != (long)(PAGES * 8) || kf < 0)
        return false;
    bool sound = true;
    constexpr unsigned long long PFN = (1ull << 55) - 1;
    for (unsigned long i = 0; i < PAGES && sound; i++) {
        if (!(pm[i] >> 63))
            continue;
        bool shared = false;
        for (unsigned long j = i + 1; j < PAGES && !shared; j++)
            shared = (pm[j] >> 63) && (pm[j] & PFN) == (pm[i] & PFN);
        if (!shared)
            continue;
        unsigned long long flags = 0;
        unsigned long long off = (pm[i] & PFN) * 8;
        sound = sys(__NR_pread64, kf, L(&flags), 8, (long)(unsigned long)off, (long)(unsigned long)(off >> 32)) == 8 &&
                (flags >> 21 & 1);
        if (!sound) {
            print_num("frame shared by pages of the area: ", (long)(pm[i] & PFN));
            print_num("its flags: ", (long)flags);
        }
    }
    sys_close((int)kf);
    return sound;
}

// Touches the RAM's worth of fresh anonymous memory, and lets it go.
bool squeeze(unsigned long pages)
{
    char *h = (char *)sys_mmap(nullptr, pages * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    if (!mapped(h))
        return false;
    for (unsigned long i = 0; i < pages; i++)
        page_at(h, i)[0] = (unsigned)i + 1;
    return sys_munmap(h, pages * PG) == 0;
}

// Squeezes until at least one of the area's merged pages went out with
// all its mappings (its entries became swap entries; the page may stay a
// while in the swap cache).  The merged pages are the oldest anonymous
// pages, the first the hog's faults push out: a few rounds at most.
bool pushed_out(char *a, unsigned long ram)
{
    long swapped = 0;
    for (int round = 0; round < 6 && (swapped = swapped_entries(a, PAGES)) < (long)PAGES; round++)
        if (!squeeze(ram + ram / 4))
            return false;
    print_num("swapped entries of the merged area: ", swapped);
    return swapped >= (long)HALF;
}

bool swap_partition_on()
{
    sys(__NR_swapoff, L(SWAPDEV));
    return make_block_node("tbd0p2", SWAPDEV) == 0 && write_swap_header(SWAPDEV) == 0 &&
           sys(__NR_swapon, L(SWAPDEV), 0) == 0;
}

// Merged pages pushed out by a hog come back intact, by faults and by
// swapoff (a merged page that left the swap cache comes back as a copy
// for every mapping but the first).
int merged_pages_swap_round_trip()
{
    sys_alarm(0); // the squeezes move many times the RAM through the disk
    CHECK(swap_partition_on());
    CHECK(ksm_running());
    char *a = two_patterns();
    CHECK(a);
    wait_full_scans(3);
    CHECK(counters_are(2, 510));
    CHECK(frames_sound(a));
    unsigned long ram = ram_pages();
    CHECK(ram > 0);
    long out0 = file_number("/proc/vmstat", "pswpout");
    // Back by faults first, then merged again and back by swapoff.
    for (int pass = 0; pass < 2; pass++) {
        // ksmd waits while pages go out: the merged pages stay as they are.
        CHECK(set_ksm("run", 0) > 0);
        CHECK(pushed_out(a, ram));
        CHECK(file_number("/proc/vmstat", "pswpout") > out0);
        if (pass == 0)
            CHECK(first_bad(a) == PAGES);
        else
            CHECK(sys(__NR_swapoff, L(SWAPDEV)) == 0);
        CHECK(absent(a, PAGES) == 0);
        CHECK(first_bad(a) == PAGES);
        CHECK(frames_sound(a));
        if (pass == 0) {
            CHECK(set_ksm("run", 1) > 0);
            wait_full_scans(3);
            CHECK(counters_are(2, 510));
        }
    }
    CHECK(set_ksm("run", 2) > 0);
    CHECK(first_bad(a) == PAGES);
    CHECK(set_ksm("run", 0) > 0);
    CHECK(sys_munmap(a, PAGES * PG) == 0);
    CHECK(!kernel_log_warned());
    return 0;
}

// ---- ksmd against faulting CPUs

constexpr int WORKERS = 4;
constexpr unsigned long WPAGES = 64;

// Odd pages of every worker hold one pattern, even pages the worker's own,
// rewritten in generations while ksmd merges (every write to a merged page
// breaks it again); every generation reads back as written.  Every fourth
// generation stays put over three full scans, enough for the worker's odd
// pages to be merged: the one that is first scanned only then records its
// checksums in one and merges in the next.
inline unsigned worker_pattern(long id, unsigned long i, unsigned gen)
{
    return i % 2 ? 7 : 8 + (unsigned)id * 64 + gen % 4;
}

bool worker_pages_are(char *a, long id, unsigned gen)
{
    for (unsigned long i = 0; i < WPAGES; i++)
        if (!page_is(page_at(a, i), worker_pattern(id, i, gen)))
            return false;
    return true;
}

int fault_worker(long id)
{
    char *a = (char *)sys_mmap(nullptr, WPAGES * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK(mapped(a));
    CHECK(madvise(a, WPAGES * PG, MADV_MERGEABLE) == 0);
    long long until = ksm("full_scans") + 8;
    for (unsigned gen = 0; ksm("full_scans") < until; gen++) {
        for (unsigned long i = 0; i < WPAGES; i++)
            fill_page(page_at(a, i), worker_pattern(id, i, gen));
        CHECK(worker_pages_are(a, id, gen));
        if (gen % 4 == 3) {
            wait_full_scans(3);
            // This worker's own odd pages alone make 31 more mappings of
            // one merged page.
            CHECK(ksm("pages_sharing") >= (long long)WPAGES / 2 - 1);
            CHECK(worker_pages_are(a, id, gen));
        }
    }
    return 0;
}

int merging_while_faulting()
{
    CHECK(ksm_running());
    long pid[WORKERS];
    for (int i = 0; i < WORKERS; i++)
        CHECK((pid[i] = spawn(fault_worker, i)) > 0);
    for (int i = 0; i < WORKERS; i++)
        CHECK(exited_with(reap(pid[i]), 0));
    CHECK(set_ksm("run", 2) > 0);
    CHECK(counters_are(0, 0));
    CHECK(set_ksm("run", 0) > 0);
    CHECK(!kernel_log_warned());
    return 0;
}

} // namespace

CASES({"merges_and_unmerges", merges_and_unmerges}, {"control_files_refuse", control_files_refuse},
      {"shared_mapping_not_merged", shared_mapping_not_merged},
      {"merging_while_faulting", merging_while_faulting},
      {"merged_pages_swap_round_trip", merged_pages_swap_round_trip});
