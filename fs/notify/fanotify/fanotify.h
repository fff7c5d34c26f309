// The whole-mount listener's own event record and the pieces its event
// handler and its user calls share.
#pragma once

#include <tovix/fsnotify_backend.h>
#include <tovix/namei.h>
#include <tovix/pid.h>

// Event bits a record may carry, and the mark bits fanotify_mark takes.
constexpr u32 FANOTIFY_OUTGOING_EVENTS = 0x3403b;
constexpr u32 FANOTIFY_MARK_EVENTS = 0x3b;
constexpr u32 FANOTIFY_ONDIR = 0x40000000;

struct fanotify_event_info {
    struct fsnotify_event fse;
    // The file the event concerns (empty for the overflow event): its
    // reader gets a new descriptor opened on it.
    struct path path;
    // The thread group that caused it, counted.
    struct pid *tgid;
};

static inline struct fanotify_event_info *FANOTIFY_E(struct fsnotify_event *fse)
{
    return container_of(fse, struct fanotify_event_info, fse);
}

extern struct kmem_cache *fanotify_event_cachep;
extern const struct fsnotify_ops fanotify_fsnotify_ops;

// A new event of the current thread group, or null without memory.
struct fanotify_event_info *fanotify_alloc_event(struct inode *inode, u32 mask, struct path *path);
