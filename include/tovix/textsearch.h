// Text search: a registry of pattern-search algorithms, which their own
// modules register when they load, and the glue that runs a search over
// data arriving in blocks.  A user prepares a configuration by algorithm
// name (asking for the module "ts_<name>" on demand), then searches a
// linear buffer or its own block source; the configuration pins the
// algorithm's module until it is destroyed.
//
// The registry changes under ts_mod_lock and is read under RCU.  A search
// runs in its caller's context; preparing with TS_AUTOLOAD may sleep.
#pragma once

#include <tovix/gfp.h>
#include <tovix/list.h>
#include <tovix/types.h>

struct module;
struct ts_config;

constexpr int TS_AUTOLOAD = 1;    // load the algorithm's module if needed
constexpr int TS_IGNORECASE = 2;  // for the algorithms

// Where a search stands, and scratch space for the block source.
struct ts_state {
    unsigned int offset;
    char cb[40] __attribute__((aligned(sizeof(void *))));
};

// What an algorithm module supplies.  find answers the offset of the next
// match from state->offset on, or UINT_MAX (all ones) when there is none.
struct ts_ops {
    const char *name;
    struct ts_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
    unsigned int (*find)(struct ts_config *conf, struct ts_state *state);
    void (*destroy)(struct ts_config *conf);
    void *(*get_pattern)(struct ts_config *conf);
    unsigned int (*get_pattern_len)(struct ts_config *conf);
    struct module *owner;
    struct list_head list;
};

// Made by the algorithm's init, its private data following it.
struct ts_config {
    struct ts_ops *ops;
    int flags;
    // The next block: its address in *dst and its length, 0 at the end;
    // consumed counts the bytes of the blocks before.
    unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, struct ts_config *conf,
                                   struct ts_state *state);
    void (*finish)(struct ts_config *conf, struct ts_state *state);
};

// The linear buffer's block source keeps its state in ts_state.cb.
struct ts_linear_state {
    unsigned int len;
    const void *data;
};
static_assert(sizeof(struct ts_linear_state) <= sizeof(((struct ts_state *)nullptr)->cb));

extern "C" {
// 0; -EINVAL for an incomplete table, -EEXIST for a name in use.
int textsearch_register(struct ts_ops *ops);
// 0 or -ENOENT.
int textsearch_unregister(struct ts_ops *ops);
// A configuration, or an error pointer: -EINVAL for an empty pattern,
// -ENOENT for an unknown algorithm, or the algorithm's own error.
struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len, gfp_t gfp,
                                     int flags);
void textsearch_destroy(struct ts_config *conf);
unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state, const void *data,
                                        unsigned int len);
}

// The next match after the one found last.
static inline unsigned int textsearch_next(struct ts_config *conf, struct ts_state *state)
{
    unsigned int ret = conf->ops->find(conf, state);
    if (conf->finish)
        conf->finish(conf, state);
    return ret;
}

// The first match, from the block source's start.
static inline unsigned int textsearch_find(struct ts_config *conf, struct ts_state *state)
{
    state->offset = 0;
    return textsearch_next(conf, state);
}
