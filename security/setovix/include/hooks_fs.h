// What the inode and file hooks share, inline: the path walk asks it for
// every directory, and each read and write of a descriptor its open did
// not clear asks it again.
#pragma once

#include <tovix/fs.h>
#include <tovix/types.h>
#include <uapi/tovix/stat.h>

#include "classmap.h"

// The permission bits a VFS mask asks for on an inode of `mode`.
inline u32 file_mask_to_av(int mode, int mask)
{
    u32 av = 0;
    if (!S_ISDIR(mode)) {
        if (mask & PERM_EXEC)
            av |= FILE__EXECUTE;
        if (mask & PERM_READ)
            av |= FILE__READ;
        if (mask & PERM_APPEND)
            av |= FILE__APPEND;
        else if (mask & PERM_WRITE)
            av |= FILE__WRITE;
    } else {
        if (mask & PERM_EXEC)
            av |= DIR__SEARCH;
        if (mask & PERM_WRITE)
            av |= DIR__WRITE;
        if (mask & PERM_READ)
            av |= DIR__READ;
    }
    return av;
}
