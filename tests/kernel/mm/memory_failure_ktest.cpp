// Memory failure: a free page is kept out, a clean tmpfs page is dropped,
// a dirty one leaves an I/O error on its file, an anonymous page's owner
// gets SIGBUS, a soft-offlined page moves first; repeated poisoning and
// queue overflow only log.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/memory-failure.h>
#include <tovix/mm.h>
#include <tovix/pageblock-flags.h>
#include <tovix/pagemap.h>
#include <tovix/preempt.h>
#include <tovix/sched.h>
#include <tovix/shmem_fs.h>
#include <tovix/signal.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <uapi/tovix/mman.h>

#include "shmem_pages_fixture.h"
#include "vm_fixture.h"

namespace {

bool log_has(const char *log, const char *what) { return log && strstr(log, what); }

void free_page_is_kept_out(ktest *t)
{
    struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE_CTX);
    KT_EXPECT(t, page != nullptr);
    if (!page)
        return;
    unsigned long pfn = page_to_pfn(page);
    __free_page(page);
    drain_all_pages();
    long before = atomic_long_read(&num_poisoned_pages);
    ktest_capture_begin();
    int first = memory_failure(pfn, 18, 0);
    int second = memory_failure(pfn, 18, 0);
    const char *log = ktest_capture_end();
    KT_EXPECT_EQ(t, first, 0);
    KT_EXPECT_EQ(t, second, 0);
    KT_EXPECT(t, log_has(log, "free buddy page recovery: Delayed"));
    KT_EXPECT(t, log_has(log, "already hardware poisoned"));
    KT_EXPECT_EQ(t, atomic_long_read(&num_poisoned_pages), before + 1);
    KT_EXPECT(t, PageHWPoison(pfn_to_page(pfn)));
    KT_EXPECT_EQ(t, memory_failure(max_mapnr + 5, 18, 0), -ENXIO);
}

// A page found poisoned already by a call that came with a reference of
// its caller (two injections racing past the injector's check) drops that
// reference: it would otherwise keep the page for good.
void repeated_injection_drops_its_reference(ktest *t)
{
    struct page *page = alloc_page(GFP_KERNEL_CTX);
    KT_EXPECT(t, page != nullptr);
    if (!page)
        return;
    SetPageHWPoison(page);
    get_page(page);
    ktest_capture_begin();
    int ret = memory_failure(page_to_pfn(page), 0, MF_COUNT_INCREASED);
    const char *log = ktest_capture_end();
    KT_EXPECT_EQ(t, ret, 0);
    KT_EXPECT(t, log_has(log, "already hardware poisoned"));
    KT_EXPECT_EQ(t, page_count(page), 1);
    ClearPageHWPoison(page);
    if (page_count(page) == 1)
        __free_page(page);
}

struct file *tmpfs_file(ktest *t, spf_instance *fs)
{
    if (spf_mount(t, fs, 0))
        return nullptr;
    struct file *f = spf_file(t, fs, 4 * PAGE_SIZE);
    if (!f)
        spf_unmount(fs);
    return f;
}

// Read in, never written: a clean copy that can simply go.
void clean_cache_page_is_dropped(ktest *t)
{
    spf_instance fs;
    struct file *f = tmpfs_file(t, &fs);
    if (!f)
        return;
    struct page *page = shmem_read_mapping_page_gfp(f->f_mapping, 0, GFP_HIGHUSER_MOVABLE_CTX);
    KT_EXPECT(t, !IS_ERR(page));
    if (!IS_ERR(page)) {
        KT_EXPECT(t, !PageDirty(page));
        unsigned long pfn = page_to_pfn(page);
        put_page(page);
        lru_add_drain_all();
        ktest_capture_begin();
        int ret = memory_failure(pfn, 18, 0);
        const char *log = ktest_capture_end();
        KT_EXPECT_EQ(t, ret, 0);
        KT_EXPECT(t, log_has(log, "clean LRU page recovery: Recovered"));
        KT_EXPECT(t, find_get_page(f->f_mapping, 0) == nullptr);
        KT_EXPECT_EQ(t, filemap_check_errors(f->f_mapping), 0);
    }
    spf_close(f);
    spf_unmount(&fs);
}

