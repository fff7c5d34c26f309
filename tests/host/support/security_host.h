// Controls of the security framework's host stand-ins (security_host.cpp).
#pragma once

#include <vector>

#include <tovix/types.h>

struct dentry;
struct mm_struct;

// The host task's credential changes: prepare_creds copies its current
// credentials (or fails while told to), commit_creds installs the copy as
// both of its credentials, abort_creds frees it.  Committed copies live
// until the reset.
void host_creds_fail_prepare(bool on);
int host_creds_commits();
int host_creds_aborts();
void host_creds_reset();

// One event as the change-notification stand-ins saw it: to the parent
// directory's watchers (with the path and dentry) or to the inode's (with
// the inode, the data and its kind).
struct host_fsnotify_event {
    bool to_parent;
    u32 mask;
    const void *object; // the path, or the inode
    const void *dentry_or_data;
    int data_is;
};
std::vector<host_fsnotify_event> &host_fsnotify_events();
// What the parent's and the inode's listeners answer from now on.
void host_fsnotify_answers(int parent, int inode);

// dentry references taken (dget) and dropped (dput) so far.
int host_dget_count();
int host_dput_count();

// The commit charges asked so far: how many, and the last one's arguments;
// every charge gets `answer`.
struct host_vm_charge {
    int calls;
    struct mm_struct *mm;
    long pages;
    int cap_sys_admin;
    int answer;
};
host_vm_charge &host_vm_charges();
