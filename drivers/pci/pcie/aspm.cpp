// PCI Express link power management.  One record per link (a Root Port or
// Downstream Port and the functions below it) holds what both ends support,
// what firmware enabled, what passes every endpoint's latency limits and
// what drivers forbade; the system-wide policy picks among the rest.
//
// `aspm_lock` guards every record and `link_list`.  Wherever the bus lists
// are walked `pci_bus_sem` is taken for reading first, always before
// `aspm_lock`.
#include <tovix/delay.h>
#include <tovix/timer.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/list.h>
#include <tovix/moduleparam.h>
#include <tovix/mutex.h>
#include <tovix/pci-aspm.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/printk.h>
#include <tovix/rwsem.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "pcie_aspm."

// Link states, as the record keeps them.
#define ASPM_STATE_L0S_UP 0x1 // towards the port
#define ASPM_STATE_L0S_DW 0x2 // towards the functions
#define ASPM_STATE_L1 0x4
#define ASPM_STATE_L0S (ASPM_STATE_L0S_UP | ASPM_STATE_L0S_DW)
#define ASPM_STATE_ALL (ASPM_STATE_L0S | ASPM_STATE_L1)

struct aspm_latency {
    u32 l0s; // ns
    u32 l1;  // ns
};

struct pcie_link_state {
    struct pci_dev *pdev;            // upstream end of the link
    struct pcie_link_state *root;    // the Root Port's link
    struct pcie_link_state *parent;  // the link above
    struct list_head sibling;        // in link_list
    struct list_head children;       // links below
    struct list_head link;           // in the parent's children
    u32 aspm_support : 3;
    u32 aspm_enabled : 3;
    u32 aspm_capable : 3;
    u32 aspm_default : 3;
    u32 aspm_disable : 3;
    u32 clkpm_capable : 1;
    u32 clkpm_enabled : 1;
    u32 clkpm_default : 1;
    struct aspm_latency latency_up;
    struct aspm_latency latency_dw;
    struct aspm_latency acceptable[8]; // per downstream function number
};

