// Memory failure on the pages of a file on a real disk.  A dirty page of
// a shared mapping cannot simply be invalidated: the filesystem drops it
// from the cache, the file remembers the lost write (fsync gives -EIO),
// and the next access reads the disk's copy again.  A poisoned page left
// in the cache instead would fault with SIGBUS on every access, for
// every process that maps that part of the file, for good.  (The mapping
// that held the lost write keeps faulting there: its data is gone.)
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/memory-failure.h>
#include <tovix/mm.h>
#include <tovix/pagemap.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/vmalloc.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>

#include "../block/tbfs_fixture.h"
#include "vm_fixture.h"

namespace {

constexpr unsigned int BS = 1024;

bool log_has(const char *log, const char *what) { return log && strstr(log, what); }

void dirty_mapped_page_leaves_the_cache(ktest *t)
{
    tbfs_fix f;
    if (tbfs_fix_mount(t, &f, BS, 512, 4))
        return;
    auto *buf = static_cast<unsigned char *>(vmalloc(2 * PAGE_SIZE));
    struct file *file = tbfs_fix_create(&f, "poisoned", O_RDWR);
    KT_EXPECT(t, buf && !IS_ERR(file));
    if (!buf || IS_ERR(file)) {
        vfree(buf);
        tbfs_fix_unmount(&f);
        return;
    }
    tbfs_fix_fill(buf, 2 * PAGE_SIZE, 7);
    KT_EXPECT_EQ(t, tbfs_fix_rw(file, WRITE, 0, buf, 2 * PAGE_SIZE), (ssize_t)(2 * PAGE_SIZE));
    KT_EXPECT_EQ(t, vfs_fsync(file, 0), 0);
    // What the disk holds at byte 3 of page 1.
    int on_disk = tbfs_fix_pattern(7, PAGE_SIZE + 3);

    vm_test_space s;
    if (vm_space_begin_case(t, &s) == 0) {
        unsigned long a = vm_mmap(file, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        KT_EXPECT(t, !(a & ~PAGE_MASK));
        if (!(a & ~PAGE_MASK)) {
            // A write through the mapping that never reaches the disk.
            KT_EXPECT(t, vm_write_user_byte(a + PAGE_SIZE + 3, (unsigned char)(on_disk ^ 0xff)));
            struct page *page = vm_page_of(s.mm, a + PAGE_SIZE);
            KT_EXPECT(t, page != nullptr);
            if (page) {
                unsigned long pfn = page_to_pfn(page);
                lru_add_drain_all();
                ktest_capture_begin();
                int ret = memory_failure(pfn, 18, 0);
                const char *log = ktest_capture_end();
                KT_EXPECT_EQ(t, ret, 0);
                KT_EXPECT(t, log_has(log, "dirty LRU page recovery: Recovered"));
                KT_EXPECT(t, !log_has(log, "Failed to invalidate"));
                KT_EXPECT(t, PageHWPoison(page));
                // Out of the mapping and out of the cache.
                KT_EXPECT(t, vm_page_of(s.mm, a + PAGE_SIZE) == nullptr);
                struct page *cached = find_get_page(file->f_mapping, 1);
                KT_EXPECT(t, cached == nullptr);
                if (cached)
                    put_page(cached);
                // The mapping that held the lost write faults there from
                // now on; any other reader of the file, mapping it anew or
                // calling read, gets the disk's copy, as often as it likes.
                KT_EXPECT_EQ(t, vm_read_user_byte(a + PAGE_SIZE + 3), -1);
                unsigned long b = vm_mmap(file, 0, 2 * PAGE_SIZE, PROT_READ, MAP_SHARED, 0);
                KT_EXPECT(t, !(b & ~PAGE_MASK));
                if (!(b & ~PAGE_MASK)) {
                    KT_EXPECT_EQ(t, vm_read_user_byte(b + PAGE_SIZE + 3), on_disk);
                    KT_EXPECT_EQ(t, vm_read_user_byte(b + PAGE_SIZE + 3), on_disk);
                    KT_EXPECT(t, vm_page_of(s.mm, b + PAGE_SIZE) != page);
                }
                memset(buf, 0, 2 * PAGE_SIZE);
                KT_EXPECT_EQ(t, tbfs_fix_rw(file, READ, 0, buf, 2 * PAGE_SIZE), (ssize_t)(2 * PAGE_SIZE));
                KT_EXPECT_EQ(t, tbfs_fix_mismatch(buf, 2 * PAGE_SIZE, 7), -1L);
                // The write that was lost is reported once.
                KT_EXPECT_EQ(t, vfs_fsync(file, 0), -EIO);
                KT_EXPECT_EQ(t, vfs_fsync(file, 0), 0);
            }
        }
        vm_space_end(&s);
    }
    fsfix_close(file);
    vfree(buf);
    tbfs_fix_unmount(&f);
}

} // namespace

KTEST_SUITE(memory_failure_tbfs, KTEST_CASE(dirty_mapped_page_leaves_the_cache));
