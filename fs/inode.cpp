// Inode services the memory mappings call before the file systems exist.
#include <tovix/fs.h>
#include <tovix/not_built.h>

extern "C" {

// A write through a shared mapping changes the file: its times move with
// the file-system work.
int file_update_time(struct file *)
{
    NOT_BUILT("file_update_time (inode times)");
    return 0;
}

} // extern "C"
