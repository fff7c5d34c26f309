// GPU switching: the registry of the two graphics clients, their audio
// functions and the platform handler; the switch itself in two stages
// (power the new GPU and make it the default VGA device, then move the
// consoles, the multiplexer and the power); the delayed switch for a
// client that refuses now; debugfs vgaswitcheroo/switch; and run-time
// power through the handler for drivers that power their GPU themselves.
//
// vgasr_mutex guards the private state and the client list for every
// change; stage 2 takes console_lock under it.  The client-state query,
// the dynamic-switch report and the run-time power operations read the
// list without it: they run from drivers' power paths, which may hold
// locks the mutex's holders wait for.
#include <tovix/vga_switcheroo.h>

#include <tovix/console.h>
#include <tovix/debugfs.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/fb.h>
#include <tovix/fs.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/pci.h>
#include <tovix/pm.h>
#include <tovix/pm_runtime.h>
#include <tovix/printk.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/uaccess.h>
#include <tovix/vgaarb.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct vga_switcheroo_client {
    struct pci_dev *pdev;
    struct fb_info *fb_info;
    int pwr_state;
    const struct vga_switcheroo_client_ops *ops;
    int id;
    bool active;
    bool driver_power_control;
    struct list_head list;
};

struct vgasr_priv {
    bool active;
    bool delayed_switch_active;
    enum vga_switcheroo_client_id delayed_client_id;
    struct dentry *debugfs_root;
    struct dentry *switch_file;
    int registered_clients;
    struct list_head clients;
    struct vga_switcheroo_handler *handler;
};

DEFINE_MUTEX(vgasr_mutex);
struct vgasr_priv vgasr_priv = {
    .clients = LIST_HEAD_INIT(vgasr_priv.clients),
};

class vgasr_mutex_scope {
public:
    vgasr_mutex_scope() { mutex_lock(&vgasr_mutex); }
    ~vgasr_mutex_scope() { mutex_unlock(&vgasr_mutex); }
    vgasr_mutex_scope(const vgasr_mutex_scope &) = delete;
    vgasr_mutex_scope &operator=(const vgasr_mutex_scope &) = delete;
};

bool client_is_audio(const struct vga_switcheroo_client *c)
{
    return c->id != VGA_SWITCHEROO_UNKNOWN_ID && (c->id & VGA_SWITCHEROO_AUDIO_BIT);
}
bool client_is_vga(const struct vga_switcheroo_client *c) { return !client_is_audio(c); }

bool vga_switcheroo_ready()
{
    return !vgasr_priv.active && vgasr_priv.handler && vgasr_priv.registered_clients == 2;
}

struct vga_switcheroo_client *find_client_from_pci(struct pci_dev *pdev)
{
    struct vga_switcheroo_client *client;
    list_for_each_entry(client, &vgasr_priv.clients, list) if (client->pdev == pdev) return client;
    return nullptr;
}

struct vga_switcheroo_client *find_client_from_id(int id)
{
    struct vga_switcheroo_client *client;
    list_for_each_entry(client, &vgasr_priv.clients, list) if (client->id == id) return client;
    return nullptr;
}

struct vga_switcheroo_client *find_active_client()
{
    struct vga_switcheroo_client *client;
    list_for_each_entry(client, &vgasr_priv.clients, list) if (client->active && client_is_vga(client)) return client;
    return nullptr;
}

void vga_switcheroo_debugfs_fini()
{
    debugfs_remove(vgasr_priv.switch_file);
    vgasr_priv.switch_file = nullptr;
    debugfs_remove(vgasr_priv.debugfs_root);
    vgasr_priv.debugfs_root = nullptr;
}

extern const struct file_operations vga_switcheroo_debugfs_fops;

void vga_switcheroo_debugfs_init()
{
    if (!vgasr_priv.debugfs_root) {
        vgasr_priv.debugfs_root = debugfs_create_dir("vgaswitcheroo", nullptr);
        if (!vgasr_priv.debugfs_root) {
            pr_err("vga_switcheroo: Cannot create /sys/kernel/debug/vgaswitcheroo\n");
            return;
        }
    }
    if (!vgasr_priv.switch_file) {
        vgasr_priv.switch_file =
            debugfs_create_file("switch", 0644, vgasr_priv.debugfs_root, nullptr, &vga_switcheroo_debugfs_fops);
        if (!vgasr_priv.switch_file) {
            pr_err("vga_switcheroo: cannot create /sys/kernel/debug/vgaswitcheroo/switch\n");
            vga_switcheroo_debugfs_fini();
        }
    }
}