namespace {

enum { POLICY_DEFAULT, POLICY_PERFORMANCE, POLICY_POWERSAVE };

int aspm_disabled, aspm_force;
bool aspm_support_enabled = true;
DEFINE_MUTEX(aspm_lock);
LIST_HEAD(link_list);
int aspm_policy = POLICY_DEFAULT;

const char *const policy_str[] = {
    [POLICY_DEFAULT] = "default",
    [POLICY_PERFORMANCE] = "performance",
    [POLICY_POWERSAVE] = "powersave",
};

constexpr unsigned long LINK_RETRAIN_TIMEOUT = HZ;

int policy_to_aspm_state(struct pcie_link_state *link)
{
    switch (aspm_policy) {
    case POLICY_PERFORMANCE:
        return 0;
    case POLICY_POWERSAVE:
        return ASPM_STATE_ALL;
    default:
        return link->aspm_default;
    }
}

int policy_to_clkpm_state(struct pcie_link_state *link)
{
    switch (aspm_policy) {
    case POLICY_PERFORMANCE:
        return 0;
    case POLICY_POWERSAVE:
        return 1;
    default:
        return link->clkpm_default;
    }
}

struct pci_bus *link_bus(struct pcie_link_state *link) { return link->pdev->subordinate; }

void pcie_set_clkpm_nocheck(struct pcie_link_state *link, int enable)
{
    struct pci_dev *child;
    list_for_each_entry(child, &link_bus(link)->devices, bus_list)
    {
        if (enable)
            pcie_capability_set_word(child, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CLKREQ_EN);
        else
            pcie_capability_clear_word(child, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CLKREQ_EN);
    }
    link->clkpm_enabled = !!enable;
}

void pcie_set_clkpm(struct pcie_link_state *link, int enable)
{
    if (!link->clkpm_capable && enable)
        return;
    if (link->clkpm_enabled == (u32) !!enable)
        return;
    pcie_set_clkpm_nocheck(link, enable);
}

void pcie_clkpm_cap_init(struct pcie_link_state *link, int blacklist)
{
    int capable = 1, enabled = 1;
    struct pci_dev *child;
    list_for_each_entry(child, &link_bus(link)->devices, bus_list)
    {
        u32 reg32 = 0;
        u16 reg16 = 0;
        pcie_capability_read_dword(child, PCI_EXP_LNKCAP, &reg32);
        if (!(reg32 & PCI_EXP_LNKCAP_CLKPM)) {
            capable = 0;
            enabled = 0;
            break;
        }
        pcie_capability_read_word(child, PCI_EXP_LNKCTL, &reg16);
        if (!(reg16 & PCI_EXP_LNKCTL_CLKREQ_EN))
            enabled = 0;
    }
    link->clkpm_enabled = enabled;
    link->clkpm_default = enabled;
    link->clkpm_capable = blacklist ? 0 : capable;
}

// Both ends on the slot's reference clock: tell them, and retrain.  A link
// that will not finish training gets its old settings back.
void pcie_aspm_configure_common_clock(struct pcie_link_state *link)
{
    struct pci_dev *child, *parent = link->pdev;
    struct pci_bus *linkbus = link_bus(link);
    u16 reg16 = 0, parent_reg = 0, child_reg[8] = {};
    bool same_clock = true;

    child = list_first_entry(&linkbus->devices, struct pci_dev, bus_list);
    pcie_capability_read_word(child, PCI_EXP_LNKSTA, &reg16);
    if (!(reg16 & PCI_EXP_LNKSTA_SLC))
        same_clock = false;
    pcie_capability_read_word(parent, PCI_EXP_LNKSTA, &reg16);
    if (!(reg16 & PCI_EXP_LNKSTA_SLC))
        same_clock = false;

    list_for_each_entry(child, &linkbus->devices, bus_list)
    {
        pcie_capability_read_word(child, PCI_EXP_LNKCTL, &reg16);
        child_reg[PCI_FUNC(child->devfn)] = reg16;
        if (same_clock)
            reg16 |= PCI_EXP_LNKCTL_CCC;
        else
            reg16 &= ~PCI_EXP_LNKCTL_CCC;
        pcie_capability_write_word(child, PCI_EXP_LNKCTL, reg16);
    }
    pcie_capability_read_word(parent, PCI_EXP_LNKCTL, &reg16);
    parent_reg = reg16;
    if (same_clock)
        reg16 |= PCI_EXP_LNKCTL_CCC;
    else
        reg16 &= ~PCI_EXP_LNKCTL_CCC;
    pcie_capability_write_word(parent, PCI_EXP_LNKCTL, reg16);
    pcie_capability_write_word(parent, PCI_EXP_LNKCTL, reg16 | PCI_EXP_LNKCTL_RL);

    unsigned long start = jiffies;
    for (;;) {
        pcie_capability_read_word(parent, PCI_EXP_LNKSTA, &reg16);
        if (!(reg16 & PCI_EXP_LNKSTA_LT))
            break;
        if (time_after(jiffies, start + LINK_RETRAIN_TIMEOUT))
            break;
        msleep(1);
    }
    if (!(reg16 & PCI_EXP_LNKSTA_LT))
        return;

    dev_err(&parent->dev, "ASPM: Could not configure common clock\n");
    list_for_each_entry(child, &linkbus->devices, bus_list)
        pcie_capability_write_word(child, PCI_EXP_LNKCTL, child_reg[PCI_FUNC(child->devfn)]);
    pcie_capability_write_word(parent, PCI_EXP_LNKCTL, parent_reg);
}

u32 calc_l0s_latency(u32 encoding) { return encoding == 0x7 ? 5 * 1000 : 64u << encoding; }
u32 calc_l0s_acceptable(u32 encoding) { return encoding == 0x7 ? ~0u : 64u << encoding; }
u32 calc_l1_latency(u32 encoding) { return encoding == 0x7 ? 65 * 1000 : 1000u << encoding; }
u32 calc_l1_acceptable(u32 encoding) { return encoding == 0x7 ? ~0u : 1000u << encoding; }

struct aspm_register_info {
    u32 support : 2; // bit 0 L0s, bit 1 L1
    u32 enabled : 2;
    u32 latency_encoding_l0s;
    u32 latency_encoding_l1;
};

void pcie_get_aspm_reg(struct pci_dev *pdev, struct aspm_register_info *info)
{
    u32 reg32 = 0;
    u16 reg16 = 0;
    pcie_capability_read_dword(pdev, PCI_EXP_LNKCAP, &reg32);
    info->support = (reg32 & PCI_EXP_LNKCAP_ASPMS) >> 10;
    info->latency_encoding_l0s = (reg32 & PCI_EXP_LNKCAP_L0SEL) >> 12;
    info->latency_encoding_l1 = (reg32 & PCI_EXP_LNKCAP_L1EL) >> 15;
    pcie_capability_read_word(pdev, PCI_EXP_LNKCTL, &reg16);
    info->enabled = reg16 & PCI_EXP_LNKCTL_ASPMC;
}

bool is_endpoint(struct pci_dev *dev)
{
    int type = pci_pcie_type(dev);
    return type == PCI_EXP_TYPE_ENDPOINT || type == PCI_EXP_TYPE_LEG_END;
}

// Drops from every link between the endpoint and its Root Port the states
// whose exit latency the endpoint does not accept.  Each switch on the way
// adds up to 1 us to an L1 exit.
void pcie_aspm_check_latency(struct pci_dev *endpoint)
{
    if (endpoint->current_state != PCI_D0 && endpoint->current_state != PCI_UNKNOWN)
        return;
    struct pcie_link_state *link = endpoint->bus->self->link_state;
    struct aspm_latency *acceptable = &link->acceptable[PCI_FUNC(endpoint->devfn)];
    u32 l1_switch_latency = 0;

    while (link) {
        if ((link->aspm_capable & ASPM_STATE_L0S_UP) && link->latency_up.l0s > acceptable->l0s)
            link->aspm_capable &= ~ASPM_STATE_L0S_UP;
        if ((link->aspm_capable & ASPM_STATE_L0S_DW) && link->latency_dw.l0s > acceptable->l0s)
            link->aspm_capable &= ~ASPM_STATE_L0S_DW;
        u32 latency = link->latency_up.l1 > link->latency_dw.l1 ? link->latency_up.l1 : link->latency_dw.l1;
        if ((link->aspm_capable & ASPM_STATE_L1) && latency + l1_switch_latency > acceptable->l1)
            link->aspm_capable &= ~ASPM_STATE_L1;
        l1_switch_latency += 1000;
        link = link->parent;
    }
}

void pcie_aspm_cap_init(struct pcie_link_state *link, int blacklist)
{
    struct pci_dev *child, *parent = link->pdev;
    struct pci_bus *linkbus = link_bus(link);
    struct aspm_register_info upreg, dwreg;

    if (blacklist) {
        // Configuring from "everything on" to nothing turns it all off.
        link->aspm_enabled = ASPM_STATE_ALL;
        link->aspm_disable = ASPM_STATE_ALL;
        return;
    }

    pcie_aspm_configure_common_clock(link);

    child = list_first_entry(&linkbus->devices, struct pci_dev, bus_list);
    pcie_get_aspm_reg(parent, &upreg);
    pcie_get_aspm_reg(child, &dwreg);

    if (dwreg.support & upreg.support & PCIE_LINK_STATE_L0S)
        link->aspm_support |= ASPM_STATE_L0S;
    if (dwreg.enabled & PCIE_LINK_STATE_L0S)
        link->aspm_enabled |= ASPM_STATE_L0S_UP;
    if (upreg.enabled & PCIE_LINK_STATE_L0S)
        link->aspm_enabled |= ASPM_STATE_L0S_DW;
    link->latency_up.l0s = calc_l0s_latency(upreg.latency_encoding_l0s);
    link->latency_dw.l0s = calc_l0s_latency(dwreg.latency_encoding_l0s);

    if (upreg.support & dwreg.support & PCIE_LINK_STATE_L1)
        link->aspm_support |= ASPM_STATE_L1;
    if (upreg.enabled & dwreg.enabled & PCIE_LINK_STATE_L1)
        link->aspm_enabled |= ASPM_STATE_L1;
    link->latency_up.l1 = calc_l1_latency(upreg.latency_encoding_l1);
    link->latency_dw.l1 = calc_l1_latency(dwreg.latency_encoding_l1);

    link->aspm_default = link->aspm_enabled;
    link->aspm_capable = link->aspm_support;

    // A PCI Express to PCI bridge below cannot take part.
    list_for_each_entry(child, &linkbus->devices, bus_list)
    {
        if (pci_pcie_type(child) == PCI_EXP_TYPE_PCI_BRIDGE) {
            link->aspm_disable = ASPM_STATE_ALL;
            break;
        }
    }

    list_for_each_entry(child, &linkbus->devices, bus_list)
    {
        if (!is_endpoint(child))
            continue;
        u32 reg32 = 0;
        pcie_capability_read_dword(child, PCI_EXP_DEVCAP, &reg32);
        struct aspm_latency *acceptable = &link->acceptable[PCI_FUNC(child->devfn)];
        acceptable->l0s = calc_l0s_acceptable((reg32 & PCI_EXP_DEVCAP_L0S) >> 6);
        acceptable->l1 = calc_l1_acceptable((reg32 & PCI_EXP_DEVCAP_L1) >> 9);
        pcie_aspm_check_latency(child);
    }
}

void pcie_config_aspm_dev(struct pci_dev *pdev, u32 val)
{
    pcie_capability_clear_and_set_word(pdev, PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_ASPMC, (u16)val);
}

void pcie_config_aspm_link(struct pcie_link_state *link, u32 state)
{
    u32 upstream = 0, dwstream = 0;
    struct pci_dev *child, *parent = link->pdev;
    struct pci_bus *linkbus = link_bus(link);

    state &= (link->aspm_capable & ~link->aspm_disable);
    if (link->aspm_enabled == state)
        return;
    if (state & ASPM_STATE_L0S_UP)
        dwstream |= PCI_EXP_LNKCTL_ASPM_L0S;
    if (state & ASPM_STATE_L0S_DW)
        upstream |= PCI_EXP_LNKCTL_ASPM_L0S;
    if (state & ASPM_STATE_L1) {
        upstream |= PCI_EXP_LNKCTL_ASPM_L1;
        dwstream |= PCI_EXP_LNKCTL_ASPM_L1;
    }
    // The upstream end enables L1 first and disables it last.
    if (state & ASPM_STATE_L1)
        pcie_config_aspm_dev(parent, upstream);
    list_for_each_entry(child, &linkbus->devices, bus_list)
        pcie_config_aspm_dev(child, dwstream);
    if (!(state & ASPM_STATE_L1))
        pcie_config_aspm_dev(parent, upstream);
    link->aspm_enabled = state;
}

void pcie_config_aspm_path(struct pcie_link_state *link)
{
    while (link) {
        pcie_config_aspm_link(link, (u32)policy_to_aspm_state(link));
        link = link->parent;
    }
}

void pcie_update_aspm_capable(struct pcie_link_state *root)
{
    struct pcie_link_state *link;
    list_for_each_entry(link, &link_list, sibling)
    {
        if (link->root != root)
            continue;
        link->aspm_capable = link->aspm_support;
    }
    list_for_each_entry(link, &link_list, sibling)
    {
        if (link->root != root)
            continue;
        struct pci_dev *child;
        list_for_each_entry(child, &link_bus(link)->devices, bus_list)
        {
            if (is_endpoint(child))
                pcie_aspm_check_latency(child);
        }
    }
}

// 0, or -EINVAL when a function below cannot take part in link power
// management.
int pcie_aspm_sanity_check(struct pci_dev *pdev)
{
    struct pci_dev *child;
    list_for_each_entry(child, &pdev->subordinate->devices, bus_list)
    {
        if (!pci_is_pcie(child))
            return -EINVAL;
        // Without OS control nothing is written; old devices do no harm.
        if (aspm_disabled)
            continue;
        u32 reg32 = 0;
        pcie_capability_read_dword(child, PCI_EXP_DEVCAP, &reg32);
        if (!(reg32 & PCI_EXP_DEVCAP_RBER) && !aspm_force) {
            dev_info(&child->dev,
                     "disabling ASPM on pre-1.1 PCIe device.  You can enable it with 'pcie_aspm=force'\n");
            return -EINVAL;
        }
    }
    return 0;
}

struct pcie_link_state *alloc_pcie_link_state(struct pci_dev *pdev)
{
    struct pcie_link_state *link = (struct pcie_link_state *)kzalloc(sizeof(*link), GFP_KERNEL_CTX);
    if (!link)
        return nullptr;
    INIT_LIST_HEAD(&link->sibling);
    INIT_LIST_HEAD(&link->children);
    INIT_LIST_HEAD(&link->link);
    link->pdev = pdev;
    if (pci_pcie_type(pdev) == PCI_EXP_TYPE_DOWNSTREAM) {
        // The link above the switch belongs to the port above its
        // Upstream Port.
        struct pci_bus *up_bus = pdev->bus->parent;
        struct pcie_link_state *parent = up_bus && up_bus->self ? up_bus->self->link_state : nullptr;
        if (!parent) {
            kfree(link);
            return nullptr;
        }
        link->parent = parent;
        list_add(&link->link, &parent->children);
    }
    link->root = link->parent ? link->parent->root : link;
    list_add(&link->sibling, &link_list);
    pdev->link_state = link;
    return link;
}

bool is_link_port(struct pci_dev *pdev)
{
    int type = pci_pcie_type(pdev);
    return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM;
}

void __pci_disable_link_state(struct pci_dev *pdev, int state, bool sem, bool force)
{
    struct pci_dev *parent = pdev;
    if (!pci_is_pcie(pdev))
        return;
    if (!is_link_port(pdev))
        parent = pdev->bus->self;
    if (!parent)
        return;
    // Firmware kept control of the links: nothing may be written, but a
    // caller that must forbid states anyway forces it.
    if (aspm_disabled && !force) {
        dev_warn(&pdev->dev, "can't disable ASPM; OS doesn't have ASPM control\n");
        return;
    }
    if (sem)
        down_read(&pci_bus_sem);
    mutex_lock(&aspm_lock);
    struct pcie_link_state *link = parent->link_state;
    if (link) {
        if (state & PCIE_LINK_STATE_L0S)
            link->aspm_disable |= ASPM_STATE_L0S;
        if (state & PCIE_LINK_STATE_L1)
            link->aspm_disable |= ASPM_STATE_L1;
        pcie_config_aspm_link(link, (u32)policy_to_aspm_state(link));
        if (state & PCIE_LINK_STATE_CLKPM) {
            link->clkpm_capable = 0;
            pcie_set_clkpm(link, 0);
        }
    }
    mutex_unlock(&aspm_lock);
    if (sem)
        up_read(&pci_bus_sem);
}

int pcie_aspm_set_policy(const char *val, const struct kernel_param *)
{
    if (aspm_disabled)
        return -EPERM;
    int i;
    for (i = 0; i < (int)(sizeof(policy_str) / sizeof(policy_str[0])); i++)
        if (!strncmp(val, policy_str[i], strlen(policy_str[i])))
            break;
    if (i >= (int)(sizeof(policy_str) / sizeof(policy_str[0])))
        return -EINVAL;
    if (i == aspm_policy)
        return 0;

    down_read(&pci_bus_sem);
    mutex_lock(&aspm_lock);
    aspm_policy = i;
    struct pcie_link_state *link;
    list_for_each_entry(link, &link_list, sibling)
    {
        pcie_config_aspm_link(link, (u32)policy_to_aspm_state(link));
        pcie_set_clkpm(link, policy_to_clkpm_state(link));
    }
    mutex_unlock(&aspm_lock);
    up_read(&pci_bus_sem);
    return 0;
}

int pcie_aspm_get_policy(char *buffer, const struct kernel_param *)
{
    int cnt = 0;
    for (int i = 0; i < (int)(sizeof(policy_str) / sizeof(policy_str[0])); i++)
        cnt += sprintf(buffer + cnt, i == aspm_policy ? "[%s] " : "%s ", policy_str[i]);
    return cnt;
}

const struct kernel_param_ops pcie_aspm_policy_ops = {
    .flags = 0,
    .set = pcie_aspm_set_policy,
    .get = pcie_aspm_get_policy,
    .free = nullptr,
};

int __init pcie_aspm_disable(char *str)
{
    if (!strcmp(str, "off")) {
        aspm_policy = POLICY_DEFAULT;
        aspm_disabled = 1;
        aspm_support_enabled = false;
        pr_info("PCIe ASPM is disabled\n");
    } else if (!strcmp(str, "force")) {
        aspm_force = 1;
        pr_info("PCIe ASPM is forcibly enabled\n");
    }
    return 1;
}

} // namespace

