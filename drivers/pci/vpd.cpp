// Searching a buffer of vital product data that the caller has read:
// resource tags, and the keyword fields inside the read-only and
// read-write data tags.  The buffer comes from the device; no tag or
// field is looked at unless its header lies wholly inside it.
#include <tovix/errno.h>
#include <tovix/pci.h>

extern "C" {

int pci_vpd_find_tag(const u8 *buf, unsigned int off, unsigned int len, u8 rdt)
{
    unsigned int i = off;
    while (i < len) {
        u8 val = buf[i];
        if (val & PCI_VPD_LRDT) {
            if (i + PCI_VPD_LRDT_TAG_SIZE > len)
                break;
            if (val == rdt)
                return (int)i;
            i += PCI_VPD_LRDT_TAG_SIZE + (buf[i + 1] | (unsigned int)buf[i + 2] << 8);
        } else {
            u8 tag = val & ~PCI_VPD_SRDT_LEN_MASK;
            if (tag == rdt)
                return (int)i;
            if (tag == PCI_VPD_SRDT_END)
                break;
            i += PCI_VPD_SRDT_TAG_SIZE + (val & PCI_VPD_SRDT_LEN_MASK);
        }
    }
    return -ENOENT;
}

int pci_vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int len, const char *kw)
{
    for (unsigned int i = off; i + PCI_VPD_INFO_FLD_HDR_SIZE <= off + len;) {
        if (buf[i] == (u8)kw[0] && buf[i + 1] == (u8)kw[1])
            return (int)i;
        i += PCI_VPD_INFO_FLD_HDR_SIZE + buf[i + 2];
    }
    return -ENOENT;
}

} // extern "C"
