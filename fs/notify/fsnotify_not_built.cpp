// Change notification comes with its own work.  Until then no one can
// watch a file: no event has a listener to refuse it.
#include <tovix/fsnotify.h>
#include <tovix/not_built.h>

extern "C" {

int __fsnotify_parent(struct path *, struct dentry *, u32)
{
    NOT_BUILT("__fsnotify_parent (events to a directory's watchers)");
    return 0;
}

int fsnotify(struct inode *, u32, void *, int, const unsigned char *, u32)
{
    NOT_BUILT("fsnotify (events to an inode's watchers)");
    return 0;
}

} // extern "C"
