// The file-handle suite's filesystem: a tree kept in a small table of
// nodes (number, generation, parent, name, mode), so that its dentries and
// inodes can all be dropped and found again from the table.  Its export
// operations are the generic handle with its own fh_to_dentry,
// fh_to_parent, get_parent and get_name; get_name can call a case's hook
// before it answers, where a case makes a rename or removal race with a
// reconnection.  Everything is kept under one mutex except the hook call.
#pragma once

#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/types.h>

#include "fs_fixture.h"

struct fht_counts {
    int get_parent;
    int get_name;
    int fh_to_dentry;
    int fh_to_parent;
};

// A fresh instance (an internal mount): 0, or the error reported on t.
int fht_mount(ktest *t, struct fs_fixture *f);
// The calls of the export operations on the instance so far.
struct fht_counts fht_counts(struct super_block *sb);
// Called once by the next get_name, with the directory searched and the
// child looked for, before the table is searched; a name it returns is
// the answer instead (as if the table had been read before the hook's
// changes).  A hook may arm itself again for the call after.
using fht_name_hook = const char *(*)(void *data, struct dentry *dir, struct dentry *child);
void fht_set_name_hook(struct super_block *sb, fht_name_hook hook, void *data);
// Releases every unused dentry and inode of the instance; true when no
// inode other than the root's is left in memory.
bool fht_drop_caches(struct super_block *sb);
