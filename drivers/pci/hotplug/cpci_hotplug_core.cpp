// The CompactPCI hot-swap engine: the one controller, the slots of its
// buses as the hot-plug core sees them, and the thread that follows ENUM#.
//
// `list_rwsem` orders registration and removal of slots (writers) against
// the thread's scans (reader) and user space's disables (writer), so a
// disable never interleaves with a scan.  The thread, once ENUM# has no
// source left, stops scanning and waits to be stopped rather than exit, so
// that cpci_hp_stop() always finds a thread to stop.
#include <tovix/atomic.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/interrupt.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/kthread.h>
#include <tovix/list.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/time.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "cpci_hotplug.h"

extern "C" {
int cpci_debug;
}

namespace {

constexpr int SLOT_NAME_SIZE = 6;

struct cpci_hp_controller *controller;
LIST_HEAD(slot_list);
DECLARE_RWSEM(list_rwsem);
int slots;
atomic_t extracting;
// Set by the interrupt for the event thread, which may not be asleep yet
// when ENUM# comes: a wake-up alone would be lost then.
atomic_t enum_raised;
struct task_struct *cpci_thread;
bool thread_finished = true;
// INS left pending from before the first start is cleared, once per boot.
bool first_start = true;

struct slot *to_slot(struct hotplug_slot *hs) { return static_cast<struct slot *>(hs->private_); }

int update_latch_status(struct hotplug_slot *hs, u8 value)
{
    struct hotplug_slot_info info;
    memcpy(&info, hs->info, sizeof(info));
    info.latch_status = value;
    return pci_hp_change_slot_info(hs, &info);
}

int update_adapter_status(struct hotplug_slot *hs, u8 value)
{
    struct hotplug_slot_info info;
    memcpy(&info, hs->info, sizeof(info));
    info.adapter_status = value;
    return pci_hp_change_slot_info(hs, &info);
}

u8 cpci_get_power_status(struct slot *slot)
{
    if (controller && controller->ops->get_power)
        return controller->ops->get_power(slot);
    return 1;
}

int enable_slot(struct hotplug_slot *hs)
{
    struct slot *slot = to_slot(hs);
    cpci_dbg("%s: %s - physical_slot = %s\n", __func__, cpci_slot_name(slot));
    if (controller && controller->ops->set_power)
        return controller->ops->set_power(slot, 1);
    return 0;
}

int disable_slot(struct hotplug_slot *hs)
{
    struct slot *slot = to_slot(hs);
    int retval;
    cpci_dbg("%s: %s - physical_slot = %s\n", __func__, cpci_slot_name(slot));

    down_write(&list_rwsem);
    retval = cpci_unconfigure_slot(slot);
    if (retval) {
        cpci_err("%s: %s - could not unconfigure slot %s\n", __func__, cpci_slot_name(slot));
        goto out;
    }
    cpci_dbg("%s: %s - unconfigured slot %s\n", __func__, cpci_slot_name(slot));

    if (cpci_clear_ext(slot)) {
        cpci_err("%s: %s - could not clear EXT for slot %s\n", __func__, cpci_slot_name(slot));
        retval = -ENODEV;
        goto out;
    }
    cpci_led_on(slot);

    if (controller && controller->ops->set_power) {
        retval = controller->ops->set_power(slot, 0);
        if (retval)
            goto out;
    }
    if (update_adapter_status(slot->hotplug_slot, 0))
        cpci_warn("%s: failure to update adapter file\n");
    if (slot->extracting) {
        slot->extracting = 0;
        atomic_dec(&extracting);
    }
out:
    up_write(&list_rwsem);
    return retval;
}

int set_attention_status(struct hotplug_slot *hs, u8 status)
{
    cpci_set_attention_status(to_slot(hs), status);
    return 0;
}

int get_power_status(struct hotplug_slot *hs, u8 *value)
{
    *value = cpci_get_power_status(to_slot(hs));
    return 0;
}

int get_attention_status(struct hotplug_slot *hs, u8 *value)
{
    *value = cpci_get_attention_status(to_slot(hs));
    return 0;
}

int get_adapter_status(struct hotplug_slot *hs, u8 *value)
{
    *value = hs->info->adapter_status;
    return 0;
}

int get_latch_status(struct hotplug_slot *hs, u8 *value)
{
    *value = hs->info->latch_status;
    return 0;
}

struct hotplug_slot_ops cpci_hotplug_slot_ops = {
    .owner = nullptr,
    .mod_name = nullptr,
    .enable_slot = enable_slot,
    .disable_slot = disable_slot,
    .set_attention_status = set_attention_status,
    .hardware_test = nullptr,
    .get_power_status = get_power_status,
    .get_attention_status = get_attention_status,
    .get_latch_status = get_latch_status,
    .get_adapter_status = get_adapter_status,
    .reset_slot = nullptr,
};

void release_slot(struct hotplug_slot *hs)
{
    struct slot *slot = to_slot(hs);
    kfree(hs->info);
    kfree(hs);
    pci_dev_put(slot->dev);
    kfree(slot);
}

irqreturn_t cpci_hp_intr(int, void *)
{
    struct cpci_hp_controller *c = controller;
    if (!c)
        return IRQ_NONE;
    if ((c->irq_flags & IRQ_REQ_SHARED) && !c->ops->check_irq(c->dev_id))
        return IRQ_NONE;
    c->ops->disable_irq();
    atomic_set(&enum_raised, 1);
    if (struct task_struct *t = cpci_thread)
        wake_up_process(t);
    return IRQ_HANDLED;
}

// Slot set-up at start: boards already present count as latched and
// inserted, and keep their function 0.
int init_slots(bool clear_ins)
{
    down_read(&list_rwsem);
    if (!slots) {
        up_read(&list_rwsem);
        return -1;
    }
    struct slot *slot;
    list_for_each_entry(slot, &slot_list, slot_list) {
        if (clear_ins)
            cpci_check_and_clear_ins(slot);
        struct pci_dev *dev = pci_get_slot(slot->bus, PCI_DEVFN(slot->number, 0));
        if (!dev)
            continue;
        if (update_adapter_status(slot->hotplug_slot, 1))
            cpci_warn("%s: failure to update adapter file\n");
        if (update_latch_status(slot->hotplug_slot, 1))
            cpci_warn("%s: failure to update latch file\n");
        if (slot->dev)
            pci_dev_put(dev);
        else
            slot->dev = dev;
    }
    up_read(&list_rwsem);
    return 0;
}

int check_slots(void)
{
    int extracted = 0, inserted = 0;
    down_read(&list_rwsem);
    if (!slots) {
        up_read(&list_rwsem);
        cpci_err("%s: no slots registered, shutting down\n");
        return -1;
    }
    struct slot *slot;
    list_for_each_entry(slot, &slot_list, slot_list) {
        if (cpci_check_and_clear_ins(slot)) {
            if (slot->dev) {
                cpci_warn("%s: slot %s already inserted\n", cpci_slot_name(slot));
                inserted++;
                continue;
            }
            cpci_dbg("%s: configuring slot %s\n", cpci_slot_name(slot));
            if (cpci_configure_slot(slot)) {
                cpci_err("%s: %s - could not configure slot %s\n", __func__, cpci_slot_name(slot));
                continue;
            }
            if (update_latch_status(slot->hotplug_slot, 1))
                cpci_warn("%s: failure to update latch file\n");
            if (update_adapter_status(slot->hotplug_slot, 1))
                cpci_warn("%s: failure to update adapter file\n");
            cpci_led_off(slot);
            inserted++;
        } else if (cpci_check_ext(slot)) {
            if (!slot->extracting) {
                if (update_latch_status(slot->hotplug_slot, 0))
                    cpci_warn("%s: failure to update latch file\n");
                slot->extracting = 1;
                atomic_inc(&extracting);
            }
            extracted++;
        } else if (slot->extracting) {
            if (cpci_get_hs_csr(slot) == 0xffff) {
                cpci_err("%s: card in slot %s was improperly removed\n", cpci_slot_name(slot));
                if (update_adapter_status(slot->hotplug_slot, 0))
                    cpci_warn("%s: failure to update adapter file\n");
                slot->extracting = 0;
                atomic_dec(&extracting);
            }
        }
    }
    up_read(&list_rwsem);
    if (inserted || extracted)
        return extracted;
    if (!atomic_read(&extracting)) {
        cpci_err("%s: cannot find ENUM# source, shutting down\n");
        return -1;
    }
    return 0;
}

// Sleeps up to `ms`, or until kthread_stop() wakes the thread.
void nap(unsigned int ms)
{
    set_current_state(TASK_INTERRUPTIBLE);
    if (!kthread_should_stop())
        schedule_timeout(msecs_to_jiffies(ms));
    __set_current_state(TASK_RUNNING);
}

// Scans until no extraction is pending; false when ENUM# has no source.
bool scan_while_extracting(void)
{
    do {
        int rc = check_slots();
        if (rc < 0)
            return false;
        // Extractions seen: give user space time to act on them.  One
        // still pending whose EXT went away (the ejector closed again, a
        // disable that failed half-way) is looked at again shortly, not in
        // a loop that never sleeps.
        if (rc > 0)
            nap(500);
        else if (atomic_read(&extracting))
            nap(100);
    } while (atomic_read(&extracting) && !kthread_should_stop());
    return true;
}

void wait_for_stop(void)
{
    thread_finished = true;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

int event_thread(void *)
{
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        if (atomic_cmpxchg(&enum_raised, 1, 0) != 1) {
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        if (!scan_while_extracting()) {
            wait_for_stop();
            return 0;
        }
        if (kthread_should_stop())
            break;
        controller->ops->enable_irq();
    }
    __set_current_state(TASK_RUNNING);
    thread_finished = true;
    return 0;
}

int poll_thread(void *)
{
    while (!kthread_should_stop() && !signal_pending(current)) {
        if (controller->ops->query_enum() && !scan_while_extracting()) {
            wait_for_stop();
            return 0;
        }
        nap(100);
    }
    wait_for_stop();
    return 0;
}

int cpci_start_thread(void)
{
    thread_finished = false;
    atomic_set(&enum_raised, 0);
    struct task_struct *t = controller->irq ? kthread_run(event_thread, nullptr, "cpci_hp_eventd")
                                            : kthread_run(poll_thread, nullptr, "cpci_hp_polld");
    if (IS_ERR(t)) {
        thread_finished = true;
        cpci_err("%s: Can't start up our thread\n");
        return (int)PTR_ERR(t);
    }
    cpci_thread = t;
    return 0;
}

void cpci_stop_thread(void)
{
    if (cpci_thread) {
        kthread_stop(cpci_thread);
        cpci_thread = nullptr;
    }
    thread_finished = true;
}

void cleanup_slots(void)
{
    down_write(&list_rwsem);
    struct slot *slot, *tmp;
    list_for_each_entry_safe(slot, tmp, &slot_list, slot_list) {
        list_del(&slot->slot_list);
        pci_hp_deregister(slot->hotplug_slot);
    }
    slots = 0;
    up_write(&list_rwsem);
}

} // namespace

extern "C" {

int cpci_hp_register_bus(struct pci_bus *bus, u8 first, u8 last)
{
    if (!controller || !bus)
        return -ENODEV;
    for (int i = first; i <= last; i++) {
        auto *slot = static_cast<struct slot *>(kzalloc(sizeof(struct slot), GFP_KERNEL_CTX));
        auto *hs = static_cast<struct hotplug_slot *>(kzalloc(sizeof(struct hotplug_slot), GFP_KERNEL_CTX));
        auto *info = static_cast<struct hotplug_slot_info *>(kzalloc(sizeof(struct hotplug_slot_info), GFP_KERNEL_CTX));
        if (!slot || !hs || !info) {
            kfree(info);
            kfree(hs);
            kfree(slot);
            return -ENOMEM;
        }
        slot->bus = bus;
        slot->number = (u8)i;
        slot->devfn = PCI_DEVFN(i, 0);
        slot->hotplug_slot = hs;
        hs->private_ = slot;
        hs->release = release_slot;
        hs->ops = &cpci_hotplug_slot_ops;
        hs->info = info;
        char name[SLOT_NAME_SIZE];
        snprintf(name, sizeof(name), "%02x:%02x", bus->number, i);
        info->power_status = cpci_get_power_status(slot);
        info->attention_status = cpci_get_attention_status(slot);
        cpci_dbg("%s: registering slot %s\n", name);
        int status = __pci_hp_register(hs, bus, i, name, nullptr, "pci_hotplug");
        if (status) {
            cpci_err("%s: pci_hp_register failed with error %d\n", status);
            kfree(info);
            kfree(hs);
            kfree(slot);
            return status;
        }
        cpci_dbg("%s: slot registered with name: %s\n", cpci_slot_name(slot));
        down_write(&list_rwsem);
        list_add(&slot->slot_list, &slot_list);
        slots++;
        up_write(&list_rwsem);
    }
    return 0;
}
EXPORT_SYMBOL(cpci_hp_register_bus);

int cpci_hp_unregister_bus(struct pci_bus *bus)
{
    int status = 0;
    down_write(&list_rwsem);
    if (!slots) {
        up_write(&list_rwsem);
        return -1;
    }
    struct slot *slot, *tmp;
    list_for_each_entry_safe(slot, tmp, &slot_list, slot_list) {
        if (slot->bus != bus)
            continue;
        list_del(&slot->slot_list);
        slots--;
        cpci_dbg("%s: deregistering slot %s\n", cpci_slot_name(slot));
        status = pci_hp_deregister(slot->hotplug_slot);
        if (status) {
            cpci_err("%s: pci_hp_deregister failed with error %d\n", status);
            break;
        }
    }
    up_write(&list_rwsem);
    return status;
}
EXPORT_SYMBOL(cpci_hp_unregister_bus);

int cpci_hp_register_controller(struct cpci_hp_controller *new_controller)
{
    if (controller)
        return -1;
    if (!new_controller || !new_controller->ops)
        return -EINVAL;
    struct cpci_hp_controller_ops *ops = new_controller->ops;
    // The thread calls query_enum when polled, and the interrupt handler
    // check_irq on a shared line: a controller lacking them would crash it.
    if (new_controller->irq) {
        if (!ops->enable_irq || !ops->disable_irq)
            return -EINVAL;
        if ((new_controller->irq_flags & IRQ_REQ_SHARED) && !ops->check_irq)
            return -EINVAL;
    } else if (!ops->query_enum) {
        return -EINVAL;
    }
    controller = new_controller;
    if (new_controller->irq) {
        if (request_irq(new_controller->irq, cpci_hp_intr, new_controller->irq_flags, CPCI_NAME,
                        new_controller->dev_id)) {
            controller = nullptr;
            cpci_err("%s: Can't get irq %d for the hotplug cPCI controller\n", new_controller->irq);
            return -ENODEV;
        }
        cpci_dbg("%s: requested IRQ %d\n", new_controller->irq);
    }
    return 0;
}
EXPORT_SYMBOL(cpci_hp_register_controller);

int cpci_hp_unregister_controller(struct cpci_hp_controller *old_controller)
{
    if (!controller)
        return -ENODEV;
    if (!thread_finished || cpci_thread)
        cpci_stop_thread();
    if (controller->irq)
        free_irq(controller->irq, controller->dev_id);
    controller = nullptr;
    cleanup_slots();
    (void)old_controller;
    return 0;
}
EXPORT_SYMBOL(cpci_hp_unregister_controller);

int cpci_hp_start(void)
{
    if (!controller || !slots)
        return -ENODEV;
    if (cpci_thread)
        return -EBUSY;
    int status = init_slots(first_start);
    if (status)
        return status;
    first_start = false;
    status = cpci_start_thread();
    if (status)
        return status;
    if (controller->irq)
        controller->ops->enable_irq();
    return 0;
}
EXPORT_SYMBOL(cpci_hp_start);

int cpci_hp_stop(void)
{
    if (!controller)
        return -ENODEV;
    if (controller->irq)
        controller->ops->disable_irq();
    cpci_stop_thread();
    return 0;
}
EXPORT_SYMBOL(cpci_hp_stop);

int cpci_hotplug_init(int debug)
{
    cpci_debug = debug;
    return 0;
}

} // extern "C"
