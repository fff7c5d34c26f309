// Plug and Play on the machine's own firmware and on a protocol of the
// suite's own.  With PnP ACPI on (the default), the serial port 0x3f8 is a
// PNP0501 device bound by the 8250 driver; the pc's legacy devices appear
// on the pnp bus with their sysfs files ("ktest.pnp_q35" instead checks the
// motherboard reservation of the MMCONFIG area).  With "pnpacpi=off"
// ("ktest.pnpacpi_off") no ACPI device is on the bus.  The fake protocol
// checks numbering, cards, binding flags and the sysfs command language.
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/ioport.h>
#include <tovix/ktest.h>
#include <tovix/pnp.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/pci_mmcfg.h>

#include "../capture.h"
#include "../fs/sysfs_mount.h"

namespace {

bool on_q35;
bool pnpacpi_off;

int __init ktest_q35(char *)
{
    on_q35 = true;
    return 1;
}
int __init ktest_pnpacpi_off(char *)
{
    pnpacpi_off = true;
    return 1;
}

constexpr size_t BUF = 8192;

struct pnp_dev *find_dev(const char *id, struct pnp_protocol *protocol = &pnpacpi_protocol)
{
    struct pnp_dev *dev;
    pnp_for_each_dev(dev)
    {
        if (dev->protocol == protocol && compare_pnp_id(dev->id, id))
            return dev;
    }
    return nullptr;
}

// Reads bus/pnp/devices/<dev>/<file> into buf.
ssize_t read_attr(sysfs_mount &sys, struct pnp_dev *dev, const char *file, char *buf)
{
    char path[96];
    snprintf(path, sizeof(path), "bus/pnp/devices/%s/%s", dev_name(&dev->dev), file);
    return sys.read(path, buf, BUF);
}

// The PNP0501 device whose first port is `base` (QEMU lists COM1 and COM2).
struct pnp_dev *find_serial(resource_size_t base)
{
    struct pnp_dev *dev;
    pnp_for_each_dev(dev)
    {
        if (dev->protocol != &pnpacpi_protocol || !compare_pnp_id(dev->id, "PNP0501"))
            continue;
        struct resource *io = pnp_get_resource(dev, IORESOURCE_IO, 0);
        if (io && io->start == base)
            return dev;
    }
    return nullptr;
}

void serial_port_is_bound_from_acpi(ktest *t)
{
    struct pnp_dev *dev = find_serial(0x3f8);
    if (pnpacpi_off)
        KT_EXPECT(t, find_dev("PNP0501") == nullptr);
    if (pnpacpi_off) {
        KT_EXPECT(t, dev == nullptr);
        return;
    }
    KT_EXPECT(t, pnp_platform_devices == 1);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    KT_EXPECT(t, dev->driver != nullptr && !strcmp(dev->driver->name, "serial"));
    KT_EXPECT(t, dev->active);
    KT_EXPECT(t, dev->data != nullptr);
    KT_EXPECT_EQ(t, strncmp(dev_name(&dev->dev), "00:", 3), 0);

    sysfs_mount sys;
    KT_EXPECT(t, sys.mnt != nullptr);
    if (!sys.mnt)
        return;
    char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL_CTX));
    if (!buf)
        return;
    KT_EXPECT(t, read_attr(sys, dev, "id", buf) > 0);
    KT_EXPECT_STREQ(t, buf, "PNP0501\n");
    KT_EXPECT(t, read_attr(sys, dev, "resources", buf) > 0);
    KT_EXPECT(t, strstr(buf, "state = active\n") == buf);
    if (!strstr(buf, "io 0x3f8-0x3ff\n") || !strstr(buf, "irq 4\n"))
        ktest_fail(t, __FILE__, __LINE__, "PNP0501 resources: %s", buf);
    char link[96];
    snprintf(link, sizeof(link), "bus/pnp/drivers/serial/%s", dev_name(&dev->dev));
    KT_EXPECT(t, sys.exists(link));
    // A bound device refuses every reconfiguration.
    char path[96];
    snprintf(path, sizeof(path), "bus/pnp/devices/%s/resources", dev_name(&dev->dev));
    KT_EXPECT_EQ(t, sys.write(path, "disable"), (ssize_t)-EBUSY);
    KT_EXPECT(t, dev->active);
    kfree(buf);
}

