// The console switch around system sleep: kernel messages go to a terminal
// of their own while the machine sleeps, unless every driver that said so
// can keep its display through suspend.
//
// The requirement list has its own mutex and is never walked from atomic
// context.  The virtual-terminal moves are the terminal layer's; with no
// terminal built they refuse, and the switch then redirects nothing.
#include <tovix/console.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/not_built.h>
#include <tovix/slab.h>
#include <tovix/suspend.h>
#include <tovix/vt_ioctl.h>
#include <tovix/vt_kern.h>

namespace {

// The last of the 63 terminals, counted from 0.
constexpr int SUSPEND_CONSOLE = 62;

struct pm_vt_switch {
    struct list_head head;
    struct device *dev;
    bool required;
};

LIST_HEAD(pm_vt_switch_list);
DEFINE_MUTEX(vt_switch_mutex);

int orig_fgconsole = -1;
int orig_kmsg;

bool pm_vt_switch(void)
{
    bool ret = true;
    mutex_lock(&vt_switch_mutex);
    if (!list_empty(&pm_vt_switch_list) && console_suspend_enabled) {
        ret = false;
        struct pm_vt_switch *entry;
        list_for_each_entry(entry, &pm_vt_switch_list, head)
        {
            if (entry->required) {
                ret = true;
                break;
            }
        }
    }
    mutex_unlock(&vt_switch_mutex);
    return ret;
}

} // namespace

extern "C" {

void pm_vt_switch_required(struct device *dev, bool required)
{
    mutex_lock(&vt_switch_mutex);
    struct pm_vt_switch *entry;
    list_for_each_entry(entry, &pm_vt_switch_list, head)
    {
        if (entry->dev == dev) {
            entry->required = required;
            goto out;
        }
    }
    entry = static_cast<struct pm_vt_switch *>(kmalloc(sizeof(*entry), GFP_KERNEL_CTX));
    if (!entry)
        goto out;
    entry->required = required;
    entry->dev = dev;
    list_add(&entry->head, &pm_vt_switch_list);
out:
    mutex_unlock(&vt_switch_mutex);
}

void pm_vt_switch_unregister(struct device *dev)
{
    mutex_lock(&vt_switch_mutex);
    struct pm_vt_switch *tmp;
    list_for_each_entry(tmp, &pm_vt_switch_list, head)
    {
        if (tmp->dev == dev) {
            list_del(&tmp->head);
            kfree(tmp);
            break;
        }
    }
    mutex_unlock(&vt_switch_mutex);
}

int pm_prepare_console(void)
{
    if (!pm_vt_switch())
        return 0;
    orig_fgconsole = vt_move_to_console(SUSPEND_CONSOLE, 1);
    if (orig_fgconsole < 0)
        return 1;
    orig_kmsg = vt_kmsg_redirect(SUSPEND_CONSOLE);
    return 0;
}

void pm_restore_console(void)
{
    if (!pm_vt_switch())
        return;
    if (orig_fgconsole >= 0) {
        vt_move_to_console(static_cast<unsigned int>(orig_fgconsole), 0);
        vt_kmsg_redirect(orig_kmsg);
    }
}

} // extern "C"