// Written data lost before it reached any store: the file reports -EIO.
void dirty_cache_page_reports_eio(ktest *t)
{
    spf_instance fs;
    struct file *f = tmpfs_file(t, &fs);
    if (!f)
        return;
    char b = 'x';
    KT_EXPECT_EQ(t, spf_write(f, &b, 1, PAGE_SIZE), 1);
    struct page *page = find_get_page(f->f_mapping, 1);
    KT_EXPECT(t, page != nullptr);
    if (page) {
        KT_EXPECT(t, PageDirty(page));
        unsigned long pfn = page_to_pfn(page);
        put_page(page);
        lru_add_drain_all();
        ktest_capture_begin();
        int ret = memory_failure(pfn, 18, 0);
        const char *log = ktest_capture_end();
        KT_EXPECT_EQ(t, ret, 0);
        KT_EXPECT(t, log_has(log, "dirty LRU page recovery: Recovered"));
        KT_EXPECT(t, find_get_page(f->f_mapping, 1) == nullptr);
        KT_EXPECT_EQ(t, filemap_write_and_wait(f->f_mapping), -EIO);
    }
    spf_close(f);
    spf_unmount(&fs);
}

// With early kill on, the process that maps a dirty anonymous page gets
// SIGBUS (code 5, action optional) and the page leaves its address space.
// The test thread is that process: it keeps SIGBUS blocked meanwhile, so
// that the signal stays pending instead of ending it.
void anonymous_page_owner_gets_sigbus(ktest *t)
{
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    unsigned long addr = vm_map_anon(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
    KT_EXPECT(t, vm_write_user_byte(addr, 0x42));
    struct page *page = vm_page_of(s.mm, addr);
    KT_EXPECT(t, page != nullptr);
    if (page) {
        lru_add_drain_all();
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGBUS);
        sigprocmask(SIG_BLOCK, &block, &old);
        int early = sysctl_memory_failure_early_kill;
        sysctl_memory_failure_early_kill = 1;
        int ret = memory_failure(page_to_pfn(page), 18, 0);
        sysctl_memory_failure_early_kill = early;
        KT_EXPECT_EQ(t, ret, 0);
        KT_EXPECT(t, sigismember(&current->pending.signal, SIGBUS));
        KT_EXPECT(t, vm_page_of(s.mm, addr) == nullptr);
        flush_signals(current);
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }
    vm_space_end(&s);
}

void soft_offline_moves_the_page(ktest *t)
{
    spf_instance fs;
    struct file *f = tmpfs_file(t, &fs);
    if (!f)
        return;
    static char buf[PAGE_SIZE];
    memset(buf, 0x6d, sizeof(buf));
    KT_EXPECT_EQ(t, spf_write(f, buf, PAGE_SIZE, 2 * PAGE_SIZE), (long)PAGE_SIZE);
    struct page *page = find_get_page(f->f_mapping, 2);
    KT_EXPECT(t, page != nullptr);
    if (page) {
        lru_add_drain_all();
        int ret = soft_offline_page(page, MF_COUNT_INCREASED);
        KT_EXPECT_EQ(t, ret, 0);
        KT_EXPECT(t, PageHWPoison(page));
        struct page *now = find_get_page(f->f_mapping, 2);
        KT_EXPECT(t, now != nullptr && now != page);
        if (now)
            put_page(now);
        KT_EXPECT(t, spf_page_holds(f, 2, 0, PAGE_SIZE, 0x6d));
        KT_EXPECT_EQ(t, get_pageblock_migratetype(page), MIGRATE_MOVABLE);
        KT_EXPECT_EQ(t, soft_offline_page(page, 0), -EBUSY);
    }
    spf_close(f);
    spf_unmount(&fs);
}

// Sixteen entries fit before the work runs; the seventeenth is lost with
// a message.  Frames outside memory make every entry harmless.
void queue_overflow_is_reported(ktest *t)
{
    ktest_capture_begin();
    preempt_disable();
    for (int i = 0; i < 17; i++)
        memory_failure_queue(max_mapnr + 100 + (unsigned long)i, 18, 0);
    preempt_enable();
    flush_scheduled_work();
    const char *log = ktest_capture_end();
    KT_EXPECT(t, log_has(log, "buffer overflow when queuing memory failure"));
    KT_EXPECT(t, log_has(log, "memory outside kernel control"));
}

} // namespace

KTEST_SUITE(memory_failure, KTEST_CASE(free_page_is_kept_out), KTEST_CASE(clean_cache_page_is_dropped),
            KTEST_CASE(dirty_cache_page_reports_eio), KTEST_CASE(anonymous_page_owner_gets_sigbus),
            KTEST_CASE(soft_offline_moves_the_page), KTEST_CASE(queue_overflow_is_reported),
            KTEST_CASE(repeated_injection_drops_its_reference));