void legacy_devices_on_the_bus(ktest *t)
{
    if (pnpacpi_off || on_q35)
        return;
    sysfs_mount sys;
    KT_EXPECT(t, sys.mnt != nullptr);
    char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL_CTX));
    if (!sys.mnt || !buf) {
        kfree(buf);
        return;
    }
    struct expect {
        const char *id;
        const char *resource; // a line of "resources"
    } devices[] = {
        {"PNP0b00", "io 0x70-0x77\n"},  // the CMOS clock
        {"PNP0303", "io 0x60-0x60\n"},  // the keyboard controller
        {"PNP0f13", "irq 12\n"},        // the PS/2 mouse
        {"PNP0700", "io 0x3f2-0x3f5\n"}, // the floppy controller
    };
    for (auto &e : devices) {
        struct pnp_dev *dev = find_dev(e.id);
        KT_EXPECT(t, dev != nullptr);
        if (!dev) {
            ktest_fail(t, __FILE__, __LINE__, "no %s on the pnp bus", e.id);
            continue;
        }
        KT_EXPECT(t, read_attr(sys, dev, "id", buf) > 0);
        KT_EXPECT(t, !strncasecmp(buf, e.id, 7));
        KT_EXPECT(t, read_attr(sys, dev, "resources", buf) > 0);
        if (!strstr(buf, e.resource))
            ktest_fail(t, __FILE__, __LINE__, "%s: no \"%s\" in: %s", e.id, e.resource, buf);
        KT_EXPECT(t, read_attr(sys, dev, "options", buf) >= 0);
    }
    kfree(buf);
}

struct resource *find_named(struct resource *parent, const char *name)
{
    for (struct resource *r = parent->child; r; r = r->sibling) {
        if (r->name && !strcmp(r->name, name))
            return r;
        if (struct resource *c = find_named(r, name))
            return c;
    }
    return nullptr;
}

void motherboard_ranges_are_reserved(ktest *t)
{
    if (pnpacpi_off || !on_q35)
        return;
    // q35's MMCONFIG area belongs to a PNP0C01 device bound by "system".
    struct pnp_dev *dev = find_dev("PNP0c01");
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    KT_EXPECT(t, dev->driver != nullptr && !strcmp(dev->driver->name, "system"));
    struct resource *mem = pnp_get_resource(dev, IORESOURCE_MEM, 0);
    KT_EXPECT(t, mem != nullptr);
    if (!mem)
        return;
    KT_EXPECT_EQ(t, (u64)mem->start, 0xb0000000ull);
    KT_EXPECT_EQ(t, (u64)mem->end, 0xbfffffffull);

    char name[16];
    snprintf(name, sizeof(name), "pnp %s", dev_name(&dev->dev));
    struct resource *r = find_named(&iomem_resource, name);
    KT_EXPECT(t, r != nullptr);
    if (!r) {
        ktest_fail(t, __FILE__, __LINE__, "no \"%s\" range in iomem", name);
        return;
    }
    KT_EXPECT(t, r->start == mem->start && r->end == mem->end);
    // Left free for the drivers of sub-ranges.
    KT_EXPECT(t, !(r->flags & IORESOURCE_BUSY));
}

// The MMCONFIG check after start-up asks the motherboard resources first:
// q35's area is one of them, a range no PNP0C01/PNP0C02 device lists is
// not; that one still passes, as a hot-added bridge's region would once
// start-up is over, but the firmware's omission is reported.
void mmconfig_area_checked_against_motherboard_resources(ktest *t)
{
    if (pnpacpi_off || !on_q35)
        return;
    struct pci_mmcfg_region r = {};
    r.address = 0xb0000000;
    r.start_bus = 0;
    r.end_bus = 255;
    pci_mmcfg_region_describe(&r);
    {
        ktest_util::capture cap;
        KT_EXPECT(t, pci_mmcfg_check_reserved(nullptr, &r, false));
        KT_EXPECT(t, strstr(cap.finish(), "PCI: MMCONFIG at [mem 0xb0000000-0xbfffffff] reserved in ACPI "
                                          "motherboard resources"));
    }
    KT_EXPECT_EQ(t, r.end_bus, 255);

    r.address = 0xd0000000;
    pci_mmcfg_region_describe(&r);
    ktest_util::capture cap;
    KT_EXPECT(t, pci_mmcfg_check_reserved(nullptr, &r, false));
    const char *log = cap.finish();
    KT_EXPECT(t, strstr(log, "MMCONFIG at [mem 0xd0000000-0xdfffffff] not reserved in ACPI motherboard resources"));
    KT_EXPECT(t, !strstr(log, "reserved in E820"));
}

