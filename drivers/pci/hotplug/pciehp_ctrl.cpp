// The slot logic of PCI Express hot plug: a small state machine per slot
// driven by the events the controller queues (the attention button with its
// 5 s grace period, surprise insertion and removal, link up and down, power
// faults) and by requests through the hot-plug core's "power" file, and the
// sequences that power a slot on, check its link and add the card, or
// remove the card and power the slot off.
//
// The slot `lock` guards `state` and the button's delayed work;
// `hotplug_lock` keeps enable and disable from overlapping and is always
// taken after `lock` has been released.
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/kernel.h>
#include <tovix/slab.h>
#include "pciehp.h"

namespace {

void interrupt_event_handler(struct work_struct *work);

int queue_interrupt_event(struct slot *p_slot, u32 event_type)
{
    // From the interrupt path: no sleeping allocation.
    auto *info = static_cast<struct event_info *>(kmalloc(sizeof(struct event_info), GFP_ATOMIC_CTX));
    if (!info)
        return -ENOMEM;
    info->event_type = event_type;
    info->p_slot = p_slot;
    INIT_WORK(&info->work, interrupt_event_handler);
    queue_work(p_slot->wq, &info->work);
    return 0;
}

void set_slot_off(struct controller *ctrl, struct slot *pslot)
{
    // Turn the slot off and light the attention indicator.
    if (POWER_CTRL(ctrl)) {
        pciehp_power_off_slot(pslot);
        // The card may still be discharging: give it a second before the
        // slot is touched again.
        msleep(1000);
    }
    pciehp_green_led_off(pslot);
    pciehp_set_attention_status(pslot, 1);
}

int board_added(struct slot *p_slot)
{
    int retval = 0;
    struct controller *ctrl = p_slot->ctrl;
    struct pci_bus *parent = ctrl_dev(ctrl)->subordinate;

    if (POWER_CTRL(ctrl)) {
        retval = pciehp_power_on_slot(p_slot);
        if (retval)
            return retval;
    }
    pciehp_green_led_blink(p_slot);

    retval = pciehp_check_link_status(ctrl);
    if (retval) {
        ctrl_err(ctrl, "Failed to check link status\n");
        goto err_exit;
    }

    if (ctrl->power_fault_detected || pciehp_query_power_fault(p_slot)) {
        ctrl_err(ctrl, "Power fault on slot %s\n", slot_name(p_slot));
        retval = -EIO;
        goto err_exit;
    }

    retval = pciehp_configure_device(p_slot);
    if (retval) {
        ctrl_err(ctrl, "Cannot add device at %04x:%02x:00\n", pci_domain_nr(parent), parent->number);
        if (retval != -EEXIST)
            goto err_exit;
    }

    pciehp_green_led_on(p_slot);
    return 0;

err_exit:
    set_slot_off(ctrl, p_slot);
    return retval;
}

int remove_board(struct slot *p_slot)
{
    struct controller *ctrl = p_slot->ctrl;
    int retval = pciehp_unconfigure_device(p_slot);
    if (retval)
        return retval;
    if (POWER_CTRL(ctrl)) {
        pciehp_power_off_slot(p_slot);
        // As in set_slot_off: let the card settle after power goes.
        msleep(1000);
    }
    pciehp_green_led_off(p_slot);
    return 0;
}

struct power_work_info {
    struct slot *p_slot;
    struct work_struct work;
    unsigned int req;
};

void pciehp_power_thread(struct work_struct *work)
{
    auto *info = container_of(work, struct power_work_info, work);
    struct slot *p_slot = info->p_slot;
    struct pci_bus *bus = ctrl_dev(p_slot->ctrl)->subordinate;
    int ret;

    switch (info->req) {
    case DISABLE_REQ:
        ctrl_dbg(p_slot->ctrl, "Disabling domain:bus:device=%04x:%02x:00\n", pci_domain_nr(bus), bus->number);
        mutex_lock(&p_slot->hotplug_lock);
        pciehp_disable_slot(p_slot);
        mutex_unlock(&p_slot->hotplug_lock);
        mutex_lock(&p_slot->lock);
        p_slot->state = STATIC_STATE;
        mutex_unlock(&p_slot->lock);
        break;
    case ENABLE_REQ:
        ctrl_dbg(p_slot->ctrl, "Enabling domain:bus:device=%04x:%02x:00\n", pci_domain_nr(bus), bus->number);
        mutex_lock(&p_slot->hotplug_lock);
        ret = pciehp_enable_slot(p_slot);
        mutex_unlock(&p_slot->hotplug_lock);
        if (ret)
            pciehp_green_led_off(p_slot);
        mutex_lock(&p_slot->lock);
        p_slot->state = STATIC_STATE;
        mutex_unlock(&p_slot->lock);
        break;
    default:
        break;
    }
    kfree(info);
}

// Queues a power request; false when it could not be allocated.
bool queue_power_work(struct slot *p_slot, unsigned int req, const char *who)
{
    auto *info = static_cast<struct power_work_info *>(kmalloc(sizeof(struct power_work_info), GFP_KERNEL_CTX));
    if (!info) {
        ctrl_err(p_slot->ctrl, "%s: Cannot allocate memory\n", who);
        return false;
    }
    info->p_slot = p_slot;
    INIT_WORK(&info->work, pciehp_power_thread);
    info->req = req;
    queue_work(p_slot->wq, &info->work);
    return true;
}

void handle_button_press_event(struct slot *p_slot)
{
    struct controller *ctrl = p_slot->ctrl;
    u8 getstatus;

    switch (p_slot->state) {
    case STATIC_STATE:
        pciehp_get_power_status(p_slot, &getstatus);
        if (getstatus) {
            p_slot->state = BLINKINGOFF_STATE;
            ctrl_info(ctrl, "PCI slot #%s - powering off due to button press\n", slot_name(p_slot));
        } else {
            p_slot->state = BLINKINGON_STATE;
            ctrl_info(ctrl, "PCI slot #%s - powering on due to button press\n", slot_name(p_slot));
        }
        // Blink the power indicator and turn off the attention one: the
        // user has 5 seconds to change their mind.
        pciehp_green_led_blink(p_slot);
        pciehp_set_attention_status(p_slot, 0);
        queue_delayed_work(p_slot->wq, &p_slot->work, 5 * HZ);
        break;
    case BLINKINGOFF_STATE:
    case BLINKINGON_STATE:
        // A second press within the 5 seconds cancels the action.
        ctrl_info(ctrl, "Button cancel on Slot(%s)\n", slot_name(p_slot));
        cancel_delayed_work(&p_slot->work);
        if (p_slot->state == BLINKINGOFF_STATE)
            pciehp_green_led_on(p_slot);
        else
            pciehp_green_led_off(p_slot);
        pciehp_set_attention_status(p_slot, 0);
        ctrl_info(ctrl, "PCI slot #%s - action canceled due to button press\n", slot_name(p_slot));
        p_slot->state = STATIC_STATE;
        break;
    case POWEROFF_STATE:
    case POWERON_STATE:
        // Already powering: the press changes nothing.
        ctrl_info(ctrl, "Button ignore on Slot(%s)\n", slot_name(p_slot));
        break;
    default:
        ctrl_warn(ctrl, "Not a valid state\n");
        break;
    }
}

void handle_surprise_event(struct slot *p_slot)
{
    u8 getstatus;
    pciehp_get_adapter_status(p_slot, &getstatus);
    unsigned int req;
    if (!getstatus) {
        p_slot->state = POWEROFF_STATE;
        req = DISABLE_REQ;
    } else {
        p_slot->state = POWERON_STATE;
        req = ENABLE_REQ;
    }
    queue_power_work(p_slot, req, __func__);
}

void handle_link_event(struct slot *p_slot, u32 event)
{
    struct controller *ctrl = p_slot->ctrl;
    unsigned int req = event == INT_LINK_UP ? ENABLE_REQ : DISABLE_REQ;

    switch (p_slot->state) {
    case BLINKINGON_STATE:
    case BLINKINGOFF_STATE:
        cancel_delayed_work(&p_slot->work);
        [[fallthrough]];
    case STATIC_STATE:
        p_slot->state = event == INT_LINK_UP ? POWERON_STATE : POWEROFF_STATE;
        queue_power_work(p_slot, req, __func__);
        break;
    case POWERON_STATE:
        if (event == INT_LINK_UP) {
            ctrl_info(ctrl, "Link Up event ignored on slot(%s): already powering on\n", slot_name(p_slot));
        } else {
            ctrl_info(ctrl, "Link Down event queued on slot(%s): currently getting powered on\n", slot_name(p_slot));
            p_slot->state = POWEROFF_STATE;
            queue_power_work(p_slot, req, __func__);
        }
        break;
    case POWEROFF_STATE:
        if (event == INT_LINK_UP) {
            ctrl_info(ctrl, "Link Up event queued on slot(%s): currently getting powered off\n", slot_name(p_slot));
            p_slot->state = POWERON_STATE;
            queue_power_work(p_slot, req, __func__);
        } else {
            ctrl_info(ctrl, "Link Down event ignored on slot(%s): already powering off\n", slot_name(p_slot));
        }
        break;
    default:
        ctrl_err(ctrl, "Not a valid state on slot(%s)\n", slot_name(p_slot));
        break;
    }
}

void interrupt_event_handler(struct work_struct *work)
{
    auto *info = container_of(work, struct event_info, work);
    struct slot *p_slot = info->p_slot;
    struct controller *ctrl = p_slot->ctrl;

    mutex_lock(&p_slot->lock);
    switch (info->event_type) {
    case INT_BUTTON_PRESS:
        handle_button_press_event(p_slot);
        break;
    case INT_POWER_FAULT:
        if (!POWER_CTRL(ctrl))
            break;
        pciehp_set_attention_status(p_slot, 1);
        pciehp_green_led_off(p_slot);
        break;
    case INT_PRESENCE_ON:
        if (!HP_SUPR_RM(ctrl))
            break;
        ctrl_dbg(ctrl, "Surprise Insertion\n");
        handle_surprise_event(p_slot);
        break;
    case INT_PRESENCE_OFF:
        // A removed card is always taken away, surprise-capable or not.
        ctrl_dbg(ctrl, "Surprise Removal\n");
        handle_surprise_event(p_slot);
        break;
    case INT_LINK_UP:
    case INT_LINK_DOWN:
        handle_link_event(p_slot, info->event_type);
        break;
    default:
        break;
    }
    mutex_unlock(&p_slot->lock);
    kfree(info);
}

} // namespace

