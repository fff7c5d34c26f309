// PCI Express ports and their services on q35 (see cmake/pci_pcie_tests.cmake
// for the devices): which ports "pcieport" binds and the service devices it
// hangs below them under each "pcie_ports=" mode, how service drivers match,
// the power relay to the PME service; link power management policies as
// the link control registers show them; the error-reporting helpers, the
// report texts, and recovery of errors handed over by firmware through a
// test driver's error handlers; a reset of an edu behind a Root Port.
//
// Suites: "pcie_port", "pcie_aspm", "pcie_aer", "pcie_reset".
#include <tovix/aer.h>
#include <tovix/delay.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pci-aspm.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/pcieport.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>

#include "../../../drivers/pci/pcie/aer/aerdrv.h"
#include "../../../drivers/pci/pcie/portdrv.h"
#include "../capture.h"
#include "../fs/fs_fixture.h"
#include "../fs/sysfs_mount.h"

namespace {

struct pci_dev *get_dev(ktest *t, unsigned int bus, unsigned int slot, unsigned int fn)
{
    struct pci_dev *dev = pci_get_domain_bus_and_slot(0, bus, PCI_DEVFN(slot, fn));
    if (!dev)
        ktest_fail(t, __FILE__, __LINE__, "no function at %02x:%02x.%x", bus, slot, fn);
    return dev;
}

enum class ports_mode { native, compat, auto_ };

ports_mode boot_mode()
{
    if (ktest_cmdline_has("pcie_ports=native"))
        return ports_mode::native;
    if (ktest_cmdline_has("pcie_ports=compat"))
        return ports_mode::compat;
    return ports_mode::auto_;
}

// ---- sysfs as user space sees it


// ---- ports and services

struct service_seen {
    char names[4][32];
    int irq[4];
    const char *driver[4];
    int count;
};

int collect_service(struct device *d, void *data)
{
    service_seen *s = static_cast<service_seen *>(data);
    if (d->bus != &pcie_port_bus_type || s->count >= 4)
        return 0;
    strlcpy(s->names[s->count], dev_name(d), sizeof(s->names[0]));
    s->irq[s->count] = to_pcie_device(d)->irq;
    s->driver[s->count] = d->driver ? d->driver->name : nullptr;
    s->count++;
    return 0;
}

struct port_row {
    unsigned int bus, slot;
    const char *services[3]; // name suffixes under "pcie_ports=native", in order
    bool has_irq;            // the port's services carry its interrupt
};

// Root Ports with hot-plug slots get PME and hot plug; the Upstream Port
// has nothing to offer; the Downstream Port has no interrupt line, so only
// its slot (polled) remains.
const port_row port_rows[] = {
    {0x00, 6, {"pcie01", "pcie04"}, true},
    {0x00, 7, {"pcie01", "pcie04"}, true},
    {0x00, 9, {"pcie01", "pcie04"}, true},
    {0x02, 0, {}, false},
    {0x03, 0, {"pcie24"}, false},
};

void ports_bind_with_services(ktest *t)
{
    ports_mode mode = boot_mode();
    for (const port_row &r : port_rows) {
        struct pci_dev *port = get_dev(t, r.bus, r.slot, 0);
        if (!port)
            continue;
        KT_EXPECT(t, port->driver && !strcmp(port->driver->name, "pcieport"));
        service_seen seen = {};
        device_for_each_child(&port->dev, &seen, collect_service);
        int want = 0;
        if (mode == ports_mode::native)
            while (want < 3 && r.services[want])
                want++;
        KT_EXPECT_EQ(t, seen.count, want);
        for (int i = 0; i < want && i < seen.count; i++) {
            char name[32];
            snprintf(name, sizeof(name), "%s:%s", pci_name(port), r.services[i]);
            KT_EXPECT_STREQ(t, seen.names[i], name);
            if (r.has_irq)
                KT_EXPECT_EQ(t, seen.irq[i], port->irq);
            else
                KT_EXPECT_EQ(t, seen.irq[i], -1);
            // The PME service's driver is this system's; hot plug is another's.
            if (!strcmp(r.services[i], "pcie01"))
                KT_EXPECT(t, seen.driver[i] && !strcmp(seen.driver[i], "pcie_pme"));
        }
        pci_dev_put(port);
    }

    // Functions of class 0x060400 that are no port, and endpoints, stay
    // unbound: the PCI Express to PCI bridge, the edu, the e1000e.  The
    // functions below a Root Port with the PME service signal PME through
    // it and need no polling.
    const unsigned int unbound[][2] = {{0x00, 8}, {0x01, 0}, {0x04, 0}};
    for (const auto &u : unbound) {
        struct pci_dev *dev = get_dev(t, u[0], u[1], 0);
        if (!dev)
            continue;
        KT_EXPECT(t, !dev->driver || strcmp(dev->driver->name, "pcieport"));
        if (u[0])
            KT_EXPECT_EQ(t, dev->pme_interrupt, mode == ports_mode::native);
        pci_dev_put(dev);
    }
}

int dummy_probe(struct pcie_device *) { return 0; }

void service_drivers_match(ktest *t)
{
    ports_mode mode = boot_mode();

    // Registration is refused only when the port services are off.
    struct pcie_port_service_driver vc_drv = {};
    vc_drv.name = "pcie_test_vc";
    vc_drv.probe = dummy_probe;
    vc_drv.port_type = PCIE_ANY_PORT;
    vc_drv.service = PCIE_PORT_SERVICE_VC;
    int rc = pcie_port_service_register(&vc_drv);
    KT_EXPECT_EQ(t, rc, mode == ports_mode::compat ? -ENODEV : 0);
    if (!rc) {
        KT_EXPECT(t, vc_drv.driver.bus == &pcie_port_bus_type);
        KT_EXPECT_STREQ(t, vc_drv.driver.name, "pcie_test_vc");
        pcie_port_service_unregister(&vc_drv);
    }
    if (mode != ports_mode::native)
        return;

    struct row {
        const char *device;
        int port_type;
        u32 service;
        bool match;
    } rows[] = {
        {"0000:03:00.0:pcie24", PCIE_RC_PORT, PCIE_PORT_SERVICE_HP, false},
        {"0000:03:00.0:pcie24", PCIE_SW_DOWNSTREAM_PORT, PCIE_PORT_SERVICE_HP, true},
        {"0000:03:00.0:pcie24", PCIE_ANY_PORT, PCIE_PORT_SERVICE_HP, true},
        {"0000:03:00.0:pcie24", PCIE_ANY_PORT, PCIE_PORT_SERVICE_PME, false},
        {"0000:00:06.0:pcie01", PCIE_RC_PORT, PCIE_PORT_SERVICE_PME, true},
        {"0000:00:06.0:pcie01", PCIE_SW_UPSTREAM_PORT, PCIE_PORT_SERVICE_PME, false},
        {"0000:00:06.0:pcie04", PCIE_RC_PORT, PCIE_PORT_SERVICE_AER, false},
    };
    for (const row &r : rows) {
        struct device *dev = bus_find_device_by_name(&pcie_port_bus_type, nullptr, r.device);
        if (!dev) {
            ktest_fail(t, __FILE__, __LINE__, "no service device %s", r.device);
            continue;
        }
        struct pcie_port_service_driver drv = {};
        drv.name = "pcie_test_match";
        drv.port_type = r.port_type;
        drv.service = r.service;
        drv.driver.bus = &pcie_port_bus_type;
        KT_EXPECT_EQ(t, pcie_port_bus_type.match(dev, &drv.driver), r.match);
        put_device(dev);
    }
}

// A service device made up under the empty Root Port: the bus binds it
// to a driver of its service and port type only, the probe wrapper takes
// a reference that the remove wrapper drops, and sleep reaches the driver
// through the port.
struct vc_counts {
    int probes, removes, suspends, resumes;
} vc_seen;

int vc_probe(struct pcie_device *) { vc_seen.probes++; return 0; }
void vc_remove(struct pcie_device *) { vc_seen.removes++; }
int vc_suspend(struct pcie_device *) { vc_seen.suspends++; return 0; }
int vc_resume(struct pcie_device *) { vc_seen.resumes++; return 0; }
bool vc_released;
void vc_release(struct device *dev)
{
    vc_released = true;
    kfree(to_pcie_device(dev));
}

void service_binding_and_relay(ktest *t)
{
    if (boot_mode() != ports_mode::native)
        return;
    struct pci_dev *port = get_dev(t, 0x00, 9, 0);
    if (!port)
        return;
    vc_seen = {};
    vc_released = false;

    struct pcie_port_service_driver wrong = {};
    wrong.name = "pcie_test_vc_dsp";
    wrong.probe = vc_probe;
    wrong.port_type = PCIE_SW_DOWNSTREAM_PORT;
    wrong.service = PCIE_PORT_SERVICE_VC;
    struct pcie_port_service_driver right = {};
    right.name = "pcie_test_vc";
    right.probe = vc_probe;
    right.remove = vc_remove;
    right.suspend = vc_suspend;
    right.resume = vc_resume;
    right.port_type = PCIE_RC_PORT;
    right.service = PCIE_PORT_SERVICE_VC;

    struct pcie_device *srv = (struct pcie_device *)kzalloc(sizeof(*srv), GFP_KERNEL_CTX);
    KT_EXPECT(t, srv != nullptr);
    if (!srv) {
        pci_dev_put(port);
        return;
    }
    srv->irq = -1;
    srv->port = port;
    srv->service = PCIE_PORT_SERVICE_VC;
    srv->device.bus = &pcie_port_bus_type;
    srv->device.parent = &port->dev;
    srv->device.release = vc_release;
    dev_set_name(&srv->device, "%s:pcie%02x", pci_name(port), PCIE_PORT_SERVICE_VC);
    KT_EXPECT_EQ(t, device_register(&srv->device), 0);

    KT_EXPECT_EQ(t, pcie_port_service_register(&wrong), 0);
    KT_EXPECT(t, srv->device.driver == nullptr);
    KT_EXPECT_EQ(t, pcie_port_service_register(&right), 0);
    KT_EXPECT(t, srv->device.driver == &right.driver);
    KT_EXPECT_EQ(t, vc_seen.probes, 1);

    KT_EXPECT_EQ(t, pcie_port_device_suspend(&port->dev), 0);
    KT_EXPECT_EQ(t, pcie_port_device_resume(&port->dev), 0);
    KT_EXPECT_EQ(t, vc_seen.suspends, 1);
    KT_EXPECT_EQ(t, vc_seen.resumes, 1);

    // Unbinding drops the probe's reference: the device outlives it.  A
    // driver with nothing to undo (no remove) binds and lets go the same.
    pcie_port_service_unregister(&right);
    KT_EXPECT_EQ(t, vc_seen.removes, 1);
    KT_EXPECT(t, !vc_released);
    struct pcie_port_service_driver bare = {};
    bare.name = "pcie_test_vc_bare";
    bare.probe = vc_probe;
    bare.port_type = PCIE_ANY_PORT;
    bare.service = PCIE_PORT_SERVICE_VC;
    KT_EXPECT_EQ(t, pcie_port_service_register(&bare), 0);
    KT_EXPECT(t, srv->device.driver == &bare.driver);
    KT_EXPECT_EQ(t, vc_seen.probes, 2);
    pcie_port_service_unregister(&bare);
    KT_EXPECT(t, !vc_released);
    device_unregister(&srv->device);
    KT_EXPECT(t, vc_released);
    pcie_port_service_unregister(&wrong);
    pci_dev_put(port);
}

// ---- link power management
//
// QEMU's link control registers ignore ASPM writes, so the links are made
// up: functions on buses of their own served by one set of pci_ops, each
// with an Express capability at 0x40 (and, where needed, error reporting
// at 0x100).

const char policy_file[] = "module/pcie_aspm/parameters/policy";

constexpr int XCAP = 0x40;

struct fake_link_fn {
    unsigned int busnr, devfn;
    u8 cfg[4096];
};

struct fake_world {
    fake_link_fn fns[8];
    int nfns;
    struct pci_bus buses[8];
    struct pci_dev devs[8];
};

fake_world *world;

fake_link_fn *find_fn(struct pci_bus *bus, unsigned int devfn)
{
    for (int i = 0; world && i < world->nfns; i++)
        if (world->fns[i].busnr == bus->number && world->fns[i].devfn == devfn)
            return &world->fns[i];
    return nullptr;
}

int link_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
    fake_link_fn *f = find_fn(bus, devfn);
    if (!f || where < 0 || where + size > 4096) {
        *val = ~0u;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    u32 v = 0;
    for (int i = 0; i < size; i++)
        v |= (u32)f->cfg[where + i] << (8 * i);
    *val = v;
    return 0;
}

int link_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
    fake_link_fn *f = find_fn(bus, devfn);
    if (!f || where < 0 || where + size > 4096)
        return PCIBIOS_DEVICE_NOT_FOUND;
    for (int i = 0; i < size; i++)
        f->cfg[where + i] = (u8)(val >> (8 * i));
    return 0;
}