// ---- a protocol of the suite's own

int fake_set_calls;
int fake_disable_calls;
int fake_set(struct pnp_dev *) { return ++fake_set_calls, 0; }
int fake_disable(struct pnp_dev *) { return ++fake_disable_calls, 0; }

void init_protocol(struct pnp_protocol *p, const char *name)
{
    memset(p, 0, sizeof(*p));
    p->name = name;
    p->set = fake_set;
    p->disable = fake_disable;
}

int probes;
const struct pnp_device_id test_ids[] = {{"TST0aXX", 0}, {"", 0}};
int test_probe(struct pnp_dev *, const struct pnp_device_id *)
{
    probes++;
    return 0;
}

void protocols_take_the_lowest_free_number(ktest *t)
{
    static struct pnp_protocol a, b, c;
    init_protocol(&a, "ktest a");
    init_protocol(&b, "ktest b");
    init_protocol(&c, "ktest c");
    KT_EXPECT_EQ(t, pnp_register_protocol(&a), 0);
    KT_EXPECT_EQ(t, pnp_register_protocol(&b), 0);
    unsigned char na = a.number, nb = b.number;
    KT_EXPECT(t, na != nb);
    pnp_unregister_protocol(&a);
    KT_EXPECT_EQ(t, pnp_register_protocol(&c), 0);
    KT_EXPECT_EQ(t, c.number, na);
    pnp_unregister_protocol(&b);
    pnp_unregister_protocol(&c);
}

void binding_activates_and_sysfs_configures(ktest *t)
{
    static struct pnp_protocol proto;
    init_protocol(&proto, "ktest binding");
    KT_EXPECT_EQ(t, pnp_register_protocol(&proto), 0);
    fake_set_calls = fake_disable_calls = probes = 0;

    // An inactive device with one option: binding activates it.
    struct pnp_dev *dev = pnp_alloc_dev(&proto, 1, "TST0A01");
    KT_EXPECT(t, dev != nullptr);
    if (!dev) {
        pnp_unregister_protocol(&proto);
        return;
    }
    dev->capabilities = PNP_READ | PNP_WRITE | PNP_DISABLE | PNP_CONFIGURABLE;
    pnp_register_port_resource(dev, 0, 0xe100, 0xe1f0, 0x10, 0x10, IORESOURCE_IO_16BIT_ADDR);
    KT_EXPECT_EQ(t, pnp_add_device(dev), 0);
    KT_EXPECT_EQ(t, dev->active, 0);

    static struct pnp_driver drv;
    memset(&drv, 0, sizeof(drv));
    drv.name = "ktest-pnp";
    drv.id_table = test_ids;
    drv.probe = test_probe;
    KT_EXPECT_EQ(t, pnp_register_driver(&drv), 0);
    KT_EXPECT_EQ(t, probes, 1);
    KT_EXPECT(t, dev->driver == &drv);
    KT_EXPECT_EQ(t, dev->active, 1);
    KT_EXPECT_EQ(t, fake_set_calls, 1);
    struct resource *io = pnp_get_resource(dev, IORESOURCE_IO, 0);
    KT_EXPECT(t, io != nullptr && io->start >= 0xe100 && io->end <= 0xe1ff);

    // Unbinding disables the device again.
    pnp_unregister_driver(&drv);
    KT_EXPECT_EQ(t, dev->active, 0);
    KT_EXPECT_EQ(t, fake_disable_calls, 1);
    KT_EXPECT_EQ(t, dev->status, 0);

    sysfs_mount sys;
    KT_EXPECT(t, sys.mnt != nullptr);
    char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL_CTX));
    if (sys.mnt && buf) {
        char path[96];
        snprintf(path, sizeof(path), "bus/pnp/devices/%s/resources", dev_name(&dev->dev));
        const char *cmd = "set io 0xe3f8-0xe3ff irq 4";
        KT_EXPECT_EQ(t, sys.write(path, cmd), (ssize_t)strlen(cmd));
        KT_EXPECT(t, read_attr(sys, dev, "resources", buf) > 0);
        KT_EXPECT_STREQ(t, buf, "state = disabled\nio 0xe3f8-0xe3ff\nirq 4\n");
        KT_EXPECT(t, read_attr(sys, dev, "options", buf) > 0);
        KT_EXPECT_STREQ(t, buf, "port 0xe100-0xe1f0, align 0xf, size 0x10, 16-bit address decoding\n");
        KT_EXPECT(t, read_attr(sys, dev, "id", buf) > 0);
        KT_EXPECT_STREQ(t, buf, "TST0a01\n");
    }
    kfree(buf);

    __pnp_remove_device(dev);
    pnp_unregister_protocol(&proto);
}

