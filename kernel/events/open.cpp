// perf_event_open and the event file: the attribute copy-in with its size
// rules, the permission checks of "perf_event_paranoid", group and output
// redirection at open, cgroup-scoped events, and the file's read, ioctl,
// fasync and release.  The ring (mmap, poll) is output's; allocation,
// contexts and installation are the core's.
//
// Everything here runs in process context and may sleep.  An open that
// fails at any step undoes every step before it: no descriptor, event,
// context pin or task reference survives.
#include <tovix/perf_event.h>

#include <tovix/anon_inodes.h>
#include <tovix/capability.h>
#include <tovix/cpu.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/mutex.h>
#include <tovix/pid.h>
#include <tovix/ptrace.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/fcntl.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The id user space sees for an event: an inherited event answers with
// the id of the event it was copied from.
u64 primary_event_id(const struct perf_event *event) { return event->parent ? event->parent->id : event->id; }

bool is_perf_file(const struct file *file) { return file && file->f_op == &perf_fops; }

// -E2BIG with the size this kernel understands written back, so the caller
// can retry with a record of that size.
int attr_too_big(struct perf_event_attr __user *uattr)
{
    if (put_user(PERF_ATTR_SIZE_VER3, &uattr->size))
        return -EFAULT;
    return -E2BIG;
}

// Whether every byte of [from, from + len) in user memory is zero: the
// tail of a record from a newer caller must not ask for anything.
int user_tail_is_zero(const unsigned char __user *from, unsigned long len)
{
    unsigned char chunk[64];
    while (len) {
        unsigned long n = len < sizeof chunk ? len : sizeof chunk;
        if (copy_from_user(chunk, from, n))
            return -EFAULT;
        for (unsigned long i = 0; i < n; i++)
            if (chunk[i])
                return 0;
        from += n;
        len -= n;
    }
    return 1;
}

// Checks of a copied record that do not depend on the target.
int validate_attr(struct perf_event_attr *attr)
{
    if (attr->__reserved_1)
        return -EINVAL;
    if (attr->sample_type & ~(u64)(PERF_SAMPLE_MAX - 1))
        return -EINVAL;
    if (attr->read_format & ~(u64)(PERF_FORMAT_MAX - 1))
        return -EINVAL;

    if (attr->sample_type & PERF_SAMPLE_BRANCH_STACK) {
        u64 mask = attr->branch_sample_type;
        if (mask & ~(u64)(PERF_SAMPLE_BRANCH_MAX - 1))
            return -EINVAL;
        // Privilege bits alone select no branch at all.
        if (!(mask & ~PERF_SAMPLE_BRANCH_PLM_ALL))
            return -EINVAL;
        // No privilege level given: the event's own exclusions decide.
        if (!(mask & PERF_SAMPLE_BRANCH_PLM_ALL)) {
            if (!attr->exclude_kernel)
                mask |= PERF_SAMPLE_BRANCH_KERNEL;
            if (!attr->exclude_user)
                mask |= PERF_SAMPLE_BRANCH_USER;
            if (!attr->exclude_hv)
                mask |= PERF_SAMPLE_BRANCH_HV;
            attr->branch_sample_type = mask;
        }
        if ((mask & (PERF_SAMPLE_BRANCH_KERNEL | PERF_SAMPLE_BRANCH_HV)) && sysctl_perf_event_paranoid > 1 &&
            !capable(CAP_SYS_ADMIN))
            return -EACCES;
    }

    if (attr->sample_type & PERF_SAMPLE_REGS_USER) {
        int ret = perf_reg_validate(attr->sample_regs_user);
        if (ret)
            return ret;
    }

    if (attr->sample_type & PERF_SAMPLE_STACK_USER) {
        // The dump's size lives in a record whose size field is 16 bits.
        if (attr->sample_stack_user >= 0xFFFF || attr->sample_stack_user % sizeof(u64))
            return -EINVAL;
    }
    return 0;
}

