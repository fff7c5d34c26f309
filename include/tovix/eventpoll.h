// Epoll sets: the hooks the rest of the kernel calls.  A file that sits in
// an epoll set has items on its f_ep_links; its final release must take
// them out before the file goes.
#pragma once

#include <tovix/signal.h>
#include <tovix/types.h>
#include <uapi/tovix/eventpoll.h>

#ifndef __user
#define __user
#endif

struct file;
struct ctl_table;
struct wakeup_source;

extern "C" {

// Removes every item watching `file`; called by the last fput of a file
// with a non-empty f_ep_links.
void eventpoll_release_file(struct file *file);
bool is_file_epoll(const struct file *file);

// The per-user cap on watches, fs.epoll.max_user_watches.
extern long max_user_watches;
extern struct ctl_table epoll_table[];

// Test access: the wakeup sources of an instance and of its item for
// (target, fd); NULL where none exists.
struct wakeup_source *ep_instance_wakeup_source(struct file *epfile);
struct wakeup_source *ep_item_wakeup_source(struct file *epfile, struct file *target, int fd);

long sys_epoll_create(int size);
long sys_epoll_create1(int flags);
long sys_epoll_ctl(int epfd, int op, int fd, struct epoll_event __user *event);
long sys_epoll_wait(int epfd, struct epoll_event __user *events, int maxevents, int timeout);
long sys_epoll_pwait(int epfd, struct epoll_event __user *events, int maxevents, int timeout,
                     const sigset_t __user *sigmask, size_t sigsetsize);
}
