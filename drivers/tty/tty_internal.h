// What the terminal core's files share among themselves and nobody else.
#pragma once

#include <tovix/tty.h>
#include <tovix/tty_driver.h>
#include <tovix/tty_flip.h>
#include <tovix/tty_ldisc.h>
#include <uapi/tovix/poll.h>

// Wakes a queue's waiters with a poll key (readers: POLLIN, writers:
// POLLOUT).
static inline void tty_wake_key(wait_queue_head_t *q, unsigned int key)
{
    __wake_up(q, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)key);
}

// Wakes every interruptible sleeper of a queue.
static inline void tty_wake_all(wait_queue_head_t *q) { __wake_up(q, TASK_INTERRUPTIBLE, 0, nullptr); }

extern "C" {
// ---- tty_ldisc.cpp
// An open of a terminal left without a discipline by a failed hangup or
// switch: installs and opens N_TTY, clearing the I/O-error flag; 0 or the
// error (the open fails).  Terminal lock held.
int tty_ldisc_reinstall(struct tty_struct *tty);

// ---- tty_io.cpp
int tty_write_lock(struct tty_struct *tty, int ndelay);
void tty_write_unlock(struct tty_struct *tty);
int tty_signal_session_leader(struct tty_struct *tty, int exit_session);
// A terminal file's record: allocated before the terminal is found,
// attached to it, freed on failure or with the file.
int tty_alloc_file(struct file *file);
void tty_add_file(struct tty_struct *tty, struct file *file);
void tty_free_file(struct file *file);
void tty_del_file(struct file *file);
}
