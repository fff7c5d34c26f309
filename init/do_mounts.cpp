// The root device and how to mount it: the boot options that choose them.
// Mounting the root waits for the block layer and the filesystems; until
// then these options only record what was asked.
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/string.h>
#include <uapi/tovix/mount.h>

extern "C" {

char saved_root_name[64];
int root_wait;
int root_delay;
char *root_fs_names;
char *root_mount_data;
int root_mountflags = MS_RDONLY | MS_SILENT;

} // extern "C"

namespace {

// "ro", "rw" and "rootwait" take no value: given one, the option is not
// theirs and goes on to the first program.
int readonly(char *str)
{
    if (*str)
        return 0;
    root_mountflags |= MS_RDONLY;
    return 1;
}

int readwrite(char *str)
{
    if (*str)
        return 0;
    root_mountflags &= ~MS_RDONLY;
    return 1;
}

int root_dev_setup(char *line)
{
    strlcpy(saved_root_name, line, sizeof(saved_root_name));
    return 1;
}

int rootwait_setup(char *str)
{
    if (*str)
        return 0;
    root_wait = 1;
    return 1;
}

int root_data_setup(char *str)
{
    root_mount_data = str;
    return 1;
}

int fs_names_setup(char *str)
{
    root_fs_names = str;
    return 1;
}

int root_delay_setup(char *str)
{
    root_delay = (int)simple_strtoul(str, nullptr, 10);
    return 1;
}

} // namespace

__setup("ro", readonly);
__setup("rw", readwrite);
__setup("root=", root_dev_setup);
__setup("rootwait", rootwait_setup);
__setup("rootflags=", root_data_setup);
__setup("rootfstype=", fs_names_setup);
__setup("rootdelay=", root_delay_setup);
