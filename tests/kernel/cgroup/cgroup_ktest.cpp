// The control-group core from inside: css_set sharing and freeing with the
// populated counts up the tree, the sibling walk past a released css, a
// move into the group a task is already in, and the teardown stages.
// Hierarchies are made without a superblock, as a mount makes them, and
// ended as an unmount without cgroups ends them.
#include <tovix/cgroup.h>
#include <tovix/completion.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/kernfs.h>
#include <tovix/ktest.h>
#include <tovix/kthread.h>
#include <tovix/rculist.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/string.h>
#include <tovix/timer.h>

#include "cgroup_ktest.h"

namespace {

// A kernel thread that sleeps until stopped: something to move around.
int idle_thread(void *)
{
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 0;
}

// The task's cgroup in `root`, read as the task walk sees it.
bool in_cgroup(task_struct *t, cgroup *c)
{
    bool found = false;
    css_task_iter it;
    css_task_iter_start(&c->self, &it);
    while (task_struct *p = css_task_iter_next(&it))
        found |= p == t;
    css_task_iter_end(&it);
    return found;
}

void css_set_shared_and_freed(ktest *t)
{
    hierarchy h("none,name=kt_share");
    KT_EXPECT(t, h.ok());
    if (!h.ok())
        return;
    cgroup *a = h.mkdir("a");
    cgroup *b = a ? h.mkdir("b", a) : nullptr;
    KT_EXPECT(t, a && b);
    if (!b)
        return;
    task_struct *t1 = kthread_run(idle_thread, nullptr, "cgkt1");
    task_struct *t2 = kthread_run(idle_thread, nullptr, "cgkt2");
    KT_EXPECT(t, !IS_ERR(t1) && !IS_ERR(t2));
    if (IS_ERR(t1) || IS_ERR(t2))
        return;
    int base = cgroup_css_set_count();
    int root_pop = h.root->cgrp.populated_cnt;

    KT_EXPECT_EQ(t, attach(b, t1), 0);
    KT_EXPECT_EQ(t, cgroup_css_set_count(), base + 1);
    KT_EXPECT_EQ(t, b->populated_cnt, 1);  // one css_set linked
    KT_EXPECT_EQ(t, a->populated_cnt, 1);  // one populated child
    KT_EXPECT_EQ(t, h.root->cgrp.populated_cnt, root_pop + 1);
    KT_EXPECT(t, in_cgroup(t1, b) && !in_cgroup(t1, &h.root->cgrp));

    // The second task with the same cgroups shares the set: no new one,
    // and the counts do not move.
    KT_EXPECT_EQ(t, attach(b, t2), 0);
    KT_EXPECT_EQ(t, cgroup_css_set_count(), base + 1);
    rcu_read_lock();
    KT_EXPECT(t, task_css_set(t1) == task_css_set(t2));
    KT_EXPECT_EQ(t, atomic_read(&task_css_set(t1)->refcount), 2);
    rcu_read_unlock();
    KT_EXPECT_EQ(t, b->populated_cnt, 1);
    KT_EXPECT_EQ(t, h.rmdir(b), -EBUSY);   // it has tasks
    KT_EXPECT_EQ(t, h.rmdir(a), -EBUSY);   // it has a live child

    // Moving the tasks back: the last one out frees the set and empties
    // b, a and the root's share in turn.
    KT_EXPECT_EQ(t, attach(&h.root->cgrp, t1), 0);
    KT_EXPECT_EQ(t, cgroup_css_set_count(), base + 1);
    KT_EXPECT_EQ(t, attach(&h.root->cgrp, t2), 0);
    KT_EXPECT_EQ(t, cgroup_css_set_count(), base);
    KT_EXPECT_EQ(t, b->populated_cnt, 0);
    KT_EXPECT_EQ(t, a->populated_cnt, 0);
    KT_EXPECT_EQ(t, h.root->cgrp.populated_cnt, root_pop);
    KT_EXPECT(t, in_cgroup(t1, &h.root->cgrp) && in_cgroup(t2, &h.root->cgrp));

    kthread_stop(t1);
    kthread_stop(t2);
    KT_EXPECT_EQ(t, h.rmdir(b), 0);
    KT_EXPECT_EQ(t, h.rmdir(a), 0);
}

void move_into_own_group(ktest *t)
{
    hierarchy h("none,name=kt_same");
    KT_EXPECT(t, h.ok());
    if (!h.ok())
        return;
    cgroup *a = h.mkdir("a");
    task_struct *t1 = kthread_run(idle_thread, nullptr, "cgkt3");
    KT_EXPECT(t, a && !IS_ERR(t1));
    if (!a || IS_ERR(t1))
        return;
    KT_EXPECT_EQ(t, attach(a, t1), 0);
    rcu_read_lock();
    css_set *before = task_css_set(t1);
    int refs = atomic_read(&before->refcount);
    rcu_read_unlock();
    int sets = cgroup_css_set_count();
    // Already there: nothing is collected, nothing changes.
    KT_EXPECT_EQ(t, attach(a, t1), 0);
    rcu_read_lock();
    KT_EXPECT(t, task_css_set(t1) == before);
    KT_EXPECT_EQ(t, atomic_read(&before->refcount), refs);
    KT_EXPECT(t, list_empty(&before->mg_tasks) && list_empty(&before->mg_preload_node));
    rcu_read_unlock();
    KT_EXPECT_EQ(t, cgroup_css_set_count(), sets);
    // kthread_stop returns when the thread drops its mm; it leaves its
    // css_set later in its exit, so wait for the exit to be over.
    get_task_struct(t1);
    kthread_stop(t1);
    while (!READ_ONCE(t1->exit_state))
        msleep(1);
    put_task_struct(t1);
    cgroup_flush_teardown();
    KT_EXPECT_EQ(t, h.rmdir(a), 0);
}

// A walker standing on a css that was released meanwhile, with its
// successor gone too: the walk goes on at the first child born after it.
void next_child_past_released(ktest *t)
{
    cgroup_subsys_state parent = {}, kids[4] = {};
    INIT_LIST_HEAD(&parent.children);
    for (int i = 0; i < 4; i++) {
        INIT_LIST_HEAD(&kids[i].children);
        kids[i].parent = &parent;
        kids[i].serial_nr = 10 + 10 * (u64)i;
        list_add_tail_rcu(&kids[i].sibling, &parent.children);
    }
    rcu_read_lock();
    KT_EXPECT(t, css_next_child(nullptr, &parent) == &kids[0]);
    KT_EXPECT(t, css_next_child(&kids[0], &parent) == &kids[1]);
    cgroup_subsys_state *pos = &kids[1];
    for (int i = 1; i <= 2; i++) {
        kids[i].flags |= CSS_RELEASED;
        list_del_rcu(&kids[i].sibling);
    }
    KT_EXPECT(t, css_next_child(pos, &parent) == &kids[3]);
    KT_EXPECT(t, css_next_child(&kids[3], &parent) == nullptr);
    // Released and last: the end.
    kids[3].flags |= CSS_RELEASED;
    list_del_rcu(&kids[3].sibling);
    KT_EXPECT(t, css_next_child(&kids[3], &parent) == nullptr);
    KT_EXPECT(t, css_next_child(pos, &parent) == nullptr);
    rcu_read_unlock();
}

// rmdir kills; the release stage (id freed, off the sibling list) waits
// for the last reference; the free stage drops the cgroup from the count.
void teardown_stages(ktest *t)
{
    hierarchy h("none,name=kt_down");
    KT_EXPECT(t, h.ok());
    if (!h.ok())
        return;
    cgroup *a = h.mkdir("a");
    KT_EXPECT(t, a != nullptr);
    if (!a)
        return;
    int id = a->id;
    KT_EXPECT(t, id >= 2);
    KT_EXPECT_EQ(t, atomic_read(&h.root->nr_cgrps), 2);
    css_get(&a->self); // as a walker's reference would
    KT_EXPECT_EQ(t, h.rmdir(a), 0);
    cgroup_flush_teardown();
    // Killed and gone from the tree users see, but still referenced.
    KT_EXPECT(t, !(a->self.flags & CSS_ONLINE));
    KT_EXPECT(t, !(a->self.flags & CSS_RELEASED));
    KT_EXPECT(t, kernfs_find_and_get(h.root->cgrp.kn, "a") == nullptr);
    KT_EXPECT(t, css_next_child(nullptr, &h.root->cgrp.self) == &a->self);
    KT_EXPECT(t, !css_has_online_children(&h.root->cgrp.self));
    KT_EXPECT(t, !css_tryget_online(&a->self));
    KT_EXPECT_EQ(t, atomic_read(&h.root->nr_cgrps), 2);
    // A new directory of the same name is a new cgroup with a new id.
    cgroup *again = h.mkdir("a");
    KT_EXPECT(t, again && again != a && again->id != id);
    if (again)
        KT_EXPECT_EQ(t, h.rmdir(again), 0);
    css_put(&a->self);
    cgroup_flush_teardown();
    KT_EXPECT(t, css_next_child(nullptr, &h.root->cgrp.self) == nullptr);
    mutex_lock(&cgroup_mutex);
    KT_EXPECT(t, idr_find(&h.root->cgroup_idr, id) == nullptr);
    mutex_unlock(&cgroup_mutex);
    KT_EXPECT_EQ(t, atomic_read(&h.root->nr_cgrps), 1);
}

} // namespace

KTEST_SUITE(cgroup, KTEST_CASE(css_set_shared_and_freed), KTEST_CASE(move_into_own_group),
            KTEST_CASE(next_child_past_released), KTEST_CASE(teardown_stages));
