// The AGP core on the software PCI bus: an AGP 3.0 bridge driven by the
// generic operations (tests/modules/agp_swb_fixture.h) is registered, its
// registers and GATT are read back through the bus, blocks are bound and
// unbound, and the refusals (a used entry, a range outside the table, a
// negative first entry) are shown to leave the table as it was.  Each
// case registers its own bridge and removes it again.
#include <tovix/agp_backend.h>
#include <tovix/errno.h>
#include <tovix/io.h>
#include <tovix/kernel.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "../../modules/agp_swb_fixture.h"

namespace {

using agp_swb::CAP;
using agp_swb::DEVFN;
using agp_swb::ENTRIES;

u32 cfg32(int where) { return pci_swbus_peek(DEVFN, where, 4); }

u32 entry(const agp_swb::fixture &f, int i) { return readl(f.bridge->gatt_table + i); }

// Entries [from, to) all hold the scratch page's value.
bool all_scratch(const agp_swb::fixture &f, int from, int to)
{
    for (int i = from; i < to; i++)
        if (entry(f, i) != static_cast<u32>(f.bridge->scratch_page))
            return false;
    return true;
}

u32 page_entry(struct page *page) { return static_cast<u32>(page_to_phys(page)) | agp_swb::VALID; }

// The aperture line, the registers configure writes, an empty table and
// what removal leaves.
void registers_and_aperture(ktest *t)
{
    agp_swb::fixture f;
    ktest_capture_begin();
    int err = agp_swb::add(&f);
    const char *log = ktest_capture_end();
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        return;
    struct agp_bridge_data *b = f.bridge;
    char want[80];
    snprintf(want, sizeof(want), "AGP aperture is 4M @ 0x%lx", static_cast<unsigned long>(f.pdev->resource[0].start));
    KT_EXPECT(t, log && strstr(log, want));
    KT_EXPECT(t, agp_bridge == b);
    KT_EXPECT_EQ(t, b->gart_bus_addr, f.pdev->resource[0].start);
    KT_EXPECT_EQ(t, b->version->major, 0);
    KT_EXPECT_EQ(t, b->version->minor, 103);
    KT_EXPECT_EQ(t, agp_num_entries(), ENTRIES);

    KT_EXPECT_EQ(t, pci_swbus_peek(DEVFN, CAP + AGPAPSIZE, 2), agp_swb::APSIZE_4M);
    KT_EXPECT_EQ(t, cfg32(CAP + AGPGARTLO), b->gatt_bus_addr);
    KT_EXPECT_EQ(t, cfg32(CAP + AGPCTRL) & (AGPCTRL_GTLBEN | AGPCTRL_APERENB), AGPCTRL_GTLBEN | AGPCTRL_APERENB);
    KT_EXPECT(t, b->gatt_bus_addr == __pa(b->gatt_table_real));
    // The scratch page is empty-valued with the valid bit, and fills the table.
    KT_EXPECT_EQ(t, b->scratch_page, page_entry(b->scratch_page_page));
    KT_EXPECT(t, all_scratch(f, 0, ENTRIES));

    // The version is what users learn; the reserved bits of the AGP 3 mode are gone.
    struct agp_kern_info info;
    KT_EXPECT_EQ(t, agp_copy_info(b, &info), 0);
    KT_EXPECT_EQ(t, info.chipset, SUPPORTED);
    KT_EXPECT_EQ(t, info.mode, agp_swb::STATUS & ~AGP3_RESERVED_MASK);
    KT_EXPECT_EQ(t, info.aper_base, f.pdev->resource[0].start);
    KT_EXPECT_EQ(t, info.aper_size, 4);
    KT_EXPECT_EQ(t, info.max_memory, b->max_memory_agp);
    KT_EXPECT_EQ(t, info.device, f.pdev);
    KT_EXPECT_EQ(t, agp_copy_info(nullptr, &info), -EIO);
    KT_EXPECT_EQ(t, info.chipset, NOT_SUPPORTED);

    agp_swb::remove(&f);
    KT_EXPECT(t, agp_bridge == nullptr);
}

// Cleanup turns the aperture off and leaves the TLB bit alone, seen
// while the function is still on the bus.
void cleanup_writes(ktest *t)
{
    agp_swb::fixture f;
    if (agp_swb::add(&f) != 0) {
        KT_EXPECT(t, false);
        return;
    }
    pci_swbus_clear_writes(DEVFN);
    agp_remove_bridge(f.bridge);
    u32 last = 0;
    KT_EXPECT_EQ(t, pci_swbus_count_writes(DEVFN, CAP + AGPCTRL, 4, &last), 1);
    KT_EXPECT_EQ(t, last & (AGPCTRL_GTLBEN | AGPCTRL_APERENB), AGPCTRL_GTLBEN);
    agp_put_bridge(f.bridge);
    f.bridge = nullptr;
    agp_swb::remove(&f);
}

// Binds and unbinds: the entries of the bound pages, the TLB flush each
// does, an empty block that touches nothing, and binding twice.
void bind_unbind_entries(ktest *t)
{
    agp_swb::fixture f;
    if (agp_swb::add(&f) != 0) {
        KT_EXPECT(t, false);
        return;
    }
    int before = atomic_read(&f.bridge->current_memory_agp);
    struct agp_memory *a = agp_allocate_memory(f.bridge, 3, AGP_NORMAL_MEMORY);
    struct agp_memory *b = agp_allocate_memory(f.bridge, 2, AGP_NORMAL_MEMORY);
    struct agp_memory *empty = agp_allocate_memory(f.bridge, 0, AGP_NORMAL_MEMORY);
    KT_EXPECT(t, a && b && empty);
    if (!a || !b || !empty)
        goto out;
    KT_EXPECT_EQ(t, a->page_count, 3);
    KT_EXPECT_EQ(t, atomic_read(&f.bridge->current_memory_agp), before + 5);
    KT_EXPECT(t, a->key != b->key && a->key != empty->key && b->key != empty->key);

    pci_swbus_clear_writes(DEVFN);
    KT_EXPECT_EQ(t, agp_bind_memory(a, 5), 0);
    KT_EXPECT(t, a->is_bound);
    KT_EXPECT_EQ(t, a->pg_start, 5);
    for (int i = 0; i < 3; i++)
        KT_EXPECT_EQ(t, entry(f, 5 + i), page_entry(a->pages[i]));
    KT_EXPECT(t, all_scratch(f, 0, 5));
    KT_EXPECT(t, all_scratch(f, 8, ENTRIES));
    {
        // The TLB flush: the enable bit cleared, then the old value back.
        struct pci_swbus_write w[4];
        unsigned int n = pci_swbus_get_writes(DEVFN, w, 4);
        KT_EXPECT_EQ(t, n, 2);
        KT_EXPECT(t, n == 2 && w[0].where == CAP + AGPCTRL && !(w[0].val & AGPCTRL_GTLBEN) &&
                         w[1].where == CAP + AGPCTRL && (w[1].val & AGPCTRL_GTLBEN));
    }

    // The last usable entries, back to back with the first block.
    KT_EXPECT_EQ(t, agp_bind_memory(b, ENTRIES - 2), 0);
    KT_EXPECT_EQ(t, entry(f, ENTRIES - 2), page_entry(b->pages[0]));
    KT_EXPECT_EQ(t, entry(f, ENTRIES - 1), page_entry(b->pages[1]));

    KT_EXPECT_EQ(t, agp_bind_memory(a, 100), -EINVAL); // already bound
    KT_EXPECT_EQ(t, entry(f, 100), static_cast<u32>(f.bridge->scratch_page));

    pci_swbus_clear_writes(DEVFN);
    KT_EXPECT_EQ(t, agp_bind_memory(empty, 0), 0);
    KT_EXPECT_EQ(t, pci_swbus_get_writes(DEVFN, nullptr, 0), 0);
    KT_EXPECT_EQ(t, entry(f, 0), static_cast<u32>(f.bridge->scratch_page));
    KT_EXPECT_EQ(t, agp_unbind_memory(empty), 0);

    KT_EXPECT_EQ(t, agp_unbind_memory(a), 0);
    KT_EXPECT(t, !a->is_bound);
    KT_EXPECT(t, all_scratch(f, 0, ENTRIES - 2));
    KT_EXPECT_EQ(t, agp_unbind_memory(a), -EINVAL); // not bound
    // Bound again elsewhere, then freed while bound: the entries go back too.
    KT_EXPECT_EQ(t, agp_bind_memory(a, 0), 0);
    KT_EXPECT_EQ(t, entry(f, 2), page_entry(a->pages[2]));
    agp_free_memory(a);
    a = nullptr;
    KT_EXPECT(t, all_scratch(f, 0, ENTRIES - 2));
out:
    agp_free_memory(a);
    agp_free_memory(b);
    agp_free_memory(empty);
    KT_EXPECT_EQ(t, atomic_read(&f.bridge->current_memory_agp), before);
    KT_EXPECT(t, list_empty(&f.bridge->mapped_list));
    agp_swb::remove(&f);
}

// Over an entry that is neither empty value the bind is -EBUSY and
// changes nothing; over 0 or the scratch value it succeeds.
void bind_over_used_entry(ktest *t)
{
    agp_swb::fixture f;
    if (agp_swb::add(&f) != 0) {
        KT_EXPECT(t, false);
        return;
    }
    struct agp_memory *m = agp_allocate_memory(f.bridge, 2, AGP_NORMAL_MEMORY);
    KT_EXPECT(t, m != nullptr);
    if (m) {
        const u32 foreign = 0x12345001;
        writel(foreign, f.bridge->gatt_table + 11);
        writel(0, f.bridge->gatt_table + 20);
        KT_EXPECT_EQ(t, agp_bind_memory(m, 10), -EBUSY);
        KT_EXPECT(t, !m->is_bound);
        KT_EXPECT_EQ(t, entry(f, 10), static_cast<u32>(f.bridge->scratch_page));
        KT_EXPECT_EQ(t, entry(f, 11), foreign);
        KT_EXPECT_EQ(t, agp_bind_memory(m, 11), -EBUSY);
        KT_EXPECT_EQ(t, agp_bind_memory(m, 19), 0); // 19 scratch, 20 zero
        KT_EXPECT_EQ(t, entry(f, 20), page_entry(m->pages[1]));
        agp_free_memory(m);
        writel(static_cast<u32>(f.bridge->scratch_page), f.bridge->gatt_table + 11);
    }
    agp_swb::remove(&f);
}

// A range starting before the table, past its end or wrapping is -EINVAL
// from the bind and from the generic insert and remove, before any entry
// is touched; the shared range check answers the same.
void ranges_refused(ktest *t)
{
    struct {
        off_t start;
        size_t count;
        int entries;
        int want;
    } checks[] = {
        {0, 1024, 1024, 0},
        {1023, 1, 1024, 0},
        {0, 0, 0, 0},
        {-1, 1, 1024, -EINVAL},
        {-1024, 1024, 1024, -EINVAL},
        {1, 1024, 1024, -EINVAL},
        {1024, 1, 1024, -EINVAL},
        {0x7fffffff, 2, 1024, -EINVAL},
        {1, ~static_cast<size_t>(0), 1024, -EINVAL},
    };
    for (auto &c : checks)
        if (agp_check_insert_range(c.start, c.count, c.entries) != c.want)
            ktest_fail(t, __FILE__, __LINE__, "range check %ld+%zu of %d", static_cast<long>(c.start), c.count,
                       c.entries);

    agp_swb::fixture f;
    if (agp_swb::add(&f) != 0) {
        KT_EXPECT(t, false);
        return;
    }
    struct agp_memory *m = agp_allocate_memory(f.bridge, 4, AGP_NORMAL_MEMORY);
    KT_EXPECT(t, m != nullptr);
    if (m) {
        const off_t starts[] = {-1, -4, -0x7fffffff - 1, ENTRIES - 3, ENTRIES, 0x7ffffffe};
        for (off_t s : starts) {
            if (agp_bind_memory(m, s) != -EINVAL || m->is_bound)
                ktest_fail(t, __FILE__, __LINE__, "bind at %ld", static_cast<long>(s));
            if (agp_generic_insert_memory(m, s, 0) != -EINVAL)
                ktest_fail(t, __FILE__, __LINE__, "insert at %ld", static_cast<long>(s));
            if (agp_generic_remove_memory(m, s, 0) != -EINVAL)
                ktest_fail(t, __FILE__, __LINE__, "remove at %ld", static_cast<long>(s));
        }
        KT_EXPECT(t, all_scratch(f, 0, ENTRIES));
        // A type other than the block's is refused too.
        KT_EXPECT_EQ(t, agp_generic_insert_memory(m, 0, 1), -EINVAL);
        KT_EXPECT(t, all_scratch(f, 0, 4));
        agp_free_memory(m);
    }
    agp_swb::remove(&f);
}

// Keys, the allocation limit, user types and taking the bridge.
void allocation_and_acquire(ktest *t)
{
    agp_swb::fixture f;
    if (agp_swb::add(&f) != 0) {
        KT_EXPECT(t, false);
        return;
    }
    struct agp_bridge_data *b = f.bridge;
    KT_EXPECT_EQ(t, b->max_memory_agp, agp_find_max_mb(totalram_pages >> 8) * 256);

    // The first free key is handed out again.
    struct agp_memory *x = agp_allocate_memory(b, 1, 0);
    struct agp_memory *y = agp_allocate_memory(b, 1, 0);
    KT_EXPECT(t, x && y);
    if (x && y) {
        int kx = x->key;
        agp_free_memory(x);
        x = agp_allocate_memory(b, 1, 0);
        KT_EXPECT(t, x && x->key == kx);
    }
    agp_free_memory(x);
    agp_free_memory(y);

    // The limit counts pages held through the bridge.
    int saved = b->max_memory_agp;
    int used = atomic_read(&b->current_memory_agp);
    b->max_memory_agp = used + 4;
    struct agp_memory *big = agp_allocate_memory(b, 5, 0);
    KT_EXPECT(t, big == nullptr);
    KT_EXPECT_EQ(t, atomic_read(&b->current_memory_agp), used);
    big = agp_allocate_memory(b, 4, 0);
    KT_EXPECT(t, big != nullptr);
    KT_EXPECT(t, agp_allocate_memory(b, 1, 0) == nullptr);
    KT_EXPECT(t, agp_allocate_memory(b, ~static_cast<size_t>(0), 0) == nullptr); // the sum wraps
    agp_free_memory(big);
    b->max_memory_agp = saved;
    KT_EXPECT(t, agp_allocate_memory(nullptr, 1, 0) == nullptr);

    // A user type records its type and holds no pages; a chipset type the
    // generic driver does not serve is null.
    struct agp_memory *u = agp_allocate_memory(b, 2048, AGP_USER_TYPES + 1);
    KT_EXPECT(t, u != nullptr);
    if (u) {
        KT_EXPECT_EQ(t, u->type, AGP_USER_TYPES + 1);
        KT_EXPECT_EQ(t, u->page_count, 0);
        KT_EXPECT_EQ(t, u->num_scratch_pages, 2);
        KT_EXPECT(t, u->bridge == b);
        agp_free_memory(u);
    }
    KT_EXPECT(t, agp_allocate_memory(b, 1, 5) == nullptr);
    KT_EXPECT(t, agp_generic_alloc_user(0x20000000, AGP_USER_TYPES) == nullptr);
    KT_EXPECT_EQ(t, atomic_read(&b->current_memory_agp), used);

    // One user at a time.
    struct agp_bridge_data *first = agp_backend_acquire(f.pdev);
    KT_EXPECT(t, first == b);
    KT_EXPECT(t, agp_backend_acquire(f.pdev) == nullptr);
    agp_backend_release(first);
    struct agp_bridge_data *again = agp_backend_acquire(nullptr);
    KT_EXPECT(t, again == b);
    agp_backend_release(again);
    agp_backend_release(nullptr);
    KT_EXPECT_EQ(t, atomic_read(&b->agp_in_use), 0);

    // The enable operation gets the mode as given.
    agp_enable(b, 0x1f000302);
    KT_EXPECT_EQ(t, cfg32(CAP + AGPCMD), 0x1f000302);
    agp_enable(nullptr, 1);
    agp_swb::remove(&f);
    KT_EXPECT(t, agp_backend_acquire(nullptr) == nullptr);
}

// Bytes kept from users shrink what they see: the entry count, the size
// users are told, and the range binds and removes may use.
void reserved_aperture(ktest *t)
{
    agp_swb::fixture f;
    if (agp_swb::add(&f) != 0) {
        KT_EXPECT(t, false);
        return;
    }
    struct agp_memory *m = agp_allocate_memory(f.bridge, 2, AGP_NORMAL_MEMORY);
    KT_EXPECT(t, m != nullptr);
    agp_memory_reserved = 1 << 20;
    KT_EXPECT_EQ(t, agp_num_entries(), ENTRIES - 256);
    struct agp_kern_info info;
    KT_EXPECT_EQ(t, agp_copy_info(f.bridge, &info), 0);
    KT_EXPECT_EQ(t, info.aper_size, 3);
    if (m) {
        KT_EXPECT_EQ(t, agp_bind_memory(m, ENTRIES - 256 - 1), -EINVAL);
        KT_EXPECT(t, all_scratch(f, 0, ENTRIES));
        KT_EXPECT_EQ(t, agp_bind_memory(m, ENTRIES - 256 - 2), 0);
        KT_EXPECT_EQ(t, agp_generic_remove_memory(m, ENTRIES - 256 - 1, 0), -EINVAL);
        KT_EXPECT_EQ(t, agp_unbind_memory(m), 0);
    }
    // More reserved than the aperture holds: nothing, never negative.
    agp_memory_reserved = 8 << 20;
    KT_EXPECT_EQ(t, agp_num_entries(), 0);
    KT_EXPECT_EQ(t, agp_copy_info(f.bridge, &info), 0);
    KT_EXPECT_EQ(t, info.aper_size, 0);
    if (m)
        KT_EXPECT_EQ(t, agp_bind_memory(m, 0), -EINVAL);
    agp_memory_reserved = 0;
    agp_free_memory(m);
    agp_swb::remove(&f);
}

// The allocation limit as RAM grows: interpolated between the table's
// rows, extrapolated past the last.
void memory_limit_table(ktest *t)
{
    struct {
        unsigned long mem;
        int want;
    } rows[] = {
        {0, 0}, {16, 2}, {32, 4}, {48, 16}, {256, 204}, {300, 244}, {512, 440}, {4096, 3932}, {8192, 7956},
    };
    for (auto &r : rows)
        if (agp_find_max_mb(r.mem) != r.want)
            ktest_fail(t, __FILE__, __LINE__, "%lu MB: %d, want %d", r.mem, agp_find_max_mb(r.mem), r.want);
}

// Registration that fails part way undoes what it did: the scratch page
// goes back, the table is freed, no bridge stays and nothing is printed
// about an aperture.
int scratch_allocs, scratch_frees;

struct page *counting_alloc_page(struct agp_bridge_data *bridge)
{
    struct page *p = agp_generic_alloc_page(bridge);
    if (p)
        scratch_allocs++;
    return p;
}

void counting_destroy_page(struct page *page, int flags)
{
    if (page && (flags & AGP_PAGE_DESTROY_FREE))
        scratch_frees++;
    agp_generic_destroy_page(page, flags);
}

int failing_configure() { return -EIO; }

struct agp_bridge_driver variant;

void registration_undo(ktest *t)
{
    struct {
        const char *what;
        u16 apsize;
        bool bad_configure;
        int want;
        const char *message;
    } cases[] = {
        {"no size matches APSIZE", 0x1234, false, -EINVAL, "can't determine aperture size"},
        {"configure fails", agp_swb::APSIZE_4M, true, -EINVAL, "error configuring host chipset"},
    };
    for (auto &c : cases) {
        variant = agp_swb::driver;
        variant.agp_alloc_page = counting_alloc_page;
        variant.agp_destroy_page = counting_destroy_page;
        if (c.bad_configure)
            variant.configure = failing_configure;
        scratch_allocs = scratch_frees = 0;
        agp_swb::fixture f;
        ktest_capture_begin();
        int err = agp_swb::add(&f, &variant, c.apsize);
        const char *log = ktest_capture_end();
        if (err != c.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d", c.what, err);
        if (!log || !strstr(log, c.message) || !strstr(log, "agp_backend_initialize() failed") ||
            strstr(log, "AGP aperture"))
            ktest_fail(t, __FILE__, __LINE__, "%s: messages", c.what);
        if (scratch_allocs != 1 || scratch_frees != 1)
            ktest_fail(t, __FILE__, __LINE__, "%s: scratch pages %d taken, %d freed", c.what, scratch_allocs,
                       scratch_frees);
        KT_EXPECT(t, agp_bridge == nullptr);
        KT_EXPECT(t, agp_gatt_table == nullptr);
        KT_EXPECT(t, list_empty(&agp_bridges));
        agp_swb::remove(&f);
    }

    // Switched off, nothing is set up at all.
    agp_off = 1;
    scratch_allocs = scratch_frees = 0;
    agp_swb::fixture f;
    KT_EXPECT_EQ(t, agp_swb::add(&f, &variant), -ENODEV);
    KT_EXPECT_EQ(t, scratch_allocs, 0);
    agp_off = 0;
    KT_EXPECT(t, agp_bridge == nullptr);
    agp_swb::remove(&f);
}

} // namespace

KTEST_SUITE(swb_agp, KTEST_CASE(registers_and_aperture), KTEST_CASE(cleanup_writes),
            KTEST_CASE(bind_unbind_entries), KTEST_CASE(bind_over_used_entry), KTEST_CASE(ranges_refused),
            KTEST_CASE(allocation_and_acquire), KTEST_CASE(reserved_aperture), KTEST_CASE(memory_limit_table), KTEST_CASE(registration_undo));

namespace {

// A machine without an AGP bridge (QEMU's pc and q35): no bridge was
// registered, so the device file was never made and nothing can be taken;
// "agp=off" is seen by the core.
void no_bridge_no_device(ktest *t)
{
    KT_EXPECT(t, list_empty(&agp_bridges));
    KT_EXPECT(t, agp_bridge == nullptr);
    KT_EXPECT(t, agp_backend_acquire(nullptr) == nullptr);
    struct agp_kern_info info;
    KT_EXPECT_EQ(t, agp_copy_info(agp_bridge, &info), -EIO);
    KT_EXPECT_EQ(t, agp_num_entries(), 0);
    KT_EXPECT_EQ(t, agp_off, ktest_cmdline_has("agp=off") ? 1 : 0);
    KT_EXPECT_EQ(t, agp_try_unsupported_boot, ktest_cmdline_has("agp=try_unsupported") ? 1 : 0);
}

} // namespace

KTEST_SUITE(agp_boot, KTEST_CASE(no_bridge_no_device));
