// Path-name arithmetic of collected names: where the parent part of a
// name ends, and whether a name's last component is a given entry name.
// Pure string work, shared by the kernel and the host tests.
#include "audit_path.h"

#include <tovix/string.h>

extern "C" {

int parent_len(const char *path)
{
    int plen = (int)strlen(path);
    if (plen == 0)
        return 0;
    // Trailing slashes belong to the last component.
    const char *p = path + plen - 1;
    while (*p == '/' && p > path)
        p--;
    while (*p != '/' && p > path)
        p--;
    if (*p == '/')
        p++;
    return (int)(p - path);
}

int audit_compare_dname_path(const char *dname, const char *path, int parentlen)
{
    int dlen = (int)strlen(dname);
    int pathlen = (int)strlen(path);
    if (pathlen < dlen)
        return 1;
    int parent = parentlen == -1 ? parent_len(path) : parentlen;
    if (pathlen - parent != dlen)
        return 1;
    return strncmp(path + parent, dname, (size_t)dlen) != 0;
}

} // extern "C"