// The task a per-task event is for: the caller for 0, else the one with
// that number in the caller's pid namespace, which the caller must be
// allowed to inspect.  Referenced, or an error pointer.
struct task_struct *find_lively_task_by_vpid(int vpid)
{
    struct task_struct *task;
    rcu_read_lock();
    task = vpid ? find_task_by_vpid(vpid) : current;
    if (task)
        get_task_struct(task);
    rcu_read_unlock();
    if (!task)
        return static_cast<struct task_struct *>(ERR_PTR(-ESRCH));
    if (!ptrace_may_access(task, PTRACE_MODE_READ)) {
        put_task_struct(task);
        return static_cast<struct task_struct *>(ERR_PTR(-EACCES));
    }
    return task;
}

// An event that failed before it was accounted: accounting it first keeps
// free_event's undo symmetric (counters, static keys, the cgroup's
// per-CPU count) whatever step it failed at.
void discard_unaccounted(struct perf_event *event)
{
    account_event(event);
    free_event(event);
}

void perf_event_state_init(struct perf_event *event)
{
    event->state = event->attr.disabled ? PERF_EVENT_STATE_OFF : PERF_EVENT_STATE_INACTIVE;
}

// ---- read

int read_one(struct perf_event *event, u64 read_format, char __user *buf)
{
    u64 values[4];
    int n = 0;
    u64 enabled = 0, running = 0;

    values[n++] = perf_event_read_value(event, &enabled, &running);
    if (read_format & PERF_FORMAT_TOTAL_TIME_ENABLED)
        values[n++] = enabled;
    if (read_format & PERF_FORMAT_TOTAL_TIME_RUNNING)
        values[n++] = running;
    if (read_format & PERF_FORMAT_ID)
        values[n++] = primary_event_id(event);

    int size = n * (int)sizeof(u64);
    if (copy_to_user(buf, values, (unsigned long)size))
        return -EFAULT;
    return size;
}

// The whole group of event, leader first, with the reading event's format.
// The context mutex keeps members from joining or leaving, so the group
// measured here is the group written.
int read_group(struct perf_event *event, u64 read_format, char __user *buf, size_t count_max)
{
    struct perf_event_context *ctx = event->ctx;
    u64 values[5];
    int n = 0;
    int ret = -EFAULT;
    u64 enabled = 0, running = 0;

    mutex_lock(&ctx->mutex);
    struct perf_event *leader = event->group_leader;
    // read_size was checked by the caller; a member that joined since must
    // not make the write run past the caller's buffer.
    size_t words = 1 + (size_t)(1 + leader->nr_siblings) * ((read_format & PERF_FORMAT_ID) ? 2 : 1);
    if (read_format & PERF_FORMAT_TOTAL_TIME_ENABLED)
        words++;
    if (read_format & PERF_FORMAT_TOTAL_TIME_RUNNING)
        words++;
    if (count_max < words * sizeof(u64)) {
        mutex_unlock(&ctx->mutex);
        return -ENOSPC;
    }
    u64 count = perf_event_read_value(leader, &enabled, &running);

    values[n++] = 1 + (u64)leader->nr_siblings;
    if (read_format & PERF_FORMAT_TOTAL_TIME_ENABLED)
        values[n++] = enabled;
    if (read_format & PERF_FORMAT_TOTAL_TIME_RUNNING)
        values[n++] = running;
    values[n++] = count;
    if (read_format & PERF_FORMAT_ID)
        values[n++] = primary_event_id(leader);

    int size = n * (int)sizeof(u64);
    if (copy_to_user(buf, values, (unsigned long)size))
        goto unlock;
    ret = size;

    struct perf_event *sub;
    list_for_each_entry(sub, &leader->sibling_list, group_entry) {
        n = 0;
        enabled = running = 0;
        values[n++] = perf_event_read_value(sub, &enabled, &running);
        if (read_format & PERF_FORMAT_ID)
            values[n++] = primary_event_id(sub);
        size = n * (int)sizeof(u64);
        if (copy_to_user(buf + ret, values, (unsigned long)size)) {
            ret = -EFAULT;
            goto unlock;
        }
        ret += size;
    }
unlock:
    mutex_unlock(&ctx->mutex);
    return ret;
}

