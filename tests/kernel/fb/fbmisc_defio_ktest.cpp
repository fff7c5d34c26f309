// Suite fb_defio: deferred I/O on a test frame buffer, through /dev/fbN
// as a program uses it: a shared mapping in a private address space,
// writes through the user-copy routines, fsync to flush at once.  The
// delay is far longer than any case, so every flush the cases see is one
// they asked for; they wait for it with flush_delayed_work, never by time.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fb.h>
#include <tovix/fs.h>
#include <tovix/kdev_t.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/namei.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/stat.h>

#include "../mm/vm_fixture.h"
#include "tfb.h"

namespace {

constexpr unsigned long NEVER = 1000000; // jiffies: no flush comes by itself

// A test frame buffer of `pages` pages opened through a device node.
struct defio_fb {
    struct fb_info *info = nullptr;
    struct file *file = nullptr;
    char node[40];

    bool open(ktest *t, unsigned pages, bool defio, unsigned long delay = NEVER)
    {
        tfb_options o;
        o.xres = 1024; // 32 bpp: one line per page
        o.yres = pages;
        o.bits_per_pixel = 32;
        if (defio)
            o.flags = TFB_DEFIO;
        o.defio_delay = delay;
        info = tfb_create(&o);
        if (IS_ERR(info)) {
            ktest_fail(t, __FILE__, __LINE__, "tfb_create: %ld", PTR_ERR(info));
            info = nullptr;
            return false;
        }
        snprintf(node, sizeof(node), "/dev/ktest-fb%d", info->node);
        sys_mkdir("/dev", 0755);
        long r = sys_mknod(node, S_IFCHR | 0600, new_encode_dev(MKDEV(FB_MAJOR, info->node)));
        if (r != 0 && r != -EEXIST) {
            ktest_fail(t, __FILE__, __LINE__, "mknod %s: %ld", node, r);
            return false;
        }
        file = filp_open(node, O_RDWR, 0);
        if (IS_ERR(file)) {
            ktest_fail(t, __FILE__, __LINE__, "open %s: %ld", node, PTR_ERR(file));
            file = nullptr;
            return false;
        }
        return true;
    }

