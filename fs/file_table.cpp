// References on open files and the write-access counts that mappings and
// exec take on their inodes.  Releasing a file (its last reference) is the
// file-system work's: until then the record stays where it is.
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/not_built.h>

extern "C" {

void fput(struct file *file)
{
    if (!file)
        return;
    if (atomic_long_add_return(-1, &file->f_count) == 0)
        NOT_BUILT("__fput (releasing an open file)");
}

// i_writecount counts writers when positive and deny-write holders
// (running programs, MAP_DENYWRITE mappings) when negative; neither side
// may join while the other holds it.
int deny_write_access(struct file *file)
{
    struct inode *inode = file_inode(file);
    int c = atomic_read(&inode->i_writecount);
    for (;;) {
        if (c > 0)
            return -ETXTBSY;
        int old = atomic_cmpxchg(&inode->i_writecount, c, c - 1);
        if (old == c)
            return 0;
        c = old;
    }
}

// i_mmap_writable counts shared writable mappings when positive; a
// negative value forbids them (a sealed file).
int mapping_map_writable(struct address_space *mapping)
{
    int c = atomic_read(&mapping->i_mmap_writable);
    for (;;) {
        if (c < 0)
            return -EPERM;
        int old = atomic_cmpxchg(&mapping->i_mmap_writable, c, c + 1);
        if (old == c)
            return 0;
        c = old;
    }
}

} // extern "C"