ssize_t perf_read(struct file *file, char *buf, size_t count, loff_t *)
{
    struct perf_event *event = static_cast<struct perf_event *>(file->private_data);
    // A pinned group the PMU could not take has nothing to report.
    if (event->state == PERF_EVENT_STATE_ERROR)
        return 0;
    if (count < event->read_size)
        return -ENOSPC;
    u64 read_format = event->attr.read_format;
    if (read_format & PERF_FORMAT_GROUP)
        return read_group(event, read_format, (char __user *)buf, count);
    return read_one(event, read_format, (char __user *)buf);
}

// ---- ioctl

using event_fn = void (*)(struct perf_event *event);

// func on the event and on every event inherited from it.
void perf_event_for_each_child(struct perf_event *event, event_fn func)
{
    mutex_lock(&event->child_mutex);
    func(event);
    struct perf_event *child;
    list_for_each_entry(child, &event->child_list, child_list)
        func(child);
    mutex_unlock(&event->child_mutex);
}

// func on every member of event's group (and their children).
void perf_event_for_each(struct perf_event *event, event_fn func)
{
    struct perf_event_context *ctx = event->ctx;
    mutex_lock(&ctx->mutex);
    struct perf_event *leader = event->group_leader;
    perf_event_for_each_child(leader, func);
    struct perf_event *sibling;
    list_for_each_entry(sibling, &leader->sibling_list, group_entry)
        perf_event_for_each_child(sibling, func);
    mutex_unlock(&ctx->mutex);
}

void perf_event_reset(struct perf_event *event)
{
    perf_event_read(event);
    atomic64_set(&event->count, 0);
    perf_event_update_userpage(event);
}

struct period_change {
    struct perf_event *event;
    u64 value;
};

// Sets the period under the context lock; an event counting on this CPU
// is stopped around the change and restarted with the new period.  -EAGAIN
// when the event is counting on another CPU (the caller moves there).
int set_period_here(void *info)
{
    auto *pc = static_cast<struct period_change *>(info);
    struct perf_event *event = pc->event;
    struct perf_event_context *ctx = event->ctx;
    unsigned long flags;

    raw_spin_lock_irqsave(&ctx->lock, flags);
    bool active = event->state == PERF_EVENT_STATE_ACTIVE;
    if (active && event->oncpu != raw_smp_processor_id()) {
        raw_spin_unlock_irqrestore(&ctx->lock, flags);
        return -EAGAIN;
    }
    if (event->attr.freq) {
        event->attr.sample_freq = pc->value;
    } else {
        event->attr.sample_period = pc->value;
        event->hw.sample_period = pc->value;
    }
    if (active) {
        perf_pmu_disable(event->pmu);
        event->pmu->stop(event, PERF_EF_UPDATE);
    }
    atomic64_set(&event->hw.period_left, 0);
    if (active) {
        event->pmu->start(event, PERF_EF_RELOAD);
        perf_pmu_enable(event->pmu);
    }
    raw_spin_unlock_irqrestore(&ctx->lock, flags);
    return 0;
}

int perf_event_period(struct perf_event *event, u64 __user *arg)
{
    if (!is_sampling_event(event))
        return -EINVAL;
    u64 value;
    if (copy_from_user(&value, arg, sizeof value))
        return -EFAULT;
    if (!value)
        return -EINVAL;
    if (event->attr.freq && value > (u64)sysctl_perf_event_sample_rate)
        return -EINVAL;

    struct period_change pc = {event, value};
    for (;;) {
        int cpu = READ_ONCE(event->oncpu);
        int ret;
        if (cpu < 0) {
            preempt_disable();
            ret = set_period_here(&pc);
            preempt_enable();
        } else {
            ret = cpu_function_call(cpu, set_period_here, &pc);
        }
        // -EAGAIN: it moved between the look and the change; -ENXIO: its
        // CPU did not answer the call because it is no longer there.
        if (ret != -EAGAIN && ret != -ENXIO)
            return ret;
    }
}

