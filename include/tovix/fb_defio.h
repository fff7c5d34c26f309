// include/tovix/fb_defio.h — deferred I/O for frame buffers kept in memory.
//
// A driver whose display is updated by software points fb_info::fbdefio at
// its fb_deferred_io (declared in <tovix/fb.h>) and calls
// fb_deferred_io_init before registering.  User mappings then take a write
// fault on the first write to each page after a flush; the page goes into
// the sorted page list, and `delay` jiffies later the driver's
// `deferred_io` runs once with the list.  This header is included at the
// end of <tovix/fb.h>.
#pragma once

#include <tovix/types.h>

struct fb_info;
struct inode;
struct file;

extern "C" {
void fb_deferred_io_init(struct fb_info *info);
void fb_deferred_io_cleanup(struct fb_info *info);
void fb_deferred_io_open(struct fb_info *info, struct inode *inode, struct file *file);
int fb_deferred_io_fsync(struct file *file, loff_t start, loff_t end, int datasync);
}
