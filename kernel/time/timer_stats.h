// The /proc/timer_stats file's two halves, for the kernel tests to drive
// without a path lookup.
#pragma once

#include <tovix/types.h>

struct file;
struct seq_file;

int tstats_show(struct seq_file *m, void *v);
ssize_t tstats_write(struct file *file, const char *buf, size_t count, loff_t *offs);