struct pci_ops link_ops = {link_read, link_write};

void put32(u8 *cfg, int where, u32 v)
{
    for (int i = 0; i < 4; i++)
        cfg[where + i] = (u8)(v >> (8 * i));
}

u16 fake_lnkctl(struct pci_dev *dev)
{
    fake_link_fn *f = find_fn(dev->bus, dev->devfn);
    return f ? (u16)(f->cfg[XCAP + PCI_EXP_LNKCTL] | f->cfg[XCAP + PCI_EXP_LNKCTL + 1] << 8) : 0xffff;
}

u16 fake_aspm(struct pci_dev *dev)
{
    fake_link_fn *f = find_fn(dev->bus, dev->devfn);
    return f ? (f->cfg[XCAP + PCI_EXP_LNKCTL] & PCI_EXP_LNKCTL_ASPMC) : 0xffff;
}

struct fn_spec {
    int type;    // Express port type
    u32 devcap;  // acceptable latencies and role-based error reporting
    u32 lnkcap;  // ASPM support and exit latencies
    u16 lnkctl;  // what firmware enabled
};

// A chain: function i sits on bus 0x80 + i, below function i - 1 (the
// first on a root bus of its own).  Every port leads to the next bus.
struct pci_dev *build_chain(ktest *t, const fn_spec *specs, int n)
{
    world = (fake_world *)kzalloc(sizeof(fake_world), GFP_KERNEL_CTX);
    KT_EXPECT(t, world != nullptr);
    if (!world)
        return nullptr;
    world->nfns = n;
    for (int i = 0; i < n; i++) {
        struct pci_bus *bus = &world->buses[i];
        struct pci_dev *dev = &world->devs[i];
        fake_link_fn *f = &world->fns[i];
        INIT_LIST_HEAD(&bus->devices);
        INIT_LIST_HEAD(&bus->children);
        bus->number = (unsigned char)(0x80 + i);
        bus->ops = &link_ops;
        if (i) {
            bus->self = &world->devs[i - 1];
            bus->parent = &world->buses[i - 1];
            world->devs[i - 1].subordinate = bus;
        }
        f->busnr = bus->number;
        f->devfn = 0;
        f->cfg[PCI_CAPABILITY_LIST] = XCAP;
        f->cfg[XCAP] = PCI_CAP_ID_EXP;
        u16 flags = (u16)(2 | (specs[i].type << 4));
        f->cfg[XCAP + PCI_EXP_FLAGS] = (u8)flags;
        put32(f->cfg, XCAP + PCI_EXP_DEVCAP, specs[i].devcap);
        put32(f->cfg, XCAP + PCI_EXP_LNKCAP, specs[i].lnkcap);
        f->cfg[XCAP + PCI_EXP_LNKCTL] = (u8)specs[i].lnkctl;
        dev->bus = bus;
        dev->devfn = 0;
        dev->pcie_cap = XCAP;
        dev->pcie_flags_reg = flags;
        dev->hdr_type = specs[i].type == PCI_EXP_TYPE_ENDPOINT ? PCI_HEADER_TYPE_NORMAL : PCI_HEADER_TYPE_BRIDGE;
        dev->cfg_size = 256;
        dev->current_state = PCI_D0;
        dev->is_added = 1;
        dev->dev.init_name = "fake-link";
        mutex_init(&dev->dev.mutex);
        INIT_HLIST_HEAD(&dev->saved_cap_space);
        list_add_tail(&dev->bus_list, &bus->devices);
    }
    // Links form top-down, as the scan meets the ports.
    for (int i = 0; i < n - 1; i++)
        pcie_aspm_init_link_state(&world->devs[i]);
    return world->devs;
}

