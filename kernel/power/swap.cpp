// The hibernation image on the resume swap area.
//
// The image is written into free slots of the area; a chain of map pages
// lists those slots in stream order, and the area's own header page, last
// of all, is marked with the image signature and the first map page.  So
// an area is marked only once every page of the image, every map page and
// the mark itself reached the disk: any failure before gives the slots
// back and leaves a plain swap area.  At the next boot the mark is taken
// off as soon as it is seen, so a failed resume never loops.
#include "swap.h"
#include "power.h"

#include <tovix/bio.h>
#include <tovix/blkdev.h>
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/mm.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/rbtree.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/swapops.h>
#include <tovix/timekeeping.h>
#include <tovix/vmstat.h>

namespace {

// A range of slots of the resume area that the writer took, inclusive.
struct extent {
    struct rb_node node;
    unsigned long start;
    unsigned long end;
};

struct rb_root swsusp_extents = RB_ROOT;

unsigned long snapshot_image_size(void) { return snapshot_get_image_size(); }

} // namespace

extern "C" {

struct swsusp_header *swsusp_header;
unsigned short root_swap = 0xffff;

const struct swsusp_stream_ops swsusp_snapshot_stream = {
    snapshot_image_size, snapshot_read_next, snapshot_write_next, snapshot_write_finalize, snapshot_image_loaded,
};
const struct swsusp_stream_ops *swsusp_stream = &swsusp_snapshot_stream;

unsigned long low_free_pages(void) { return global_page_state(NR_FREE_PAGES) - nr_free_highpages(); }

// ---- Slots.

sector_t alloc_swapdev_block(int swap)
{
    swp_entry_t entry = get_swap_page_of_type(swap);
    unsigned long offset = swp_offset(entry);
    if (!offset)
        return 0;

    struct rb_node **link = &swsusp_extents.rb_node, *parent = nullptr;
    while (*link) {
        struct extent *ext = rb_entry(*link, struct extent, node);
        parent = *link;
        if (offset == ext->start - 1) {
            ext->start--;
            return swapdev_block(swap, offset);
        }
        if (offset == ext->end + 1) {
            ext->end++;
            return swapdev_block(swap, offset);
        }
        if (offset < ext->start)
            link = &(*link)->rb_left;
        else if (offset > ext->end)
            link = &(*link)->rb_right;
        else
            goto give_back; // already recorded: the allocator handed it out twice
    }
    {
        auto *ext = (struct extent *)kzalloc(sizeof(struct extent), GFP_KERNEL_CTX);
        if (!ext)
            goto give_back;
        ext->start = ext->end = offset;
        rb_link_node(&ext->node, parent, link);
        rb_insert_color(&ext->node, &swsusp_extents);
    }
    return swapdev_block(swap, offset);

give_back:
    swap_free(entry);
    return 0;
}

void free_all_swap_pages(int swap)
{
    while (struct rb_node *node = swsusp_extents.rb_node) {
        struct extent *ext = rb_entry(node, struct extent, node);
        rb_erase(node, &swsusp_extents);
        for (unsigned long offset = ext->start; offset <= ext->end; offset++)
            swap_free(swp_entry((unsigned long)swap, offset));
        kfree(ext);
    }
}

int swsusp_swap_in_use(void) { return swsusp_extents.rb_node != nullptr; }

} // extern "C"

