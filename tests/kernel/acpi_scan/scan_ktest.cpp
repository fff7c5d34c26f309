// The namespace scan on the machine's own DSDT (pc, or q35 under
// "ktest.q35"): the device objects, their names and IDs, the host
// bridge's identity; the evaluation helpers and the naming of objects
// without IDs on a small SSDT assembled here and loaded at run time; and,
// under "ktest.acpi_powerdown", the route of QEMU's power button (a fixed
// event) to a test-only driver bound to LNXPWRBN, which must see 0x100.
#include <tovix/acpi_bus.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/vsprintf.h>

namespace {

// ---- a tiny AML assembler ------------------------------------------------------

struct aml {
    u8 b[480];
    u32 n = 0;

    aml &byte(u8 v)
    {
        if (n < sizeof(b))
            b[n] = v;
        n++;
        return *this;
    }
    aml &bytes(const void *p, u32 len)
    {
        for (u32 i = 0; i < len; i++)
            byte(static_cast<const u8 *>(p)[i]);
        return *this;
    }
    aml &name(const char *s) { return bytes(s, (u32)strlen(s)); }
    aml &append(const aml &o) { return bytes(o.b, o.n); }
    // PkgLength counts itself: one byte up to 63, else two (up to 4095).
    aml &pkg(const aml &body)
    {
        u32 len = body.n + 1;
        if (len <= 63) {
            byte((u8)len);
        } else {
            len = body.n + 2;
            byte((u8)(0x40 | (len & 0xF)));
            byte((u8)(len >> 4));
        }
        return append(body);
    }
};

constexpr u8 ScopeOp = 0x10, NameOp = 0x08, MethodOp = 0x14, ReturnOp = 0xA4, PackageOp = 0x12;
constexpr u8 ExtOpPrefix = 0x5B, DeviceOp = 0x82, StringPrefix = 0x0D, BytePrefix = 0x0A;

// Method NAME: Return (Package (count) { \_SB_, ... }), one integer in
// place of the last reference when `spoil`.
aml refs_method(const char *method, u8 count, bool spoil)
{
    aml elems;
    elems.byte(count);
    for (u8 i = 0; i < count; i++) {
        if (spoil && i == count - 1)
            elems.byte(BytePrefix).byte(7);
        else
            elems.name("\\_SB_");
    }
    aml ret;
    ret.byte(ReturnOp).byte(PackageOp).pkg(elems);
    aml body;
    body.name(method).byte(0).append(ret);
    aml m;
    m.byte(MethodOp).pkg(body);
    return m;
}

// The test SSDT:
//   Scope (\_SB) {
//     Method (RF10) { Return (Package (10) { \_SB ... }) }
//     Method (RF11) { Return (Package (11) { \_SB ... }) }
//     Method (RFBD) { Return (Package (3) { \_SB, \_SB, 7 }) }
//     Device (TDSM) { Method (_DSM, 4) { Return ("abc") } }
//   }
acpi_table_header *build_ssdt()
{
    aml dsm_body;
    dsm_body.name("_DSM").byte(4).byte(ReturnOp).byte(StringPrefix).name("abc").byte(0);
    aml dsm;
    dsm.byte(MethodOp).pkg(dsm_body);
    aml dev_body;
    dev_body.name("TDSM").append(dsm);
    aml dev;
    dev.byte(ExtOpPrefix).byte(DeviceOp).pkg(dev_body);

    aml scope_body;
    scope_body.name("\\_SB_")
        .append(refs_method("RF10", 10, false))
        .append(refs_method("RF11", 11, false))
        .append(refs_method("RFBD", 3, true))
        .append(dev);
    aml body;
    body.byte(ScopeOp).pkg(scope_body);
    if (body.n > sizeof(body.b))
        return nullptr;

    u32 len = (u32)sizeof(acpi_table_header) + body.n;
    auto *t = static_cast<acpi_table_header *>(kzalloc(len, GFP_KERNEL_CTX));
    if (!t)
        return nullptr;
    memcpy(t->signature, "SSDT", 4);
    t->length = len;
    t->revision = 2;
    memcpy(t->oem_id, "TOVIX ", 6);
    memcpy(t->oem_table_id, "SCANTEST", 8);
    t->oem_revision = 1;
    memcpy(t->asl_compiler_id, "TOVX", 4);
    t->asl_compiler_revision = 1;
    memcpy(reinterpret_cast<u8 *>(t) + sizeof(acpi_table_header), body.b, body.n);
    u8 sum = 0;
    for (u32 i = 0; i < len; i++)
        sum = (u8)(sum + reinterpret_cast<u8 *>(t)[i]);
    t->checksum = (u8)(0 - sum);
    return t;
}

bool ssdt_loaded;

bool load_test_ssdt(ktest *t)
{
    if (ssdt_loaded)
        return true;
    acpi_table_header *table = build_ssdt();
    if (!table) {
        ktest_fail(t, __FILE__, __LINE__, "test SSDT does not fit");
        return false;
    }
    // The kit keeps the table: it stays for the rest of the run.
    acpi_status status = acpi_load_table(table);
    if (ACPI_FAILURE(status)) {
        ktest_fail(t, __FILE__, __LINE__, "acpi_load_table: 0x%x", status);
        return false;
    }
    ssdt_loaded = true;
    return true;
}

// ---- the machine's own objects ---------------------------------------------------

bool on_q35() { return ktest_cmdline_has("ktest.q35"); }

// Device objects by name (ID and instance); the last instance of an ID
// the DSDT repeats shows the count.
struct expected_device {
    const char *name;
    const char *model; // "pc", "q35" or null for both
};

const expected_device machine_devices[] = {
    {"LNXSYSTM:00", nullptr}, {"LNXSYBUS:00", nullptr}, {"LNXSYBUS:01", nullptr},
    {"LNXPWRBN:00", nullptr}, {"PNP0103:00", nullptr},
    {"PNP0303:00", nullptr},  {"PNP0F13:00", nullptr},  {"PNP0B00:00", nullptr},
    {"PNP0400:00", nullptr},  {"PNP0501:01", nullptr},  {"QEMU0002:00", nullptr},
    {"ACPI0010:00", nullptr}, {"PNP0A06:02", nullptr},  {"PNP0A03:00", "pc"},
    {"PNP0700:00", "pc"},     {"PNP0C0F:04", "pc"},     {"PNP0A08:00", "q35"},
    {"PNP0C01:00", "q35"},    {"PNP0C0F:0f", "q35"},
};

// The device objects as a tree, for the report of a failed case.
void dump_tree(struct acpi_device *adev, int depth)
{
    pr_info("ktest acpi: %*s%s (%s)\n", depth * 2, "", dev_name(&adev->dev), adev->pnp.bus_id);
    struct acpi_device *child;
    list_for_each_entry(child, &adev->children, node)
        dump_tree(child, depth + 1);
}

void namespace_objects_have_devices_and_ids(ktest *t)
{
    const char *model = on_q35() ? "q35" : "pc";
    for (const auto &e : machine_devices) {
        if (e.model && strcmp(e.model, model))
            continue;
        struct device *dev = bus_find_device_by_name(&acpi_bus_type, nullptr, e.name);
        if (!dev) {
            ktest_fail(t, __FILE__, __LINE__, "no device object %s", e.name);
            continue;
        }
        struct acpi_device *adev = to_acpi_device(dev);
        const char *colon = strchr(e.name, ':');
        if (strncmp(acpi_device_hid(adev), e.name, (size_t)(colon - e.name)))
            ktest_fail(t, __FILE__, __LINE__, "%s: hid %s", e.name, acpi_device_hid(adev));
        KT_EXPECT(t, adev->status.present);
        put_device(dev);
    }
    if (t->failures && acpi_root)
        dump_tree(acpi_root, 0);
    // One processor object per CPU QEMU was given, each bound to its CPU's
    // device.
    int cpu_nr;
    for_each_possible_cpu(cpu_nr) {
        char name[16];
        snprintf(name, sizeof(name), "LNXCPU:%02x", cpu_nr);
        struct device *d = bus_find_device_by_name(&acpi_bus_type, nullptr, name);
        if (!d)
            ktest_fail(t, __FILE__, __LINE__, "no device object %s", name);
        else
            put_device(d);
    }
    struct device *cpu = bus_find_device_by_name(&acpi_bus_type, nullptr, "LNXCPU:00");
    KT_EXPECT(t, cpu != nullptr);
    if (cpu) {
        struct acpi_device *adev = to_acpi_device(cpu);
        KT_EXPECT(t, adev->handler != nullptr);
        KT_EXPECT_EQ(t, adev->physical_node_count, 1);
        KT_EXPECT_STREQ(t, adev->pnp.bus_id, "CPU0");
        put_device(cpu);
    }
    // No more links than the DSDT has.
    struct device *dev = bus_find_device_by_name(&acpi_bus_type, nullptr,
                                                 on_q35() ? "PNP0C0F:10" : "PNP0C0F:05");
    KT_EXPECT(t, dev == nullptr);
    if (dev)
        put_device(dev);

    acpi_handle h;
    KT_EXPECT(t, ACPI_SUCCESS(acpi_get_handle(nullptr, "\\_SB_.PCI0", &h)));
    struct acpi_device *pci0 = nullptr;
    KT_EXPECT_EQ(t, acpi_bus_get_device(h, &pci0), 0);
    if (pci0)
        KT_EXPECT_STREQ(t, dev_name(&pci0->dev), on_q35() ? "PNP0A08:00" : "PNP0A03:00");
    KT_EXPECT(t, acpi_root != nullptr);
    if (acpi_root)
        KT_EXPECT_STREQ(t, dev_name(&acpi_root->dev), "LNXSYSTM:00");
}

void host_bridge_modalias_and_parents(ktest *t)
{
    acpi_handle h;
    KT_EXPECT(t, ACPI_SUCCESS(acpi_get_handle(nullptr, "\\_SB_.PCI0", &h)));
    struct acpi_device *pci0 = nullptr;
    if (acpi_bus_get_device(h, &pci0) || !pci0) {
        ktest_fail(t, __FILE__, __LINE__, "no PCI0 device object");
        return;
    }
    char buf[64];
    // The modalias lists every ID: q35's bridge is PCIe and PCI.
    struct device fake = {};
    ACPI_COMPANION_SET(&fake, pci0);
    int len = acpi_device_modalias(&fake, buf, sizeof(buf));
    KT_EXPECT(t, len > 0);
    if (len > 0) {
        buf[len] = 0;
        KT_EXPECT_STREQ(t, buf, on_q35() ? "acpi:PNP0A08:PNP0A03:\n" : "acpi:PNP0A03:\n");
    }
    // Too small a buffer is refused, not cut.
    KT_EXPECT_EQ(t, acpi_device_modalias(&fake, buf, 8), -ENOMEM);
    KT_EXPECT_STREQ(t, pci0->pnp.bus_id, "PCI0");
    KT_EXPECT(t, pci0->parent && !strcmp(acpi_device_hid(pci0->parent), "LNXSYBUS"));
    KT_EXPECT_STREQ(t, pci0->parent->pnp.bus_id, "_SB");
    KT_EXPECT(t, pci0->pnp.type.bus_address);
    // Matching needs the ID and a present device.
    static const struct acpi_device_id ids[] = {{"PNP0A03", 0}, {"", 0}};
    KT_EXPECT_EQ(t, acpi_match_device_ids(pci0, ids), 0);
    static const struct acpi_device_id other[] = {{"PNP0A05", 0}, {"", 0}};
    KT_EXPECT_EQ(t, acpi_match_device_ids(pci0, other), -ENOENT);
}

void fixed_power_button_object(ktest *t)
{
    // QEMU's FADT says the power button is a fixed feature, the sleep
    // button a control-method device (or absent).
    struct device *dev = bus_find_device_by_name(&acpi_bus_type, nullptr, "LNXPWRBN:00");
    KT_EXPECT(t, dev != nullptr);
    if (dev) {
        struct acpi_device *adev = to_acpi_device(dev);
        KT_EXPECT_EQ(t, adev->device_type, ACPI_BUS_TYPE_POWER_BUTTON);
        KT_EXPECT(t, adev->handle == nullptr);
        KT_EXPECT_STREQ(t, adev->pnp.bus_id, "PWRF");
        KT_EXPECT(t, adev->parent == acpi_root);
        put_device(dev);
    }
    struct device *slp = bus_find_device_by_name(&acpi_bus_type, nullptr, "LNXSLPBN:00");
    KT_EXPECT(t, slp == nullptr);
    if (slp)
        put_device(slp);
}

// ---- evaluation helpers on the test SSDT -------------------------------------------

void evaluate_reference_counts_and_refusals(ktest *t)
{
    if (!load_test_ssdt(t))
        return;
    acpi_handle sb;
    KT_EXPECT(t, ACPI_SUCCESS(acpi_get_handle(nullptr, "\\_SB_", &sb)));

    struct {
        const char *method;
        acpi_status status;
        u32 count;
    } const cases[] = {
        {"\\_SB_.RF10", AE_OK, 10},
        // One more than a handle list holds.
        {"\\_SB_.RF11", AE_NO_MEMORY, 0},
        {"\\_SB_.RFBD", AE_BAD_DATA, 0},
        {"\\_SB_.NONE", AE_NOT_FOUND, 0},
    };
    for (const auto &c : cases) {
        struct acpi_handle_list list;
        list.count = 77;
        ktest_capture_begin();
        acpi_status status = acpi_evaluate_reference(nullptr, c.method, nullptr, &list);
        ktest_capture_end();
        if (status != c.status || list.count != c.count)
            ktest_fail(t, __FILE__, __LINE__, "%s: status 0x%x count %u, wanted 0x%x %u", c.method,
                       status, list.count, c.status, c.count);
        for (u32 i = 0; i < list.count && status == AE_OK; i++)
            KT_EXPECT(t, list.handles[i] == sb);
    }
    KT_EXPECT_EQ(t, acpi_evaluate_reference(nullptr, "\\_SB_.RF10", nullptr, nullptr),
                 AE_BAD_PARAMETER);
}

const u8 test_uuid[16] = {0x78, 0x56, 0x34, 0x12, 0x34, 0x12, 0x78, 0x56,
                          0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};

void dsm_returning_a_string(ktest *t)
{
    if (!load_test_ssdt(t))
        return;
    acpi_handle h;
    if (ACPI_FAILURE(acpi_get_handle(nullptr, "\\_SB_.TDSM", &h))) {
        ktest_fail(t, __FILE__, __LINE__, "no TDSM");
        return;
    }
    // The object comes back as it is; the caller judges it.
    union acpi_object *obj = acpi_evaluate_dsm(h, test_uuid, 0, 0, nullptr);
    KT_EXPECT(t, obj != nullptr);
    if (obj) {
        KT_EXPECT_EQ(t, obj->type, ACPI_TYPE_STRING);
        ACPI_FREE(obj);
    }
    // A string is no function mask: nothing is supported.
    KT_EXPECT(t, !acpi_check_dsm(h, test_uuid, 0, 1));
    KT_EXPECT(t, !acpi_check_dsm(h, test_uuid, 0, 0));
    unsigned long long v;
    union acpi_object args[4];
    args[0].buffer = {ACPI_TYPE_BUFFER, 16, const_cast<u8 *>(test_uuid)};
    args[1].integer = {ACPI_TYPE_INTEGER, 0};
    args[2].integer = {ACPI_TYPE_INTEGER, 0};
    args[3].package = {ACPI_TYPE_PACKAGE, 0, nullptr};
    struct acpi_object_list list = {4, args};
    KT_EXPECT_EQ(t, acpi_evaluate_integer(h, "_DSM", &list, &v), AE_BAD_DATA);
    KT_EXPECT_EQ(t, acpi_evaluate_integer(h, "_DSM", &list, nullptr), AE_BAD_PARAMETER);
    // A device without _DSM: no object and no warning.
    acpi_handle sb;
    acpi_get_handle(nullptr, "\\_SB_", &sb);
    ktest_capture_begin();
    obj = acpi_evaluate_dsm(sb, test_uuid, 0, 0, nullptr);
    const char *log = ktest_capture_end();
    KT_EXPECT(t, obj == nullptr);
    KT_EXPECT(t, !strstr(log, "failed to evaluate _DSM"));
}

void scan_of_a_loaded_object_without_ids(ktest *t)
{
    if (!load_test_ssdt(t))
        return;
    acpi_handle h;
    if (ACPI_FAILURE(acpi_get_handle(nullptr, "\\_SB_.TDSM", &h))) {
        ktest_fail(t, __FILE__, __LINE__, "no TDSM");
        return;
    }
    acpi_scan_lock_acquire();
    int ret = acpi_bus_scan(h);
    acpi_scan_lock_release();
    KT_EXPECT_EQ(t, ret, 0);
    struct acpi_device *adev = nullptr;
    KT_EXPECT_EQ(t, acpi_bus_get_device(h, &adev), 0);
    if (!adev)
        return;
    // No _HID or _CID: "device" and an instance number, no hid file.
    KT_EXPECT(t, !strncmp(dev_name(&adev->dev), "device:", 7));
    KT_EXPECT_STREQ(t, acpi_device_hid(adev), "device");
    KT_EXPECT(t, list_empty(&adev->pnp.ids));
    KT_EXPECT(t, adev->parent && !strcmp(acpi_device_hid(adev->parent), "LNXSYBUS"));
    KT_EXPECT(t, adev->flags.visited && adev->flags.initialized);
    // A second scan finds the object it made and attaches nothing new.
    acpi_scan_lock_acquire();
    ret = acpi_bus_scan(h);
    acpi_scan_lock_release();
    KT_EXPECT_EQ(t, ret, 0);
    struct acpi_device *again = nullptr;
    acpi_bus_get_device(h, &again);
    KT_EXPECT(t, again == adev);
}

// ---- the power button's route ------------------------------------------------------

DECLARE_COMPLETION(button_event);
u32 button_events;
u32 button_last_event;
int button_adds;

int test_button_add(struct acpi_device *) { return ++button_adds, 0; }
int test_button_remove(struct acpi_device *) { return 0; }
void test_button_notify(struct acpi_device *, u32 event)
{
    button_last_event = event;
    button_events++;
    complete(&button_event);
}

const struct acpi_device_id test_button_ids[] = {{"LNXPWRBN", 0}, {"", 0}};

struct acpi_driver test_button_driver = {
    .name = "ktest_power_button",
    .class_ = "button",
    .ids = test_button_ids,
    .flags = 0,
    .ops = {.add = test_button_add, .remove = test_button_remove, .notify = test_button_notify},
    .drv = {},
    .owner = nullptr,
};

void power_button_fixed_event_reaches_driver(ktest *t)
{
    // Only in its own boots: binding takes the fixed event's handler, and
    // other suites look at the button with no driver.
    if (!ktest_cmdline_has("ktest.acpi_powerdown"))
        return;
    KT_EXPECT_EQ(t, acpi_bus_register_driver(&test_button_driver), 0);
    KT_EXPECT_EQ(t, button_adds, 1);
    pr_info("ktest acpi: waiting for system_powerdown\n");
    // Generous: the emulator may be slow to deliver.
    wait_for_completion_timeout(&button_event, 120 * HZ);
    KT_EXPECT_EQ(t, button_events, 1);
    KT_EXPECT_EQ(t, button_last_event, ACPI_FIXED_HARDWARE_EVENT);
    acpi_bus_unregister_driver(&test_button_driver);
}

} // namespace

KTEST_SUITE(acpi, KTEST_CASE(namespace_objects_have_devices_and_ids),
            KTEST_CASE(host_bridge_modalias_and_parents), KTEST_CASE(fixed_power_button_object),
            KTEST_CASE(evaluate_reference_counts_and_refusals), KTEST_CASE(dsm_returning_a_string),
            KTEST_CASE(scan_of_a_loaded_object_without_ids),
            KTEST_CASE(power_button_fixed_event_reaches_driver));