// Bottom-up removal takes every link record along.
void free_chain(struct pci_dev *devs, int n)
{
    if (!devs)
        return;
    for (int i = n - 1; i >= 1; i--) {
        devs[i].is_added = 0;
        pcie_aspm_exit_link_state(&devs[i]);
    }
    kfree(world);
    world = nullptr;
}

constexpr u32 RBER = PCI_EXP_DEVCAP_RBER;
constexpr u32 L0S_SUP = 0x400, L1_SUP = 0x800;
constexpr u32 l0s_exit(u32 code) { return code << 12; }
constexpr u32 l1_exit(u32 code) { return code << 15; }
constexpr u32 l0s_accept(u32 code) { return code << 6; }
constexpr u32 l1_accept(u32 code) { return code << 9; }
constexpr u16 L0S = PCI_EXP_LNKCTL_ASPM_L0S, L1 = PCI_EXP_LNKCTL_ASPM_L1;

bool set_policy(ktest *t, sysfs_mount &sys, const char *policy)
{
    ssize_t n = sys.write(policy_file, policy);
    if (n != (ssize_t)strlen(policy)) {
        ktest_fail(t, __FILE__, __LINE__, "writing %s: %d", policy, (int)n);
        return false;
    }
    return true;
}

// What each end of a link gets under each policy, after the latency
// checks and the drivers' requests.
void aspm_links_by_latency(ktest *t)
{
    sysfs_mount sys;
    bool off = ktest_cmdline_has("pcie_aspm=off");
    // A Root Port whose L0s exit (128 ns) is too slow for the endpoint
    // (64 ns): L0s towards the port goes; firmware had L1 on.  The
    // endpoint can stop its clock; firmware left that off.
    const fn_spec specs[] = {
        {PCI_EXP_TYPE_ROOT_PORT, RBER, L0S_SUP | L1_SUP | l0s_exit(1) | l1_exit(0), L1},
        {PCI_EXP_TYPE_ENDPOINT, RBER | l0s_accept(0) | l1_accept(7),
         L0S_SUP | L1_SUP | l0s_exit(0) | l1_exit(0) | PCI_EXP_LNKCAP_CLKPM, L1},
    };
    struct pci_dev *d = build_chain(t, specs, 2);
    if (!d || !sys.mnt)
        goto out;
    if (off) {
        // Nothing is touched without OS control.
        KT_EXPECT_EQ(t, fake_aspm(&d[0]), L1);
        KT_EXPECT_EQ(t, fake_aspm(&d[1]), L1);
        KT_EXPECT(t, d[0].link_state == nullptr);
        goto out;
    }
    {
        struct row {
            const char *policy;
            u16 port, endpoint;
            bool clkreq;
        } rows[] = {
            {"powersave", L0S | L1, L1, true},
            {"performance", 0, 0, false},
            {"default", L1, L1, false},
            {"powersave", L0S | L1, L1, true},
        };
        for (const row &r : rows) {
            if (!set_policy(t, sys, r.policy))
                continue;
            if (fake_aspm(&d[0]) != r.port || fake_aspm(&d[1]) != r.endpoint)
                ktest_fail(t, __FILE__, __LINE__, "%s: port %#x endpoint %#x, expected %#x %#x", r.policy,
                           fake_aspm(&d[0]), fake_aspm(&d[1]), r.port, r.endpoint);
            KT_EXPECT_EQ(t, !!(fake_lnkctl(&d[1]) & PCI_EXP_LNKCTL_CLKREQ_EN), r.clkreq);
        }
        // A driver forbids L1 on its link: the endpoint names the link.
        pci_disable_link_state(&d[1], PCIE_LINK_STATE_L1);
        KT_EXPECT_EQ(t, fake_aspm(&d[0]), L0S);
        KT_EXPECT_EQ(t, fake_aspm(&d[1]), 0);
        KT_EXPECT(t, fake_lnkctl(&d[1]) & PCI_EXP_LNKCTL_CLKREQ_EN);
        // Firmware refusing control clears everything below a root bus.
        pcie_clear_aspm(&world->buses[0]);
        KT_EXPECT_EQ(t, fake_aspm(&d[0]), 0);
        KT_EXPECT_EQ(t, fake_lnkctl(&d[1]) & PCI_EXP_LNKCTL_CLKREQ_EN, 0);
        set_policy(t, sys, "default");
        KT_EXPECT_EQ(t, fake_aspm(&d[0]), 0);
    }
out:
    free_chain(d, 2);
    if (!off && sys.mnt)
        set_policy(t, sys, "default");
}

