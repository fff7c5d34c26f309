// Compaction seen from user space: memory fragmented by an anonymous
// mapping with every other page given back, then "compact_memory"
// written, after which the huge-page pool can be grown to six 2 MiB pages.
#include "runtime/ulib.h"

#include <uapi/tovix/mman.h>

namespace {

char text[4096];


int compact_then_grow_the_pool()
{
    constexpr long kPage = 4096;
    long free_kb = file_number("/proc/meminfo", "MemFree:");
    CHECK(free_kb > 16 * 1024);
    // Most of what is free, touched page by page, then every other page
    // back: free memory in single pages all over the zone.
    long len = (free_kb * 1024 / 10 * 7) & ~(kPage - 1);
    char *area = (char *)sys_mmap(nullptr, (size_t)len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK((long)area > 0 || (long)area < -4095);
    for (long off = 0; off < len; off += kPage)
        area[off] = (char)(off / kPage);
    for (long off = kPage; off < len; off += 2 * kPage)
        CHECK(sys_munmap(area + off, (size_t)kPage) == 0);

    CHECK(write_text_file("/proc/sys/vm/compact_memory", "1") > 0);
    // Write-only: reading it is refused.
    CHECK(read_file("/proc/sys/vm/compact_memory", text, sizeof text) < 0);
    CHECK(read_file("/proc/sys/vm/extfrag_threshold", text, sizeof text) > 0 && contains(text, "500"));

    CHECK(write_text_file("/proc/sys/vm/nr_hugepages", "6") > 0);
    CHECK(read_file("/proc/sys/vm/nr_hugepages", text, sizeof text) > 0 && contains(text, "6\n"));
    // The pages that stayed were moved, not lost.
    long bad = 0;
    for (long off = 0; off < len; off += 2 * kPage)
        if (area[off] != (char)(off / kPage))
            bad++;
    CHECK(bad == 0);
    return 0;
}

} // namespace

CASES({"compact_then_grow_the_pool", compact_then_grow_the_pool})
