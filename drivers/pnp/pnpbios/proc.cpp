// /proc/bus/pnp: the BIOS's raw answers.  "devices" lists the nodes,
// "configuration_info", "escd_info", "escd" and "legacy_device_resources"
// show what the BIOS calls of those names return, and one file per node
// (current configuration in bus/pnp, boot configuration in bus/pnp/boot)
// reads and rewrites the node's resource data.  Every read is a fresh BIOS
// call; nothing is cached.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>

#include "pnpbios.h"

namespace {

proc_dir_entry *proc_pnp;
proc_dir_entry *proc_pnp_boot;

constexpr size_t ESCD_MAX = 32768;

int pnp_devices_proc_show(struct seq_file *m, void *)
{
    struct pnp_bios_node *node = pnpbios_alloc_node();
    if (!node)
        return -ENOMEM;
    for (u8 nodenum = 0; nodenum < PNPBIOS_NO_NODE;) {
        u8 thisnodenum = nodenum;
        if (pnp_bios_get_dev_node(&nodenum, 0, node))
            break;
        seq_printf(m, "%02x\t%08x\t%3phC\t%04x\n", node->handle, node->eisa_id, node->type_code, node->flags);
        if (nodenum <= thisnodenum) {
            pr_err("%s Node number 0x%x is out of sequence following node 0x%x. Aborting.\n",
                   "PnPBIOS: proc_read_devices:", (unsigned int)nodenum, (unsigned int)thisnodenum);
            break;
        }
    }
    kfree(node);
    return 0;
}

int pnpconfig_proc_show(struct seq_file *m, void *)
{
    struct pnp_isa_config_struc pnps;
    if (pnp_bios_isapnp_config(&pnps))
        return -EIO;
    seq_printf(m, "structure_revision %d\nnumber_of_CSNs %d\nISA_read_data_port 0x%x\n", pnps.revision,
               pnps.no_csns, pnps.isa_rd_data_port);
    return 0;
}

int escd_info_proc_show(struct seq_file *m, void *)
{
    struct escd_info_struc escd;
    if (pnp_bios_escd_info(&escd))
        return -EIO;
    seq_printf(m, "min_ESCD_write_size %d\nESCD_size %d\nNVRAM_base 0x%x\n", escd.min_escd_write_size,
               escd.escd_size, escd.nv_storage_base);
    return 0;
}

int escd_proc_show(struct seq_file *m, void *)
{
    struct escd_info_struc escd;
    if (pnp_bios_escd_info(&escd))
        return -EIO;
    if (escd.escd_size > ESCD_MAX) {
        pr_err("PnPBIOS: %s: ESCD size reported by BIOS escd_info call is too great\n", "escd_proc_show");
        return -EFBIG;
    }
    // The BIOS is given a 64 KiB window: the buffer covers all of it.
    char *tmpbuf = static_cast<char *>(kzalloc(65536, GFP_KERNEL_CTX));
    if (!tmpbuf)
        return -ENOMEM;
    if (pnp_bios_read_escd(tmpbuf, escd.nv_storage_base)) {
        kfree(tmpbuf);
        return -EIO;
    }
    size_t escd_size = (unsigned char)tmpbuf[0] + ((unsigned char)tmpbuf[1] << 8);
    if (escd_size > ESCD_MAX) {
        pr_err("PnPBIOS: %s: ESCD size reported by BIOS read_escd call is too great\n", "escd_proc_show");
        kfree(tmpbuf);
        return -EFBIG;
    }
    seq_write(m, tmpbuf, escd_size);
    kfree(tmpbuf);
    return 0;
}

int pnp_legacyres_proc_show(struct seq_file *m, void *)
{
    char *buf = static_cast<char *>(kmalloc(65536, GFP_KERNEL_CTX));
    if (!buf)
        return -ENOMEM;
    if (pnp_bios_get_stat_res(buf)) {
        kfree(buf);
        return -EIO;
    }
    seq_write(m, buf, 65536);
    kfree(buf);
    return 0;
}

// A node file's data: the node number, and 1 << 8 for the boot configuration.
int pnpbios_proc_show(struct seq_file *m, void *)
{
    unsigned long which = (unsigned long)m->private_data;
    u8 nodenum = (u8)which;
    int boot = (int)(which >> 8);
    struct pnp_bios_node *node = pnpbios_alloc_node();
    if (!node)
        return -ENOMEM;
    if (pnp_bios_get_dev_node(&nodenum, (char)boot, node)) {
        kfree(node);
        return -EIO;
    }
    int len = node->size - (int)sizeof(struct pnp_bios_node);
    if (len > 0 && node->size <= node_info.max_node_size)
        seq_write(m, node->data, (size_t)len);
    kfree(node);
    return 0;
}

ssize_t pnpbios_proc_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
    unsigned long which = (unsigned long)PDE_DATA(file_inode(file));
    u8 nodenum = (u8)which;
    int boot = (int)(which >> 8);
    struct pnp_bios_node *node = pnpbios_alloc_node();
    if (!node)
        return -ENOMEM;
    ssize_t ret;
    if (pnp_bios_get_dev_node(&nodenum, (char)boot, node)) {
        ret = -EIO;
        goto out;
    }
    if (node->size < sizeof(*node) || node->size > node_info.max_node_size ||
        count != node->size - sizeof(struct pnp_bios_node)) {
        ret = -EINVAL;
        goto out;
    }
    if (copy_from_user(node->data, buf, count)) {
        ret = -EFAULT;
        goto out;
    }
    if (pnp_bios_set_dev_node(node->handle, (char)boot, node) != 0) {
        ret = -EINVAL;
        goto out;
    }
    ret = (ssize_t)count;
out:
    kfree(node);
    return ret;
}