int perf_event_set_output_fd(struct perf_event *event, int fd)
{
    if (fd == -1)
        return perf_event_set_output(event, nullptr);
    struct fd output = fdget((unsigned int)fd);
    if (!is_perf_file(output.file)) {
        fdput(output);
        return -EBADF;
    }
    int ret = perf_event_set_output(event, static_cast<struct perf_event *>(output.file->private_data));
    fdput(output);
    return ret;
}

long perf_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct perf_event *event = static_cast<struct perf_event *>(file->private_data);
    event_fn func;

    switch (cmd) {
    case PERF_EVENT_IOC_ENABLE:
        func = perf_event_enable;
        break;
    case PERF_EVENT_IOC_DISABLE:
        func = perf_event_disable;
        break;
    case PERF_EVENT_IOC_RESET:
        func = perf_event_reset;
        break;
    case PERF_EVENT_IOC_REFRESH:
        return perf_event_refresh(event, (int)arg);
    case PERF_EVENT_IOC_PERIOD:
        return perf_event_period(event, (u64 __user *)arg);
    case PERF_EVENT_IOC_ID: {
        u64 id = primary_event_id(event);
        if (copy_to_user((void __user *)arg, &id, sizeof id))
            return -EFAULT;
        return 0;
    }
    case PERF_EVENT_IOC_SET_OUTPUT:
        return perf_event_set_output_fd(event, (int)arg);
    case PERF_EVENT_IOC_SET_FILTER:
        // No event takes a filter.
        return -ENOENT;
    default:
        return -ENOTTY;
    }

    if (arg & PERF_IOC_FLAG_GROUP)
        perf_event_for_each(event, func);
    else
        perf_event_for_each_child(event, func);
    return 0;
}

int perf_fasync(int fd, struct file *filp, int on)
{
    struct inode *inode = file_inode(filp);
    struct perf_event *event = static_cast<struct perf_event *>(filp->private_data);
    mutex_lock(&inode->i_mutex);
    int ret = fasync_helper(fd, filp, on, &event->fasync);
    mutex_unlock(&inode->i_mutex);
    return ret < 0 ? ret : 0;
}

int perf_release(struct inode *, struct file *file)
{
    put_event(static_cast<struct perf_event *>(file->private_data));
    return 0;
}

} // namespace

