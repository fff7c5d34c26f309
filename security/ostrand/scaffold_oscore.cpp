// Stand-ins for functions other parts of the module provide, so that the
// core links and boots in this tree on its own.  Each hook gives the
// framework's default answer.
#include <tovix/errno.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "include/capability.h"
#include "include/domain.h"
#include "include/file.h"
#include "include/ipc.h"
#include "include/ostrand.h"
#include "include/policy.h"
#include "include/procattr.h"
#include "include/resource.h"

extern "C" {

struct ozr_namespace *root_ns; // SCAFFOLD

int ozr_alloc_root_ns(void) // SCAFFOLD
{ // SCAFFOLD
    auto *ns = static_cast<struct ozr_namespace *>(kzalloc(sizeof(struct ozr_namespace), GFP_KERNEL_CTX)); // SCAFFOLD
    if (!ns) // SCAFFOLD
        return -ENOMEM; // SCAFFOLD
    ns->base.hname = kstrdup("root", GFP_KERNEL_CTX); // SCAFFOLD
    ns->base.name = ns->base.hname; // SCAFFOLD
    INIT_LIST_HEAD(&ns->base.list); // SCAFFOLD
    INIT_LIST_HEAD(&ns->base.profiles); // SCAFFOLD
    INIT_LIST_HEAD(&ns->sub_ns); // SCAFFOLD
    mutex_init(&ns->lock); // SCAFFOLD
    ns->unconfined = ozr_alloc_profile("unconfined"); // SCAFFOLD
    if (!ns->base.hname || !ns->unconfined) { // SCAFFOLD
        ozr_free_profile(ns->unconfined); // SCAFFOLD
        kfree(ns->base.hname); // SCAFFOLD
        kfree(ns); // SCAFFOLD
        return -ENOMEM; // SCAFFOLD
    } // SCAFFOLD
    ns->unconfined->mode = OSTRAND_UNCONFINED; // SCAFFOLD
    ns->unconfined->flags = PFLAG_IX_ON_NAME_ERROR | PFLAG_NS_COUNT; // SCAFFOLD
    ns->unconfined->ns = ns; // SCAFFOLD
    root_ns = ns; // SCAFFOLD
    return 0; // SCAFFOLD
} // SCAFFOLD

void ozr_free_root_ns(void) // SCAFFOLD
{ // SCAFFOLD
    struct ozr_namespace *ns = root_ns; // SCAFFOLD
    root_ns = nullptr; // SCAFFOLD
    ozr_put_namespace(ns); // SCAFFOLD
} // SCAFFOLD

int ostrand_ptrace_access_check(struct task_struct *child, unsigned int mode) // SCAFFOLD
{ return cap_ptrace_access_check(child, mode); } // SCAFFOLD
int ostrand_ptrace_traceme(struct task_struct *parent) { return cap_ptrace_traceme(parent); } // SCAFFOLD
int ostrand_capget(struct task_struct *target, kernel_cap_t *e, kernel_cap_t *i, kernel_cap_t *p) // SCAFFOLD
{ return cap_capget(target, e, i, p); } // SCAFFOLD
int ostrand_capable(const struct cred *cred, struct user_namespace *ns, int cap, int audit) // SCAFFOLD
{ return cap_capable(cred, ns, cap, audit); } // SCAFFOLD
int ostrand_bprm_set_creds(struct tovix_binprm *bprm) { return cap_bprm_set_creds(bprm); } // SCAFFOLD
int ostrand_bprm_secureexec(struct tovix_binprm *bprm) { return cap_bprm_secureexec(bprm); } // SCAFFOLD
void ostrand_bprm_committing_creds(struct tovix_binprm *) {} // SCAFFOLD
void ostrand_bprm_committed_creds(struct tovix_binprm *) {} // SCAFFOLD
int ostrand_path_unlink(struct path *, struct dentry *) { return 0; } // SCAFFOLD
int ostrand_path_mkdir(struct path *, struct dentry *, umode_t) { return 0; } // SCAFFOLD
int ostrand_path_rmdir(struct path *, struct dentry *) { return 0; } // SCAFFOLD
int ostrand_path_mknod(struct path *, struct dentry *, umode_t, unsigned int) { return 0; } // SCAFFOLD
int ostrand_path_truncate(struct path *) { return 0; } // SCAFFOLD
int ostrand_path_symlink(struct path *, struct dentry *, const char *) { return 0; } // SCAFFOLD
int ostrand_path_link(struct dentry *, struct path *, struct dentry *) { return 0; } // SCAFFOLD
int ostrand_path_rename(struct path *, struct dentry *, struct path *, struct dentry *) { return 0; } // SCAFFOLD
int ostrand_path_chmod(struct path *, umode_t) { return 0; } // SCAFFOLD
int ostrand_path_chown(struct path *, kuid_t, kgid_t) { return 0; } // SCAFFOLD
int ostrand_inode_getattr(struct vfsmount *, struct dentry *) { return 0; } // SCAFFOLD
int ostrand_file_permission(struct file *, int) { return 0; } // SCAFFOLD
int ostrand_file_alloc_security(struct file *) { return 0; } // SCAFFOLD
void ostrand_file_free_security(struct file *) {} // SCAFFOLD
int ostrand_mmap_file(struct file *f, unsigned long reqprot, unsigned long prot, unsigned long flags) // SCAFFOLD
{ return cap_mmap_file(f, reqprot, prot, flags); } // SCAFFOLD
int ostrand_file_mprotect(struct vm_area_struct *, unsigned long, unsigned long) { return 0; } // SCAFFOLD
int ostrand_file_lock(struct file *, unsigned int) { return 0; } // SCAFFOLD
int ostrand_file_open(struct file *, const struct cred *) { return 0; } // SCAFFOLD
int ostrand_task_setrlimit(struct task_struct *, unsigned int, struct rlimit *) { return 0; } // SCAFFOLD
int ostrand_getprocattr(struct task_struct *, char *, char **) { return -EINVAL; } // SCAFFOLD
int ostrand_setprocattr(struct task_struct *, char *, void *, size_t) { return -EINVAL; } // SCAFFOLD

} // extern "C"