// An endpoint behind two switches: the L1 exit latency of each link it
// crosses counts with 1 us for every switch between it and the endpoint.
// The endpoint accepts 2 us; every end exits L1 in 1 us.
void aspm_switch_allowance(ktest *t)
{
    if (ktest_cmdline_has("pcie_aspm=off"))
        return;
    sysfs_mount sys;
    constexpr u32 ports = L1_SUP | l1_exit(0);
    const fn_spec specs[] = {
        {PCI_EXP_TYPE_ROOT_PORT, RBER, ports, 0},  {PCI_EXP_TYPE_UPSTREAM, RBER, ports, 0},
        {PCI_EXP_TYPE_DOWNSTREAM, RBER, ports, 0}, {PCI_EXP_TYPE_UPSTREAM, RBER, ports, 0},
        {PCI_EXP_TYPE_DOWNSTREAM, RBER, ports, 0}, {PCI_EXP_TYPE_ENDPOINT, RBER | l1_accept(1), ports, 0},
    };
    // Root link (+2 us): 3 us, too slow.  Middle link (+1 us): 2 us.  The
    // endpoint's own link: 1 us.
    const u16 want[] = {0, 0, L1, L1, L1, L1};
    struct pci_dev *d = build_chain(t, specs, 6);
    if (d && sys.mnt && set_policy(t, sys, "powersave")) {
        for (int i = 0; i < 6; i++)
            if (fake_aspm(&d[i]) != want[i])
                ktest_fail(t, __FILE__, __LINE__, "function %d: %#x, expected %#x", i, fake_aspm(&d[i]), want[i]);
        // Once the endpoint goes the links above are re-evaluated.
        d[5].is_added = 0;
        pcie_aspm_exit_link_state(&d[5]);
        KT_EXPECT_EQ(t, fake_aspm(&d[4]), 0);
        KT_EXPECT_EQ(t, fake_aspm(&d[0]), L1);
        KT_EXPECT_EQ(t, fake_aspm(&d[1]), L1);
    }
    free_chain(d, 5);
    if (sys.mnt)
        set_policy(t, sys, "default");
}

// A pre-1.1 endpoint (no role-based error reporting) takes its link out
// of power management: what firmware enabled is turned off and stays off.
void aspm_old_endpoint(ktest *t)
{
    if (ktest_cmdline_has("pcie_aspm=off"))
        return;
    sysfs_mount sys;
    const fn_spec specs[] = {
        {PCI_EXP_TYPE_ROOT_PORT, RBER, L0S_SUP | L1_SUP, L0S | L1},
        {PCI_EXP_TYPE_ENDPOINT, l0s_accept(7) | l1_accept(7), L0S_SUP | L1_SUP, L0S | L1},
    };
    ktest_util::capture cap;
    struct pci_dev *d = build_chain(t, specs, 2);
    KT_EXPECT(t, strstr(cap.finish(),
                        "disabling ASPM on pre-1.1 PCIe device.  You can enable it with 'pcie_aspm=force'"));
    if (d) {
        KT_EXPECT_EQ(t, fake_aspm(&d[0]), 0);
        KT_EXPECT_EQ(t, fake_aspm(&d[1]), 0);
        if (sys.mnt && set_policy(t, sys, "powersave")) {
            KT_EXPECT_EQ(t, fake_aspm(&d[0]), 0);
            KT_EXPECT_EQ(t, fake_aspm(&d[1]), 0);
            set_policy(t, sys, "default");
        }
    }
    free_chain(d, 2);
}

// The policy file: its names, refusals, and the refusal of every change
// when firmware keeps control.
void aspm_policy_file(ktest *t)
{
    sysfs_mount sys;
    if (!sys.mnt) {
        ktest_fail(t, __FILE__, __LINE__, "no sysfs");
        return;
    }
    char buf[128];
    bool off = ktest_cmdline_has("pcie_aspm=off");
    KT_EXPECT_EQ(t, pcie_aspm_support_enabled(), !off);
    KT_EXPECT(t, sys.read(policy_file, buf, sizeof(buf)) > 0);
    KT_EXPECT(t, !strncmp(buf, "[default] performance powersave ", 32));

    if (off) {
        KT_EXPECT_EQ(t, sys.write(policy_file, "powersave"), -EPERM);
        // A driver's request is refused with a warning.
        struct pci_dev *nic = get_dev(t, 0x04, 0, 0);
        if (nic) {
            ktest_util::capture cap;
            pci_disable_link_state(nic, PCIE_LINK_STATE_L0S);
            KT_EXPECT(t, strstr(cap.finish(), "can't disable ASPM; OS doesn't have ASPM control"));
            pci_dev_put(nic);
        }
        return;
    }
    // Names compare over their own length; anything else is refused.
    KT_EXPECT_EQ(t, sys.write(policy_file, "bogus"), -EINVAL);
    KT_EXPECT_EQ(t, sys.write(policy_file, "power"), -EINVAL);
    const char *const sequence[] = {"powersave\n", "performance", "default"};
    const char *const shown[] = {"[powersave]", "[performance]", "[default]"};
    for (int i = 0; i < 3; i++) {
        KT_EXPECT_EQ(t, sys.write(policy_file, sequence[i]), (ssize_t)strlen(sequence[i]));
        KT_EXPECT(t, sys.read(policy_file, buf, sizeof(buf)) > 0 && strstr(buf, shown[i]));
    }
}

