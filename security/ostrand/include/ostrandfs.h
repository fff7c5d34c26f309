// Ostrand's securityfs tree: the "ostrand" directory, its policy control
// files, the features tree, and one directory per namespace and per
// profile.
//
// The policy layer calls the __ozr_fs_* functions with the owning
// namespace's lock held, at load, replacement and removal; they create,
// move and remove the dentries kept in ozr_profile::dents and
// ozr_namespace::dents.  Per-profile files are bound to the profile's
// replacedby record, so they always show the newest profile.
#pragma once

#include <tovix/types.h>

#include "ostrand.h"

struct dentry;
struct file_operations;

enum ozr_fs_type {
    OZR_FS_TYPE_BOOLEAN = 0,
    OZR_FS_TYPE_STRING = 1,
    OZR_FS_TYPE_U64 = 2,
    OZR_FS_TYPE_FOPS = 3,
    OZR_FS_TYPE_DIR = 4,
};

// One entry of the fixed part of the tree; a list ends with an entry
// whose name is NULL.  Directories carry mode 0 and get securityfs's
// default.
struct ozr_fs_entry {
    const char *name;
    struct dentry *dentry;
    umode_t mode;
    enum ozr_fs_type v_type;
    union {
        bool boolean;
        const char *string;
        unsigned long u64;
        struct ozr_fs_entry *files;
    } v;
    const struct file_operations *file;
};

extern "C" {
// Makes the profile's directory and files (and its children's) under
// `parent` or, when NULL, under its parent profile's "profiles"
// directory, created on first use.  0 or a negative error; on failure
// nothing of this profile is left.
int __ozr_fs_profile_mkdir(struct ozr_profile *profile, struct dentry *parent);
// Removes the profile's entries, its children's first.
void __ozr_fs_profile_rmdir(struct ozr_profile *profile);
// At replacement: `new_` takes over `old`'s entries; `old` keeps none.
void __ozr_fs_profile_migrate_dents(struct ozr_profile *old, struct ozr_profile *new_);
// Makes the namespace's directory, named `name` or else the namespace's
// own name, under `parent`, with its profiles' and child namespaces'
// directories.  0 or a negative error; on failure nothing is left.
int __ozr_fs_namespace_mkdir(struct ozr_namespace *ns, struct dentry *parent, const char *name);
void __ozr_fs_namespace_rmdir(struct ozr_namespace *ns);

// The tree's start-up (file-system initcall level) and the digest
// transform's (late); both do nothing when the module is not active.
int ozr_create_ozrfs(void);
int ozr_init_profile_hash(void);
}

// Writes `name` mangled into a directory name to `buf` (room for
// strlen(name) + 1 bytes) and returns its length: leading '/' and '.'
// are skipped, '/' becomes '.', white space '_', ASCII letters, digits
// and "._-" stay, anything else is dropped.
static inline size_t ozr_mangle_name(const char *name, char *buf)
{
    while (*name == '/' || *name == '.')
        name++;
    size_t n = 0;
    for (; *name; name++) {
        const char c = *name;
        if (c == '/')
            buf[n++] = '.';
        else if (c == ' ' || (c >= '\t' && c <= '\r'))
            buf[n++] = '_';
        else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == '-')
            buf[n++] = c;
    }
    buf[n] = '\0';
    return n;
}
