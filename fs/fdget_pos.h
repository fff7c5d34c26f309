// The descriptor lookup of read and write, inline for its common case.
#pragma once

#include <tovix/atomic.h>
#include <tovix/compiler.h>
#include <tovix/fdtable.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/sched.h>

// A table only this task holds cannot lose the file under it, so the
// lookup takes no reference; a file without a shared position needs no
// position lock.  That is every read and write of a single-threaded
// process on a pipe, socket or terminal: they pay no call for it.  Every
// other case (shared table, position lock, no such file, an O_PATH file)
// is __fdget_pos's, which decides it afresh.
__always_inline unsigned long fdget_pos_fast(unsigned int fd)
{
    struct files_struct *files = current->files;
    if (likely(atomic_read(&files->count) == 1)) {
        struct file *file = __fcheck_files(files, fd);
        if (likely(file && !(file->f_mode & (FM_PATH | FM_ATOMIC_POS))))
            return (unsigned long)file;
    }
    return __fdget_pos(fd);
}
