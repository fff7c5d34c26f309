// Directory cookies: stable numbers that stand for a (mount, dentry) path
// while at least one kernel client is registered, turned back into a path
// name by user space through lookup_dcookie.
#pragma once

#include <tovix/types.h>

struct path;
struct dcookie_user;

extern "C" {

// A registered client, or null (no memory).  The first one creates the
// cookie table.
struct dcookie_user *dcookie_register(void);
// The last client's going frees every cookie and the table.
void dcookie_unregister(struct dcookie_user *user);
// The cookie of `path` (the same one for as long as the table lives): 0,
// -EINVAL without a registered client, or -ENOMEM.
int get_dcookie(const struct path *path, unsigned long *cookie);

} // extern "C"
