// The walk over the CSRT's resource groups that finds a DMA controller's
// request lines.  It reads only the bytes it is given and allocates
// nothing, so the host tests run it on tables the firmware never made.
//
// Each group is taken only when the whole of it lies inside the table and
// it is at least as long as its header and shared information: a group
// length of 0 would stand still for ever, one past the table's end would
// send the next read beyond it.
#include <tovix/device.h>
#include <tovix/dma/csrt.h>
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/string.h>

extern "C" int csrt_find_group(const struct device *dev, const void *table, size_t len, u64 mem, u32 irq,
                               struct csrt_match *out)
{
    memset(out, 0, sizeof(*out));
    const u8 *bytes = static_cast<const u8 *>(table);
    if (!table || len <= CSRT_HEADER_LENGTH)
        return 0;

    size_t off = CSRT_HEADER_LENGTH;
    while (off < len) {
        struct csrt_group_header group;
        struct csrt_shared_info info;
        size_t left = len - off;
        bool sound = left >= sizeof(group);
        if (sound) {
            memcpy(&group, bytes + off, sizeof(group));
            sound = group.shared_info_length == CSRT_SHARED_INFO_LENGTH &&
                    group.length >= sizeof(group) + CSRT_SHARED_INFO_LENGTH && group.length <= left;
        }
        if (!sound) {
            if (dev)
                dev_warn(dev, "error in parsing resource group\n");
            else
                pr_warn("error in parsing resource group\n");
            return -EINVAL;
        }
        memcpy(&info, bytes + off + sizeof(group), sizeof(info));

        if ((mem || irq) && info.mmio_base_low == mem && info.gsi_interrupt == irq) {
            out->matched = true;
            out->vendor_id = group.vendor_id;
            out->device_id = group.device_id;
            out->revision = group.revision;
            char vendor[4];
            memcpy(vendor, &group.vendor_id, 4);
            if (dev)
                dev_dbg(dev, "matches with %.4s%04X (rev %u)\n", vendor, group.device_id, group.revision);
            if (info.base_request_line || info.num_handshake_signals) {
                out->base_request_line = info.base_request_line;
                out->end_request_line = (u16)(info.base_request_line + info.num_handshake_signals - 1);
                if (dev)
                    dev_dbg(dev, "request line base: 0x%04x end: 0x%04x\n", out->base_request_line,
                            out->end_request_line);
            }
        }
        off += group.length;
    }
    return 0;
}