void cards_carry_their_devices(ktest *t)
{
    static struct pnp_protocol proto;
    init_protocol(&proto, "ktest cards");
    KT_EXPECT_EQ(t, pnp_register_protocol(&proto), 0);

    struct pnp_card *card = pnp_alloc_card(&proto, 3, "TST1234");
    KT_EXPECT(t, card != nullptr);
    if (!card) {
        pnp_unregister_protocol(&proto);
        return;
    }
    strcpy(card->name, "ktest board");
    struct pnp_dev *d0 = pnp_alloc_dev(&proto, 0, "TST0B00");
    struct pnp_dev *d1 = pnp_alloc_dev(&proto, 1, "TST0B01");
    KT_EXPECT(t, d0 && d1);
    if (!d0 || !d1) {
        pnp_unregister_protocol(&proto);
        return;
    }
    pnp_add_card_device(card, d0);
    pnp_add_card_device(card, d1);
    KT_EXPECT_EQ(t, pnp_add_device(d0), -EINVAL);
    KT_EXPECT_EQ(t, pnp_add_card(card), 0);

    char want[32];
    snprintf(want, sizeof(want), "%02x:03.01", proto.number);
    KT_EXPECT_STREQ(t, dev_name(&d1->dev), want);

    sysfs_mount sys;
    char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL_CTX));
    if (sys.mnt && buf) {
        char path[96];
        snprintf(path, sizeof(path), "devices/pnp%d/%02x:03/name", proto.number, proto.number);
        KT_EXPECT(t, sys.read(path, buf, BUF) > 0);
        KT_EXPECT_STREQ(t, buf, "ktest board\n");
        snprintf(path, sizeof(path), "devices/pnp%d/%02x:03/card_id", proto.number, proto.number);
        KT_EXPECT(t, sys.read(path, buf, BUF) > 0);
        KT_EXPECT_STREQ(t, buf, "TST1234\n");
        snprintf(path, sizeof(path), "devices/pnp%d/%02x:03/%02x:03.00/id", proto.number, proto.number,
                 proto.number);
        KT_EXPECT(t, sys.read(path, buf, BUF) > 0);
        KT_EXPECT_STREQ(t, buf, "TST0b00\n");
    }
    kfree(buf);

    // The old lookup finds the board's devices.
    KT_EXPECT(t, pnp_find_dev(card, 0x7452 /* "TST" */, 0x010b, nullptr) == d1);
    pnp_remove_card(card);
    pnp_unregister_protocol(&proto);
}

} // namespace

__setup("ktest.pnp_q35", ktest_q35);
__setup("ktest.pnpacpi_off", ktest_pnpacpi_off);

KTEST_SUITE(pnp, KTEST_CASE(serial_port_is_bound_from_acpi), KTEST_CASE(legacy_devices_on_the_bus),
            KTEST_CASE(motherboard_ranges_are_reserved),
            KTEST_CASE(mmconfig_area_checked_against_motherboard_resources), KTEST_CASE(protocols_take_the_lowest_free_number),
            KTEST_CASE(binding_activates_and_sysfs_configures), KTEST_CASE(cards_carry_their_devices));