// ---- error reporting

void aer_helpers(ktest *t)
{
    struct pci_dev *edu = get_dev(t, 0x01, 0, 0);
    struct pci_dev *nic = get_dev(t, 0x04, 0, 0);
    struct pci_dev *rp = get_dev(t, 0x00, 6, 0);
    if (edu && nic && rp) {
        // No Express capability, no AER capability: refused.
        KT_EXPECT_EQ(t, pci_enable_pcie_error_reporting(edu), -EIO);
        KT_EXPECT_EQ(t, pci_cleanup_aer_uncorrect_error_status(edu), -EIO);
        // QEMU's e1000e ignores the enables; the Root Port keeps them.
        KT_EXPECT_EQ(t, pci_enable_pcie_error_reporting(nic), 0);
        KT_EXPECT_EQ(t, pci_cleanup_aer_uncorrect_error_status(nic), 0);
        u16 devctl = 0;
        KT_EXPECT_EQ(t, pci_enable_pcie_error_reporting(rp), 0);
        pcie_capability_read_word(rp, PCI_EXP_DEVCTL, &devctl);
        KT_EXPECT_EQ(t, devctl & 0xf, 0xf);
        KT_EXPECT_EQ(t, pci_disable_pcie_error_reporting(rp), 0);
        pcie_capability_read_word(rp, PCI_EXP_DEVCTL, &devctl);
        KT_EXPECT_EQ(t, devctl & 0xf, 0);
        KT_EXPECT_EQ(t, pci_cleanup_aer_uncorrect_error_status(rp), 0);
    }
    pci_dev_put(edu);
    pci_dev_put(nic);
    pci_dev_put(rp);

    const int sev[][2] = {{0, AER_NONFATAL}, {1, AER_FATAL}, {2, AER_CORRECTABLE}, {3, AER_CORRECTABLE},
                          {-1, AER_CORRECTABLE}};
    for (const auto &s : sev)
        KT_EXPECT_EQ(t, cper_severity_to_aer(s[0]), s[1]);
    // Without native reporting the Root Port service never registers.
    KT_EXPECT(t, !pci_aer_available());
    KT_EXPECT(t, driver_find("aer", &pcie_port_bus_type) == nullptr);
    KT_EXPECT(t, driver_find("pcie_pme", &pcie_port_bus_type) != nullptr);
}

void aer_vote_merging(ktest *t)
{
    constexpr pci_ers_result_t NONE = PCI_ERS_RESULT_NONE, CAN = PCI_ERS_RESULT_CAN_RECOVER,
                               RESET = PCI_ERS_RESULT_NEED_RESET, DISC = PCI_ERS_RESULT_DISCONNECT,
                               REC = PCI_ERS_RESULT_RECOVERED, NOAER = PCI_ERS_RESULT_NO_AER_DRIVER;
    const pci_ers_result_t rows[][3] = {
        // orig, new, merged
        {REC, NOAER, NOAER}, {CAN, NOAER, NOAER}, {RESET, NONE, RESET}, {CAN, NONE, CAN},
        {CAN, RESET, RESET}, {REC, DISC, DISC},   {DISC, RESET, RESET}, {DISC, REC, DISC},
        {DISC, CAN, DISC},   {RESET, REC, RESET}, {RESET, DISC, RESET}, {NOAER, REC, NOAER},
        {NONE, CAN, NONE},
    };
    for (const auto &r : rows) {
        pci_ers_result_t got = merge_result(r[0], r[1]);
        if (got != r[2])
            ktest_fail(t, __FILE__, __LINE__, "merge(%u, %u) = %u, expected %u", r[0], r[1], got, r[2]);
    }
}

// The report texts: layer and agent by status bits, unknown bits, the
// first-error mark, the TLP header from its most significant byte.
void aer_report_texts(ktest *t)
{
    struct pci_dev *nic = get_dev(t, 0x04, 0, 0);
    if (!nic)
        return;
    struct row {
        int severity;
        u32 status, mask, first;
        bool tlp;
        int ndev;
        unsigned int id;
        const char *lines[5];
        const char *absent;
    } rows[] = {
        {AER_CORRECTABLE, 0x4041, 0x40, 14, false, 1, 0x0400,
         {"PCIe Bus Error: severity=Corrected, type=Physical Layer, id=0400(Receiver ID)",
          "  device [8086:10d3] error status/mask=00004041/00000040", "   [ 0] Receiver Error        \n",
          "   [14] Unknown Error Bit (First)"},
         "Bad TLP"},
        {AER_CORRECTABLE, 0x1000, 0, 0, false, 1, 0,
         {"type=Data Link Layer, id=0400(Transmitter ID)", "   [12] Replay Timer Timeout  \n"},
         "reported first"},
        {AER_NONFATAL, 0x100020, 0, 20, true, 2, 0x0400,
         {"PCIe Bus Error: severity=Uncorrected (Non-Fatal), type=Transaction Layer, id=0400(Requester ID)",
          "   [ 5] Unknown Error Bit\n", "   [20] Unsupported Request    (First)",
          "  TLP Header: 01020304 a0b0c0d0 00000001 ffeeddcc", "  Error of this Agent(0400) is reported first"},
         nullptr},
        {AER_FATAL, 0x8010, 0, 4, false, 1, 0,
         {"severity=Uncorrected (Fatal), type=Data Link Layer, id=0400(Completer ID)",
          "   [ 4] Data Link Protocol     (First)"},
         "TLP Header"},
        {AER_FATAL, 0, 0, 0, false, 1, 0,
         {"PCIe Bus Error: severity=Uncorrected (Fatal), type=Unaccessible, id=0400(Unregistered Agent ID)"},
         "device ["},
    };
    for (const row &r : rows) {
        struct aer_err_info info = {};
        info.severity = r.severity;
        info.status = r.status;
        info.mask = r.mask;
        info.first_error = r.first;
        info.tlp_header_valid = r.tlp;
        info.tlp = {0x01020304, 0xa0b0c0d0, 0x00000001, 0xffeeddcc};
        info.error_dev_num = r.ndev;
        info.id = r.id;
        ktest_util::capture cap;
        aer_print_error(nic, &info);
        const char *text = cap.finish();
        for (const char *line : r.lines)
            if (line && !strstr(text, line))
                ktest_fail(t, __FILE__, __LINE__, "status %#x: no \"%s\" in:\n%s", r.status, line, text);
        if (r.absent && strstr(text, r.absent))
            ktest_fail(t, __FILE__, __LINE__, "status %#x: \"%s\" in:\n%s", r.status, r.absent, text);
    }

    // A record logged by firmware.
    struct aer_capability_regs regs = {};
    regs.uncor_status = 0x4000;
    regs.uncor_mask = 0x20;
    regs.uncor_severity = 0x62030;
    regs.header_log = {0x4a000001, 0x0100000f, 0xfebf0000, 0};
    ktest_util::capture cap;
    cper_print_aer(nic, AER_NONFATAL, &regs);
    const char *text = cap.finish();
    const char *lines[] = {"aer_status: 0x00004000, aer_mask: 0x00000020",
                           "aer_layer=Transaction Layer, aer_agent=Requester ID", "aer_uncor_severity: 0x00062030"};
    for (const char *line : lines)
        if (!strstr(text, line))
            ktest_fail(t, __FILE__, __LINE__, "no \"%s\" in:\n%s", line, text);
    KT_EXPECT(t, !strstr(text, "TLP Header"));
    pci_dev_put(nic);
}

