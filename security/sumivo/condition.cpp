// Sumivo conditions (placeholders until the word parsers land).
#include "policy.h"

const char *const sumivo_condition_keyword[SUMIVO_MAX_CONDITION_KEYWORD] = {
    "task.uid",          "task.euid",         "task.suid",          "task.fsuid",
    "task.gid",          "task.egid",         "task.sgid",          "task.fsgid",
    "task.pid",          "task.ppid",         "exec.argc",          "exec.envc",
    "socket",            "symlink",           "file",               "block",
    "directory",         "char",              "fifo",               "setuid",
    "setgid",            "sticky",            "owner_read",         "owner_write",
    "owner_execute",     "group_read",        "group_write",        "group_execute",
    "others_read",       "others_write",      "others_execute",     "exec.realpath",
    "symlink.target",    "path1.uid",         "path1.gid",          "path1.ino",
    "path1.major",       "path1.minor",       "path1.perm",         "path1.type",
    "path1.dev_major",   "path1.dev_minor",   "path2.uid",          "path2.gid",
    "path2.ino",         "path2.major",       "path2.minor",        "path2.perm",
    "path2.type",        "path2.dev_major",   "path2.dev_minor",    "path1.parent.uid",
    "path1.parent.gid",  "path1.parent.ino",  "path1.parent.perm",  "path2.parent.uid",
    "path2.parent.gid",  "path2.parent.ino",  "path2.parent.perm",
};

struct sumivo_condition *sumivo_get_condition(struct sumivo_acl_param *)
{
    return nullptr; // SCAFFOLD
}

struct sumivo_condition *sumivo_commit_condition(struct sumivo_condition *)
{
    return nullptr; // SCAFFOLD
}

bool sumivo_condition(struct sumivo_request_info *, const struct sumivo_condition *cond)
{
    return !cond; // SCAFFOLD
}

void sumivo_get_attributes(struct sumivo_obj_info *obj)
{
    obj->validate_done = true; // SCAFFOLD
}

void sumivo_del_condition(struct sumivo_condition *)
{
    // SCAFFOLD
}
