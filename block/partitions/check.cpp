// The partition scan: the parser table in its fixed order, the parsers'
// common services (recording a partition, building the log line) and the
// state's life.  It allocates only the state, its entries and the log page,
// and prints only the finished log line.
#include "check.h"

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/stdarg.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

using part_parser = int (*)(struct parsed_partitions *);

// Tried in this order until one recognises the disk.
constexpr part_parser check_part[] = {
    adfspart_check_ICS,
    efi_partition,
    sgi_partition,
    ldm_partition,
    msdos_partition,
    osf_partition,
    sun_partition,
    amiga_partition,
    atari_partition,
    mac_partition,
    ultrix_partition,
    karma_partition,
};

struct parsed_partitions *allocate_partitions(int limit)
{
    auto *state = static_cast<struct parsed_partitions *>(kzalloc(sizeof(struct parsed_partitions), GFP_KERNEL_CTX));
    if (!state)
        return nullptr;
    state->parts = static_cast<struct parsed_partition *>(
        kzalloc(sizeof(struct parsed_partition) * (size_t)limit, GFP_KERNEL_CTX));
    if (!state->parts) {
        kfree(state);
        return nullptr;
    }
    state->limit = limit;
    return state;
}

bool ends_in_digit(const char *s)
{
    size_t n = strlen(s);
    return n && s[n - 1] >= '0' && s[n - 1] <= '9';
}

} // namespace

extern "C" void free_partitions(struct parsed_partitions *state)
{
    if (!state)
        return;
    kfree(state->parts);
    kfree(state);
}

void part_log(struct parsed_partitions *state, const char *text)
{
    strlcat(state->pp_buf, text, PART_LINE_SIZE);
}

void part_logf(struct parsed_partitions *state, const char *fmt, ...)
{
    char tmp[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(tmp, sizeof(tmp), fmt, ap);
    va_end(ap);
    part_log(state, tmp);
}

void put_partition(struct parsed_partitions *state, int n, sector_t from, sector_t size)
{
    if (n < 0 || n >= state->limit)
        return;
    state->parts[n].from = from;
    state->parts[n].size = size;
    part_logf(state, " %s%d", state->name, n);
}

extern "C" struct parsed_partitions *check_partition_table(const struct part_scan_disk *disk,
                                                           struct block_device *bdev)
{
    int limit = disk->limit > 0 ? disk->limit : 1;
    struct parsed_partitions *state = allocate_partitions(limit);
    if (!state)
        return nullptr;
    state->pp_buf = static_cast<char *>(kmalloc(PART_LINE_SIZE, GFP_KERNEL_CTX));
    if (!state->pp_buf) {
        free_partitions(state);
        return nullptr;
    }
    state->pp_buf[0] = '\0';
    state->bdev = bdev;
    state->capacity = disk->capacity;
    state->logical_block_size = disk->logical_block_size ? disk->logical_block_size : 512;
    strlcpy(state->disk_name, disk->name, sizeof(state->disk_name));
    strlcpy(state->name, disk->name, sizeof(state->name));
    part_logf(state, " %s:", state->name);
    if (ends_in_digit(state->name))
        strlcpy(state->name, "p", sizeof(state->name));

    int res = 0, err = 0;
    for (part_parser parser : check_part) {
        memset(state->parts, 0, sizeof(struct parsed_partition) * (size_t)state->limit);
        res = parser(state);
        if (res > 0)
            break;
        if (res < 0)
            err = res;
    }
    if (res > 0) {
        printk(KERN_INFO "%s", state->pp_buf);
        kfree(state->pp_buf);
        state->pp_buf = nullptr;
        return state;
    }
    if (state->access_beyond_eod)
        err = -ENOSPC;
    part_log(state, err ? " unable to read partition table\n" : " unknown partition table\n");
    printk(KERN_INFO "%s", state->pp_buf);
    kfree(state->pp_buf);
    free_partitions(state);
    return err ? static_cast<struct parsed_partitions *>(ERR_PTR(err)) : nullptr;
}