namespace {

// ---- Writing.

int write_page(void *buf, sector_t offset, struct bio **bio_chain)
{
    if (!offset)
        return -ENOSPC;
    if (bio_chain) {
        void *copy = (void *)__get_free_page(GFP_NOIO_CTX | GFP_QUIET | GFP_FAIL_FAST);
        if (!copy) {
            // In-flight copies free their pages when drained.
            int ret = hib_wait_on_bio_chain(bio_chain);
            if (ret)
                return ret;
            copy = (void *)__get_free_page(GFP_NOIO_CTX | GFP_QUIET | GFP_FAIL_FAST);
        }
        if (copy) {
            memcpy(copy, buf, PAGE_SIZE);
            return hib_bio_write_page((pgoff_t)offset, copy, bio_chain);
        }
        WARN_ON_ONCE(1);
        bio_chain = nullptr; // the slow way: the caller's page, in place
    }
    return hib_bio_write_page((pgoff_t)offset, buf, bio_chain);
}

void release_swap_writer(struct swap_map_handle *handle)
{
    if (handle->cur)
        free_page((unsigned long)handle->cur);
    handle->cur = nullptr;
}

int get_swap_writer(struct swap_map_handle *handle)
{
    int ret = swap_type_of(swsusp_resume_device, swsusp_resume_block, &hib_resume_bdev);
    if (ret >= 0) {
        root_swap = (unsigned short)ret;
        // The open consumes the reference the lookup took, on failure too.
        ret = blkdev_get(hib_resume_bdev, FM_WRITE, nullptr);
        if (!ret) {
            ret = set_blocksize(hib_resume_bdev, PAGE_SIZE);
            if (ret < 0)
                blkdev_put(hib_resume_bdev, FM_WRITE);
        }
    }
    if (ret < 0) {
        if (ret != -ENOSPC)
            pr_err("PM: Cannot find swap device, try swapon -a.\n");
        goto fail;
    }
    handle->cur = (struct swap_map_page *)get_zeroed_page(GFP_KERNEL_CTX);
    if (!handle->cur) {
        ret = -ENOMEM;
        goto close;
    }
    handle->cur_swap = alloc_swapdev_block(root_swap);
    if (!handle->cur_swap) {
        ret = -ENOSPC;
        goto release;
    }
    handle->k = 0;
    handle->reqd_free_pages = low_free_pages() / 2;
    handle->first_sector = handle->cur_swap;
    return 0;

release:
    release_swap_writer(handle);
close:
    blkdev_put(hib_resume_bdev, FM_WRITE);
fail:
    pr_err("PM: Cannot get swap writer\n");
    return ret;
}

int mark_swapfiles(struct swap_map_handle *handle, unsigned int flags)
{
    // A page that did not read cleanly is no swap header to mark.
    int ret = hib_bio_read_page((pgoff_t)swsusp_resume_block, swsusp_header, nullptr);
    if (ret)
        return ret;
    if (!memcmp("SWAP-SPACE", swsusp_header->sig, HIB_SIG_LEN) ||
        !memcmp("SWAPSPACE2", swsusp_header->sig, HIB_SIG_LEN)) {
        memcpy(swsusp_header->orig_sig, swsusp_header->sig, HIB_SIG_LEN);
        memcpy(swsusp_header->sig, HIBERNATE_SIG, HIB_SIG_LEN);
        swsusp_header->image = handle->first_sector;
        swsusp_header->flags = flags;
        if (flags & HIB_F_CRC32)
            swsusp_header->crc32 = handle->crc32;
        return hib_bio_write_page((pgoff_t)swsusp_resume_block, swsusp_header, nullptr);
    }
    pr_err("PM: Swap header not found!\n");
    return -ENODEV;
}

void print_progress(const char *what, unsigned int i, unsigned int m)
{
    if (!(i % m))
        pr_info("PM: Image %s progress: %3d%%\n", what, (int)(i / m * 10));
}

// Writing and reading walk the image alike, and both must let the whole
// chain land before a run counts as done.
template <typename Next, typename Io>
int stream_pages(const char *Verb, const char *verb, unsigned int nr, ktime_t *start, ktime_t *stop, Next next, Io io)
{
    pr_info("PM: %s image data pages (%u pages)...\n", Verb, nr);
    unsigned int m = nr / 10;
    if (!m)
        m = 1;
    struct bio *bio = nullptr;
    *start = ktime_get();
    unsigned int nr_pages = 0;
    int ret;
    for (;;) {
        ret = next();
        if (ret <= 0)
            break;
        ret = io(&bio);
        if (ret)
            break;
        print_progress(verb, nr_pages, m);
        nr_pages++;
    }
    int err2 = hib_wait_on_bio_chain(&bio);
    *stop = ktime_get();
    if (!ret)
        ret = err2;
    return ret;
}

int save_image(struct swap_map_handle *handle, struct snapshot_handle *snapshot, unsigned int nr_to_write)
{
    ktime_t start, stop;
    int ret = stream_pages(
        "Saving", "saving", nr_to_write, &start, &stop, [&] { return swsusp_stream->read_next(snapshot); },
        [&](struct bio **bio) { return swap_write_page(handle, data_of(*snapshot), bio); });
    if (!ret)
        pr_info("PM: Image saving done.\n");
    swsusp_show_speed(start, stop, nr_to_write, "Wrote");
    return ret;
}

bool enough_swap(unsigned int nr_pages)
{
    unsigned int free_swap = count_swap_pages(root_swap, 1);
    pr_debug("PM: Free swap pages: %u\n", free_swap);
    return free_swap > nr_pages + 1024;
}

// ---- Reading.

void release_swap_reader(struct swap_map_handle *handle)
{
    while (handle->maps) {
        struct swap_map_page_list *tmp = handle->maps;
        if (tmp->map)
            free_page((unsigned long)tmp->map);
        handle->maps = tmp->next;
        kfree(tmp);
    }
    handle->cur = nullptr;
}

int get_swap_reader(struct swap_map_handle *handle, unsigned int *flags_p)
{
    *flags_p = swsusp_header->flags;
    if (!swsusp_header->image)
        return -EINVAL;
    handle->cur = nullptr;
    handle->maps = nullptr;
    struct swap_map_page_list **tail = &handle->maps;
    u64 offset = swsusp_header->image;
    while (offset) {
        auto *node = (struct swap_map_page_list *)kzalloc(sizeof(struct swap_map_page_list), GFP_KERNEL_CTX);
        if (!node) {
            release_swap_reader(handle);
            return -ENOMEM;
        }
        *tail = node;
        tail = &node->next;
        node->map = (struct swap_map_page *)__get_free_page(GFP_NOIO_CTX | GFP_HIGH_PRIO);
        if (!node->map) {
            release_swap_reader(handle);
            return -ENOMEM;
        }
        // A map page that did not read back names no pages of the image.
        int ret = hib_bio_read_page((pgoff_t)offset, node->map, nullptr);
        if (ret) {
            release_swap_reader(handle);
            return ret;
        }
        offset = node->map->next_swap;
    }
    handle->k = 0;
    handle->cur = handle->maps->map;
    return 0;
}

int load_image(struct swap_map_handle *handle, struct snapshot_handle *snapshot, unsigned int nr_to_read)
{
    ktime_t start, stop;
    int ret = stream_pages(
        "Loading", "loading", nr_to_read, &start, &stop, [&] { return swsusp_stream->write_next(snapshot); },
        [&](struct bio **bio) {
            int r = swap_read_page(handle, data_of(*snapshot), bio);
            if (!r && snapshot->sync_read)
                r = hib_wait_on_bio_chain(bio);
            return r;
        });
    if (!ret) {
        pr_info("PM: Image loading done.\n");
        swsusp_stream->write_finalize(snapshot);
        if (!swsusp_stream->image_loaded(snapshot))
            ret = -ENODATA;
    }
    swsusp_show_speed(start, stop, nr_to_read, "Read");
    return ret;
}

bool has_image_signature(void) { return !memcmp(HIBERNATE_SIG, swsusp_header->sig, HIB_SIG_LEN); }

} // namespace

