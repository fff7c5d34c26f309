// The dentry cache comes with the file systems.  Until then no dentry
// exists to be counted.
#include <tovix/dcache.h>
#include <tovix/not_built.h>

extern "C" {

struct dentry *dget(struct dentry *dentry)
{
    if (dentry)
        NOT_BUILT("dget (dentry references)");
    return dentry;
}

void dput(struct dentry *dentry)
{
    if (dentry)
        NOT_BUILT("dput (dentry references)");
}

} // extern "C"
