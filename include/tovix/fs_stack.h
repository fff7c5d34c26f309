// Helpers for a filesystem stacked on another: its inodes mirror the size
// and attributes of the inodes beneath.  The 64-bit size and block count
// take two accesses each on this machine, so the size copy goes through
// the sequence counters and locks their readers use; the attribute copy
// takes no lock and leaves serialisation to the caller.
#pragma once

struct inode;

extern "C" {
// Copies i_size and i_blocks of `src` to `dst`; neither value is ever seen
// half old and half new, though the two are not taken as one snapshot.
void fsstack_copy_inode_size(struct inode *dst, struct inode *src);
// Copies mode, owner, group, device number, the three times, block-size
// bits, flags and link count.
void fsstack_copy_attr_all(struct inode *dest, const struct inode *src);
}