// The native search for the functions that recorded an error, on a
// made-up Root Port (bus 0x80) with two endpoints (81:00.0 and 81:00.1),
// each with error reporting at 0x100 and its reporting enables on.
constexpr int AER = 0x100;

struct pci_dev *build_aer_world(ktest *t)
{
    world = (fake_world *)kzalloc(sizeof(fake_world), GFP_KERNEL_CTX);
    KT_EXPECT(t, world != nullptr);
    if (!world)
        return nullptr;
    static const char *const names[] = {"fake-rp", "fake-ep0", "fake-ep1"};
    world->nfns = 3;
    for (int b = 0; b < 2; b++) {
        INIT_LIST_HEAD(&world->buses[b].devices);
        INIT_LIST_HEAD(&world->buses[b].children);
        world->buses[b].number = (unsigned char)(0x80 + b);
        world->buses[b].ops = &link_ops;
    }
    world->buses[1].self = &world->devs[0];
    world->buses[1].parent = &world->buses[0];
    world->devs[0].subordinate = &world->buses[1];
    for (int i = 0; i < 3; i++) {
        struct pci_dev *dev = &world->devs[i];
        fake_link_fn *f = &world->fns[i];
        struct pci_bus *bus = &world->buses[i ? 1 : 0];
        int type = i ? PCI_EXP_TYPE_ENDPOINT : PCI_EXP_TYPE_ROOT_PORT;
        f->busnr = bus->number;
        f->devfn = i ? (unsigned int)(i - 1) : 0;
        f->cfg[PCI_CAPABILITY_LIST] = XCAP;
        f->cfg[XCAP] = PCI_CAP_ID_EXP;
        u16 flags = (u16)(2 | (type << 4));
        f->cfg[XCAP + PCI_EXP_FLAGS] = (u8)flags;
        f->cfg[XCAP + PCI_EXP_DEVCTL] = 0xf;
        put32(f->cfg, AER, PCI_EXT_CAP_ID_ERR | (1 << 16));
        dev->bus = bus;
        dev->devfn = f->devfn;
        dev->pcie_cap = XCAP;
        dev->pcie_flags_reg = flags;
        dev->hdr_type = i ? PCI_HEADER_TYPE_NORMAL : PCI_HEADER_TYPE_BRIDGE;
        dev->cfg_size = 4096;
        dev->current_state = PCI_D0;
        dev->error_state = pci_channel_io_normal;
        atomic_set(&dev->enable_cnt, 1);
        dev->dev.init_name = names[i];
        mutex_init(&dev->dev.mutex);
        INIT_HLIST_HEAD(&dev->saved_cap_space);
        list_add_tail(&dev->bus_list, &bus->devices);
    }
    return world->devs;
}

void aer_source_search(ktest *t)
{
    struct pci_dev *d = build_aer_world(t);
    if (!d)
        return;
    u8 *rp = world->fns[0].cfg, *ep0 = world->fns[1].cfg, *ep1 = world->fns[2].cfg;
    (void)rp;
    struct row {
        const char *what;
        int severity;
        unsigned int id;
        bool multi, nosourceid;
        u32 ep0_status, ep0_mask, ep1_status;
        u8 ep1_devctl;
        int found[3]; // indexes into d, -1 ends
    } rows[] = {
        {"the ID names the function", AER_NONFATAL, 0x8100, false, false, 0, 0, 0x100000, 0xf, {1, -1}},
        {"bus 0 in the ID: status decides", AER_NONFATAL, 0x0000, false, false, 0, 0, 0x100000, 0xf, {2, -1}},
        {"several errors: ID and status", AER_NONFATAL, 0x8100, true, false, 0, 0, 0x100000, 0xf, {1, 2, -1}},
        {"source IDs ignored", AER_NONFATAL, 0x8100, false, true, 0, 0, 0x100000, 0xf, {2, -1}},
        {"a masked status hides", AER_CORRECTABLE, 0x0000, true, false, 0x1, 0x1, 0x40, 0xf, {2, -1}},
        {"reporting off hides", AER_NONFATAL, 0x0000, false, false, 0, 0, 0x100000, 0x0, {-1}},
    };
    for (const row &r : rows) {
        int st = r.severity == AER_CORRECTABLE ? PCI_ERR_COR_STATUS : PCI_ERR_UNCOR_STATUS;
        int mk = r.severity == AER_CORRECTABLE ? PCI_ERR_COR_MASK : PCI_ERR_UNCOR_MASK;
        memset(ep0 + AER + 4, 0, 24);
        memset(ep1 + AER + 4, 0, 24);
        put32(ep0, AER + st, r.ep0_status);
        put32(ep0, AER + mk, r.ep0_mask);
        put32(ep1, AER + st, r.ep1_status);
        ep1[XCAP + PCI_EXP_DEVCTL] = r.ep1_devctl;
        struct aer_err_info info = {};
        info.severity = r.severity;
        info.id = r.id;
        info.multi_error_valid = r.multi;
        bool any = find_source_device(&d[0], &info, r.nosourceid);
        int n = 0;
        while (n < 3 && r.found[n] >= 0)
            n++;
        KT_EXPECT_EQ(t, any, n > 0);
        if (info.error_dev_num != n) {
            ktest_fail(t, __FILE__, __LINE__, "%s: %d found, expected %d", r.what, info.error_dev_num, n);
            continue;
        }
        for (int i = 0; i < n; i++)
            if (info.dev[i] != &d[r.found[i]])
                ktest_fail(t, __FILE__, __LINE__, "%s: source %d is %s", r.what, i, dev_name(&info.dev[i]->dev));
    }

    // Two functions with the same non-fatal error: both are reported
    // before either is recovered (neither has a driver: recovery fails).
    ep1[XCAP + PCI_EXP_DEVCTL] = 0xf;
    put32(ep0, AER + PCI_ERR_UNCOR_STATUS, 0x100000);
    put32(ep1, AER + PCI_ERR_UNCOR_STATUS, 0x100000);
    struct aer_err_info info = {};
    info.severity = AER_NONFATAL;
    info.id = 0x8100;
    info.multi_error_valid = 1;
    KT_EXPECT(t, find_source_device(&d[0], &info, false));
    KT_EXPECT_EQ(t, info.error_dev_num, 2);
    ktest_util::capture cap;
    aer_process_err_devices(&info);
    const char *text = cap.finish();
    const char *second = strstr(text, "fake-ep1: PCIe Bus Error");
    const char *recovery = strstr(text, "AER: Device recovery");
    KT_EXPECT(t, strstr(text, "fake-ep0: PCIe Bus Error") && second && recovery && second < recovery);
    KT_EXPECT(t, strstr(text, "Error of this Agent(8100) is reported first"));
    kfree(world);
    world = nullptr;
}

