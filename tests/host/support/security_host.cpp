// Host stand-ins for the services the security framework calls: the
// capability tests and credential changes of the one host task, the commit
// charge, change notification and dentry references.  Each records what it
// was asked, so that the tests see the framework's calls.
#include <cstdlib>
#include <vector>

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/fsnotify.h>
#include <tovix/mman.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/user_namespace.h>

#include "security_host.h"

namespace {
bool g_fail_prepare;
int g_commits, g_aborts;
std::vector<struct cred *> g_copies;
std::vector<host_fsnotify_event> g_events;
int g_parent_answer, g_inode_answer;
int g_dgets, g_dputs;
host_vm_charge g_charge;
} // namespace

void host_creds_fail_prepare(bool on) { g_fail_prepare = on; }
int host_creds_commits() { return g_commits; }
int host_creds_aborts() { return g_aborts; }
void host_creds_reset()
{
    for (struct cred *c : g_copies)
        std::free(c);
    g_copies.clear();
    g_commits = g_aborts = 0;
    g_fail_prepare = false;
}

std::vector<host_fsnotify_event> &host_fsnotify_events() { return g_events; }
void host_fsnotify_answers(int parent, int inode)
{
    g_parent_answer = parent;
    g_inode_answer = inode;
}

int host_dget_count() { return g_dgets; }
int host_dput_count() { return g_dputs; }

host_vm_charge &host_vm_charges() { return g_charge; }

extern "C" {

int file_caps_enabled = 1;

// As the kernel's: the framework decides, a grant marks the task.
bool ns_capable(struct user_namespace *ns, int cap)
{
    if (security_capable(current_cred(), ns, cap) == 0) {
        get_current()->flags |= PF_SUPERPRIV;
        return true;
    }
    return false;
}

bool capable(int cap) { return ns_capable(&init_user_ns, cap); }

bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap)
{
    return security_capable(__task_cred(t), ns, cap) == 0;
}

struct cred *prepare_creds(void)
{
    if (g_fail_prepare)
        return nullptr;
    auto *c = static_cast<struct cred *>(std::malloc(sizeof(struct cred)));
    *c = *current_cred();
    atomic_set(&c->usage, 1);
    g_copies.push_back(c);
    return c;
}

int commit_creds(struct cred *new_cred)
{
    struct task_struct *task = get_current();
    task->real_cred = task->cred = new_cred;
    ++g_commits;
    return 0;
}

void abort_creds(struct cred *new_cred)
{
    ++g_aborts;
    for (auto it = g_copies.begin(); it != g_copies.end(); ++it) {
        if (*it == new_cred) {
            g_copies.erase(it);
            std::free(new_cred);
            return;
        }
    }
}

int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
{
    g_charge.calls++;
    g_charge.mm = mm;
    g_charge.pages = pages;
    g_charge.cap_sys_admin = cap_sys_admin;
    return g_charge.answer;
}

int __fsnotify_parent(struct path *path, struct dentry *dentry, u32 mask)
{
    g_events.push_back({true, mask, path, dentry, FSNOTIFY_DATA_NONE});
    return g_parent_answer;
}

int fsnotify(struct inode *to_tell, u32 mask, void *data, int data_is, const unsigned char *, u32)
{
    g_events.push_back({false, mask, to_tell, data, data_is});
    return g_inode_answer;
}

struct dentry *dget(struct dentry *dentry)
{
    ++g_dgets;
    return dentry;
}

void dput(struct dentry *) { ++g_dputs; }

} // extern "C"
