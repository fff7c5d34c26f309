// The CompactPCI hot-swap engine with the polled test controller
// ("cpci_test") over boards on the software PCI bus.  A board is a
// function with the Hot Swap capability whose register clears INS and EXT
// when they are written with ones, as the hardware does; the suite plays
// the board's events by setting those bits, and watches the engine through
// the slots' files, the board's register and the controller's power bytes.
#include <tovix/delay.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/interrupt.h>
#include <tovix/kmod.h>
#include <tovix/ktest.h>
#include <tovix/list.h>
#include <tovix/module.h>
#include <tovix/kstrtox.h>
#include <tovix/pci.h>
#include <tovix/pci_hotplug_cpci.h>
#include <tovix/pci_swbus.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>

#include "../../../drivers/pci/hotplug/cpci_hotplug.h"
#include "../../modules/cpci_test.h"
#include "../capture.h"
#include "../fs/sysfs_mount.h"
#include "../irq/irq_ktest_util.h"

namespace {

constexpr int HS_CAP = 0x40;
constexpr int HS_CSR = HS_CAP + 2;

// Writes to the Hot Swap register: INS and EXT clear on a one, the rest
// keeps what is written.
bool hs_write(unsigned int, u8 *cfg, int where, int size, u32 val, void *)
{
    if (where > HS_CSR + 1 || where + size <= HS_CSR)
        return false;
    for (int i = 0; i < size; i++) {
        const int off = where + i;
        const u8 b = (u8)(val >> (8 * i));
        if (off == HS_CSR)
            cfg[off] = (u8)((cfg[off] & 0xc0 & ~b) | (b & 0x3f));
        else
            cfg[off] = b;
    }
    return true;
}

const struct pci_swbus_hooks hs_hooks = {hs_write, nullptr};

// A board with one 4 KiB memory BAR and the Hot Swap capability, its
// register starting at `csr`.
void board_config(u8 *cfg, u16 csr)
{
    memset(cfg, 0, 256);
    pci_swbus_cfg_put(cfg, PCI_VENDOR_ID, 2, 0x1b36);
    pci_swbus_cfg_put(cfg, PCI_DEVICE_ID, 2, 0x7e58);
    pci_swbus_cfg_put(cfg, PCI_CLASS_REVISION, 4, 0xff000000);
    pci_swbus_cfg_put(cfg, PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
    pci_swbus_cfg_put(cfg, PCI_BASE_ADDRESS_0, 4, PCI_SWBUS_BAR_MEM32(0x1000));
    cfg[PCI_CAPABILITY_LIST] = HS_CAP;
    cfg[HS_CAP] = PCI_CAP_ID_CHSWP;
    pci_swbus_cfg_put(cfg, HS_CSR, 2, csr);
}

// Puts a board in slot `dev` (function 0), not enumerated; the events in
// `csr` are raised only once its register behaves.
bool insert_board(unsigned int dev, u16 csr)
{
    u8 cfg[256];
    board_config(cfg, (u16)(csr & ~(HS_CSR_INS | HS_CSR_EXT)));
    if (pci_swbus_insert_function(PCI_DEVFN(dev, 0), cfg, sizeof(cfg)))
        return false;
    pci_swbus_set_hooks(PCI_DEVFN(dev, 0), &hs_hooks, nullptr);
    pci_swbus_poke(PCI_DEVFN(dev, 0), HS_CSR, 2, csr);
    return true;
}

u16 csr_of(unsigned int dev) { return (u16)pci_swbus_peek(PCI_DEVFN(dev, 0), HS_CSR, 2); }

void raise(unsigned int dev, u16 bits)
{
    pci_swbus_poke(PCI_DEVFN(dev, 0), HS_CSR, 2, csr_of(dev) | bits);
}

// Waits for a condition the engine's thread brings about; the bound only
// means "hung".
template <class F>
bool wait_until(F cond)
{
    for (int i = 0; i < 3000; i++) {
        if (cond())
            return true;
        msleep(10);
    }
    return cond();
}

long slot_file(sysfs_mount &sys, unsigned int dev, const char *file)
{
    char path[64], buf[32];
    snprintf(path, sizeof(path), "bus/pci/slots/00:%02x/%s", dev, file);
    if (sys.read(path, buf, sizeof(buf)) <= 0)
        return -1;
    long v = -1;
    if (kstrtol(strim(buf), 10, &v))
        return -1;
    return v;
}

// The engine has done with an insertion: adapter present, LED off.
bool configured(sysfs_mount &sys, unsigned int dev)
{
    return slot_file(sys, dev, "adapter") == 1 && !(csr_of(dev) & HS_CSR_LOO);
}

unsigned int devices_in_slot(unsigned int dev)
{
    struct pci_bus *bus = pci_swbus_bus();
    unsigned int n = 0;
    struct pci_dev *pdev;
    down_read(&pci_bus_sem);
    list_for_each_entry(pdev, &bus->devices, bus_list)
        n += PCI_SLOT(pdev->devfn) == dev;
    up_read(&pci_bus_sem);
    return n;
}

// The test controller registered, with slots first..last on the software
// bus; taken down again (thread, slots, controller) at the end of scope.
struct rig {
    struct cpci_test_board *board = nullptr;
    struct cpci_hp_controller *ctrl = nullptr;
    cpci_test_controller_fn *get = nullptr;
    bool ok = false;

    rig(ktest *t, u8 first, u8 last, bool with_bus = true)
    {
        KT_EXPECT_EQ(t, request_module("cpci_test"), 0);
        get = reinterpret_cast<cpci_test_controller_fn *>(__symbol_get("cpci_test_controller"));
        KT_EXPECT(t, get != nullptr);
        if (!get)
            return;
        ctrl = get(&board);
        board->bus = pci_swbus_bus();
        board->first = first;
        board->last = last;
        KT_EXPECT_EQ(t, cpci_hp_register_controller(ctrl), 0);
        if (with_bus)
            KT_EXPECT_EQ(t, cpci_hp_register_bus(board->bus, first, last), 0);
        ok = board->bus != nullptr;
    }
    ~rig()
    {
        if (!get)
            return;
        cpci_hp_stop();
        cpci_hp_unregister_controller(ctrl);
        __symbol_put("cpci_test_controller");
    }
};

int noop(void) { return 0; }
int noop_check(void *) { return 0; }

// The Hot Swap register as the engine reads and writes it: events that are
// not being acknowledged survive every write (INS and EXT clear when
// written with ones), and a function without the capability answers
// "nothing there".
void swb_cpci_hs_register(ktest *t)
{
    enum op { LED_ON, LED_OFF, CLEAR_INS, CHECK_EXT, CLEAR_EXT, GET_ATTN, SET_ATTN, CLR_ATTN, GET_CSR };
    constexpr u16 INS = HS_CSR_INS, EXT = HS_CSR_EXT, LOO = HS_CSR_LOO;
    struct {
        op what;
        u16 before;
        int expect;
        u16 after;
    } cases[] = {
        {LED_ON, INS | EXT, 0, INS | EXT | LOO},   // the LED, not the pending events
        {LED_ON, LOO | EXT, 0, LOO | EXT},
        {LED_OFF, LOO | EXT, 0, EXT},
        {LED_OFF, INS, 0, INS},
        {CLEAR_INS, INS | EXT | LOO, 1, EXT | LOO}, // INS acknowledged, EXT kept
        {CLEAR_INS, EXT, 0, EXT},
        {CHECK_EXT, EXT | INS, 1, EXT | INS},
        {CHECK_EXT, INS, 0, INS},
        {CLEAR_EXT, INS | EXT, 0, INS},            // EXT acknowledged, INS kept
        {CLEAR_EXT, LOO, 0, LOO},
        {GET_ATTN, LOO, 1, LOO},
        {GET_ATTN, INS | EXT, 0, INS | EXT},
        {SET_ATTN, EXT, 1, EXT | LOO},
        {CLR_ATTN, LOO | INS, 1, INS},
        {GET_CSR, LOO | 0x0002, LOO | 0x0002, LOO | 0x0002},
    };
    struct pci_bus *bus = pci_swbus_bus();
    struct slot s = {};
    s.number = 4;
    s.devfn = PCI_DEVFN(4, 0);
    s.bus = bus;
    for (auto &c : cases) {
        KT_EXPECT(t, insert_board(4, c.before));
        int got = -100;
        switch (c.what) {
        case LED_ON: got = cpci_led_on(&s); break;
        case LED_OFF: got = cpci_led_off(&s); break;
        case CLEAR_INS: got = cpci_check_and_clear_ins(&s); break;
        case CHECK_EXT: got = cpci_check_ext(&s); break;
        case CLEAR_EXT: got = cpci_clear_ext(&s); break;
        case GET_ATTN: got = cpci_get_attention_status(&s); break;
        case SET_ATTN: got = cpci_set_attention_status(&s, 1); break;
        case CLR_ATTN: got = cpci_set_attention_status(&s, 0); break;
        case GET_CSR: got = cpci_get_hs_csr(&s); break;
        }
        if (got != c.expect || csr_of(4) != c.after)
            ktest_fail(t, __FILE__, __LINE__, "op %d on %#x: %d and %#x, not %d and %#x", c.what, c.before, got,
                       csr_of(4), c.expect, c.after);
        pci_swbus_remove_function(PCI_DEVFN(4, 0));
    }
    // No capability, and no function at all.
    u8 cfg[256];
    board_config(cfg, 0);
    cfg[PCI_CAPABILITY_LIST] = 0;
    KT_EXPECT_EQ(t, pci_swbus_insert_function(PCI_DEVFN(4, 0), cfg, sizeof(cfg)), 0);
    for (int pass = 0; pass < 2; pass++) {
        KT_EXPECT_EQ(t, cpci_led_on(&s), -ENODEV);
        KT_EXPECT_EQ(t, cpci_led_off(&s), -ENODEV);
        KT_EXPECT_EQ(t, cpci_clear_ext(&s), -ENODEV);
        KT_EXPECT_EQ(t, cpci_check_and_clear_ins(&s), 0);
        KT_EXPECT_EQ(t, cpci_check_ext(&s), 0);
        KT_EXPECT_EQ(t, cpci_get_attention_status(&s), 0);
        KT_EXPECT_EQ(t, cpci_get_hs_csr(&s), 0xffff);
        pci_swbus_remove_function(PCI_DEVFN(4, 0));
    }
}

void swb_cpci_registration(ktest *t)
{
    static struct cpci_hp_controller_ops no_irq_ops = {noop, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    static struct cpci_hp_controller_ops half_irq_ops = {noop, noop, nullptr, nullptr, nullptr, nullptr, nullptr};
    static struct cpci_hp_controller_ops irq_ops = {nullptr, noop, noop, noop_check, nullptr, nullptr, nullptr};
    static struct cpci_hp_controller_ops no_query_ops = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    static struct cpci_hp_controller_ops shared_no_check = {nullptr, noop, noop, nullptr, nullptr, nullptr, nullptr};
    static char name[] = "swb_cpci";
    struct {
        const char *what;
        struct cpci_hp_controller ctrl;
        bool null_ctrl;
        int expect;
    } cases[] = {
        {"no controller", {}, true, -EINVAL},
        {"no operations", {0, 0, name, nullptr, name, nullptr}, false, -EINVAL},
        {"interrupt without disable_irq", {10, 0, name, nullptr, name, &half_irq_ops}, false, -EINVAL},
        {"interrupt without either", {10, 0, name, nullptr, name, &no_irq_ops}, false, -EINVAL},
        {"polled without query_enum", {0, 0, name, nullptr, name, &no_query_ops}, false, -EINVAL},
        {"shared without check_irq", {10, IRQ_REQ_SHARED, name, nullptr, name, &shared_no_check}, false, -EINVAL},
        {"interrupt that cannot be had", {100000, 0, name, nullptr, name, &irq_ops}, false, -ENODEV},
    };
    ktest_util::capture cap;
    for (auto &c : cases) {
        int rc = cpci_hp_register_controller(c.null_ctrl ? nullptr : &c.ctrl);
        if (rc != c.expect)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, not %d", c.what, rc, c.expect);
        if (!rc)
            cpci_hp_unregister_controller(&c.ctrl);
    }
    KT_EXPECT(t, strstr(cap.finish(), "cpci_hotplug: Can't get irq 100000 for the hotplug cPCI controller\n"));

    // Nothing registered: every entry point but registration refuses.
    struct pci_bus *bus = pci_swbus_bus();
    KT_EXPECT_EQ(t, cpci_hp_unregister_controller(nullptr), -ENODEV);
    KT_EXPECT_EQ(t, cpci_hp_start(), -ENODEV);
    KT_EXPECT_EQ(t, cpci_hp_stop(), -ENODEV);
    KT_EXPECT_EQ(t, cpci_hp_register_bus(bus, 4, 5), -ENODEV);
    KT_EXPECT_EQ(t, cpci_hp_unregister_bus(bus), -1);

    // One controller at a time; without slots it cannot start.
    rig r(t, 4, 5, false);
    if (!r.ok)
        return;
    struct cpci_hp_controller second = {0, 0, name, nullptr, name, &no_irq_ops};
    KT_EXPECT_EQ(t, cpci_hp_register_controller(&second), -1);
    KT_EXPECT_EQ(t, cpci_hp_register_bus(nullptr, 4, 5), -ENODEV);
    KT_EXPECT_EQ(t, cpci_hp_start(), -ENODEV);
    KT_EXPECT_EQ(t, cpci_hp_unregister_bus(bus), -1);
}

// A bus whose slots are all empty.
int empty_read(struct pci_bus *, unsigned int, int, int size, u32 *val)
{
    *val = size == 4 ? ~0u : (1u << (8 * size)) - 1;
    return PCIBIOS_SUCCESSFUL;
}
int empty_write(struct pci_bus *, unsigned int, int, int, u32) { return PCIBIOS_SUCCESSFUL; }
struct pci_ops empty_ops = {empty_read, empty_write};

void swb_cpci_slot_names(ktest *t)
{
    rig r(t, 8, 10, false);
    if (!r.ok)
        return;
    // A bus of its own numbered 0x12: slot names carry the bus number.
    static struct pci_bus bus12;
    memset(&bus12, 0, sizeof(bus12));
    INIT_LIST_HEAD(&bus12.devices);
    INIT_LIST_HEAD(&bus12.slots);
    INIT_LIST_HEAD(&bus12.children);
    INIT_LIST_HEAD(&bus12.node);
    bus12.number = 0x12;
    bus12.ops = &empty_ops;
    r.board->power[9] = 1;
    sysfs_mount sys;
    KT_EXPECT(t, sys.mnt != nullptr);
    if (!sys.mnt)
        return;
    KT_EXPECT_EQ(t, cpci_hp_register_bus(&bus12, 8, 10), 0);
    char buf[16];
    struct {
        const char *path;
        const char *text; // null: absent
    } files[] = {
        {"bus/pci/slots/12:08/power", "0\n"},
        {"bus/pci/slots/12:09/power", "1\n"},      // from the controller's get_power
        {"bus/pci/slots/12:0a/attention", "0\n"},  // no board, no LED
        {"bus/pci/slots/12:0a/adapter", "0\n"},
        {"bus/pci/slots/12:0a/latch", "0\n"},
        {"bus/pci/slots/12:07/power", nullptr},
        {"bus/pci/slots/12:0b/power", nullptr},
        {"bus/pci/slots/12:0a/test", nullptr},
    };
    for (auto &f : files) {
        ssize_t n = sys.read(f.path, buf, sizeof(buf));
        if (f.text ? (n <= 0 || strcmp(buf, f.text)) : n >= 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: %zd \"%s\"", f.path, n, n > 0 ? buf : "");
    }
    // A range running into a taken slot: the slots before it stay, the
    // error comes back.
    ktest_util::capture cap;
    KT_EXPECT_EQ(t, cpci_hp_register_bus(&bus12, 6, 9), -EBUSY);
    KT_EXPECT(t, strstr(cap.finish(), "cpci_hotplug: pci_hp_register failed with error -16\n"));
    KT_EXPECT(t, sys.read("bus/pci/slots/12:06/power", buf, sizeof(buf)) > 0);
    KT_EXPECT(t, sys.read("bus/pci/slots/12:07/power", buf, sizeof(buf)) > 0);
    // Unregistering the bus takes every one of its slots away.
    KT_EXPECT_EQ(t, cpci_hp_unregister_bus(&bus12), 0);
    const char *gone[] = {"bus/pci/slots/12:06/power", "bus/pci/slots/12:07/power", "bus/pci/slots/12:08/power",
                          "bus/pci/slots/12:0a/power"};
    for (const char *g : gone)
        KT_EXPECT_EQ(t, sys.read(g, buf, sizeof(buf)), -ENOENT);
    KT_EXPECT_EQ(t, cpci_hp_unregister_bus(&bus12), -1);
}

// Runs first of the cases that start the engine: only the first start of a
// boot clears INS left pending from before.
void swb_cpci_insertion(ktest *t)
{
    // Slot 6 holds a board enumerated before the engine started, its INS
    // still pending; slot 4 gets a board once the engine runs.
    u8 cfg[256];
    board_config(cfg, HS_CSR_LOO);
    struct pci_dev *early = pci_swbus_add_function(PCI_DEVFN(6, 0), cfg, sizeof(cfg));
    KT_EXPECT(t, !IS_ERR(early));
    pci_swbus_set_hooks(PCI_DEVFN(6, 0), &hs_hooks, nullptr);
    raise(6, HS_CSR_INS);
    {
        rig r(t, 4, 6);
        sysfs_mount sys;
        if (!r.ok || !sys.mnt || IS_ERR(early)) {
            KT_EXPECT(t, sys.mnt != nullptr);
            pci_swbus_remove_function(PCI_DEVFN(6, 0));
            return;
        }
        ktest_util::capture cap;
        KT_EXPECT_EQ(t, cpci_hp_start(), 0);
        KT_EXPECT_EQ(t, cpci_hp_start(), -EBUSY);
        KT_EXPECT_EQ(t, csr_of(6) & HS_CSR_INS, 0);
        KT_EXPECT_EQ(t, slot_file(sys, 6, "adapter"), 1);
        KT_EXPECT_EQ(t, slot_file(sys, 6, "latch"), 1);
        KT_EXPECT_EQ(t, slot_file(sys, 6, "attention"), 1);
        KT_EXPECT_EQ(t, slot_file(sys, 4, "adapter"), 0);

        // A board pushed into slot 4: configured (BAR placed), LED off.
        KT_EXPECT(t, insert_board(4, HS_CSR_INS | HS_CSR_LOO));
        KT_EXPECT(t, wait_until([&] { return configured(sys, 4); }));
        struct pci_dev *dev = pci_swbus_get_dev(PCI_DEVFN(4, 0));
        KT_EXPECT(t, dev && dev->resource[0].parent && dev->vendor == 0x1b36);
        KT_EXPECT_EQ(t, csr_of(4) & HS_CSR_INS, 0);
        KT_EXPECT_EQ(t, slot_file(sys, 4, "latch"), 1);
        KT_EXPECT_EQ(t, slot_file(sys, 4, "attention"), 0);

        // ENUM# again for the same insertions: nothing is configured twice.
        raise(4, HS_CSR_INS);
        raise(6, HS_CSR_INS);
        KT_EXPECT(t, wait_until([] { return !(csr_of(4) & HS_CSR_INS) && !(csr_of(6) & HS_CSR_INS); }));
        KT_EXPECT_EQ(t, devices_in_slot(4), 1);
        KT_EXPECT_EQ(t, devices_in_slot(6), 1);
        struct pci_dev *again = pci_swbus_get_dev(PCI_DEVFN(4, 0));
        KT_EXPECT(t, again == dev);
        pci_dev_put(again);
        pci_dev_put(dev);
        KT_EXPECT_EQ(t, cpci_hp_stop(), 0);
        const char *log = cap.finish();
        KT_EXPECT(t, strstr(log, "cpci_hotplug: slot 00:04 already inserted\n"));
        KT_EXPECT(t, strstr(log, "cpci_hotplug: slot 00:06 already inserted\n"));
        // The attention file drives the LED.
        KT_EXPECT_EQ(t, sys.write("bus/pci/slots/00:04/attention", "1"), 1);
        KT_EXPECT_EQ(t, csr_of(4) & HS_CSR_LOO, HS_CSR_LOO);
        KT_EXPECT_EQ(t, sys.write("bus/pci/slots/00:04/attention", "0"), 1);
        KT_EXPECT_EQ(t, csr_of(4) & HS_CSR_LOO, 0);
    }
    pci_swbus_remove_function(PCI_DEVFN(4, 0));
    pci_swbus_remove_function(PCI_DEVFN(6, 0));
}

// A board configured in slot 4, the engine running.
struct running {
    rig r;
    sysfs_mount sys;
    bool ok = false;
    running(ktest *t) : r(t, 4, 5)
    {
        if (!r.ok || !sys.mnt)
            return;
        KT_EXPECT_EQ(t, cpci_hp_start(), 0);
        KT_EXPECT(t, insert_board(4, HS_CSR_INS | HS_CSR_LOO));
        ok = wait_until([this] { return configured(sys, 4); });
        KT_EXPECT(t, ok);
    }
};

void swb_cpci_extract_power_off(ktest *t)
{
    {
        running run(t);
        if (!run.ok) {
            pci_swbus_remove_function(PCI_DEVFN(4, 0));
            return;
        }
        sysfs_mount &sys = run.sys;
        // The ejector opens: the latch goes, the board stays until user
        // space acts.
        raise(4, HS_CSR_EXT);
        KT_EXPECT(t, wait_until([&] { return slot_file(sys, 4, "latch") == 0; }));
        KT_EXPECT_EQ(t, devices_in_slot(4), 1);
        KT_EXPECT_EQ(t, slot_file(sys, 4, "adapter"), 1);
        const int calls = atomic_read(&run.r.board->set_power_calls);

        KT_EXPECT_EQ(t, sys.write("bus/pci/slots/00:04/power", "0"), 1);
        KT_EXPECT_EQ(t, devices_in_slot(4), 0);
        KT_EXPECT(t, pci_swbus_get_dev(PCI_DEVFN(4, 0)) == nullptr);
        KT_EXPECT_EQ(t, csr_of(4) & (HS_CSR_EXT | HS_CSR_LOO), HS_CSR_LOO);
        KT_EXPECT_EQ(t, atomic_read(&run.r.board->set_power_calls), calls + 1);
        KT_EXPECT_EQ(t, run.r.board->last_power_slot, 4);
        KT_EXPECT_EQ(t, run.r.board->last_power_value, 0);
        KT_EXPECT_EQ(t, slot_file(sys, 4, "power"), 0);
        KT_EXPECT_EQ(t, slot_file(sys, 4, "adapter"), 0);
        KT_EXPECT_EQ(t, slot_file(sys, 4, "attention"), 1);

        // Nothing left to disable; powering up asks the controller.
        ktest_util::capture cap;
        KT_EXPECT_EQ(t, sys.write("bus/pci/slots/00:04/power", "0"), -ENODEV);
        const char *log = cap.finish();
        KT_EXPECT(t, strstr(log, "cpci_hotplug: No device for slot 04\n"));
        KT_EXPECT(t, strstr(log, "cpci_hotplug: disable_slot - could not unconfigure slot 00:04\n"));
        KT_EXPECT_EQ(t, sys.write("bus/pci/slots/00:04/power", "1"), 1);
        KT_EXPECT_EQ(t, run.r.board->last_power_value, 1);
        KT_EXPECT_EQ(t, slot_file(sys, 4, "power"), 1);

        // The same board pushed back in is configured anew.
        raise(4, HS_CSR_INS);
        KT_EXPECT(t, wait_until([&] { return configured(sys, 4); }));
        KT_EXPECT_EQ(t, devices_in_slot(4), 1);
        KT_EXPECT_EQ(t, slot_file(sys, 4, "latch"), 1);
    }
    pci_swbus_remove_function(PCI_DEVFN(4, 0));
}

void swb_cpci_improper_removal(ktest *t)
{
    {
        running run(t);
        if (!run.ok) {
            pci_swbus_remove_function(PCI_DEVFN(4, 0));
            return;
        }
        sysfs_mount &sys = run.sys;
        ktest_util::capture cap;
        raise(4, HS_CSR_EXT);
        KT_EXPECT(t, wait_until([&] { return slot_file(sys, 4, "latch") == 0; }));
        // Pulled without a disable: its space reads all ones.
        pci_swbus_extract_function(PCI_DEVFN(4, 0));
        KT_EXPECT(t, wait_until([&] { return slot_file(sys, 4, "adapter") == 0; }));
        KT_EXPECT_EQ(t, cpci_hp_stop(), 0);
        const char *log = cap.finish();
        KT_EXPECT(t, strstr(log, "cpci_hotplug: card in slot 00:04 was improperly removed\n"));
        // With that the last pending extraction, ENUM# has no source left.
        KT_EXPECT(t, strstr(log, "cpci_hotplug: cannot find ENUM# source, shutting down\n"));
    }
    // The pulled board's device is still known to the PCI core.
    pci_swbus_remove_function(PCI_DEVFN(4, 0));
}

// A slot the controller fails to power off: the error comes back to the
// writer, the board's functions are gone and its LED on, but the adapter
// stays and the extraction stays pending until the board is pulled.
void swb_cpci_power_off_fails(ktest *t)
{
    {
        running run(t);
        if (!run.ok) {
            pci_swbus_remove_function(PCI_DEVFN(4, 0));
            return;
        }
        sysfs_mount &sys = run.sys;
        raise(4, HS_CSR_EXT);
        KT_EXPECT(t, wait_until([&] { return slot_file(sys, 4, "latch") == 0; }));
        run.r.board->set_power_error = -EIO;
        KT_EXPECT_EQ(t, sys.write("bus/pci/slots/00:04/power", "0"), -EIO);
        KT_EXPECT_EQ(t, devices_in_slot(4), 0);
        KT_EXPECT_EQ(t, csr_of(4) & (HS_CSR_EXT | HS_CSR_LOO), HS_CSR_LOO);
        KT_EXPECT_EQ(t, slot_file(sys, 4, "adapter"), 1);
        ktest_util::capture cap;
        pci_swbus_extract_function(PCI_DEVFN(4, 0));
        KT_EXPECT(t, wait_until([&] { return slot_file(sys, 4, "adapter") == 0; }));
        KT_EXPECT_EQ(t, cpci_hp_stop(), 0);
        KT_EXPECT(t, strstr(cap.finish(), "cpci_hotplug: card in slot 00:04 was improperly removed\n"));
    }
    pci_swbus_remove_function(PCI_DEVFN(4, 0));
}

void swb_cpci_spurious_enum(ktest *t)
{
    rig r(t, 4, 5);
    if (!r.ok)
        return;
    ktest_util::capture cap;
    atomic_set(&r.board->spurious_enum, 1);
    KT_EXPECT_EQ(t, cpci_hp_start(), 0);
    KT_EXPECT(t, wait_until([&] { return atomic_read(&r.board->query_calls) >= 1; }));
    // The scan that follows the assertion finishes before the thread stops.
    KT_EXPECT_EQ(t, cpci_hp_stop(), 0);
    const char *log = cap.finish();
    KT_EXPECT(t, strstr(log, "cpci_hotplug: cannot find ENUM# source, shutting down\n"));
    KT_EXPECT(t, !strstr(log, "improperly removed"));
    // Stopped, it starts again.
    atomic_set(&r.board->spurious_enum, 0);
    KT_EXPECT_EQ(t, cpci_hp_start(), 0);
    KT_EXPECT_EQ(t, cpci_hp_stop(), 0);
}

// A controller with an ENUM# interrupt, on a line of its own the suite
// raises; the line is shared, so check_irq decides whether it was ours.
struct irq_board {
    atomic_t enables, disables, checks;
    bool ours;
} ib;

int ib_enable(void)
{
    atomic_inc(&ib.enables);
    return 0;
}
int ib_disable(void)
{
    atomic_inc(&ib.disables);
    return 0;
}
int ib_check(void *dev_id)
{
    atomic_inc(&ib.checks);
    return dev_id == &ib && ib.ours;
}

void raise_enum(unsigned int irq)
{
    irqtest::root_stalled s;
    generic_handle_irq(irq);
}

void swb_cpci_enum_interrupt(ktest *t)
{
    irqtest::test_irq line(t);
    if (!line.ok())
        return;
    irq_set_chip_and_handler(line.irq(), &dummy_irq_chip, handle_simple_irq);
    irq_modify_status(line.irq(), IRQ_NOREQUEST, 0);
    static struct cpci_hp_controller_ops ops = {nullptr, ib_enable, ib_disable, ib_check, nullptr, nullptr, nullptr};
    static char name[] = "swb_cpci_irq";
    struct cpci_hp_controller ctrl = {line.irq(), IRQ_REQ_SHARED, name, &ib, name, &ops};
    memset(&ib, 0, sizeof(ib));
    sysfs_mount sys;
    KT_EXPECT(t, sys.mnt != nullptr);
    KT_EXPECT_EQ(t, cpci_hp_register_controller(&ctrl), 0);
    KT_EXPECT_EQ(t, cpci_hp_register_bus(pci_swbus_bus(), 4, 5), 0);
    KT_EXPECT(t, insert_board(4, HS_CSR_INS | HS_CSR_LOO));
    KT_EXPECT_EQ(t, cpci_hp_start(), 0);
    KT_EXPECT_EQ(t, atomic_read(&ib.enables), 1);
    if (!sys.mnt) {
        cpci_hp_unregister_controller(&ctrl);
        pci_swbus_remove_function(PCI_DEVFN(4, 0));
        return;
    }

    // Someone else's interrupt on the shared line: left alone, ENUM# stays
    // enabled and nothing is scanned.
    raise_enum(line.irq());
    KT_EXPECT_EQ(t, atomic_read(&ib.checks), 1);
    KT_EXPECT_EQ(t, atomic_read(&ib.disables), 0);
    KT_EXPECT_EQ(t, csr_of(4) & HS_CSR_INS, HS_CSR_INS);

    // Ours: masked until the thread has scanned (the board configured),
    // then enabled again.
    ib.ours = true;
    raise_enum(line.irq());
    KT_EXPECT_EQ(t, atomic_read(&ib.disables), 1);
    KT_EXPECT(t, wait_until([&] { return configured(sys, 4) && atomic_read(&ib.enables) == 2; }));
    KT_EXPECT_EQ(t, devices_in_slot(4), 1);

    // An extraction keeps it masked until user space has disabled the slot.
    raise(4, HS_CSR_EXT);
    raise_enum(line.irq());
    KT_EXPECT(t, wait_until([&] { return slot_file(sys, 4, "latch") == 0; }));
    KT_EXPECT_EQ(t, atomic_read(&ib.enables), 2);
    KT_EXPECT_EQ(t, sys.write("bus/pci/slots/00:04/power", "0"), 1);
    KT_EXPECT(t, wait_until([&] { return atomic_read(&ib.enables) == 3; }));
    KT_EXPECT_EQ(t, devices_in_slot(4), 0);
    KT_EXPECT_EQ(t, csr_of(4) & (HS_CSR_EXT | HS_CSR_LOO), HS_CSR_LOO);

    // Stopping masks ENUM# and ends the thread; unregistering frees the line.
    KT_EXPECT_EQ(t, cpci_hp_stop(), 0);
    KT_EXPECT_EQ(t, atomic_read(&ib.disables), 3);
    KT_EXPECT_EQ(t, cpci_hp_unregister_controller(&ctrl), 0);
    KT_EXPECT(t, line.desc()->action == nullptr);
    pci_swbus_remove_function(PCI_DEVFN(4, 0));
}

} // namespace

KTEST_SUITE(swb_cpci, KTEST_CASE(swb_cpci_hs_register), KTEST_CASE(swb_cpci_registration), KTEST_CASE(swb_cpci_slot_names),
            KTEST_CASE(swb_cpci_insertion), KTEST_CASE(swb_cpci_extract_power_off),
            KTEST_CASE(swb_cpci_improper_removal), KTEST_CASE(swb_cpci_power_off_fails),
            KTEST_CASE(swb_cpci_spurious_enum),
            KTEST_CASE(swb_cpci_enum_interrupt));