// A test driver on the edu behind the first Root Port, voting as told.
struct aer_votes {
    pci_ers_result_t detected, mmio, slot;
    char calls[16];
    int ncalls;
    pci_channel_state_t state_seen;
    int detected_count;
};

aer_votes votes;

void note(char c)
{
    if (votes.ncalls < (int)sizeof(votes.calls) - 1)
        votes.calls[votes.ncalls++] = c;
}

pci_ers_result_t t_error_detected(struct pci_dev *, pci_channel_state_t state)
{
    note('E');
    votes.state_seen = state;
    votes.detected_count++;
    return votes.detected;
}
pci_ers_result_t t_mmio_enabled(struct pci_dev *)
{
    note('M');
    return votes.mmio;
}
pci_ers_result_t t_slot_reset(struct pci_dev *)
{
    note('S');
    return votes.slot;
}
void t_resume(struct pci_dev *) { note('R'); }

constexpr struct pci_error_handlers test_err_handler = [] {
    struct pci_error_handlers h{};
    h.error_detected = t_error_detected;
    h.mmio_enabled = t_mmio_enabled;
    h.slot_reset = t_slot_reset;
    h.resume = t_resume;
    return h;
}();

const struct pci_device_id aer_test_ids[] = {
    {.vendor = 0x1234, .device = 0x11e8, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID, .class_ = 0,
     .class_mask = 0, .driver_data = 0},
    {.vendor = 0x8086, .device = 0x10d3, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID, .class_ = 0,
     .class_mask = 0, .driver_data = 0},
    {},
};

int t_probe(struct pci_dev *dev, const struct pci_device_id *) { return pci_enable_device(dev); }
void t_remove(struct pci_dev *dev) { pci_disable_device(dev); }

constinit struct pci_driver aer_test_driver = [] {
    struct pci_driver d{};
    d.name = "pcie_aer_test";
    d.id_table = aer_test_ids;
    d.probe = t_probe;
    d.remove = t_remove;
    d.err_handler = &test_err_handler;
    return d;
}();

// One firmware report, run to its end.
const char *recover_once(unsigned int bus, unsigned int slot, int severity, struct aer_capability_regs *regs)
{
    votes.ncalls = 0;
    memset(votes.calls, 0, sizeof(votes.calls));
    ktest_util::capture cap;
    aer_recover_queue(0, bus, PCI_DEVFN(slot, 0), severity, regs);
    flush_scheduled_work();
    return cap.finish();
}

