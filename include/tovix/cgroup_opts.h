// The portable half of control groups: the mount-option grammar, the
// css_set hash bucket and the key the task lists sort by.  Nothing here
// allocates or locks, so the host tests link exactly this code.
#pragma once

#include <tovix/types.h>

constexpr int CGROUP_SUBSYS_COUNT = 10;

// Hierarchy option bits; the low 16 bits are what a mount can ask for.
enum {
    CGRP_ROOT_SANE_BEHAVIOR = 1 << 0,
    CGRP_ROOT_NOPREFIX = 1 << 1,
    CGRP_ROOT_XATTR = 1 << 2,
    CGRP_ROOT_OPTION_MASK = (1 << 16) - 1,
};

constexpr size_t PATH_MAX_CGROUP = 4096;
constexpr size_t MAX_CGROUP_ROOT_NAMELEN = 64;

// A parsed mount.  The strings point into the option page, which the
// mount call owns until it ends; each is already cut to what is kept.
struct cgroup_sb_opts {
    unsigned int subsys_mask;
    unsigned int flags;
    char *release_agent;
    bool cpuset_clone_children;
    char *name;
    bool none;
};

// What the grammar needs to know of the controllers: their names by id
// and which of them may be named (present in the build and not disabled).
struct cgroup_opt_table {
    const char *const *names;
    unsigned int usable_mask;
    int cpuset_id;
};

// Why a parse failed, for the caller's log line.
enum cgroup_opt_note {
    CGROUP_OPT_OK,
    CGROUP_OPT_SANE_FORBIDDEN, // sane_behavior with an option it excludes
};

extern "C" {
// Splits `data` (modified in place) at commas.  0, -EINVAL or -ENOENT.
int cgroup_parse_opts(char *data, struct cgroup_sb_opts *opts, const struct cgroup_opt_table *tbl,
                      enum cgroup_opt_note *note);
// The css_set hash bucket (0..127) of a controller-state array.
unsigned int css_set_hash(const void *const *css, int n);
// The task lists' sort key and reported position of an ID: the ID itself,
// or with each pair of adjacent bits exchanged on a sane-behavior hierarchy.
unsigned int cgroup_pid_fry(unsigned int pid, bool sane);
}
