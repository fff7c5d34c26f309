// The clock lookup table: (device name, connection name) -> clock.
//
// Entries are kept in one global list in the order they were added, under a
// mutex (callers may sleep).  An entry without a device or connection name
// matches any value there; the best-scoring entry wins, the earliest on a
// tie, and an entry with neither name matches nothing.
#pragma once

#include <tovix/clk.h>
#include <tovix/list.h>
#include <tovix/stdarg.h>

extern "C" {

struct clk_lookup {
    struct list_head node;
    const char *dev_id;
    const char *con_id;
    struct clk *clk;
};

// An entry that owns the strings it names (truncated to fit).
struct clk_lookup_alloc {
    struct clk_lookup cl;
    char dev_id[20];
    char con_id[16];
};

struct clk_lookup *clkdev_alloc(struct clk *clk, const char *con_id, const char *dev_fmt, ...)
    __attribute__((format(printf, 3, 4)));
struct clk_lookup *vclkdev_alloc(struct clk *clk, const char *con_id, const char *dev_fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
void clkdev_add(struct clk_lookup *cl);
void clkdev_drop(struct clk_lookup *cl);

int clk_register_clkdev(struct clk *clk, const char *con_id, const char *dev_fmt, ...)
    __attribute__((format(printf, 3, 4)));
int clk_register_clkdevs(struct clk *clk, struct clk_lookup *cl, size_t num);

} // extern "C"