extern "C" {

void pciehp_queue_pushbutton_work(struct work_struct *work)
{
    struct slot *p_slot = container_of(work, struct slot, work.work);

    mutex_lock(&p_slot->lock);
    switch (p_slot->state) {
    case BLINKINGOFF_STATE:
        if (queue_power_work(p_slot, DISABLE_REQ, __func__))
            p_slot->state = POWEROFF_STATE;
        break;
    case BLINKINGON_STATE:
        if (queue_power_work(p_slot, ENABLE_REQ, __func__))
            p_slot->state = POWERON_STATE;
        break;
    default:
        break;
    }
    mutex_unlock(&p_slot->lock);
}

int pciehp_handle_attention_button(struct slot *p_slot)
{
    ctrl_info(p_slot->ctrl, "Button pressed on Slot(%s)\n", slot_name(p_slot));
    queue_interrupt_event(p_slot, INT_BUTTON_PRESS);
    return 0;
}

int pciehp_handle_switch_change(struct slot *p_slot)
{
    u8 getstatus;
    pciehp_get_latch_status(p_slot, &getstatus);
    u32 event_type;
    if (getstatus) {
        ctrl_info(p_slot->ctrl, "Latch open on Slot(%s)\n", slot_name(p_slot));
        event_type = INT_SWITCH_OPEN;
    } else {
        ctrl_info(p_slot->ctrl, "Latch close on Slot(%s)\n", slot_name(p_slot));
        event_type = INT_SWITCH_CLOSE;
    }
    queue_interrupt_event(p_slot, event_type);
    return 1;
}

int pciehp_handle_presence_change(struct slot *p_slot)
{
    u8 presence_save;
    pciehp_get_adapter_status(p_slot, &presence_save);
    u32 event_type;
    if (presence_save) {
        ctrl_info(p_slot->ctrl, "Card present on Slot(%s)\n", slot_name(p_slot));
        event_type = INT_PRESENCE_ON;
    } else {
        ctrl_info(p_slot->ctrl, "Card not present on Slot(%s)\n", slot_name(p_slot));
        event_type = INT_PRESENCE_OFF;
    }
    queue_interrupt_event(p_slot, event_type);
    return 1;
}

int pciehp_handle_power_fault(struct slot *p_slot)
{
    struct controller *ctrl = p_slot->ctrl;
    ctrl_err(ctrl, "Power fault on slot %s\n", slot_name(p_slot));
    ctrl_info(ctrl, "Power fault bit %x set\n", 0);
    queue_interrupt_event(p_slot, INT_POWER_FAULT);
    return 1;
}

void pciehp_handle_linkstate_change(struct slot *p_slot)
{
    u32 event_type;
    if (pciehp_check_link_active(p_slot->ctrl)) {
        ctrl_info(p_slot->ctrl, "slot(%s): Link Up event\n", slot_name(p_slot));
        event_type = INT_LINK_UP;
    } else {
        ctrl_info(p_slot->ctrl, "slot(%s): Link Down event\n", slot_name(p_slot));
        event_type = INT_LINK_DOWN;
    }
    queue_interrupt_event(p_slot, event_type);
}

int pciehp_enable_slot(struct slot *p_slot)
{
    u8 getstatus = 0;
    struct controller *ctrl = p_slot->ctrl;

    pciehp_get_adapter_status(p_slot, &getstatus);
    if (!getstatus) {
        ctrl_info(ctrl, "No adapter on slot(%s)\n", slot_name(p_slot));
        return -ENODEV;
    }
    if (MRL_SENS(p_slot->ctrl)) {
        pciehp_get_latch_status(p_slot, &getstatus);
        if (getstatus) {
            ctrl_info(ctrl, "Latch open on slot(%s)\n", slot_name(p_slot));
            return -ENODEV;
        }
    }
    if (POWER_CTRL(p_slot->ctrl)) {
        pciehp_get_power_status(p_slot, &getstatus);
        if (getstatus) {
            ctrl_info(ctrl, "Already enabled on slot(%s)\n", slot_name(p_slot));
            return -EINVAL;
        }
    }
    return board_added(p_slot);
}

int pciehp_disable_slot(struct slot *p_slot)
{
    u8 getstatus = 0;
    struct controller *ctrl = p_slot->ctrl;

    if (!p_slot->ctrl)
        return 1;
    if (POWER_CTRL(p_slot->ctrl)) {
        pciehp_get_power_status(p_slot, &getstatus);
        if (!getstatus) {
            ctrl_info(ctrl, "Already disabled on slot(%s)\n", slot_name(p_slot));
            return -EINVAL;
        }
    }
    return remove_board(p_slot);
}

int pciehp_sysfs_enable_slot(struct slot *p_slot)
{
    int retval = -ENODEV;
    struct controller *ctrl = p_slot->ctrl;

    mutex_lock(&p_slot->lock);
    switch (p_slot->state) {
    case BLINKINGON_STATE:
        cancel_delayed_work(&p_slot->work);
        [[fallthrough]];
    case STATIC_STATE:
        p_slot->state = POWERON_STATE;
        mutex_unlock(&p_slot->lock);
        mutex_lock(&p_slot->hotplug_lock);
        retval = pciehp_enable_slot(p_slot);
        mutex_unlock(&p_slot->hotplug_lock);
        mutex_lock(&p_slot->lock);
        p_slot->state = STATIC_STATE;
        break;
    case POWERON_STATE:
        ctrl_info(ctrl, "Slot %s is already in powering on state\n", slot_name(p_slot));
        break;
    case BLINKINGOFF_STATE:
    case POWEROFF_STATE:
        ctrl_info(ctrl, "Already enabled on slot %s\n", slot_name(p_slot));
        break;
    default:
        ctrl_err(ctrl, "Not a valid state on slot %s\n", slot_name(p_slot));
        break;
    }
    mutex_unlock(&p_slot->lock);
    return retval;
}

int pciehp_sysfs_disable_slot(struct slot *p_slot)
{
    int retval = -ENODEV;
    struct controller *ctrl = p_slot->ctrl;

    mutex_lock(&p_slot->lock);
    switch (p_slot->state) {
    case BLINKINGOFF_STATE:
        cancel_delayed_work(&p_slot->work);
        [[fallthrough]];
    case STATIC_STATE:
        p_slot->state = POWEROFF_STATE;
        mutex_unlock(&p_slot->lock);
        mutex_lock(&p_slot->hotplug_lock);
        retval = pciehp_disable_slot(p_slot);
        mutex_unlock(&p_slot->hotplug_lock);
        mutex_lock(&p_slot->lock);
        p_slot->state = STATIC_STATE;
        break;
    case POWEROFF_STATE:
        ctrl_info(ctrl, "Slot %s is already in powering off state\n", slot_name(p_slot));
        break;
    case BLINKINGON_STATE:
    case POWERON_STATE:
        ctrl_info(ctrl, "Already disabled on slot %s\n", slot_name(p_slot));
        break;
    default:
        ctrl_err(ctrl, "Not a valid state on slot %s\n", slot_name(p_slot));
        break;
    }
    mutex_unlock(&p_slot->lock);
    return retval;
}

} // extern "C"
