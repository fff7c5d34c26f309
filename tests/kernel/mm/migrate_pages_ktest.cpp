// Page migration: tmpfs cache pages (unmapped, and mapped into a borrowed
// address space), anonymous pages and balloon pages move and keep their
// data and mappings; a page with an extra reference does not move.  The
// balloon is a small test driver whose migratepage lists the target.
#include <initializer_list>

#include <tovix/balloon_compaction.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/ktest.h>
#include <tovix/migrate.h>
#include <tovix/mm.h>
#include <tovix/pagemap.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/vmstat.h>
#include <uapi/tovix/mman.h>

#include "shmem_pages_fixture.h"
#include "vm_fixture.h"

namespace {

struct page *new_target(struct page *, unsigned long, int **) { return alloc_page(GFP_HIGHUSER_MOVABLE_CTX); }

// Takes the page off its LRU list onto a one-page list, as a migration
// caller does: 0 or the isolation's error.
int isolate_one(struct page *page, struct list_head *list)
{
    lru_add_drain_all();
    int err = isolate_lru_page(page);
    if (err)
        return err;
    inc_zone_page_state(page, (enum zone_stat_item)(NR_ISOLATED_ANON + page_is_file_cache(page)));
    list_add(&page->lru, list);
    return 0;
}

inline unsigned char fill_byte(unsigned long i) { return (unsigned char)(0x30 + i); }

struct file *tmpfs_file_with_pages(ktest *t, spf_instance *fs, unsigned long nr)
{
    if (spf_mount(t, fs, 0))
        return nullptr;
    struct file *f = spf_file(t, fs, (loff_t)nr * PAGE_SIZE);
    if (!f) {
        spf_unmount(fs);
        return nullptr;
    }
    static char buf[PAGE_SIZE];
    for (unsigned long i = 0; i < nr; i++) {
        memset(buf, fill_byte(i), sizeof(buf));
        spf_write(f, buf, PAGE_SIZE, (loff_t)i * PAGE_SIZE);
    }
    return f;
}

void tmpfs_page_moves_with_its_data(ktest *t)
{
    spf_instance fs;
    struct file *f = tmpfs_file_with_pages(t, &fs, 2);
    if (!f)
        return;
    struct address_space *mapping = f->f_mapping;
    struct page *old = find_get_page(mapping, 1);
    KT_EXPECT(t, old != nullptr);
    if (old) {
        LIST_HEAD(list);
        KT_EXPECT_EQ(t, isolate_one(old, &list), 0);
        put_page(old); // only the cache's and the isolation's references remain
        KT_EXPECT_EQ(t, migrate_pages(&list, new_target, nullptr, 0, MIGRATE_SYNC, MR_SYSCALL), 0);
        KT_EXPECT(t, list_empty(&list));
        struct page *now = find_get_page(mapping, 1);
        KT_EXPECT(t, now != nullptr && now != old);
        if (now) {
            KT_EXPECT(t, now->mapping == mapping && now->index == 1);
            KT_EXPECT(t, PageUptodate(now));
            put_page(now);
        }
        KT_EXPECT(t, spf_page_holds(f, 1, 0, PAGE_SIZE, fill_byte(1)));
        KT_EXPECT(t, spf_page_holds(f, 0, 0, PAGE_SIZE, fill_byte(0)));
    }
    spf_close(f);
    spf_unmount(&fs);
}

// A pinned page (a reference nobody accounts for) is retried every pass
// and reported as not moved.
void extra_reference_gives_eagain(ktest *t)
{
    spf_instance fs;
    struct file *f = tmpfs_file_with_pages(t, &fs, 1);
    if (!f)
        return;
    struct page *page = find_get_page(f->f_mapping, 0);
    KT_EXPECT(t, page != nullptr);
    if (page) {
        LIST_HEAD(list);
        KT_EXPECT_EQ(t, isolate_one(page, &list), 0);
        // Our lookup reference stays: the slot cannot be switched.
        KT_EXPECT_EQ(t, migrate_pages(&list, new_target, nullptr, 0, MIGRATE_SYNC, MR_SYSCALL), 1);
        KT_EXPECT(t, !list_empty(&list));
        putback_movable_pages(&list);
        struct page *again = find_get_page(f->f_mapping, 0);
        KT_EXPECT(t, again == page);
        if (again)
            put_page(again);
        put_page(page);
    }
    spf_close(f);
    spf_unmount(&fs);
}

// An anonymous page mapped writable and a tmpfs page mapped read-only:
// both move, the entries come back with their old permissions, not young.
void mapped_pages_keep_their_mappings(ktest *t)
{
    spf_instance fs;
    struct file *f = tmpfs_file_with_pages(t, &fs, 1);
    if (!f)
        return;
    vm_test_space s;
    if (vm_space_begin_case(t, &s)) {
        spf_close(f);
        spf_unmount(&fs);
        return;
    }
    unsigned long anon = vm_map_anon(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
    unsigned long file = vm_mmap(f, 0, PAGE_SIZE, PROT_READ, MAP_SHARED, 0);
    KT_EXPECT(t, !IS_ERR_VALUE(anon) && !IS_ERR_VALUE(file));
    KT_EXPECT(t, vm_write_user_byte(anon, 0x5a));
    KT_EXPECT_EQ(t, vm_read_user_byte(file), fill_byte(0));

    for (unsigned long addr : {anon, file}) {
        struct page *old = vm_page_of(s.mm, addr);
        KT_EXPECT(t, old != nullptr);
        if (!old)
            continue;
        bool was_writable = pte_write(vm_entry_of(s.mm, addr));
        LIST_HEAD(list);
        get_page(old);
        KT_EXPECT_EQ(t, isolate_one(old, &list), 0);
        put_page(old);
        KT_EXPECT_EQ(t, migrate_pages(&list, new_target, nullptr, 0, MIGRATE_SYNC, MR_SYSCALL), 0);
        struct page *now = vm_page_of(s.mm, addr);
        KT_EXPECT(t, now != nullptr && now != old);
        pte_t entry = vm_entry_of(s.mm, addr);
        KT_EXPECT_EQ(t, pte_write(entry), was_writable);
        KT_EXPECT(t, !pte_young(entry));
        if (now)
            KT_EXPECT_EQ(t, page_mapcount(now), 1);
    }
    KT_EXPECT_EQ(t, vm_read_user_byte(anon), 0x5a);
    KT_EXPECT_EQ(t, vm_read_user_byte(file), fill_byte(0));
    // Still writable in place after the move.
    KT_EXPECT(t, vm_write_user_byte(anon, 0x5b));
    KT_EXPECT_EQ(t, vm_read_user_byte(anon), 0x5b);
    vm_space_end(&s);
    spf_close(f);
    spf_unmount(&fs);
}

// ---- The test balloon

struct test_balloon {
    struct balloon_dev_info *info;
    int migrations;
};
test_balloon balloon;

// The driver's move: the target joins the balloon in the old page's
// place; the old page leaves it (the migration core frees it).
int test_balloon_migratepage(struct address_space *mapping, struct page *newpage, struct page *page,
                             enum migrate_mode)
{
    struct balloon_dev_info *info = (struct balloon_dev_info *)mapping->private_data;
    unsigned long flags;
    spin_lock_irqsave(&info->pages_lock, flags);
    newpage->mapping = mapping;
    list_add(&newpage->lru, &info->pages);
    info->isolated_pages--;
    spin_unlock_irqrestore(&info->pages_lock, flags);
    page->mapping = nullptr;
    balloon.migrations++;
    return MIGRATEPAGE_BALLOON_SUCCESS;
}

constexpr struct address_space_operations make_balloon_aops()
{
    struct address_space_operations ops = {};
    ops.migratepage = test_balloon_migratepage;
    return ops;
}
constinit const struct address_space_operations test_balloon_aops = make_balloon_aops();

unsigned long listed(struct balloon_dev_info *info)
{
    unsigned long n = 0;
    struct page *p;
    list_for_each_entry(p, &info->pages, lru) n++;
    return n;
}

bool is_listed(struct balloon_dev_info *info, struct page *page)
{
    struct page *p;
    list_for_each_entry(p, &info->pages, lru) if (p == page) return true;
    return false;
}

void balloon_pages_move_and_dequeue(ktest *t)
{
    balloon.info = balloon_devinfo_alloc(&balloon);
    KT_EXPECT(t, !IS_ERR(balloon.info));
    if (IS_ERR(balloon.info))
        return;
    struct address_space *mapping = balloon_mapping_alloc(balloon.info, &test_balloon_aops);
    KT_EXPECT(t, !IS_ERR(mapping));
    if (IS_ERR(mapping)) {
        kfree(balloon.info);
        return;
    }
    KT_EXPECT(t, mapping_balloon(mapping));
    struct page *pages[3];
    for (auto &p : pages) {
        p = balloon_page_enqueue(balloon.info);
        KT_EXPECT(t, p != nullptr && balloon_page_movable(p));
    }
    KT_EXPECT_EQ(t, listed(balloon.info), 3);

    // A page with a reference besides the list's is not taken.
    get_page(pages[0]);
    KT_EXPECT(t, !balloon_page_isolate(pages[0]));
    put_page(pages[0]);

    KT_EXPECT(t, balloon_page_isolate(pages[1]));
    KT_EXPECT_EQ(t, page_count(pages[1]), 2);
    KT_EXPECT_EQ(t, balloon.info->isolated_pages, 1);
    KT_EXPECT_EQ(t, listed(balloon.info), 2);
    LIST_HEAD(list);
    inc_zone_page_state(pages[1], NR_ISOLATED_FILE);
    list_add(&pages[1]->lru, &list);
    KT_EXPECT_EQ(t, migrate_pages(&list, new_target, nullptr, 0, MIGRATE_SYNC, MR_COMPACTION), 0);
    KT_EXPECT(t, list_empty(&list));
    KT_EXPECT_EQ(t, balloon.migrations, 1);
    KT_EXPECT_EQ(t, balloon.info->isolated_pages, 0);
    KT_EXPECT_EQ(t, listed(balloon.info), 3);
    KT_EXPECT(t, !is_listed(balloon.info, pages[1]));

    // Isolated and put back: listed again.
    KT_EXPECT(t, balloon_page_isolate(pages[2]));
    list_add(&pages[2]->lru, &list);
    inc_zone_page_state(pages[2], NR_ISOLATED_FILE);
    putback_movable_pages(&list);
    KT_EXPECT(t, is_listed(balloon.info, pages[2]));
    KT_EXPECT_EQ(t, page_count(pages[2]), 1);

    for (int i = 0; i < 3; i++) {
        struct page *p = balloon_page_dequeue(balloon.info);
        KT_EXPECT(t, p != nullptr);
        if (p) {
            KT_EXPECT(t, p->mapping == nullptr);
            // The driver's reference and the list's.
            put_page(p);
            __free_page(p);
        }
    }
    // Empty, nothing isolated: pages were lost; reported once, null.
    KT_EXPECT(t, balloon_page_dequeue(balloon.info) == nullptr);
    balloon_mapping_free(mapping);
    kfree(balloon.info);
}

} // namespace

KTEST_SUITE(migrate_pages, KTEST_CASE(tmpfs_page_moves_with_its_data), KTEST_CASE(extra_reference_gives_eagain),
            KTEST_CASE(mapped_pages_keep_their_mappings), KTEST_CASE(balloon_pages_move_and_dequeue));
