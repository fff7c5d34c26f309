// The path arithmetic of collected names (kernel/audit/audit_path.cpp).
#pragma once

extern "C" {
// Length of the parent part of `path`: up to and including the slash
// before its last component (trailing slashes belong to that component);
// 0 for a name without a slash and for the empty name.
int parent_len(const char *path);
// 0 when the part of `path` after its parent (`parentlen`, or computed for
// -1) is exactly `dname`, else 1.
int audit_compare_dname_path(const char *dname, const char *path, int parentlen);
}