// vgasr_mutex held; the caller has logged "enabled".
void vga_switcheroo_enable()
{
    if (vgasr_priv.handler->init)
        vgasr_priv.handler->init();

    struct vga_switcheroo_client *client;
    list_for_each_entry(client, &vgasr_priv.clients, list) {
        if (client->id != VGA_SWITCHEROO_UNKNOWN_ID)
            continue;
        int ret = vgasr_priv.handler->get_client_id(client->pdev);
        if (ret < 0)
            return;
        client->id = ret;
    }
    vga_switcheroo_debugfs_init();
    vgasr_priv.active = true;
}

// vgasr_mutex held.
void vga_switcheroo_disable()
{
    pr_info("vga_switcheroo: disabled\n");
    vga_switcheroo_debugfs_fini();
    vgasr_priv.active = false;
}

int register_client(struct pci_dev *pdev, const struct vga_switcheroo_client_ops *ops, int id, bool active,
                    bool driver_power_control)
{
    auto *client =
        static_cast<struct vga_switcheroo_client *>(kzalloc(sizeof(struct vga_switcheroo_client), GFP_KERNEL_CTX));
    if (!client)
        return -ENOMEM;
    client->pwr_state = VGA_SWITCHEROO_ON;
    client->pdev = pdev;
    client->ops = ops;
    client->id = id;
    client->active = active;
    client->driver_power_control = driver_power_control;

    vgasr_mutex_scope guard;
    list_add_tail(&client->list, &vgasr_priv.clients);
    if (client_is_vga(client))
        vgasr_priv.registered_clients++;
    if (vga_switcheroo_ready()) {
        pr_info("vga_switcheroo: enabled\n");
        vga_switcheroo_enable();
    }
    return 0;
}

void vga_switchon(struct vga_switcheroo_client *client)
{
    if (client->driver_power_control)
        return;
    if (vgasr_priv.handler->power_state)
        vgasr_priv.handler->power_state(static_cast<enum vga_switcheroo_client_id>(client->id), VGA_SWITCHEROO_ON);
    client->ops->set_gpu_state(client->pdev, VGA_SWITCHEROO_ON);
    client->pwr_state = VGA_SWITCHEROO_ON;
}

void vga_switchoff(struct vga_switcheroo_client *client)
{
    if (client->driver_power_control)
        return;
    client->ops->set_gpu_state(client->pdev, VGA_SWITCHEROO_OFF);
    if (vgasr_priv.handler->power_state)
        vgasr_priv.handler->power_state(static_cast<enum vga_switcheroo_client_id>(client->id), VGA_SWITCHEROO_OFF);
    client->pwr_state = VGA_SWITCHEROO_OFF;
}

void set_audio_state(int id, enum vga_switcheroo_state state)
{
    struct vga_switcheroo_client *client = find_client_from_id(id | VGA_SWITCHEROO_AUDIO_BIT);
    if (client && client->pwr_state != state) {
        client->ops->set_gpu_state(client->pdev, state);
        client->pwr_state = state;
    }
}

// Stage 1, before any delay: the new GPU powered and the default VGA
// device, so that its driver can come up.
int vga_switchto_stage1(struct vga_switcheroo_client *new_client)
{
    if (!find_active_client())
        return 0;
    if (new_client->pwr_state == VGA_SWITCHEROO_OFF)
        vga_switchon(new_client);
    vga_set_default_device(new_client->pdev);
    return 0;
}

// Stage 2: the consoles, the multiplexer and the power move over.
int vga_switchto_stage2(struct vga_switcheroo_client *new_client)
{
    struct vga_switcheroo_client *active = find_active_client();
    if (!active)
        return 0;
    active->active = false;
    set_audio_state(active->id, VGA_SWITCHEROO_OFF);

    if (new_client->fb_info) {
        struct fb_event event = {};
        console_lock();
        event.info = new_client->fb_info;
        fb_notifier_call_chain(FB_EV_REMAP_ALL_CONSOLE, &event);
        console_unlock();
    }

    int ret = vgasr_priv.handler->switchto(static_cast<enum vga_switcheroo_client_id>(new_client->id));
    if (ret)
        return ret;
    if (new_client->ops->reprobe)
        new_client->ops->reprobe(new_client->pdev);
    if (active->pwr_state == VGA_SWITCHEROO_ON)
        vga_switchoff(active);
    set_audio_state(new_client->id, VGA_SWITCHEROO_ON);
    new_client->active = true;
    return 0;
}