#define PNPBIOS_SEQ_FOPS(name, show)                                                  \
    int name##_open(struct inode *inode, struct file *file)                          \
    {                                                                                  \
        return single_open(file, show, PDE_DATA(inode));                               \
    }                                                                                  \
    constexpr struct file_operations make_##name()                                     \
    {                                                                                  \
        struct file_operations f = {};                                                 \
        f.open = name##_open;                                                          \
        f.read = seq_read;                                                             \
        f.llseek = seq_lseek;                                                          \
        f.release = single_release;                                                    \
        return f;                                                                      \
    }                                                                                  \
    constinit const struct file_operations name = make_##name();

PNPBIOS_SEQ_FOPS(pnp_devices_proc_fops, pnp_devices_proc_show)
PNPBIOS_SEQ_FOPS(pnpconfig_proc_fops, pnpconfig_proc_show)
PNPBIOS_SEQ_FOPS(escd_info_proc_fops, escd_info_proc_show)
PNPBIOS_SEQ_FOPS(escd_proc_fops, escd_proc_show)
PNPBIOS_SEQ_FOPS(pnp_legacyres_proc_fops, pnp_legacyres_proc_show)

int pnpbios_node_open(struct inode *inode, struct file *file)
{
    return single_open(file, pnpbios_proc_show, PDE_DATA(inode));
}
constexpr struct file_operations make_node_fops()
{
    struct file_operations f = {};
    f.open = pnpbios_node_open;
    f.read = seq_read;
    f.llseek = seq_lseek;
    f.release = single_release;
    f.write = pnpbios_proc_write;
    return f;
}
constinit const struct file_operations pnpbios_proc_fops = make_node_fops();

} // namespace

extern "C" int pnpbios_proc_attach_node(struct pnp_bios_node *node)
{
    char name[3];
    sprintf(name, "%02x", node->handle);
    if (!proc_pnp)
        return -EIO;
    if (!pnpbios_dont_use_current_config) {
        if (!proc_create_data(name, 0644, proc_pnp, &pnpbios_proc_fops, (void *)(unsigned long)node->handle))
            return -EIO;
    }
    if (!proc_pnp_boot)
        return -EIO;
    if (proc_create_data(name, 0644, proc_pnp_boot, &pnpbios_proc_fops,
                         (void *)(unsigned long)(node->handle + 0x100)))
        return 0;
    return -EIO;
}

extern "C" int pnpbios_proc_init(void)
{
    proc_pnp = proc_mkdir("bus/pnp", nullptr);
    if (!proc_pnp)
        return -EIO;
    proc_pnp_boot = proc_mkdir("boot", proc_pnp);
    if (!proc_pnp_boot)
        return -EIO;
    proc_create("devices", S_IRUGO, proc_pnp, &pnp_devices_proc_fops);
    proc_create("configuration_info", S_IRUGO, proc_pnp, &pnpconfig_proc_fops);
    proc_create("escd_info", S_IRUGO, proc_pnp, &escd_info_proc_fops);
    proc_create("escd", S_IRUSR, proc_pnp, &escd_proc_fops);
    proc_create("legacy_device_resources", S_IRUGO, proc_pnp, &pnp_legacyres_proc_fops);
    return 0;
}
