// What the in-kernel test suite reaches of control groups beyond the
// public interface: hierarchies made and ended without a superblock (a
// mount's and an unmount's own steps), the css_set count, and a wait for
// every teardown stage queued so far.
#pragma once

#include <tovix/cgroup.h>

// Parses `options` (modified) as a mount would and makes a new hierarchy;
// an error pointer on failure.
struct cgroup_root *cgroup_new_hierarchy(char *options);
// An unmount of a hierarchy without cgroups: it ends once unreferenced.
void cgroup_end_hierarchy(struct cgroup_root *root);
int cgroup_css_set_count(void);
void cgroup_flush_teardown(void);