bool check_can_switch()
{
    struct vga_switcheroo_client *client;
    list_for_each_entry(client, &vgasr_priv.clients, list) {
        if (!client->ops->can_switch(client->pdev)) {
            pr_err("vga_switcheroo: client %x refused switch\n", client->id);
            return false;
        }
    }
    return true;
}

int vga_switcheroo_show(struct seq_file *m, void *)
{
    vgasr_mutex_scope guard;
    int i = 0;
    struct vga_switcheroo_client *client;
    list_for_each_entry(client, &vgasr_priv.clients, list) {
        seq_printf(m, "%d:%s%s:%c:%s%s:%s\n", i, (client->id & 0xff) == VGA_SWITCHEROO_DIS ? "DIS" : "IGD",
                   client_is_vga(client) ? "" : "-Audio", client->active ? '+' : ' ',
                   client->driver_power_control ? "Dyn" : "", client->pwr_state ? "Pwr" : "Off",
                   pci_name(client->pdev));
        i++;
    }
    return 0;
}

int vga_switcheroo_debugfs_open(struct inode *inode, struct file *file)
{
    return single_open(file, vga_switcheroo_show, inode->i_private);
}

// vgasr_mutex held: a switch command's target and how it goes.
void vga_switcheroo_switch_to(int client_id, bool delay, bool just_mux)
{
    struct vga_switcheroo_client *client = find_client_from_id(client_id);
    if (!client)
        return;

    vgasr_priv.delayed_switch_active = false;

    if (just_mux) {
        vgasr_priv.handler->switchto(static_cast<enum vga_switcheroo_client_id>(client_id));
        return;
    }
    if (client->active)
        return;

    if (check_can_switch()) {
        int ret = vga_switchto_stage1(client);
        if (ret)
            pr_err("vga_switcheroo: switching failed stage 1 %d\n", ret);
        ret = vga_switchto_stage2(client);
        if (ret)
            pr_err("vga_switcheroo: switching failed stage 2 %d\n", ret);
    } else if (delay) {
        pr_info("vga_switcheroo: setting delayed switch to client %d\n", client->id);
        vgasr_priv.delayed_switch_active = true;
        vgasr_priv.delayed_client_id = static_cast<enum vga_switcheroo_client_id>(client_id);
        int ret = vga_switchto_stage1(client);
        if (ret)
            pr_err("vga_switcheroo: delayed switching stage 1 failed %d\n", ret);
    }
}

bool starts_with(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

ssize_t vga_switcheroo_debugfs_write(struct file *, const char *ubuf, size_t cnt, loff_t *)
{
    char usercmd[64];
    if (cnt > 63)
        cnt = 63;
    if (copy_from_user(usercmd, ubuf, cnt))
        return -EFAULT;
    usercmd[cnt] = '\0';

    vgasr_mutex_scope guard;
    if (!vgasr_priv.active)
        return -EINVAL;

    struct vga_switcheroo_client *client;
    if (starts_with(usercmd, "OFF")) {
        list_for_each_entry(client, &vgasr_priv.clients, list) {
            if (client->active || client_is_audio(client) || client->driver_power_control)
                continue;
            set_audio_state(client->id, VGA_SWITCHEROO_OFF);
            if (client->pwr_state == VGA_SWITCHEROO_ON)
                vga_switchoff(client);
        }
    } else if (starts_with(usercmd, "ON")) {
        list_for_each_entry(client, &vgasr_priv.clients, list) {
            if (client->active || client_is_audio(client) || client->driver_power_control)
                continue;
            if (client->pwr_state == VGA_SWITCHEROO_OFF)
                vga_switchon(client);
            set_audio_state(client->id, VGA_SWITCHEROO_ON);
        }
    } else if (starts_with(usercmd, "IGD")) {
        vga_switcheroo_switch_to(VGA_SWITCHEROO_IGD, false, false);
    } else if (starts_with(usercmd, "DIS")) {
        vga_switcheroo_switch_to(VGA_SWITCHEROO_DIS, false, false);
    } else if (starts_with(usercmd, "DIGD")) {
        vga_switcheroo_switch_to(VGA_SWITCHEROO_IGD, true, false);
    } else if (starts_with(usercmd, "DDIS")) {
        vga_switcheroo_switch_to(VGA_SWITCHEROO_DIS, true, false);
    } else if (starts_with(usercmd, "MIGD")) {
        vga_switcheroo_switch_to(VGA_SWITCHEROO_IGD, false, true);
    } else if (starts_with(usercmd, "MDIS")) {
        vga_switcheroo_switch_to(VGA_SWITCHEROO_DIS, false, true);
    }
    return static_cast<ssize_t>(cnt);
}

constinit const struct file_operations vga_switcheroo_debugfs_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = vga_switcheroo_debugfs_write,
    .open = vga_switcheroo_debugfs_open,
    .release = single_release,
};