module_param_cb(policy, &pcie_aspm_policy_ops, nullptr, 0644);
__setup("pcie_aspm=", pcie_aspm_disable);

extern "C" {

void pcie_aspm_init_link_state(struct pci_dev *pdev)
{
    if (!pdev->subordinate)
        return;
    int blacklist = !!pcie_aspm_sanity_check(pdev);

    if (!aspm_support_enabled)
        return;
    if (!pci_is_pcie(pdev) || pdev->link_state)
        return;
    if (!is_link_port(pdev))
        return;
    // A Root Port below a bridge is not at the top of a hierarchy.
    if (pci_pcie_type(pdev) == PCI_EXP_TYPE_ROOT_PORT && pdev->bus->self)
        return;

    down_read(&pci_bus_sem);
    if (list_empty(&pdev->subordinate->devices))
        goto out;
    mutex_lock(&aspm_lock);
    {
        struct pcie_link_state *link = alloc_pcie_link_state(pdev);
        if (link) {
            pcie_aspm_cap_init(link, blacklist);
            pcie_clkpm_cap_init(link, blacklist);
            // Under powersave the deeper states wait until the port is
            // enabled.
            if (aspm_policy != POLICY_POWERSAVE) {
                pcie_config_aspm_path(link);
                pcie_set_clkpm(link, policy_to_clkpm_state(link));
            }
        }
    }
    mutex_unlock(&aspm_lock);
out:
    up_read(&pci_bus_sem);
}

void pcie_aspm_exit_link_state(struct pci_dev *pdev)
{
    struct pci_dev *parent = pdev->bus->self;
    if (!parent || !parent->link_state)
        return;

    down_read(&pci_bus_sem);
    mutex_lock(&aspm_lock);
    // The link goes with the last function still present below the port,
    // whichever order the functions are stopped in.
    bool last = true;
    struct pci_dev *sibling;
    list_for_each_entry(sibling, &parent->subordinate->devices, bus_list)
    {
        if (sibling != pdev && sibling->is_added)
            last = false;
    }
    if (last) {
        struct pcie_link_state *link = parent->link_state;
        struct pcie_link_state *root = link->root;
        struct pcie_link_state *parent_link = link->parent;

        pcie_config_aspm_link(link, 0);
        list_del(&link->sibling);
        list_del(&link->link);
        parent->link_state = nullptr;
        kfree(link);
        // The rest of the hierarchy may now afford more.
        if (parent_link) {
            pcie_update_aspm_capable(root);
            pcie_config_aspm_path(parent_link);
        }
    }
    mutex_unlock(&aspm_lock);
    up_read(&pci_bus_sem);
}

void pcie_aspm_pm_state_change(struct pci_dev *pdev)
{
    struct pcie_link_state *link = pdev->link_state;
    if (aspm_disabled || !pci_is_pcie(pdev) || !link)
        return;
    if (!is_link_port(pdev))
        return;
    down_read(&pci_bus_sem);
    mutex_lock(&aspm_lock);
    pcie_update_aspm_capable(link->root);
    pcie_config_aspm_path(link);
    mutex_unlock(&aspm_lock);
    up_read(&pci_bus_sem);
}

void pcie_aspm_powersave_config_link(struct pci_dev *pdev)
{
    struct pcie_link_state *link = pdev->link_state;
    if (aspm_disabled || !pci_is_pcie(pdev) || !link)
        return;
    if (aspm_policy != POLICY_POWERSAVE)
        return;
    if (!is_link_port(pdev))
        return;
    down_read(&pci_bus_sem);
    mutex_lock(&aspm_lock);
    pcie_config_aspm_path(link);
    pcie_set_clkpm(link, policy_to_clkpm_state(link));
    mutex_unlock(&aspm_lock);
    up_read(&pci_bus_sem);
}

void pci_disable_link_state_locked(struct pci_dev *pdev, int state)
{
    __pci_disable_link_state(pdev, state, false, false);
}

void pci_disable_link_state(struct pci_dev *pdev, int state) { __pci_disable_link_state(pdev, state, true, false); }

void pcie_clear_aspm(struct pci_bus *bus)
{
    if (aspm_force)
        return;
    struct pci_dev *child;
    down_read(&pci_bus_sem);
    list_for_each_entry(child, &bus->devices, bus_list)
        __pci_disable_link_state(child, PCIE_LINK_STATE_L0S | PCIE_LINK_STATE_L1 | PCIE_LINK_STATE_CLKPM, false,
                                 true);
    up_read(&pci_bus_sem);
}

void pcie_no_aspm(void)
{
    if (!aspm_force) {
        aspm_policy = POLICY_DEFAULT;
        aspm_disabled = 1;
    }
}

bool pcie_aspm_support_enabled(void) { return aspm_support_enabled; }

} // extern "C"
