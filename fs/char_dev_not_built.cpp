// Character devices until their regions and the device-number map exist:
// a device node opens nothing.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/not_built.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {

void cd_forget(struct inode *) { NOT_BUILT("cd_forget (character devices)"); }

int chrdev_open(struct inode *, struct file *)
{
    NOT_BUILT("chrdev_open (character devices)");
    return -ENXIO;
}

const struct file_operations def_chr_fops = {.open = chrdev_open};

} // extern "C"