// The handler's power control for a client whose driver powers it.
void vga_switcheroo_power_switch(struct pci_dev *pdev, enum vga_switcheroo_state state)
{
    struct vga_switcheroo_handler *handler = vgasr_priv.handler;
    if (!handler || !handler->power_state)
        return;
    struct vga_switcheroo_client *client = find_client_from_pci(pdev);
    if (!client || !client->driver_power_control)
        return;
    handler->power_state(static_cast<enum vga_switcheroo_client_id>(client->id), state);
}

int vga_switcheroo_runtime_suspend(struct device *dev)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    int ret = dev->bus->pm->runtime_suspend(dev);
    if (ret)
        return ret;
    struct vga_switcheroo_handler *handler = vgasr_priv.handler;
    if (handler && handler->switchto)
        handler->switchto(VGA_SWITCHEROO_IGD);
    vga_switcheroo_power_switch(pdev, VGA_SWITCHEROO_OFF);
    return 0;
}

int vga_switcheroo_runtime_resume(struct device *dev)
{
    vga_switcheroo_power_switch(to_pci_dev(dev), VGA_SWITCHEROO_ON);
    return dev->bus->pm->runtime_resume(dev);
}

// An HDMI audio function wakes the GPU it sits beside first.
int vga_switcheroo_runtime_resume_hdmi_audio(struct device *dev)
{
    struct pci_dev *pdev = to_pci_dev(dev);
    struct vga_switcheroo_client *found = nullptr, *client;
    list_for_each_entry(client, &vgasr_priv.clients, list) {
        if (PCI_SLOT(client->pdev->devfn) == PCI_SLOT(pdev->devfn) && client_is_vga(client)) {
            found = client;
            int ret = pm_runtime_get_sync(&client->pdev->dev);
            if (ret && ret != 1)
                return ret;
            break;
        }
    }
    int ret = dev->bus->pm->runtime_resume(dev);
    if (found) {
        pm_runtime_mark_last_busy(&found->pdev->dev);
        pm_runtime_put_autosuspend(&found->pdev->dev);
    }
    return ret;
}

} // namespace

