// The "net_cls" controller: a 32-bit class id per group, given to the
// sockets its members create and to the open sockets of a task that moves
// in.  Writing a new id leaves existing sockets as they are.
#include <tovix/cls_cgroup.h>

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fdtable.h>
#include <tovix/net.h>
#include <tovix/preempt.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/sock.h>

namespace {

struct cgroup_cls_state *css_cls_state(struct cgroup_subsys_state *css)
{
    return css ? container_of(css, struct cgroup_cls_state, css) : nullptr;
}

struct cgroup_subsys_state *cgrp_css_alloc(struct cgroup_subsys_state *)
{
    auto *cs = static_cast<struct cgroup_cls_state *>(kzalloc(sizeof(struct cgroup_cls_state), GFP_KERNEL_CTX));
    if (!cs)
        return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
    return &cs->css;
}

int cgrp_css_online(struct cgroup_subsys_state *css)
{
    struct cgroup_cls_state *parent = css_cls_state(css->parent);
    if (parent)
        css_cls_state(css)->classid = parent->classid;
    return 0;
}

void cgrp_css_free(struct cgroup_subsys_state *css) { kfree(css_cls_state(css)); }

void cgrp_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
    cgroup_tag_sockets(tset, &sock::sk_classid, css_cls_state(css)->classid);
}

struct sock_tag {
    u32 sock::*field;
    u32 value;
};

int tag_socket(const void *v, struct file *file, unsigned int)
{
    auto *tag = static_cast<const struct sock_tag *>(v);
    int err;
    struct socket *sock = sock_from_file(file, &err);
    if (sock && sock->sk)
        sock->sk->*tag->field = tag->value;
    return 0;
}

u64 read_classid(struct cgroup_subsys_state *css, struct cftype *) { return css_cls_state(css)->classid; }

int write_classid(struct cgroup_subsys_state *css, struct cftype *, u64 value)
{
    css_cls_state(css)->classid = (u32)value;
    return 0;
}

constinit struct cftype ss_files[] = {
    [] {
        auto c = cftype_named("classid");
        c.read_u64 = read_classid;
        c.write_u64 = write_classid;
        return c;
    }(),
    {}, // end
};

} // namespace

extern "C" {

constinit struct cgroup_subsys net_cls_cgrp_subsys = [] {
    struct cgroup_subsys ss = {};
    ss.css_alloc = cgrp_css_alloc;
    ss.css_online = cgrp_css_online;
    ss.css_free = cgrp_css_free;
    ss.attach = cgrp_attach;
    ss.base_cftypes = ss_files;
    return ss;
}();

struct cgroup_cls_state *task_cls_state(struct task_struct *task)
{
    struct css_set *cset = task_css_set(task);
    return cset ? css_cls_state(cset->subsys[net_cls_cgrp_id]) : nullptr;
}

void sock_update_classid(struct sock *sk)
{
    if (in_interrupt())
        return;
    rcu_read_lock();
    struct cgroup_cls_state *cs = task_cls_state(current);
    u32 classid = cs ? cs->classid : 0;
    rcu_read_unlock();
    if (classid != sk->sk_classid)
        sk->sk_classid = classid;
}

} // extern "C"

void cgroup_tag_sockets(struct cgroup_taskset *tset, u32 sock::*field, u32 value)
{
    const struct sock_tag tag = {field, value};
    for (struct task_struct *p = cgroup_taskset_first(tset); p; p = cgroup_taskset_next(tset)) {
        task_lock(p);
        iterate_fd(p->files, 0, tag_socket, &tag);
        task_unlock(p);
    }
}
