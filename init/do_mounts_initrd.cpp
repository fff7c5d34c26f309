// What is left of the RAM-disk loader: the root is never mounted from a
// RAM disk; the loader's archive is unpacked into rootfs instead.  Only the
// boot options remain, and the device node a RAM-disk root would use.
#include <tovix/init.h>
#include <tovix/initrd.h>
#include <tovix/kstrtox.h>
#include <tovix/namei.h>
#include <uapi/tovix/stat.h>

extern "C" {
// 0 after "noinitrd".
int mount_initrd = 1;
// "load_ramdisk=": kept for its readers; nothing reads it here.
int rd_doload;
}

namespace {

__init int no_initrd(char *)
{
    mount_initrd = 0;
    return 1;
}

__init int load_ramdisk(char *str)
{
    rd_doload = (int)simple_strtol(str, nullptr, 0) & 3;
    return 1;
}

// The user encoding of 1:0, the first RAM disk.
constexpr unsigned int kRamDev = 1u << 8;

} // namespace

extern "C" __init int initrd_load(void)
{
    if (mount_initrd) {
        sys_unlink("/dev/ram");
        sys_mknod("/dev/ram", S_IFBLK | 0600, kRamDev);
    }
    sys_unlink("/initrd.image");
    return 0;
}

__setup("noinitrd", no_initrd);
__setup("load_ramdisk=", load_ramdisk);