extern "C" {

int vga_switcheroo_register_handler(struct vga_switcheroo_handler *handler)
{
    vgasr_mutex_scope guard;
    if (vgasr_priv.handler)
        return -EINVAL;
    vgasr_priv.handler = handler;
    if (vga_switcheroo_ready()) {
        pr_info("vga_switcheroo: enabled\n");
        vga_switcheroo_enable();
    }
    return 0;
}

void vga_switcheroo_unregister_handler(void)
{
    vgasr_mutex_scope guard;
    vgasr_priv.handler = nullptr;
    if (vgasr_priv.active)
        vga_switcheroo_disable();
}

int vga_switcheroo_register_client(struct pci_dev *pdev, const struct vga_switcheroo_client_ops *ops,
                                   bool driver_power_control)
{
    return register_client(pdev, ops, VGA_SWITCHEROO_UNKNOWN_ID, pdev == vga_default_device(),
                           driver_power_control);
}

int vga_switcheroo_register_audio_client(struct pci_dev *pdev, const struct vga_switcheroo_client_ops *ops,
                                         int id, bool active)
{
    return register_client(pdev, ops, id | VGA_SWITCHEROO_AUDIO_BIT, active, false);
}

void vga_switcheroo_unregister_client(struct pci_dev *pdev)
{
    vgasr_mutex_scope guard;
    struct vga_switcheroo_client *client = find_client_from_pci(pdev);
    if (client) {
        if (client_is_vga(client))
            vgasr_priv.registered_clients--;
        list_del(&client->list);
        kfree(client);
    }
    if (vgasr_priv.active && vgasr_priv.registered_clients < 2)
        vga_switcheroo_disable();
}

void vga_switcheroo_client_fb_set(struct pci_dev *pdev, struct fb_info *info)
{
    vgasr_mutex_scope guard;
    struct vga_switcheroo_client *client = find_client_from_pci(pdev);
    if (client)
        client->fb_info = info;
}

int vga_switcheroo_get_client_state(struct pci_dev *pdev)
{
    struct vga_switcheroo_client *client = find_client_from_pci(pdev);
    if (!client)
        return VGA_SWITCHEROO_NOT_FOUND;
    if (!vgasr_priv.active)
        return VGA_SWITCHEROO_INIT;
    return client->pwr_state;
}

int vga_switcheroo_process_delayed_switch(void)
{
    vgasr_mutex_scope guard;
    // Without a handler there is no multiplexer to switch.
    if (!vgasr_priv.delayed_switch_active || !vgasr_priv.handler)
        return -EINVAL;
    pr_info("vga_switcheroo: processing delayed switch to %d\n", vgasr_priv.delayed_client_id);
    struct vga_switcheroo_client *client = find_client_from_id(vgasr_priv.delayed_client_id);
    if (!client || !check_can_switch())
        return -EINVAL;
    int ret = vga_switchto_stage2(client);
    if (ret)
        pr_err("vga_switcheroo: delayed switching failed stage 2 %d\n", ret);
    vgasr_priv.delayed_switch_active = false;
    return 0;
}

void vga_switcheroo_set_dynamic_switch(struct pci_dev *pdev, enum vga_switcheroo_state dynamic)
{
    struct vga_switcheroo_client *client = find_client_from_pci(pdev);
    if (!client || !client->driver_power_control)
        return;
    client->pwr_state = dynamic;
    set_audio_state(client->id, dynamic);
}

int vga_switcheroo_init_domain_pm_ops(struct device *dev, struct dev_pm_domain *domain)
{
    if (dev->bus && dev->bus->pm) {
        domain->ops = *dev->bus->pm;
        domain->ops.runtime_suspend = vga_switcheroo_runtime_suspend;
        domain->ops.runtime_resume = vga_switcheroo_runtime_resume;
        dev->pm_domain = domain;
        return 0;
    }
    dev->pm_domain = nullptr;
    return -EINVAL;
}

void vga_switcheroo_fini_domain_pm_ops(struct device *dev) { dev->pm_domain = nullptr; }

int vga_switcheroo_init_domain_pm_optimus_hdmi_audio(struct device *dev, struct dev_pm_domain *domain)
{
    if (dev->bus && dev->bus->pm) {
        domain->ops = *dev->bus->pm;
        domain->ops.runtime_resume = vga_switcheroo_runtime_resume_hdmi_audio;
        dev->pm_domain = domain;
        return 0;
    }
    dev->pm_domain = nullptr;
    return -EINVAL;
}

EXPORT_SYMBOL(vga_switcheroo_register_handler);
EXPORT_SYMBOL(vga_switcheroo_unregister_handler);
EXPORT_SYMBOL(vga_switcheroo_register_client);
EXPORT_SYMBOL(vga_switcheroo_register_audio_client);
EXPORT_SYMBOL(vga_switcheroo_unregister_client);
EXPORT_SYMBOL(vga_switcheroo_client_fb_set);
EXPORT_SYMBOL(vga_switcheroo_get_client_state);
EXPORT_SYMBOL(vga_switcheroo_process_delayed_switch);
EXPORT_SYMBOL(vga_switcheroo_set_dynamic_switch);
EXPORT_SYMBOL(vga_switcheroo_init_domain_pm_ops);
EXPORT_SYMBOL(vga_switcheroo_fini_domain_pm_ops);
EXPORT_SYMBOL(vga_switcheroo_init_domain_pm_optimus_hdmi_audio);

} // extern "C"