extern "C" {

int swap_write_page(struct swap_map_handle *handle, void *buf, struct bio **bio_chain)
{
    if (!handle->cur)
        return -EINVAL;
    sector_t offset = alloc_swapdev_block(root_swap);
    int ret = write_page(buf, offset, bio_chain);
    if (ret)
        return ret;
    handle->cur->entries[handle->k++] = offset;
    if (handle->k >= MAP_PAGE_ENTRIES) {
        offset = alloc_swapdev_block(root_swap);
        if (!offset)
            return -ENOSPC;
        handle->cur->next_swap = offset;
        ret = write_page(handle->cur, handle->cur_swap, bio_chain);
        if (ret)
            return ret;
        memset(handle->cur, 0, PAGE_SIZE);
        handle->cur_swap = offset;
        handle->k = 0;
        if (bio_chain && low_free_pages() <= handle->reqd_free_pages) {
            ret = hib_wait_on_bio_chain(bio_chain);
            if (ret)
                return ret;
            handle->reqd_free_pages = low_free_pages() / 2;
        }
    }
    return 0;
}

int swap_read_page(struct swap_map_handle *handle, void *buf, struct bio **bio_chain)
{
    if (!handle->cur)
        return -EINVAL;
    u64 offset = handle->cur->entries[handle->k];
    if (!offset)
        return -EFAULT;
    int ret = hib_bio_read_page((pgoff_t)offset, buf, bio_chain);
    if (ret)
        return ret;
    if (++handle->k >= MAP_PAGE_ENTRIES) {
        handle->k = 0;
        struct swap_map_page_list *tmp = handle->maps;
        free_page((unsigned long)tmp->map);
        handle->maps = tmp->next;
        kfree(tmp);
        if (!handle->maps)
            release_swap_reader(handle);
        else
            handle->cur = handle->maps->map;
    }
    return 0;
}

int swsusp_write(unsigned int flags)
{
    struct swap_map_handle handle = {};
    struct snapshot_handle snapshot = {};
    unsigned long pages = swsusp_stream->image_size();
    int ret = get_swap_writer(&handle);
    if (ret)
        return ret;
    if ((flags & HIB_F_NOCOMPRESS) && !enough_swap((unsigned int)pages)) {
        pr_err("PM: Not enough free swap\n");
        ret = -ENOSPC;
        goto out_finish;
    }
    ret = swsusp_stream->read_next(&snapshot);
    if (ret < (int)PAGE_SIZE) {
        if (ret >= 0)
            ret = -EFAULT;
        goto out_finish;
    }
    ret = swap_write_page(&handle, data_of(snapshot), nullptr);
    if (!ret) {
        if (flags & HIB_F_NOCOMPRESS)
            ret = save_image(&handle, &snapshot, (unsigned int)pages - 1);
        else
            ret = save_image_lzo(&handle, &snapshot, (unsigned int)pages - 1);
    }
out_finish:
    if (!ret) {
        // The last map page counts like every other: an image whose chain
        // did not reach the disk must not be marked as present.
        ret = hib_bio_write_page((pgoff_t)handle.cur_swap, handle.cur, nullptr);
    }
    if (!ret) {
        pr_info("PM: S");
        ret = mark_swapfiles(&handle, flags);
        pr_cont("|\n");
    }
    if (ret)
        free_all_swap_pages(root_swap);
    release_swap_writer(&handle);
    blkdev_put(hib_resume_bdev, FM_WRITE);
    return ret;
}

int swsusp_check(void)
{
    struct block_device *bdev = blkdev_get_by_dev(swsusp_resume_device, FM_READ, nullptr);
    int ret;
    hib_resume_bdev = bdev;
    if (IS_ERR(bdev)) {
        ret = (int)PTR_ERR(bdev);
        goto out;
    }
    set_blocksize(bdev, PAGE_SIZE);
    memset(swsusp_header, 0, PAGE_SIZE);
    ret = hib_bio_read_page((pgoff_t)swsusp_resume_block, swsusp_header, nullptr);
    if (ret)
        goto put;
    if (has_image_signature()) {
        memcpy(swsusp_header->sig, swsusp_header->orig_sig, HIB_SIG_LEN);
        // Taken off at once: a resume that fails from here boots normally.
        ret = hib_bio_write_page((pgoff_t)swsusp_resume_block, swsusp_header, nullptr);
    } else {
        ret = -EINVAL;
    }
put:
    if (ret) {
        blkdev_put(bdev, FM_READ);
        hib_resume_bdev = (struct block_device *)ERR_PTR(ret);
    } else {
        pr_debug("PM: Image signature found, resuming\n");
    }
out:
    if (ret)
        pr_debug("PM: Image not found (code %d)\n", ret);
    return ret;
}

int swsusp_read(unsigned int *flags_p)
{
    struct swap_map_handle handle = {};
    struct snapshot_handle snapshot = {};
    int ret = swsusp_stream->write_next(&snapshot);
    if (ret < (int)PAGE_SIZE)
        return ret < 0 ? ret : -EFAULT;
    auto *header = (struct swsusp_info *)data_of(snapshot);
    ret = get_swap_reader(&handle, flags_p);
    if (!ret)
        ret = swap_read_page(&handle, header, nullptr);
    if (!ret) {
        unsigned int nr = header->pages - 1;
        // The header's own count is all that bounds the rest of the stream.
        handle.crc32 = 0;
        if (*flags_p & HIB_F_NOCOMPRESS)
            ret = load_image(&handle, &snapshot, nr);
        else
            ret = load_image_lzo(&handle, &snapshot, nr);
    }
    release_swap_reader(&handle);
    if (!ret)
        pr_debug("PM: Image successfully loaded\n");
    else
        pr_debug("PM: Error %d resuming\n", ret);
    return ret;
}

void swsusp_close(fmode_t mode)
{
    if (IS_ERR(hib_resume_bdev)) {
        pr_debug("PM: Image device not initialised\n");
        return;
    }
    blkdev_put(hib_resume_bdev, mode);
    hib_resume_bdev = (struct block_device *)ERR_PTR(-ENODEV);
}

int swsusp_unmark(void)
{
    // The writer closed its device when it finished; the area's own open
    // keeps the device alive, but take a reference of our own for the I/O.
    struct block_device *bdev = nullptr;
    int ret = swap_type_of(swsusp_resume_device, swsusp_resume_block, &bdev);
    if (ret >= 0) {
        ret = blkdev_get(bdev, FM_READ | FM_WRITE, nullptr);
        if (!ret) {
            struct block_device *saved = hib_resume_bdev;
            hib_resume_bdev = bdev;
            ret = hib_bio_read_page((pgoff_t)swsusp_resume_block, swsusp_header, nullptr);
            if (!ret && has_image_signature()) {
                memcpy(swsusp_header->sig, swsusp_header->orig_sig, HIB_SIG_LEN);
                ret = hib_bio_write_page((pgoff_t)swsusp_resume_block, swsusp_header, nullptr);
            } else if (!ret) {
                ret = -ENODEV;
            }
            hib_resume_bdev = saved;
            blkdev_put(bdev, FM_READ | FM_WRITE);
        }
    }
    if (ret == -ENODEV)
        pr_err("PM: Cannot find swsusp signature!\n");
    free_all_swap_pages(root_swap);
    return ret;
}

int swsusp_header_init(void)
{
    swsusp_header = (struct swsusp_header *)__get_free_page(GFP_KERNEL_CTX);
    if (!swsusp_header)
        panic("Could not allocate memory for swsusp_header\n");
    return 0;
}
core_initcall(swsusp_header_init);

} // extern "C"
