// The memory reports of /proc read the way tools parse them: /proc/vmstat,
// zoneinfo, buddyinfo, pagetypeinfo and slabinfo line by line, field by
// field.  Then slabinfo's write side (re-tuning a cache's stacks, what it
// refuses, and re-tuning while other CPUs use the cache), the dirty limit
// holding against a writer far faster than its disk, the flusher's
// estimate of the disk's write bandwidth, and laptop mode's deferred
// write-out.  The disk is tbd0, which the cases partition
// themselves; each request completes late (tbd.slow_us).
#include "runtime/ulib.h"

#include <uapi/tovix/blkdev_ioctl.h>

namespace {

char text[65536];
char text2[65536];

long ioctl(int fd, unsigned long cmd, long arg) { return sys(__NR_ioctl, fd, (long)cmd, arg); }

// ---- a small line scanner

struct scanner {
    const char *p;

    bool lit(const char *s)
    {
        size_t n = strlen(s);
        if (memcmp(p, s, n) != 0)
            return false;
        p += n;
        return true;
    }
    // A decimal number (with an optional '-'), no leading blanks.
    bool num(long *v)
    {
        bool neg = *p == '-';
        const char *q = neg ? p + 1 : p;
        if (*q < '0' || *q > '9')
            return false;
        long x = 0;
        while (*q >= '0' && *q <= '9')
            x = x * 10 + (*q++ - '0');
        p = q;
        *v = neg ? -x : x;
        return true;
    }
    // A number right-aligned in a field of at least `width` characters:
    // blanks, then digits, the whole at least width long (wider numbers
    // push the field out, as printf does).
    bool field(int width, long *v)
    {
        const char *start = p;
        while (*p == ' ')
            p++;
        if (!num(v))
            return false;
        return p - start >= width && (p - start == width || start[0] != ' ');
    }
    // A string right-aligned in `width` characters, compared with want.
    bool rfield(int width, const char *want)
    {
        int n = (int)strlen(want);
        for (int i = n; i < width; i++)
            if (*p++ != ' ')
                return false;
        return lit(want);
    }
    // A word (up to a blank or the end of the line) into out.
    bool word(char *out, size_t size)
    {
        size_t n = 0;
        while (*p && *p != ' ' && *p != '\n' && n + 1 < size)
            out[n++] = *p++;
        out[n] = '\0';
        return n > 0;
    }
    bool eol() { return *p == '\n' ? (p++, true) : false; }
    bool at_end() const { return *p == '\0'; }
};

bool streq_n(const char *a, const char *b, size_t n) { return memcmp(a, b, n) == 0 && b[n] == '\0'; }

constexpr const char *kVmstatNames[] = {
    "nr_free_pages", "nr_alloc_batch", "nr_inactive_anon", "nr_active_anon", "nr_inactive_file",
    "nr_active_file", "nr_unevictable", "nr_mlock", "nr_anon_pages", "nr_mapped", "nr_file_pages", "nr_dirty",
    "nr_writeback", "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_page_table_pages", "nr_kernel_stack",
    "nr_unstable", "nr_bounce", "nr_vmscan_write", "nr_vmscan_immediate_reclaim", "nr_writeback_temp",
    "nr_isolated_anon", "nr_isolated_file", "nr_shmem", "nr_dirtied", "nr_written", "workingset_refault",
    "workingset_activate", "workingset_nodereclaim", "nr_anon_transparent_hugepages", "nr_free_cma",
    "nr_dirty_threshold", "nr_dirty_background_threshold", "pgpgin", "pgpgout", "pswpin", "pswpout",
    "pgalloc_dma", "pgalloc_normal", "pgalloc_high", "pgalloc_movable", "pgfree", "pgactivate", "pgdeactivate",
    "pgfault", "pgmajfault", "pgrefill_dma", "pgrefill_normal", "pgrefill_high", "pgrefill_movable",
    "pgsteal_kswapd_dma", "pgsteal_kswapd_normal", "pgsteal_kswapd_high", "pgsteal_kswapd_movable",
    "pgsteal_direct_dma", "pgsteal_direct_normal", "pgsteal_direct_high", "pgsteal_direct_movable",
    "pgscan_kswapd_dma", "pgscan_kswapd_normal", "pgscan_kswapd_high", "pgscan_kswapd_movable",
    "pgscan_direct_dma", "pgscan_direct_normal", "pgscan_direct_high", "pgscan_direct_movable",
    "pgscan_direct_throttle", "pginodesteal", "slabs_scanned", "kswapd_inodesteal",
    "kswapd_low_wmark_hit_quickly", "kswapd_high_wmark_hit_quickly", "pageoutrun", "allocstall", "pgrotated",
    "drop_pagecache", "drop_slab", "pgmigrate_success", "pgmigrate_fail", "compact_migrate_scanned",
    "compact_free_scanned", "compact_isolated", "compact_stall", "compact_fail", "compact_success",
    "htlb_buddy_alloc_success", "htlb_buddy_alloc_fail", "unevictable_pgs_culled", "unevictable_pgs_scanned",
    "unevictable_pgs_rescued", "unevictable_pgs_mlocked", "unevictable_pgs_munlocked",
    "unevictable_pgs_cleared", "unevictable_pgs_stranded",
};
constexpr int kVmstatItems = sizeof(kVmstatNames) / sizeof(kVmstatNames[0]);
static_assert(kVmstatItems == 95);
constexpr int kZoneCounters = 32;

constexpr const char *kMigrateTypes[] = {"Unmovable", "Reclaimable", "Movable", "Reserve", "Isolate"};
constexpr int kMigrateTypeCount = 5;
constexpr int kOrders = 11;

// The zones a report printed, in order (names as printed, without padding).
struct zone_list {
    char name[8][16];
    int count;
};

bool zone_header(scanner &s, zone_list *zones, bool trailing_blank)
{
    long node;
    if (!s.lit("Node ") || !s.num(&node) || node != 0 || !s.lit(", zone "))
        return false;
    // "%8s": right-aligned in eight characters.
    const char *start = s.p;
    while (*s.p == ' ')
        s.p++;
    char name[16];
    if (!s.word(name, sizeof name) || s.p - start < 8)
        return false;
    if (trailing_blank && !s.lit(" "))
        return false;
    if (zones->count >= 8)
        return false;
    memcpy(zones->name[zones->count++], name, sizeof name);
    return true;
}

// ---- /proc/vmstat

int vmstat_has_its_95_counters_in_order()
{
    CHECK(read_file("/proc/vmstat", text, sizeof text) > 0);
    scanner s{text};
    for (int i = 0; i < kVmstatItems; i++) {
        CHECK(s.lit(kVmstatNames[i]) && s.lit(" "));
        long v;
        CHECK(s.num(&v) && v >= 0);
        CHECK(s.eol());
    }
    CHECK(s.at_end());
    // The dirty thresholds are pages; the background one never reaches the
    // other.
    long dirty = file_number("/proc/vmstat", "nr_dirty_threshold");
    long bg = file_number("/proc/vmstat", "nr_dirty_background_threshold");
    CHECK(dirty > 0 && bg > 0 && bg < dirty);
    return 0;
}

// ---- /proc/zoneinfo

// Parses zoneinfo into zones; cpu_blocks counts the per-CPU blocks of the
// first zone; threshold_sum adds up every "vm stats threshold".
int parse_zoneinfo(zone_list *zones, int *cpu_blocks, long *threshold_sum)
{
    CHECK(read_file("/proc/zoneinfo", text, sizeof text) > 0);
    scanner s{text};
    zones->count = 0;
    *cpu_blocks = 0;
    *threshold_sum = 0;
    while (!s.at_end()) {
        CHECK(zone_header(s, zones, false));
        long v[8];
        CHECK(s.lit("\n  pages free     ") && s.num(&v[0]));
        CHECK(s.lit("\n        min      ") && s.num(&v[1]));
        CHECK(s.lit("\n        low      ") && s.num(&v[2]));
        CHECK(s.lit("\n        high     ") && s.num(&v[3]));
        CHECK(s.lit("\n        scanned  ") && s.num(&v[4]));
        CHECK(s.lit("\n        spanned  ") && s.num(&v[5]));
        CHECK(s.lit("\n        present  ") && s.num(&v[6]));
        CHECK(s.lit("\n        managed  ") && s.num(&v[7]));
        // Watermarks rise; a zone holds what it spans at most.
        CHECK(v[1] <= v[2] && v[2] <= v[3]);
        CHECK(v[7] <= v[6] && v[6] <= v[5] && v[6] > 0);
        for (int i = 0; i < kZoneCounters; i++) {
            CHECK(s.lit("\n    "));
            // "%-12s %lu": the name left-aligned in twelve characters.
            const char *name = kVmstatNames[i];
            CHECK(s.lit(name));
            for (int pad = (int)strlen(name); pad < 12; pad++)
                CHECK(s.lit(" "));
            long c;
            CHECK(s.lit(" ") && s.num(&c) && c >= 0);
        }
        long p;
        CHECK(s.lit("\n        protection: (") && s.num(&p));
        for (int i = 1; i < 4; i++)
            CHECK(s.lit(", ") && s.num(&p));
        CHECK(s.lit(")\n  pagesets"));
        int cpus = 0;
        while (s.lit("\n    cpu: ")) {
            long cpu, count, high, batch, thr;
            CHECK(s.num(&cpu) && cpu >= 0);
            CHECK(s.lit("\n              count: ") && s.num(&count));
            CHECK(s.lit("\n              high:  ") && s.num(&high));
            CHECK(s.lit("\n              batch: ") && s.num(&batch));
            CHECK(s.lit("\n  vm stats threshold: ") && s.num(&thr));
            // Deltas are signed bytes: the threshold stays below 128.
            CHECK(thr >= 0 && thr <= 125);
            *threshold_sum += thr;
            cpus++;
        }
        CHECK(cpus > 0);
        if (zones->count == 1)
            *cpu_blocks = cpus;
        else
            CHECK(cpus == *cpu_blocks);
        long unrecl, start_pfn, ratio;
        CHECK(s.lit("\n  all_unreclaimable: ") && s.num(&unrecl) && (unrecl == 0 || unrecl == 1));
        CHECK(s.lit("\n  start_pfn:         ") && s.num(&start_pfn));
        CHECK(s.lit("\n  inactive_ratio:    ") && s.num(&ratio) && ratio >= 1);
        CHECK(s.eol());
    }
    CHECK(zones->count > 0);
    return 0;
}

int zoneinfo_parses_zone_by_zone()
{
    zone_list zones;
    int cpus;
    long thr;
    CHECK(parse_zoneinfo(&zones, &cpus, &thr) == 0);
    // Node 0's zones in their order; DMA comes first.
    CHECK(streq(zones.name[0], "DMA"));
    return 0;
}

// ---- /proc/buddyinfo

int buddyinfo_has_eleven_orders_per_zone()
{
    zone_list info, buddy{};
    int cpus;
    long thr;
    CHECK(parse_zoneinfo(&info, &cpus, &thr) == 0);
    CHECK(read_file("/proc/buddyinfo", text, sizeof text) > 0);
    scanner s{text};
    while (!s.at_end()) {
        CHECK(zone_header(s, &buddy, true));
        for (int order = 0; order < kOrders; order++) {
            long v;
            CHECK(s.field(6, &v) && v >= 0 && s.lit(" "));
        }
        CHECK(s.eol());
    }
    // The same zones as zoneinfo: those with present pages.
    CHECK(buddy.count == info.count);
    for (int i = 0; i < buddy.count; i++)
        CHECK(streq(buddy.name[i], info.name[i]));
    return 0;
}

// ---- /proc/pagetypeinfo

int pagetypeinfo_has_free_lists_and_block_counts()
{
    zone_list info;
    int cpus;
    long thr;
    CHECK(parse_zoneinfo(&info, &cpus, &thr) == 0);
    // Spanned pages per zone, for the block counts below.
    long spanned[8] = {};
    {
        scanner z{text};
        for (int i = 0; i < info.count; i++) {
            while (!z.lit("\n        spanned  "))
                z.p++;
            CHECK(z.num(&spanned[i]));
        }
    }

    CHECK(read_file("/proc/pagetypeinfo", text, sizeof text) > 0);
    scanner s{text};
    long order, per_block;
    // PAE: a page block is a 2 MiB huge page's worth.
    CHECK(s.lit("Page block order: ") && s.num(&order) && order == 9 && s.eol());
    CHECK(s.lit("Pages per block:  ") && s.num(&per_block) && per_block == 512 && s.eol());
    CHECK(s.eol());
    // "%-43s " then "%6d " per order.
    const char *title = "Free pages count per migrate type at order";
    CHECK(s.lit(title));
    for (int pad = (int)strlen(title); pad < 43; pad++)
        CHECK(s.lit(" "));
    CHECK(s.lit(" "));
    for (int o = 0; o < kOrders; o++) {
        long v;
        CHECK(s.field(6, &v) && v == o && s.lit(" "));
    }
    CHECK(s.eol());
    for (int z = 0; z < info.count; z++) {
        for (int mt = 0; mt < kMigrateTypeCount; mt++) {
            long node;
            // "Node %4d, zone %8s, type %12s ".
            CHECK(s.lit("Node ") && s.field(4, &node) && node == 0 && s.lit(", zone "));
            CHECK(s.rfield(8, info.name[z]) && s.lit(", type "));
            CHECK(s.rfield(12, kMigrateTypes[mt]) && s.lit(" "));
            for (int o = 0; o < kOrders; o++) {
                long v;
                CHECK(s.field(6, &v) && v >= 0 && s.lit(" "));
            }
            CHECK(s.eol());
        }
    }
    CHECK(s.eol());
    const char *blocks_title = "Number of blocks type ";
    CHECK(s.lit(blocks_title));
    for (int pad = (int)strlen(blocks_title); pad < 23; pad++)
        CHECK(s.lit(" "));
    for (int mt = 0; mt < kMigrateTypeCount; mt++)
        CHECK(s.rfield(12, kMigrateTypes[mt]) && s.lit(" "));
    CHECK(s.eol());
    zone_list again{};
    for (int z = 0; z < info.count; z++) {
        CHECK(zone_header(s, &again, true));
        CHECK(streq(again.name[z], info.name[z]));
        long total = 0;
        for (int mt = 0; mt < kMigrateTypeCount; mt++) {
            long v;
            CHECK(s.field(12, &v) && v >= 0 && s.lit(" "));
            total += v;
        }
        // Every block that starts inside the zone, no more.
        CHECK(total >= 1 && total <= spanned[z] / per_block + 1);
        CHECK(s.eol());
    }
    CHECK(s.at_end());
    return 0;
}

// ---- /proc/slabinfo

struct slab_line {
    char name[40];
    long active_objs, num_objs, objsize, objperslab, pagesperslab;
    long limit, batchcount, shared;
    long active_slabs, num_slabs, shared_avail;
};

// One cache line of slabinfo, in the exact widths of its format.
bool parse_slab_line(scanner &s, slab_line *l)
{
    // "%-17s": the name left-aligned in seventeen characters.
    const char *start = s.p;
    if (!s.word(l->name, sizeof l->name))
        return false;
    while (*s.p == ' ' && s.p - start < 17)
        s.p++;
    if (s.p - start < 17 && *s.p != ' ')
        return false;
    return s.lit(" ") && s.field(6, &l->active_objs) && s.lit(" ") && s.field(6, &l->num_objs) && s.lit(" ") &&
           s.field(6, &l->objsize) && s.lit(" ") && s.field(4, &l->objperslab) && s.lit(" ") &&
           s.field(4, &l->pagesperslab) && s.lit(" : tunables ") && s.field(4, &l->limit) && s.lit(" ") &&
           s.field(4, &l->batchcount) && s.lit(" ") && s.field(4, &l->shared) && s.lit(" : slabdata ") &&
           s.field(6, &l->active_slabs) && s.lit(" ") && s.field(6, &l->num_slabs) && s.lit(" ") &&
           s.field(6, &l->shared_avail) && s.eol();
}

const char kSlabHeader[] =
    "slabinfo - version: 2.1\n"
    "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>"
    " : tunables <limit> <batchcount> <sharedfactor>"
    " : slabdata <active_slabs> <num_slabs> <sharedavail>\n";

// Finds the line of a cache in a slabinfo text.
bool find_cache(const char *buf, const char *name, slab_line *out)
{
    scanner s{buf};
    if (!s.lit(kSlabHeader))
        return false;
    size_t n = strlen(name);
    while (!s.at_end()) {
        slab_line l;
        if (!parse_slab_line(s, &l))
            return false;
        if (streq_n(name, l.name, n) && strlen(l.name) == n) {
            *out = l;
            return true;
        }
    }
    return false;
}

// The stack sizes a cache is given from its object size.
void auto_tunables(long size, long cpus, long *limit, long *shared)
{
    if (size > 131072)
        *limit = 1;
    else if (size > 4096)
        *limit = 8;
    else if (size > 1024)
        *limit = 24;
    else if (size > 256)
        *limit = 54;
    else
        *limit = 120;
    *shared = size <= 4096 && cpus > 1 ? 8 : 0;
}

int online_cpus()
{
    zone_list z;
    int cpus;
    long thr;
    return parse_zoneinfo(&z, &cpus, &thr) == 0 ? cpus : -1;
}

int slabinfo_lines_add_up()
{
    int cpus = online_cpus();
    CHECK(cpus > 0);
    CHECK(read_file("/proc/slabinfo", text, sizeof text) > 0);
    scanner s{text};
    CHECK(s.lit(kSlabHeader));
    int caches = 0;
    bool seen32 = false, seen64 = false;
    while (!s.at_end()) {
        slab_line l;
        CHECK(parse_slab_line(s, &l));
        caches++;
        CHECK(l.active_objs <= l.num_objs && l.active_slabs <= l.num_slabs);
        CHECK(l.num_objs == l.num_slabs * l.objperslab);
        CHECK(l.objperslab >= 1 && l.objsize >= 16);
        CHECK(l.pagesperslab >= 1 && (l.pagesperslab & (l.pagesperslab - 1)) == 0);
        CHECK(l.objsize * l.objperslab <= l.pagesperslab * 4096);
        // Nothing has re-tuned a cache yet: every one has the sizes its
        // object size gives.
        long limit, shared;
        auto_tunables(l.objsize, cpus, &limit, &shared);
        CHECK(l.limit == limit && l.batchcount == (limit + 1) / 2);
        // shared is 8 only with two possible CPUs: a machine may have
        // more possible than online ones.
        CHECK(l.shared == shared || (cpus == 1 && l.shared == 8 && l.objsize <= 4096));
        CHECK(l.shared_avail <= l.shared * l.batchcount);
        CHECK(!streq(l.name, "kmalloc-ac") && !streq(l.name, "kmalloc-node"));
        seen32 |= streq(l.name, "kmalloc-32");
        seen64 |= streq(l.name, "kmalloc-64");
    }
    CHECK(caches > 20 && seen32 && seen64);
    return 0;
}

// Read a few bytes at a time, the file continues where it stopped: the
// header comes once, at the start, and every line is whole.
int slabinfo_header_only_at_the_start()
{
    CHECK(proc_ready());
    long fd = sys_open("/proc/slabinfo", O_RDONLY);
    CHECK(fd >= 0);
    size_t n = 0;
    for (;;) {
        CHECK(n + 7 < sizeof text2);
        long got = sys_read((int)fd, text2 + n, 7);
        CHECK(got >= 0);
        if (got == 0)
            break;
        n += (size_t)got;
    }
    text2[n] = '\0';
    sys_close((int)fd);
    scanner s{text2};
    CHECK(s.lit(kSlabHeader));
    int lines = 0;
    while (!s.at_end()) {
        slab_line l;
        CHECK(parse_slab_line(s, &l));
        lines++;
    }
    CHECK(lines > 20);
    return 0;
}

long write_slabinfo(const char *s, size_t len)
{
    long fd = sys_open("/proc/slabinfo", O_WRONLY);
    if (fd < 0)
        return fd;
    long r = sys_write((int)fd, s, len);
    sys_close((int)fd);
    return r;
}
long write_slabinfo(const char *s) { return write_slabinfo(s, strlen(s)); }

bool tunables_are(const char *cache, long limit, long batchcount, long shared)
{
    slab_line l;
    return read_file("/proc/slabinfo", text, sizeof text) > 0 && find_cache(text, cache, &l) &&
           l.limit == limit && l.batchcount == batchcount && l.shared == shared;
}

int slabinfo_write_retunes_a_cache()
{
    CHECK(proc_ready());
    slab_line before;
    CHECK(read_file("/proc/slabinfo", text, sizeof text) > 0 && find_cache(text, "kmalloc-96", &before));

    CHECK(write_slabinfo("kmalloc-96 32 16 2") == 18);
    CHECK(tunables_are("kmalloc-96", 32, 16, 2));

    struct row {
        const char *text;
        long result;
    };
    char long_text[130];
    memset(long_text, ' ', sizeof long_text);
    memcpy(long_text, "kmalloc-96 8 4 0", 16);
    const row rows[] = {
        // Values that make no stack change nothing, and succeed.
        {"kmalloc-96 0 0 0", 16},
        {"kmalloc-96 4 8 0", 16},
        {"kmalloc-96 8 4 -1", 17},
        // Stacks no allocation can hold: refused, nothing changed.
        {"kmalloc-96 2147483647 1 0", -ENOMEM},
        {"kmalloc-96 2147483647 2147483647 0", -ENOMEM},
        {"kmalloc-96 32 16 2147483647", -ENOMEM},
        {"kmalloc-96 65536 65536 65536", -ENOMEM},
        // Malformed, or no such cache.
        {"no-such-cache 8 4 0", -EINVAL},
        {"kmalloc-96", -EINVAL},
        {"kmalloc-96 8 4", -EINVAL},
        {"kmalloc-96 eight 4 0", -EINVAL},
        {"kmalloc-9 8 4 0", -EINVAL},
    };
    for (const row &r : rows) {
        long got = write_slabinfo(r.text);
        if (got != r.result) {
            print(r.text);
            print_num(": got", got);
        }
        CHECK(got == r.result);
        CHECK(tunables_are("kmalloc-96", 32, 16, 2));
    }
    // 128 bytes are taken (trailing blanks after the numbers), 129 not.
    CHECK(write_slabinfo(long_text, 128) == 128);
    CHECK(tunables_are("kmalloc-96", 8, 4, 0));
    CHECK(write_slabinfo(long_text, 129) == -EINVAL);
    CHECK(tunables_are("kmalloc-96", 8, 4, 0));

    // The cache still serves and takes objects with its small stacks:
    // opening /proc files allocates from the small classes.
    for (int i = 0; i < 50; i++)
        CHECK(read_file("/proc/slabinfo", text, sizeof text) > 0);

    // Back to what it had.
    char restore[64] = "kmalloc-96 ";
    char num[24];
    size_t at = strlen(restore);
    const long values[] = {before.limit, before.batchcount, before.shared};
    for (long v : values) {
        utoa((unsigned long)v, num);
        memcpy(restore + at, num, strlen(num));
        at += strlen(num);
        restore[at++] = ' ';
    }
    restore[at] = '\0';
    CHECK(write_slabinfo(restore) == (long)at);
    CHECK(tunables_are("kmalloc-96", before.limit, before.batchcount, before.shared));
    return 0;
}

int as_nobody(void *)
{
    if (sys(__NR_setuid, 65534) != 0)
        return 2;
    if (sys_open("/proc/slabinfo", O_RDONLY) != -EACCES)
        return 3;
    if (sys_open("/proc/slabinfo", O_WRONLY) != -EACCES)
        return 4;
    // The reports of 0444 stay readable.
    if (sys_open("/proc/vmstat", O_RDONLY) < 0)
        return 5;
    return 0;
}

int slabinfo_is_root_only()
{
    CHECK(proc_ready());
    CHECK(exited_with(in_child(as_nobody), 0));
    return 0;
}

// Re-tuning swaps every CPU's stack while the other CPUs allocate and free
// from the same caches: files opened and closed take a "filp" and a
// "names_cache" object each.  Nothing may be lost or counted twice.
struct churn_state {
    volatile int stop;
    volatile long rounds[4];
};

int churn_files(long arg)
{
    auto *st = (churn_state *)((long)arg & ~3l);
    int me = (int)(arg & 3);
    while (!st->stop) {
        long fd = sys_open("/proc/vmstat", O_RDONLY);
        if (fd < 0)
            return 2;
        sys_close((int)fd);
        st->rounds[me] = st->rounds[me] + 1;
    }
    return 0;
}

bool write_tunables(const char *cache, long limit, long batchcount, long shared)
{
    char cmd[80], num[24];
    size_t at = strlen(cache);
    memcpy(cmd, cache, at);
    const long values[] = {limit, batchcount, shared};
    for (long v : values) {
        cmd[at++] = ' ';
        utoa((unsigned long)v, num);
        memcpy(cmd + at, num, strlen(num));
        at += strlen(num);
    }
    cmd[at] = '\0';
    return write_slabinfo(cmd) == (long)at;
}

int slabinfo_retuning_under_load()
{
    CHECK(proc_ready());
    const char *caches[] = {"filp", "names_cache"};
    slab_line before[2];
    CHECK(read_file("/proc/slabinfo", text, sizeof text) > 0);
    for (int c = 0; c < 2; c++)
        CHECK(find_cache(text, caches[c], &before[c]));

    auto *st = (churn_state *)sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    CHECK((long)st > 0 || (long)st < -4095);
    long pids[2];
    for (int i = 0; i < 2; i++) {
        pids[i] = spawn(churn_files, (long)st | i);
        CHECK(pids[i] > 0);
    }
    struct setting {
        long limit, batchcount, shared;
    };
    const setting settings[] = {{1, 1, 0}, {16, 8, 4}, {120, 60, 8}, {4, 2, 1}, {60, 30, 0}};
    // Both children churn before the first re-tuning: on a busy host the
    // hundred writes could otherwise all be done before either has run.
    // (A child that cannot open the file never counts: the bound ends the
    // wait, and the check after the loop reports it.)
    for (long spins = 0; (st->rounds[0] == 0 || st->rounds[1] == 0) && spins < 1000000; spins++)
        sys_yield();
    for (int round = 0; round < 100; round++) {
        const setting &t = settings[round % 5];
        for (const char *cache : caches)
            CHECK(write_tunables(cache, t.limit, t.batchcount, t.shared));
    }
    st->stop = 1;
    for (long pid : pids)
        CHECK(exited_with(reap(pid), 0));
    CHECK(st->rounds[0] > 0 && st->rounds[1] > 0);

    for (int c = 0; c < 2; c++)
        CHECK(write_tunables(caches[c], before[c].limit, before[c].batchcount, before[c].shared));
    // The counts still add up, and the caches hold what they held: the
    // churning children closed every file they opened.
    CHECK(read_file("/proc/slabinfo", text, sizeof text) > 0);
    for (int c = 0; c < 2; c++) {
        slab_line now;
        CHECK(find_cache(text, caches[c], &now));
        CHECK(now.limit == before[c].limit && now.batchcount == before[c].batchcount &&
              now.shared == before[c].shared);
        CHECK(now.active_objs <= now.num_objs && now.num_objs == now.num_slabs * now.objperslab);
    }
    return 0;
}

// ---- the dirty limit against a fast writer

constexpr long kPage = 4096;
constexpr long kWriteBytes = 32l << 20;
constexpr long kChunk = 64 * 1024;
alignas(4096) char chunk[kChunk];

// The disk (tbd.size_mb=40) gets a small first partition and a second of
// 38 MiB: the writer's target.
int partition_tbd0()
{
    CHECK(make_block_node("tbd0", "/tmp/tbd0") == 0);
    long fd = sys_open("/tmp/tbd0", O_RDWR);
    CHECK(fd >= 0);
    alignas(512) static unsigned char mbr[512];
    memset(mbr, 0, sizeof mbr);
    auto entry = [](int i, unsigned char type, unsigned int start, unsigned int size) {
        unsigned char *e = mbr + 446 + 16 * i;
        e[4] = type;
        for (int b = 0; b < 4; b++) {
            e[8 + b] = (unsigned char)(start >> (8 * b));
            e[12 + b] = (unsigned char)(size >> (8 * b));
        }
    };
    entry(0, 0x83, 2048, 2048);
    entry(1, 0x83, 4096, 38 * 2048);
    mbr[510] = 0x55;
    mbr[511] = 0xaa;
    CHECK(sys(__NR_pwrite64, fd, L(mbr), 512, 0, 0) == 512);
    CHECK(sys(__NR_fsync, fd) == 0);
    CHECK(ioctl((int)fd, BLKRRPART, 0) == 0);
    sys_close((int)fd);
    CHECK(make_block_node("tbd0p2", "/tmp/tbd0p2") == 0);
    return 0;
}

// The highest figures a series of snapshots saw: nr_dirty, and nr_dirty
// with nr_writeback (what the throttle holds under the limit: pages the
// flusher has taken stay counted until the disk has them).
struct dirty_peaks {
    long dirty;
    long dirty_and_writeback;
};

struct dirty_watch {
    volatile int done;
    volatile long snapshots;
    dirty_peaks peaks;
};

// One snapshot of /proc/vmstat, both numbers from the same read.
bool take_snapshot(char *buf, size_t size, dirty_peaks *peaks)
{
    if (read_file("/proc/vmstat", buf, size) <= 0)
        return false;
    long dirty = -1, writeback = -1;
    for (const char *p = buf; *p;) {
        scanner s{p};
        long v;
        if (s.lit("nr_dirty ") && s.num(&v))
            dirty = v;
        s.p = p;
        if (s.lit("nr_writeback ") && s.num(&v))
            writeback = v;
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    if (dirty < 0 || writeback < 0)
        return false;
    if (dirty > peaks->dirty)
        peaks->dirty = dirty;
    if (dirty + writeback > peaks->dirty_and_writeback)
        peaks->dirty_and_writeback = dirty + writeback;
    return true;
}

int watch_dirty(long arg)
{
    auto *w = (dirty_watch *)arg;
    static char buf[8192];
    dirty_peaks peaks{0, 0};
    while (!w->done) {
        if (!take_snapshot(buf, sizeof buf, &peaks))
            return 2;
        w->snapshots = w->snapshots + 1;
    }
    w->peaks = peaks;
    return 0;
}

int dirty_limit_holds_against_a_fast_writer()
{
    CHECK(proc_ready());
    CHECK(partition_tbd0() == 0);

    CHECK(write_number_file("/proc/sys/vm/dirty_bytes", 1 << 20) > 0);
    CHECK(read_number_file("/proc/sys/vm/dirty_ratio") == 0);
    long thresh = file_number("/proc/vmstat", "nr_dirty_threshold");
    long bg = file_number("/proc/vmstat", "nr_dirty_background_threshold");
    // 1 MiB in pages; the background threshold is below it.
    CHECK(thresh == (1 << 20) / kPage);
    CHECK(bg > 0 && bg < thresh);

    // What the reports may lag behind the truth: every CPU's unfolded
    // delta of every zone.
    zone_list zones;
    int cpus;
    long drift;
    CHECK(parse_zoneinfo(&zones, &cpus, &drift) == 0);
    // A writer is stopped once dirty pages reach the limit; it checks
    // after at most its allowance of pages, which the throttle keeps to
    // the 32-page poll interval near the limit.
    long margin = 32 + drift;

    long written_before = file_number("/proc/vmstat", "nr_written");
    auto *w = (dirty_watch *)sys_mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    CHECK((long)w > 0 || (long)w < -4095);
    long watcher = spawn(watch_dirty, (long)w);
    CHECK(watcher > 0);

    long fd = sys_open("/tmp/tbd0p2", O_WRONLY);
    CHECK(fd >= 0);
    dirty_peaks own{0, 0};
    for (long off = 0; off < kWriteBytes; off += kChunk) {
        for (long i = 0; i < kChunk; i += kPage)
            chunk[i] = (char)((off + i) / kPage);
        CHECK(sys_write((int)fd, chunk, kChunk) == kChunk);
        CHECK(take_snapshot(text, sizeof text, &own));
    }
    CHECK(sys(__NR_fsync, fd) == 0);
    sys_close((int)fd);
    w->done = 1;
    CHECK(exited_with(reap(watcher), 0));

    long written = file_number("/proc/vmstat", "nr_written") - written_before;
    long after = file_number("/proc/vmstat", "nr_dirty");
    print_num("dirty: threshold pages ", thresh);
    print_num("dirty: background pages ", bg);
    print_num("dirty: allowed margin ", margin);
    print_num("dirty: writer's highest nr_dirty ", own.dirty);
    print_num("dirty: writer's highest nr_dirty + nr_writeback ", own.dirty_and_writeback);
    print_num("dirty: watcher's highest nr_dirty ", w->peaks.dirty);
    print_num("dirty: watcher's highest nr_dirty + nr_writeback ", w->peaks.dirty_and_writeback);
    print_num("dirty: watcher's snapshots ", w->snapshots);
    print_num("dirty: pages written ", written);
    print_num("dirty: nr_dirty after fsync ", after);

    // Every page went to the disk (as far as the counters have caught
    // up).  The writer did run past the background threshold: the
    // flusher starts only above it, and only the disk's completions take
    // pages off the sum.
    CHECK(written >= kWriteBytes / kPage - drift);
    CHECK(own.dirty_and_writeback >= bg);
    const dirty_peaks seen[] = {own, w->peaks};
    for (const dirty_peaks &p : seen) {
        CHECK(p.dirty <= thresh + margin);
        CHECK(p.dirty_and_writeback <= thresh + margin);
    }
    CHECK(after <= drift);

    CHECK(write_number_file("/proc/sys/vm/dirty_ratio", 20) > 0);
    return 0;
}

// ---- the flusher measures the disk

// Guest time in milliseconds.
long now_ms()
{
    timespec ts{};
    sys(__NR_clock_gettime, 1, L(&ts));
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The debugfs statistics of tbd0's backing device ("MAJOR:MINOR").
bool bdi_stats_path(char *path, size_t size)
{
    static char dev[32];
    if (read_file("/tmp/sys/class/block/tbd0/dev", dev, sizeof dev) <= 0)
        return false;
    size_t n = 0;
    while (dev[n] && dev[n] != '\n')
        n++;
    dev[n] = 0;
    const char *parts[] = {"/tmp/dbg/bdi/", dev, "/stats"};
    size_t len = 0;
    for (const char *part : parts)
        for (const char *c = part; *c && len + 1 < size; c++)
            path[len++] = *c;
    path[len] = 0;
    return len + 1 < size;
}

// A writer that stays well below the throttle's free-run ceiling never
// samples the disk itself: the write-bandwidth estimate in the device's
// statistics can only follow the disk through the flusher.  The disk is
// made slow enough that its real rate lies far below the estimate: at
// most kInFlight one-page requests, each completing kSlowUs late.  The
// flusher writes the pages out in the background, a chunk of 1024 pages
// a pass (the dirty threshold sets the chunk), and samples the disk after
// each pass; the first sample after the idle disk only sets the start.
// The estimate moves from where it stood towards the rate the written
// pages over guest time show.  Only how far it moves and where it ends
// are checked, against the disk's own figures: a slow host stretches both
// alike.
int flusher_measures_the_disk()
{
    constexpr long kPages = 2048;
    constexpr long kInFlight = 4;
    constexpr long kSlowUs = 20000;
    // kB per second the disk can take at the most (a delay ends on a
    // tick: up to one tick early).
    constexpr long kDiskLimit = kInFlight * (kPage / 1024) * 1000000 / (kSlowUs - 4000);

    CHECK(proc_ready());
    CHECK(partition_tbd0() == 0);
    sys_mkdir("/tmp/dbg", 0755);
    long m = sys(__NR_mount, L("none"), L("/tmp/dbg"), L("debugfs"), 0, 0);
    CHECK(m == 0 || m == -EBUSY);
    static char stats[128];
    CHECK(bdi_stats_path(stats, sizeof stats));
    const char *nr_requests = "/tmp/sys/class/block/tbd0/queue/nr_requests";
    const char *max_kb = "/tmp/sys/class/block/tbd0/queue/max_sectors_kb";
    const char *slow = "/tmp/dbg/tbd/tbd0/slow_us";
    long long old_requests = read_number_file(nr_requests);
    long long old_max_kb = read_number_file(max_kb);
    long long old_slow = read_number_file(slow);
    CHECK(old_requests > 0 && old_max_kb > 0 && old_slow >= 0);
    CHECK(write_number_file(nr_requests, kInFlight) > 0);
    CHECK(write_number_file(max_kb, kPage / 1024) > 0);
    CHECK(write_number_file(slow, kSlowUs) > 0);
    CHECK(read_number_file(nr_requests) == kInFlight);
    // 6144 pages: the flusher's chunk is 1024 pages, and the writer's
    // 2048 dirty pages stay below half of it, where the throttle lets it
    // run free.  The flusher starts at once.
    CHECK(write_number_file("/proc/sys/vm/dirty_bytes", 24l << 20) > 0);
    CHECK(write_number_file("/proc/sys/vm/dirty_background_bytes", 16 * kPage) > 0);
    CHECK(file_number("/proc/vmstat", "nr_dirty_threshold") == (24l << 20) / kPage);

    long bw_before = file_number(stats, "BdiWriteBandwidth");
    long written_before = file_number(stats, "BdiWritten");
    CHECK(bw_before > 0 && written_before >= 0);
    CHECK(bw_before >= 8 * kDiskLimit);

    long fd = sys_open("/tmp/tbd0p2", O_WRONLY);
    CHECK(fd >= 0);
    long start = now_ms();
    for (long i = 0; i < kPages; i++) {
        chunk[0] = (char)i;
        CHECK(sys(__NR_pwrite64, fd, L(chunk), kPage, i * kPage, 0) == kPage);
    }
    // Held open: the last close of a block device writes its cache out
    // itself, past the flusher.  Done once nearly every page is on the
    // disk (the device's counters are summed lazily across CPUs) and
    // nothing more has come for a second.
    long written = 0, last = start;
    for (int i = 0; i < 1200; i++) {
        long now = now_ms();
        long w = file_number(stats, "BdiWritten") - written_before;
        if (w != written) {
            written = w;
            last = now;
        }
        if (written >= (kPages - 64) * (kPage / 1024) && now - last >= 1000)
            break;
        sleep_ms(100);
    }
    long bw = file_number(stats, "BdiWriteBandwidth");
    sys_close((int)fd);
    long rate = written * 1000 / (last - start + 1);
    print_num("bandwidth: estimate before, kB/s ", bw_before);
    print_num("bandwidth: kB written ", written);
    print_num("bandwidth: guest ms ", last - start);
    print_num("bandwidth: disk's rate, kB/s ", rate);
    print_num("bandwidth: estimate after, kB/s ", bw);

    CHECK(written >= (kPages - 64) * (kPage / 1024));
    CHECK(rate > 0 && rate <= kDiskLimit);
    // Half way or more from the old estimate to the disk's rate, and not
    // far below it.
    CHECK(bw - rate <= (bw_before - rate) / 2);
    CHECK(bw >= rate / 4);

    CHECK(write_number_file("/proc/sys/vm/dirty_ratio", 20) > 0);
    CHECK(write_number_file("/proc/sys/vm/dirty_background_ratio", 10) > 0);
    CHECK(write_number_file(slow, old_slow) > 0);
    CHECK(write_number_file(max_kb, old_max_kb) > 0);
    CHECK(write_number_file(nr_requests, old_requests) > 0);
    return 0;
}

// ---- laptop mode: dirty pages wait for the disk to be busy anyway

// With the periodic flush off and too few dirty pages for background
// write-back, nothing writes them until a request of the disk completes;
// then, once the disk has been quiet for laptop_mode seconds, all of them
// go out together.
int laptop_mode_writes_after_disk_activity()
{
    CHECK(proc_ready());
    CHECK(partition_tbd0() == 0);
    CHECK(make_block_node("tbd0p1", "/tmp/tbd0p1") == 0);
    zone_list zones;
    int cpus;
    long drift;
    CHECK(parse_zoneinfo(&zones, &cpus, &drift) == 0);
    // The ratios this case's threshold is figured from, whatever a case
    // before it left (one that failed leaves its own limits behind).
    CHECK(write_number_file("/proc/sys/vm/dirty_ratio", 20) > 0);
    CHECK(write_number_file("/proc/sys/vm/dirty_background_ratio", 10) > 0);
    CHECK(write_number_file("/proc/sys/vm/dirty_writeback_centisecs", 0) > 0);
    CHECK(write_number_file("/proc/sys/vm/laptop_mode", 1) > 0);
    CHECK(read_number_file("/proc/sys/vm/laptop_mode") == 1);
    long bg = file_number("/proc/vmstat", "nr_dirty_background_threshold");
    constexpr long kPages = 64;
    CHECK(bg > 2 * kPages);

    long dirty_before = file_number("/proc/vmstat", "nr_dirty");
    long fd = sys_open("/tmp/tbd0p2", O_WRONLY);
    CHECK(fd >= 0);
    for (long i = 0; i < kPages; i++) {
        chunk[0] = (char)i;
        CHECK(sys(__NR_pwrite64, fd, L(chunk), kPage, i * kPage, 0) == kPage);
    }
    // Held open: the last close of a block device writes its cache out.
    // No disk activity since laptop mode came on: they stay dirty.
    sleep_ms(300);
    CHECK(file_number("/proc/vmstat", "nr_dirty") >= dirty_before + kPages - drift);

    // One read from the other partition wakes the disk.
    long rfd = sys_open("/tmp/tbd0p1", O_RDONLY | O_DIRECT);
    CHECK(rfd >= 0);
    CHECK(sys_read((int)rfd, chunk, kPage) == kPage);
    sys_close((int)rfd);
    long left = -1;
    for (int i = 0; i < 200 && (left = file_number("/proc/vmstat", "nr_dirty")) > drift; i++)
        sleep_ms(50);
    print_num("laptop: dirty pages left after the disk's quiet second ", left);
    CHECK(left >= 0 && left <= drift);
    sys_close((int)fd);

    CHECK(write_number_file("/proc/sys/vm/laptop_mode", 0) > 0);
    CHECK(write_number_file("/proc/sys/vm/dirty_writeback_centisecs", 500) > 0);
    return 0;
}

} // namespace

CASES({"vmstat_has_its_95_counters_in_order", vmstat_has_its_95_counters_in_order},
      {"zoneinfo_parses_zone_by_zone", zoneinfo_parses_zone_by_zone},
      {"buddyinfo_has_eleven_orders_per_zone", buddyinfo_has_eleven_orders_per_zone},
      {"pagetypeinfo_has_free_lists_and_block_counts", pagetypeinfo_has_free_lists_and_block_counts},
      {"slabinfo_lines_add_up", slabinfo_lines_add_up},
      {"slabinfo_header_only_at_the_start", slabinfo_header_only_at_the_start},
      {"slabinfo_write_retunes_a_cache", slabinfo_write_retunes_a_cache},
      {"slabinfo_is_root_only", slabinfo_is_root_only},
      {"slabinfo_retuning_under_load", slabinfo_retuning_under_load},
      {"flusher_measures_the_disk", flusher_measures_the_disk},
      {"dirty_limit_holds_against_a_fast_writer", dirty_limit_holds_against_a_fast_writer},
      {"laptop_mode_writes_after_disk_activity", laptop_mode_writes_after_disk_activity})