void aer_firmware_recovery(ktest *t)
{
    struct pci_dev *edu = get_dev(t, 0x01, 0, 0);
    struct pci_dev *nic = get_dev(t, 0x04, 0, 0);
    if (!edu || !nic) {
        pci_dev_put(edu);
        pci_dev_put(nic);
        return;
    }
    struct aer_capability_regs regs = {};
    regs.uncor_status = 0x100000;
    regs.cor_status = 0x1;

    constexpr pci_ers_result_t CAN = PCI_ERS_RESULT_CAN_RECOVER, RESET = PCI_ERS_RESULT_NEED_RESET,
                               DISC = PCI_ERS_RESULT_DISCONNECT, REC = PCI_ERS_RESULT_RECOVERED;
    // The edu is alone below a Root Port; the e1000e below a switch's
    // Downstream Port.  Both carry the test driver.
    struct row {
        unsigned int bus, slot; // the reporting function
        int severity;
        pci_ers_result_t detected, mmio, slot_vote;
        const char *calls;
        pci_channel_state_t state;
        bool success;
    } rows[] = {
        {0x01, 0, AER_NONFATAL, CAN, REC, REC, "EMR", pci_channel_io_normal, true},
        {0x01, 0, AER_NONFATAL, RESET, REC, REC, "ESR", pci_channel_io_normal, true},
        {0x01, 0, AER_NONFATAL, CAN, RESET, REC, "EMSR", pci_channel_io_normal, true},
        {0x01, 0, AER_NONFATAL, CAN, RESET, DISC, "EMS", pci_channel_io_normal, false},
        {0x01, 0, AER_NONFATAL, DISC, REC, REC, "E", pci_channel_io_normal, false},
        {0x01, 0, AER_CORRECTABLE, CAN, REC, REC, "EMR", pci_channel_io_normal, true},
        // Fatal: frozen, and the Root Port's secondary link is reset.
        {0x01, 0, AER_FATAL, CAN, REC, REC, "EMR", pci_channel_io_frozen, true},
        // A bridge reports for what is below it.  The Downstream Port's
        // link can be reset; an Upstream Port's cannot.
        {0x03, 0, AER_FATAL, CAN, REC, REC, "EMR", pci_channel_io_frozen, true},
        {0x02, 0, AER_FATAL, CAN, REC, REC, "E", pci_channel_io_frozen, false},
    };

    KT_EXPECT_EQ(t, pci_register_driver(&aer_test_driver), 0);
    KT_EXPECT(t, edu->driver == &aer_test_driver);
    KT_EXPECT(t, nic->driver == &aer_test_driver);
    for (const row &r : rows) {
        struct pci_dev *dev = get_dev(t, r.bus, r.slot, 0);
        if (!dev)
            continue;
        votes.detected = r.detected;
        votes.mmio = r.mmio;
        votes.slot = r.slot_vote;
        // A link reset loses the configuration below it; the test puts it
        // back for the cases that follow.
        pci_save_state(edu);
        pci_save_state(nic);
        const char *text = recover_once(r.bus, r.slot, r.severity, &regs);
        if (strcmp(votes.calls, r.calls))
            ktest_fail(t, __FILE__, __LINE__, "%s severity %d: calls \"%s\", expected \"%s\"", pci_name(dev),
                       r.severity, votes.calls, r.calls);
        KT_EXPECT_EQ(t, votes.state_seen, r.state);
        const char *outcome = r.success ? "AER: Device recovery successful" : "AER: Device recovery failed";
        if (!strstr(text, outcome))
            ktest_fail(t, __FILE__, __LINE__, "%s severity %d: no \"%s\" in:\n%s", pci_name(dev), r.severity,
                       outcome, text);
        KT_EXPECT_EQ(t, dev->error_state, r.success ? (pci_channel_state_t)pci_channel_io_normal : r.state);
        pci_restore_state(edu);
        pci_restore_state(nic);
        dev->error_state = edu->error_state = nic->error_state = pci_channel_io_normal;
        pci_dev_put(dev);
    }

    // Eighteen reports while recovery is held up: the ring keeps sixteen,
    // the work may already have taken one; the rest are dropped with a
    // message, and each kept report is recovered once.
    {
        votes.detected = CAN;
        votes.mmio = REC;
        votes.detected_count = 0;
        ktest_util::capture cap;
        device_lock(&edu->dev);
        for (int i = 0; i < 18; i++)
            aer_recover_queue(0, 0x01, PCI_DEVFN(0, 0), AER_NONFATAL, &regs);
        device_unlock(&edu->dev);
        flush_scheduled_work();
        const char *text = cap.finish();
        int dropped = 0;
        for (const char *p = text; (p = strstr(p, "AER recover: Buffer overflow when recovering AER for 0000:01:00:0"));
             p++)
            dropped++;
        KT_EXPECT(t, dropped >= 1 && dropped <= 2);
        KT_EXPECT_EQ(t, votes.detected_count, 18 - dropped);
    }

    pci_unregister_driver(&aer_test_driver);

    // Without a driver that knows recovery the subtree cannot recover:
    // nothing beyond the first step is sent.
    {
        votes.ncalls = 0;
        pci_save_state(edu);
        const char *text = recover_once(0x01, 0, AER_FATAL, &regs);
        KT_EXPECT(t, strstr(text, "AER: Device recovery failed"));
        KT_EXPECT_EQ(t, votes.ncalls, 0);
        pci_restore_state(edu);
        edu->error_state = pci_channel_io_normal;
    }

    // A report for a function that does not exist.
    {
        ktest_util::capture cap;
        aer_recover_queue(0, 0x1e, PCI_DEVFN(0x1f, 7), AER_NONFATAL, &regs);
        flush_scheduled_work();
        KT_EXPECT(t, strstr(cap.finish(), "AER recover: Can not find pci_dev for 0000:1e:1f:7"));
    }
    pci_dev_put(edu);
    pci_dev_put(nic);
}

// ---- reset

// A reset of the edu alone behind a Root Port goes through the port's
// secondary bus; its saved configuration is back afterwards, while a
// register nobody saves (the MSI address) shows the reset happened.
void reset_behind_root_port(ktest *t)
{
    struct pci_dev *edu = get_dev(t, 0x01, 0, 0);
    if (!edu)
        return;
    constexpr int msi_addr = 0x44;
    u16 cmd = 0;
    u32 bar0 = 0;
    KT_EXPECT_EQ(t, pci_enable_device(edu), 0);
    pci_set_master(edu);
    pci_write_config_byte(edu, PCI_INTERRUPT_LINE, 0x5a);
    pci_write_config_byte(edu, PCI_CACHE_LINE_SIZE, 0x10);
    pci_read_config_word(edu, PCI_COMMAND, &cmd);
    pci_read_config_dword(edu, PCI_BASE_ADDRESS_0, &bar0);
    pci_write_config_dword(edu, msi_addr, 0xfee00000);

    KT_EXPECT_EQ(t, pci_probe_reset_function(edu), 0);
    KT_EXPECT_EQ(t, pci_reset_function(edu), 0);

    u8 line = 0, lat = 0;
    u16 cmd2 = 0;
    u32 bar2 = 0, msi = 0;
    pci_read_config_byte(edu, PCI_INTERRUPT_LINE, &line);
    pci_read_config_byte(edu, PCI_CACHE_LINE_SIZE, &lat);
    pci_read_config_word(edu, PCI_COMMAND, &cmd2);
    pci_read_config_dword(edu, PCI_BASE_ADDRESS_0, &bar2);
    pci_read_config_dword(edu, msi_addr, &msi);
    KT_EXPECT_EQ(t, line, 0x5a);
    KT_EXPECT_EQ(t, lat, 0x10);
    KT_EXPECT_EQ(t, cmd2, cmd);
    KT_EXPECT_EQ(t, bar2, bar0);
    KT_EXPECT_EQ(t, msi, 0);
    pci_disable_device(edu);
    pci_dev_put(edu);
}

} // namespace

KTEST_SUITE(pcie_port, KTEST_CASE(ports_bind_with_services), KTEST_CASE(service_drivers_match),
            KTEST_CASE(service_binding_and_relay));
KTEST_SUITE(pcie_aspm, KTEST_CASE(aspm_policy_file), KTEST_CASE(aspm_links_by_latency),
            KTEST_CASE(aspm_switch_allowance), KTEST_CASE(aspm_old_endpoint));
KTEST_SUITE(pcie_aer, KTEST_CASE(aer_helpers), KTEST_CASE(aer_vote_merging), KTEST_CASE(aer_report_texts),
            KTEST_CASE(aer_source_search), KTEST_CASE(aer_firmware_recovery));
KTEST_SUITE(pcie_reset, KTEST_CASE(reset_behind_root_port));
