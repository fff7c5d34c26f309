// Pipes: the shared ring behind a pipe's two ends and a FIFO's opens.
#pragma once

#include <tovix/types.h>

#ifndef __user
#define __user
#endif

struct ctl_table;

extern "C" {
// fs.pipe-max-size: the largest ring an unprivileged caller may ask for,
// in bytes, and its lower bound; the handler rounds a write up to a
// power-of-two number of pages.
extern unsigned int pipe_max_size;
extern unsigned int pipe_min_size;
int pipe_proc_fn(struct ctl_table *table, int write, void __user *buf, size_t *lenp, loff_t *ppos);
}
