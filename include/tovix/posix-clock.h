// Dynamic POSIX clocks: a driver's clock reachable through a character
// device, whose open descriptor, folded into a negative clock id, names it
// to the clock and timer calls.  A driver may unregister while files are
// open and calls are in flight: from then on every call but release on a
// remaining file answers -ENODEV, and the driver's `release` runs when the
// last reference goes.
#pragma once

#include <tovix/cdev.h>
#include <tovix/kref.h>
#include <tovix/rwsem.h>
#include <tovix/types.h>

typedef unsigned int fmode_t;

struct file;
struct itimerspec;
struct k_itimer;
struct module;
struct poll_table_struct;
struct timespec;
struct timex;
struct vm_area_struct;
struct posix_clock;

struct posix_clock_operations {
    struct module *owner;
    int (*clock_adjtime)(struct posix_clock *pc, struct timex *tx);
    int (*clock_gettime)(struct posix_clock *pc, struct timespec *ts);
    int (*clock_getres)(struct posix_clock *pc, struct timespec *ts);
    int (*clock_settime)(struct posix_clock *pc, const struct timespec *ts);
    int (*timer_create)(struct posix_clock *pc, struct k_itimer *kit);
    int (*timer_delete)(struct posix_clock *pc, struct k_itimer *kit);
    void (*timer_gettime)(struct posix_clock *pc, struct k_itimer *kit, struct itimerspec *tsp);
    int (*timer_settime)(struct posix_clock *pc, struct k_itimer *kit, int flags, struct itimerspec *tsp,
                         struct itimerspec *old);
    int (*fasync)(struct posix_clock *pc, int fd, struct file *file, int on);
    long (*ioctl)(struct posix_clock *pc, unsigned int cmd, unsigned long arg);
    int (*mmap)(struct posix_clock *pc, struct vm_area_struct *vma);
    int (*open)(struct posix_clock *pc, fmode_t f_mode);
    unsigned int (*poll)(struct posix_clock *pc, struct file *file, struct poll_table_struct *wait);
    int (*release)(struct posix_clock *pc);
    ssize_t (*read)(struct posix_clock *pc, unsigned int flags, char *buf, size_t cnt);
};

struct posix_clock {
    struct posix_clock_operations ops;
    struct cdev cdev;
    struct kref kref;
    struct rw_semaphore rwsem; // read-held by calls in flight
    bool zombie;               // unregistered; never cleared
    void (*release)(struct posix_clock *clk);
};

// The clock id naming an open descriptor, and back.
static inline int fd_to_clockid(int fd) { return (int)((~(unsigned int)fd) << 3) | 3; }
static inline int clockid_to_fd(int clk) { return ~(clk >> 3); }

extern "C" {
int posix_clock_register(struct posix_clock *clk, dev_t devid);
void posix_clock_unregister(struct posix_clock *clk);
}
