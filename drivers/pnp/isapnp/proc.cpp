// /proc/bus/isapnp: one directory per card, one 256-byte file per logical
// device holding its configuration registers, read inside a configuration
// phase (which serialises with the protocol operations and drivers).
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/pnp.h>
#include <tovix/proc_fs.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>

#include "isapnp.h"

namespace {

proc_dir_entry *isapnp_proc_bus_dir;

loff_t isapnp_proc_bus_lseek(struct file *file, loff_t off, int whence)
{
    return fixed_size_llseek(file, off, whence, 256);
}

ssize_t isapnp_proc_bus_read(struct file *file, char __user *buf, size_t nbytes, loff_t *ppos)
{
    auto *dev = static_cast<struct pnp_dev *>(PDE_DATA(file_inode(file)));
    int pos = (int)*ppos;
    int cnt, size = 256;

    if (pos >= size)
        return 0;
    if (nbytes >= (size_t)size)
        nbytes = size;
    if ((size_t)pos + nbytes > (size_t)size)
        nbytes = size - pos;
    cnt = (int)nbytes;

    if (!access_ok(buf, cnt))
        return -EINVAL;

    if (isapnp_cfg_begin(dev->card->number, (int)dev->number))
        return -EIO;
    for (; pos < 256 && cnt > 0; pos++, buf++, cnt--) {
        unsigned char val = isapnp_read_register((unsigned char)pos);
        if (__copy_to_user(buf, &val, 1)) {
            isapnp_cfg_end();
            return -EFAULT;
        }
    }
    isapnp_cfg_end();

    *ppos = pos;
    return (ssize_t)nbytes;
}

constexpr file_operations make_fops()
{
    file_operations f{};
    f.llseek = isapnp_proc_bus_lseek;
    f.read = isapnp_proc_bus_read;
    return f;
}
constinit const file_operations isapnp_proc_bus_file_operations = make_fops();

int isapnp_proc_attach_device(struct pnp_dev *dev)
{
    struct pnp_card *bus = dev->card;
    char name[16];

    if (!bus->procdir) {
        sprintf(name, "%02x", bus->number);
        bus->procdir = proc_mkdir(name, isapnp_proc_bus_dir);
        if (!bus->procdir)
            return -ENOMEM;
    }
    sprintf(name, "%02x", dev->number);
    dev->procent = proc_create_data(name, S_IFREG | S_IRUGO, bus->procdir, &isapnp_proc_bus_file_operations, dev);
    if (!dev->procent)
        return -ENOMEM;
    proc_set_size(dev->procent, 256);
    return 0;
}

} // namespace

void isapnp_proc_init(void)
{
    isapnp_proc_bus_dir = proc_mkdir("bus/isapnp", nullptr);
    struct pnp_dev *dev;
    pnp_for_each_dev(dev)
    {
        if (dev->protocol == &isapnp_protocol)
            isapnp_proc_attach_device(dev);
    }
}