extern "C" {

const struct file_operations perf_fops = {
    .llseek = no_llseek,
    .read = perf_read,
    .poll = perf_poll,
    .unlocked_ioctl = perf_ioctl,
    .compat_ioctl = perf_ioctl,
    .mmap = perf_mmap,
    .release = perf_release,
    .fasync = perf_fasync,
};

int perf_copy_attr(struct perf_event_attr __user *uattr, struct perf_event_attr *attr)
{
    // The first version's whole record must be there, whatever size is
    // claimed: the size field is written back on a refusal.
    if (!access_ok(uattr, PERF_ATTR_SIZE_VER0))
        return -EFAULT;

    *attr = {};
    u32 size;
    if (get_user(size, &uattr->size))
        return -EFAULT;
    if (size > PERF_ATTR_SIZE_LIMIT)
        return attr_too_big(uattr);
    if (!size)
        size = PERF_ATTR_SIZE_VER0;
    if (size < PERF_ATTR_SIZE_VER0)
        return attr_too_big(uattr);

    // A newer caller's longer record is fine as long as it asks nothing of
    // what this kernel does not know.
    if (size > sizeof(*attr)) {
        int zero = user_tail_is_zero((const unsigned char __user *)uattr + sizeof(*attr), size - sizeof(*attr));
        if (zero < 0)
            return zero;
        if (!zero)
            return attr_too_big(uattr);
        size = sizeof(*attr);
    }

    if (copy_from_user(attr, uattr, size))
        return -EFAULT;
    // The record as this kernel understands it, whatever the caller wrote.
    attr->size = size;
    return validate_attr(attr);
}

long sys_perf_event_open(struct perf_event_attr __user *attr_uptr, int pid, int cpu, int group_fd,
                         unsigned long flags)
{
    struct perf_event_attr attr;
    struct perf_event *group_leader = nullptr, *output_event = nullptr;
    struct perf_event *event, *sibling;
    struct perf_event_context *ctx, *gctx = nullptr;
    struct task_struct *task = nullptr;
    struct pmu *pmu;
    struct file *event_file = nullptr;
    struct fd group = {nullptr, 0};
    bool move_group = false;
    int event_fd;
    int err;

    if (flags & ~PERF_FLAG_ALL)
        return -EINVAL;

    err = perf_copy_attr(attr_uptr, &attr);
    if (err)
        return err;

    if (!attr.exclude_kernel && sysctl_perf_event_paranoid > 1 && !capable(CAP_SYS_ADMIN))
        return -EACCES;

    if (attr.freq) {
        if (attr.sample_freq > (u64)sysctl_perf_event_sample_rate)
            return -EINVAL;
    } else if (attr.sample_period & (1ULL << 63)) {
        return -EINVAL;
    }

    // A cgroup is watched on one CPU at a time.
    if ((flags & PERF_FLAG_PID_CGROUP) && (pid == -1 || cpu == -1))
        return -EINVAL;

    event_fd = get_unused_fd_flags(O_RDWR | ((flags & PERF_FLAG_FD_CLOEXEC) ? O_CLOEXEC : 0));
    if (event_fd < 0)
        return event_fd;

    if (group_fd != -1) {
        group = fdget((unsigned int)group_fd);
        if (!is_perf_file(group.file)) {
            err = -EBADF;
            goto err_fd;
        }
        group_leader = static_cast<struct perf_event *>(group.file->private_data);
        if (flags & PERF_FLAG_FD_OUTPUT)
            output_event = group_leader;
        if (flags & PERF_FLAG_FD_NO_GROUP)
            group_leader = nullptr;
    }

    if (pid != -1 && !(flags & PERF_FLAG_PID_CGROUP)) {
        task = find_lively_task_by_vpid(pid);
        if (IS_ERR(task)) {
            err = (int)PTR_ERR(task);
            task = nullptr;
            goto err_group_fd;
        }
        // A group is inherited whole or not at all.
        if (group_leader && group_leader->attr.inherit != attr.inherit) {
            err = -EINVAL;
            goto err_task;
        }
    }

    // From allocation to installation the event's CPU stays online.
    get_online_cpus();

    event = perf_event_alloc(&attr, cpu, task, group_leader, nullptr, nullptr, nullptr);
    if (IS_ERR(event)) {
        err = (int)PTR_ERR(event);
        goto err_cpus;
    }

    if (flags & PERF_FLAG_PID_CGROUP) {
        err = perf_cgroup_connect(pid, event, &attr, group_leader);
        if (err) {
            discard_unaccounted(event);
            goto err_cpus;
        }
    }

    if (is_sampling_event(event) && (event->pmu->capabilities & PERF_PMU_CAP_NO_INTERRUPT)) {
        err = -ENOTSUPP;
        discard_unaccounted(event);
        goto err_cpus;
    }

    account_event(event);

    // Software events may share a hardware group's context; a hardware
    // event joining a group of software events takes the whole group into
    // its own context.
    pmu = event->pmu;
    if (group_leader && is_software_event(event) != is_software_event(group_leader)) {
        if (is_software_event(event))
            pmu = group_leader->pmu;
        else if (group_leader->group_flags & PERF_GROUP_SOFTWARE)
            move_group = true;
    }

    ctx = find_get_context(pmu, task, event->cpu);
    if (IS_ERR(ctx)) {
        err = (int)PTR_ERR(ctx);
        goto err_alloc;
    }
    if (task) {
        put_task_struct(task);
        task = nullptr;
    }

    if (group_leader) {
        err = -EINVAL;
        if (group_leader->group_leader != group_leader)
            goto err_context;
        if (move_group) {
            if (group_leader->ctx->type != ctx->type)
                goto err_context;
        } else if (group_leader->ctx != ctx) {
            goto err_context;
        }
        // Only a leader may demand the PMU for itself or all the time.
        if (attr.exclusive || attr.pinned)
            goto err_context;
    }

    if (output_event) {
        err = perf_event_set_output(event, output_event);
        if (err)
            goto err_context;
    }

    event_file = anon_inode_getfile("[perf_event]", &perf_fops, event,
                                    O_RDWR | ((flags & PERF_FLAG_FD_CLOEXEC) ? O_CLOEXEC : 0));
    if (IS_ERR(event_file)) {
        err = (int)PTR_ERR(event_file);
        goto err_context;
    }

    if (move_group) {
        gctx = group_leader->ctx;
        mutex_lock(&gctx->mutex);
        perf_remove_from_context(group_leader, false);
        perf_event_state_init(group_leader);
        list_for_each_entry(sibling, &group_leader->sibling_list, group_entry) {
            perf_remove_from_context(sibling, false);
            perf_event_state_init(sibling);
            put_ctx(gctx);
        }
        mutex_unlock(&gctx->mutex);
        put_ctx(gctx);
    }

    mutex_lock(&ctx->mutex);
    if (move_group) {
        // Lock-free walkers of the old context must be done with the
        // members before they are linked into the new one.
        synchronize_rcu();
        perf_install_in_context(ctx, group_leader, event->cpu);
        get_ctx(ctx);
        list_for_each_entry(sibling, &group_leader->sibling_list, group_entry) {
            perf_install_in_context(ctx, sibling, event->cpu);
            get_ctx(ctx);
        }
    }
    perf_install_in_context(ctx, event, event->cpu);
    perf_unpin_context(ctx);
    mutex_unlock(&ctx->mutex);

    put_online_cpus();

    event->owner = current;
    mutex_lock(&current->perf_event_mutex);
    list_add_tail(&event->owner_entry, &current->perf_event_list);
    mutex_unlock(&current->perf_event_mutex);

    perf_event__header_size(event);
    perf_event__id_header_size(event);

    fdput(group);
    fd_install((unsigned int)event_fd, event_file);
    return event_fd;

err_context:
    perf_unpin_context(ctx);
    put_ctx(ctx);
err_alloc:
    free_event(event);
err_cpus:
    put_online_cpus();
err_task:
    if (task)
        put_task_struct(task);
err_group_fd:
    fdput(group);
err_fd:
    put_unused_fd((unsigned int)event_fd);
    return err;
}

// prctl's switches: every event the caller created, with its children.
int perf_event_task_enable(void)
{
    mutex_lock(&current->perf_event_mutex);
    struct perf_event *event;
    list_for_each_entry(event, &current->perf_event_list, owner_entry)
        perf_event_for_each_child(event, perf_event_enable);
    mutex_unlock(&current->perf_event_mutex);
    return 0;
}

int perf_event_task_disable(void)
{
    mutex_lock(&current->perf_event_mutex);
    struct perf_event *event;
    list_for_each_entry(event, &current->perf_event_list, owner_entry)
        perf_event_for_each_child(event, perf_event_disable);
    mutex_unlock(&current->perf_event_mutex);
    return 0;
}

} // extern "C"
