// The three thread-local-storage descriptors each thread may define in the
// GDT (entries 6-8, selectors 0x33, 0x3b, 0x43): set_thread_area and
// get_thread_area, and the copy a new thread gets through clone.
//
// A thread's descriptors live in its thread_struct; the context switch
// copies them into the GDT of the CPU that runs it.  They change only with
// preemption disabled, so that the copy in this CPU's GDT and the thread's
// own never differ while the thread runs.
#include <tovix/errno.h>
#include <tovix/preempt.h>
#include <tovix/sched.h>
#include <tovix/uaccess.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/regset.h>
#include <tovix/x86/tls.h>
#include <uapi/tovix/ldt.h>

namespace {

bool desc_empty(const desc_struct &d) { return !(d.a | d.b); }

int get_free_idx(const struct task_struct *p)
{
    for (int idx = 0; idx < GDT_ENTRY_TLS_ENTRIES; idx++) {
        if (desc_empty(p->thread.tls_array[idx]))
            return idx + GDT_ENTRY_TLS_MIN;
    }
    return -ESRCH;
}

bool valid_tls_index(int idx) { return idx >= GDT_ENTRY_TLS_MIN && idx <= GDT_ENTRY_TLS_MAX; }

} // namespace

extern "C" {

void set_tls_desc(struct task_struct *p, int idx, const struct user_desc *info, int n)
{
    struct thread_struct *t = &p->thread;
    desc_struct *desc = &t->tls_array[idx - GDT_ENTRY_TLS_MIN];

    preempt_disable();
    for (; n > 0; n--, info++, desc++)
        *desc = LDT_empty(info) ? desc_struct{0, 0} : fill_ldt(info);
    if (t == &current->thread)
        load_TLS(t);
    preempt_enable();
}

int do_set_thread_area(struct task_struct *p, int idx, struct user_desc __user *u_info, int can_allocate)
{
    struct user_desc info;
    if (copy_from_user(&info, u_info, sizeof(info)))
        return -EFAULT;

    if (idx == -1)
        idx = (int)info.entry_number;
    // The caller lets the kernel choose: the first unused slot, told back
    // through the caller's own record.
    if (idx == -1 && can_allocate) {
        idx = get_free_idx(p);
        if (idx < 0)
            return idx;
        if (put_user((unsigned int)idx, &u_info->entry_number))
            return -EFAULT;
    }
    if (!valid_tls_index(idx))
        return -EINVAL;

    set_tls_desc(p, idx, &info, 1);
    return 0;
}

int do_get_thread_area(struct task_struct *p, int idx, struct user_desc __user *u_info)
{
    if (idx == -1) {
        unsigned int entry;
        if (get_user(entry, &u_info->entry_number))
            return -EFAULT;
        idx = (int)entry;
    }
    if (!valid_tls_index(idx))
        return -EINVAL;

    struct user_desc info = fill_user_desc(idx, p->thread.tls_array[idx - GDT_ENTRY_TLS_MIN]);
    if (copy_to_user(u_info, &info, sizeof(info)))
        return -EFAULT;
    return 0;
}

// ---- The TLS register set: the three slots as user_desc records, entry
// numbers 6-8, whole records only.

int regset_tls_active(struct task_struct *target, const struct user_regset *)
{
    int n = GDT_ENTRY_TLS_ENTRIES;
    while (n > 0 && desc_empty(target->thread.tls_array[n - 1]))
        n--;
    return n;
}

int regset_tls_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                   unsigned int count, void *kbuf, void __user *ubuf)
{
    if (pos >= GDT_ENTRY_TLS_ENTRIES * sizeof(struct user_desc) || pos % regset->size || count % regset->size)
        return -EINVAL;
    struct user_desc info[GDT_ENTRY_TLS_ENTRIES];
    for (int slot = 0; slot < GDT_ENTRY_TLS_ENTRIES; slot++)
        info[slot] = fill_user_desc(GDT_ENTRY_TLS_MIN + slot, target->thread.tls_array[slot]);
    return user_regset_copyout(&pos, &count, &kbuf, &ubuf, info, 0, sizeof(info));
}

int regset_tls_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                   unsigned int count, const void *kbuf, const void __user *ubuf)
{
    if (pos >= GDT_ENTRY_TLS_ENTRIES * sizeof(struct user_desc) || pos % regset->size || count % regset->size)
        return -EINVAL;
    struct user_desc info[GDT_ENTRY_TLS_ENTRIES];
    unsigned int first = pos / regset->size;
    int ret = user_regset_copyin(&pos, &count, &kbuf, &ubuf, info, 0, sizeof(info));
    if (ret)
        return ret;
    set_tls_desc(target, GDT_ENTRY_TLS_MIN + (int)first, &info[first], (int)(pos / regset->size - first));
    return 0;
}

long sys_set_thread_area(struct user_desc __user *u_info) { return do_set_thread_area(current, -1, u_info, 1); }

long sys_get_thread_area(struct user_desc __user *u_info) { return do_get_thread_area(current, -1, u_info); }

} // extern "C"