    ~defio_fb()
    {
        if (file) {
            filp_close(file, nullptr);
            flush_delayed_fput();
        }
        if (info) {
            sys_unlink(node);
            tfb_destroy(info);
        }
    }
};

// The page indices of the last deferred_io call (count, or -1 for none).
int last_flush(struct fb_info *info, u32 *idx)
{
    // Off the stack: the ring is 27 KiB, a kernel stack 8 KiB.
    static struct tfb_call calls[TFB_RING];
    unsigned n = tfb_calls(info, calls, TFB_RING);
    for (unsigned i = n; i-- > 0;)
        if (calls[i].op == TFB_OP_DEFERRED_IO) {
            memcpy(idx, calls[i].idx, sizeof(calls[i].idx));
            return (int)calls[i].a[0];
        }
    return -1;
}

// Writes in the given page order, then fsync: the driver gets each touched
// page once, sorted, and the next round starts from an empty list (the
// pages were write-protected again, so their next write faults anew).
void touched_pages_reach_the_driver_sorted(ktest *t)
{
    static const struct {
        unsigned writes[6];
        unsigned nwrites;
        unsigned want[6];
        unsigned nwant;
    } rounds[] = {
        {{5, 2, 5}, 3, {2, 5}, 2},
        {{5}, 1, {5}, 1}, // page 5 again after the flush
        {{7, 0, 3, 0, 7, 1}, 6, {0, 1, 3, 7}, 4},
    };
    defio_fb fb;
    vm_test_space s;
    if (!fb.open(t, 8, true) || vm_space_begin_case(t, &s))
        return;
    unsigned long len = 8 * PAGE_SIZE;
    unsigned long a = vm_mmap(fb.file, 0, len, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    KT_EXPECT(t, !IS_ERR_VALUE(a));
    if (!IS_ERR_VALUE(a)) {
        int round = 0;
        for (const auto &r : rounds) {
            tfb_clear_calls(fb.info);
            for (unsigned i = 0; i < r.nwrites; i++)
                KT_EXPECT(t, vm_write_user_byte(a + r.writes[i] * PAGE_SIZE + 17, (unsigned char)(round + 1)));
            // The first page into an empty list announces itself once.
            KT_EXPECT_EQ(t, tfb_count(fb.info, TFB_OP_FIRST_IO), 1u);
            KT_EXPECT_EQ(t, tfb_count(fb.info, TFB_OP_DEFERRED_IO), 0u);
            KT_EXPECT_EQ(t, vfs_fsync(fb.file, 0), 1);
            flush_delayed_work(&fb.info->deferred_work);
            KT_EXPECT_EQ(t, tfb_count(fb.info, TFB_OP_DEFERRED_IO), 1u);
            u32 idx[TFB_CALL_IDX];
            int n = last_flush(fb.info, idx);
            KT_EXPECT_EQ(t, n, (int)r.nwant);
            for (unsigned i = 0; i < r.nwant && (int)i < n; i++)
                if (idx[i] != r.want[i])
                    ktest_fail(t, __FILE__, __LINE__, "round %d entry %u: page %u, want %u", round, i, idx[i],
                               r.want[i]);
            // The writes went to the frame buffer memory itself.
            for (unsigned i = 0; i < r.nwrites; i++)
                KT_EXPECT_EQ(t, fb.info->screen_base[r.writes[i] * PAGE_SIZE + 17], round + 1);
            round++;
        }
        vm_munmap(a, len);
    }
    vm_space_end(&s);
}

// A mapping longer than the memory: its last page faults with a bus error.
void fault_past_the_memory_fails(ktest *t)
{
    defio_fb fb;
    vm_test_space s;
    if (!fb.open(t, 2, true) || vm_space_begin_case(t, &s))
        return;
    unsigned long len = 3 * PAGE_SIZE;
    unsigned long a = vm_mmap(fb.file, 0, len, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    KT_EXPECT(t, !IS_ERR_VALUE(a));
    if (!IS_ERR_VALUE(a)) {
        KT_EXPECT_EQ(t, fb.info->fix.smem_len, 2 * PAGE_SIZE);
        KT_EXPECT(t, vm_write_user_byte(a + PAGE_SIZE + PAGE_SIZE - 1, 1));
        KT_EXPECT_EQ(t, vm_read_user_byte(a + 2 * PAGE_SIZE), -1);
        KT_EXPECT(t, !vm_write_user_byte(a + 2 * PAGE_SIZE, 1));
        vm_munmap(a, len);
    }
    vm_space_end(&s);
}

// fsync flushes at once (result 1) even with nothing written; without
// deferred I/O it has nothing to do (0).  A delay of 0 becomes a second.
void fsync_and_the_default_delay(ktest *t)
{
    {
        defio_fb fb;
        if (fb.open(t, 1, true)) {
            KT_EXPECT_EQ(t, vfs_fsync(fb.file, 0), 1);
            flush_delayed_work(&fb.info->deferred_work);
            u32 idx[TFB_CALL_IDX];
            KT_EXPECT_EQ(t, last_flush(fb.info, idx), 0);
        }
    }
    {
        defio_fb fb;
        if (fb.open(t, 1, false)) {
            KT_EXPECT_EQ(t, vfs_fsync(fb.file, 0), 0);
            KT_EXPECT_EQ(t, tfb_count(fb.info, TFB_OP_DEFERRED_IO), 0u);
        }
    }
    {
        defio_fb fb;
        if (fb.open(t, 1, true, 0))
            KT_EXPECT_EQ(t, fb.info->fbdefio->delay, 250ul);
    }
}

} // namespace

KTEST_SUITE(fb_defio, KTEST_CASE(touched_pages_reach_the_driver_sorted), KTEST_CASE(fault_past_the_memory_fails),
            KTEST_CASE(fsync_and_the_default_delay));
