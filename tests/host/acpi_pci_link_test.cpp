// PCI interrupt links against a made-up namespace: each fake link has _PRS,
// _CRS, _SRS, _DIS and _STA; _SRS receives the AML the kit encoded from the
// link's records and becomes the next _CRS (or, for a firmware that lies,
// another interrupt).  The link code, the kit's resource code and the
// evaluation of those methods run as in the kernel.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host_support.h"
#include <tovix/errno.h>
#include <tovix/acpi_bus.h>
#include <tovix/pci-acpi.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/syscore_ops.h>
#include <tovix/acpi/kit_rs.h>

using bytes = std::vector<u8>;

namespace {

struct fake_link {
    std::string bid;
    bytes prs;
    bytes crs;       // current, as firmware reports it
    bool enabled = true;
    int lie_irq = 0; // non-zero: _SRS makes _CRS report this instead
    int srs_calls = 0;
    int dis_calls = 0;
    bytes last_srs;
    struct acpi_device *adev = nullptr;
};

// Never destroyed: the links live as long as the link code holds them.
std::map<acpi_handle, fake_link *> &links = *new std::map<acpi_handle, fake_link *>;
struct acpi_scan_handler *link_handler;
struct syscore_ops *syscore;

bytes irq_template(std::initializer_list<int> irqs, bool level_low_shared = true)
{
    u16 mask = 0;
    for (int i : irqs)
        mask |= (u16)(1u << i);
    bytes b = {0x23, (u8)mask, (u8)(mask >> 8), (u8)(level_low_shared ? 0x18 : 0x01)};
    b.push_back(0x79);
    b.push_back(0x00);
    return b;
}

bytes ext_irq_template(std::initializer_list<u32> irqs)
{
    bytes b = {0x89, (u8)(2 + 4 * irqs.size()), 0x00, 0x09, (u8)irqs.size()};
    for (u32 i : irqs)
        for (int k = 0; k < 4; k++)
            b.push_back((u8)(i >> (8 * k)));
    b.push_back(0x79);
    b.push_back(0x00);
    return b;
}

// A buffer result as the kit hands it over: the object and its bytes in
// one allocation.
void *buffer_object(const bytes &b)
{
    auto *p = static_cast<u8 *>(calloc(1, sizeof(union acpi_object) + b.size() + 1));
    auto *obj = reinterpret_cast<union acpi_object *>(p);
    obj->buffer.type = ACPI_TYPE_BUFFER;
    obj->buffer.length = (u32)b.size();
    obj->buffer.pointer = p + sizeof(union acpi_object);
    memcpy(obj->buffer.pointer, b.data(), b.size());
    return p;
}

fake_link *link_of(acpi_handle h)
{
    auto it = links.find(h);
    return it == links.end() ? nullptr : it->second;
}

// The first interrupt of the AML _SRS received.
int srs_irq(const bytes &aml)
{
    if (aml.size() >= 3 && (aml[0] & 0xF8) == 0x20) {
        u16 mask = (u16)(aml[1] | aml[2] << 8);
        for (int i = 0; i < 16; i++)
            if (mask & (1u << i))
                return i;
    }
    if (aml.size() >= 9 && aml[0] == 0x89)
        return (int)(aml[5] | aml[6] << 8 | aml[7] << 16 | (u32)aml[8] << 24);
    return 0;
}

} // namespace

extern "C" {

// The scan's start-up registers the link handler through this.
void acpi_pci_link_init(void);

int acpi_strict;
int acpi_noirq;
enum acpi_irq_model_id acpi_irq_model = ACPI_IRQ_MODEL_IOAPIC;

void *acpi_os_allocate(acpi_size size) { return malloc(size); }
void *acpi_os_allocate_zeroed(acpi_size size) { return calloc(1, size); }
void acpi_os_free(void *p) { free(p); }
const char *acpi_format_exception(acpi_status status) { return status == AE_NOT_FOUND ? "AE_NOT_FOUND" : "AE_ERROR"; }

acpi_status acpi_evaluate_object_typed(acpi_handle handle, const char *pathname, struct acpi_object_list *,
                                       struct acpi_buffer *ret, acpi_object_type type)
{
    fake_link *l = link_of(handle);
    if (!l || type != ACPI_TYPE_BUFFER)
        return AE_NOT_FOUND;
    const bytes *b = !strcmp(pathname, "_PRS") ? &l->prs : !strcmp(pathname, "_CRS") ? &l->crs : nullptr;
    if (!b || b->empty())
        return AE_NOT_FOUND;
    ret->pointer = buffer_object(*b);
    ret->length = sizeof(union acpi_object) + b->size();
    return AE_OK;
}

acpi_status acpi_evaluate_object(acpi_handle handle, const char *pathname, struct acpi_object_list *args,
                                 struct acpi_buffer *)
{
    fake_link *l = link_of(handle);
    if (!l)
        return AE_NOT_FOUND;
    if (!strcmp(pathname, "_DIS")) {
        l->dis_calls++;
        l->enabled = false;
        l->crs = irq_template({});
        return AE_OK;
    }
    if (!strcmp(pathname, "_SRS")) {
        if (!args || args->count != 1 || args->pointer[0].type != ACPI_TYPE_BUFFER)
            return AE_BAD_PARAMETER;
        l->srs_calls++;
        l->last_srs.assign(args->pointer[0].buffer.pointer,
                           args->pointer[0].buffer.pointer + args->pointer[0].buffer.length);
        int irq = l->lie_irq ? l->lie_irq : srs_irq(l->last_srs);
        l->crs = irq_template({irq});
        l->enabled = true;
        return AE_OK;
    }
    return AE_NOT_FOUND;
}

acpi_status acpi_get_name(acpi_handle, u32, struct acpi_buffer *) { return AE_NOT_FOUND; }

int acpi_bus_get_device(acpi_handle handle, struct acpi_device **adev)
{
    fake_link *l = link_of(handle);
    if (!l || !l->adev)
        return -ENODEV;
    *adev = l->adev;
    return 0;
}

int acpi_bus_get_status(struct acpi_device *adev)
{
    fake_link *l = link_of(adev->handle);
    acpi_set_device_status(adev, l && l->enabled ? ACPI_STA_DEFAULT : ACPI_STA_DEVICE_PRESENT);
    return 0;
}

void acpi_handle_printk(const char *level, acpi_handle, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char buf[256];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    printk("%sACPI: %s", level, buf);
}

void register_syscore_ops(struct syscore_ops *ops) { syscore = ops; }

int acpi_scan_add_handler(struct acpi_scan_handler *handler)
{
    link_handler = handler;
    return 0;
}

// What the host library's time and security objects reach: no module
// stacked on the capabilities, no security initcalls.
int kesh_ptrace_access_check(struct task_struct *, unsigned int) { return 0; }
int kesh_ptrace_traceme(struct task_struct *) { return 0; }
void kesh_task_free(struct task_struct *) {}
int kesh_task_prctl(int, unsigned long, unsigned long, unsigned long, unsigned long) { return -ENOSYS; }

} // extern "C"

asm(".pushsection .data.rel.ro.acpi_link_security_initcalls,\"aw\"\n"
    ".globl __security_initcall_start\n"
    "__security_initcall_start:\n"
    ".globl __security_initcall_end\n"
    "__security_initcall_end:\n"
    ".popsection\n");

namespace {

// Binds a fake link as the scan would.
fake_link *add_link(const char *bid, bytes prs, bytes crs)
{
    auto *l = new fake_link;
    l->bid = bid;
    l->prs = std::move(prs);
    l->crs = std::move(crs);
    l->enabled = srs_irq(l->crs) != 0; // a link without an interrupt reports itself off
    l->adev = new acpi_device{};
    l->adev->handle = l;
    strcpy(l->adev->pnp.bus_id, bid);
    links[l] = l;
    acpi_bus_get_status(l->adev);
    if (!link_handler)
        acpi_pci_link_init();
    EXPECT_NE(link_handler, nullptr);
    return l;
}

int attach(fake_link *l) { return link_handler->attach(l->adev, nullptr); }

int allocate(fake_link *l, int *trig = nullptr, int *pol = nullptr)
{
    int t, p;
    char *name = nullptr;
    int irq = acpi_pci_link_allocate_irq(l, 0, trig ? trig : &t, pol ? pol : &p, &name);
    if (irq > 0) {
        EXPECT_STREQ(name, l->bid.c_str());
    }
    return irq;
}

class AcpiPciLink : public ::testing::Test {
protected:
    void SetUp() override { host_printk_log().clear(); }
};

// Penalties are one table for the whole system, so their story is told in
// one test, in order.
TEST_F(AcpiPciLink, ChoicesFollowThePenaltyTable)
{
    acpi_gbl_FADT.sci_interrupt = 9;
    fake_link *a = add_link("LNKA", irq_template({3, 4, 5, 7, 9, 10, 11, 12}), irq_template({}));
    ASSERT_EQ(attach(a), 1);
    EXPECT_EQ(a->dis_calls, 1); // bound disabled
    EXPECT_TRUE(host_printk_logged("ACPI: PCI Interrupt Link [LNKA] (IRQs 3 4 5 7 9 10 11 12 *0), disabled.\n"))
        << host_printk_text();

    // Three links as QEMU's pc: _PRS {5, 10, 11}, firmware left them at
    // 10, 10 and 11.
    fake_link *b = add_link("LNKB", irq_template({5, 10, 11}), irq_template({10}));
    fake_link *c = add_link("LNKC", irq_template({5, 10, 11}), irq_template({10}));
    fake_link *d = add_link("LNKD", ext_irq_template({5, 10, 11}), ext_irq_template({11}));
    for (fake_link *l : {b, c, d})
        ASSERT_EQ(attach(l), 1);
    EXPECT_TRUE(host_printk_logged("ACPI: PCI Interrupt Link [LNKB] (IRQs 5 *10 11)\n")) << host_printk_text();
    EXPECT_TRUE(host_printk_logged("ACPI: PCI Interrupt Link [LNKD] (IRQs 5 10 *11)\n")) << host_printk_text();
    EXPECT_EQ(acpi_irq_penalty_init(), 0);

    // Nothing active on A: the last of the lowest penalties wins, 11.
    host_printk_log().clear();
    int trig, pol;
    EXPECT_EQ(allocate(a, &trig, &pol), 11);
    EXPECT_EQ(trig, ACPI_LEVEL_SENSITIVE);
    EXPECT_EQ(pol, ACPI_ACTIVE_LOW);
    EXPECT_TRUE(host_printk_logged("ACPI: PCI Interrupt Link [LNKA] enabled at IRQ 11\n")) << host_printk_text();
    // _SRS got a level, active-low, shared IRQ descriptor and an end tag.
    EXPECT_EQ(a->last_srs, (bytes{0x23, 0x00, 0x08, 0x18, 0x79, 0x00}));

    // B was at 10, which now has the lowest penalty (11 carries A's use):
    // it stays.
    EXPECT_EQ(allocate(b), 10);
    // C: 10 and 11 both in use once; 10 stays (equal penalties keep the
    // candidate).
    EXPECT_EQ(allocate(c), 10);
    // D uses an extended descriptor: _SRS gets one back.
    EXPECT_EQ(allocate(d), 11);
    ASSERT_GE(d->last_srs.size(), 9u);
    EXPECT_EQ(d->last_srs[0], 0x89);
    EXPECT_EQ(d->last_srs[3], 0x09); // consumer, level, high, shared
    EXPECT_EQ(srs_irq(d->last_srs), 11);

    // A second allocation answers the same and programs nothing.
    int before = a->srs_calls;
    EXPECT_EQ(allocate(a), 11);
    EXPECT_EQ(a->srs_calls, before);

    // Freeing leaves the link programmed (others may share it).
    EXPECT_EQ(acpi_pci_link_free_irq(a), 11);
    EXPECT_EQ(a->dis_calls, 1);

    // Resume programs every referenced link again.
    ASSERT_NE(syscore, nullptr);
    int calls = b->srs_calls;
    syscore->resume();
    EXPECT_EQ(b->srs_calls, calls + 1);
    EXPECT_EQ(srs_irq(b->last_srs), 10);
}

TEST_F(AcpiPciLink, FirmwareThatReportsAnotherIrqKeepsTheProgrammedOne)
{
    fake_link *l = add_link("LNKE", irq_template({14, 15}), irq_template({}));
    ASSERT_EQ(attach(l), 1);
    l->lie_irq = 3;
    int irq = allocate(l);
    EXPECT_TRUE(irq == 14 || irq == 15);
    EXPECT_TRUE(host_printk_logged("ACPI: PCI Interrupt Link [LNKE] BIOS reported IRQ 3, using IRQ " +
                                   std::to_string(irq) + "\n"))
        << host_printk_text();
}

TEST_F(AcpiPciLink, CurrentIrqOutsidePossibleIsForgotten)
{
    // Strict mode says so; otherwise it is dropped quietly.
    acpi_strict = 1;
    fake_link *g = add_link("LNKG", irq_template({15}), irq_template({6}));
    ASSERT_EQ(attach(g), 1);
    EXPECT_TRUE(host_printk_logged("ACPI: PCI Interrupt Link [LNKG] (IRQs 15 *6)\n")) << host_printk_text();
    EXPECT_EQ(allocate(g), 15);
    EXPECT_TRUE(host_printk_logged("ACPI: _CRS 6 not found in _PRS\n")) << host_printk_text();
    acpi_strict = 0;

    host_printk_log().clear();
    fake_link *f = add_link("LNKF", irq_template({14}), irq_template({6}));
    ASSERT_EQ(attach(f), 1);
    EXPECT_EQ(allocate(f), 14);
    EXPECT_FALSE(host_printk_logged("not found in _PRS")) << host_printk_text();
}

TEST_F(AcpiPciLink, LinkWithoutInterruptsFailsAllocation)
{
    fake_link *l = add_link("LNKH", irq_template({}), irq_template({}));
    ASSERT_EQ(attach(l), 1);
    EXPECT_EQ(allocate(l), -1);
    EXPECT_TRUE(host_printk_logged(
        "ACPI: Unable to set IRQ for PCI Interrupt Link [LNKH]. Try pci=noacpi or acpi=off\n"))
        << host_printk_text();
    // Never initialised: freeing says so.
    EXPECT_EQ(acpi_pci_link_free_irq(l), -1);
    EXPECT_TRUE(host_printk_logged("ACPI: Link isn't initialized\n"));
}

TEST_F(AcpiPciLink, BadPrsEntriesAndCallsAreRefused)
{
    // A zero in an extended descriptor is skipped with a warning.
    fake_link *l = add_link("LNKI", ext_irq_template({0, 13}), irq_template({}));
    ASSERT_EQ(attach(l), 1);
    EXPECT_TRUE(host_printk_logged("ACPI: Invalid _PRS IRQ 0\n"));
    EXPECT_TRUE(host_printk_logged("[LNKI] (IRQs 13 *0), disabled.")) << host_printk_text();
    // A link whose _PRS cannot be read is not bound.
    fake_link *m = add_link("LNKJ", {}, irq_template({}));
    EXPECT_LT(attach(m), 0);
    EXPECT_EQ(m->adev->driver_data, nullptr);
    EXPECT_EQ(m->dis_calls, 1);
    EXPECT_TRUE(host_printk_logged("Evaluating _PRS")) << host_printk_text();
    EXPECT_EQ(acpi_pci_link_allocate_irq(m, 0, nullptr, nullptr, nullptr), -1);
    EXPECT_TRUE(host_printk_logged("ACPI: Invalid link context\n"));
    EXPECT_EQ(acpi_pci_link_allocate_irq(l, 1, nullptr, nullptr, nullptr), -1);
    EXPECT_TRUE(host_printk_logged("ACPI: Invalid index 1\n"));
    int not_a_link;
    EXPECT_EQ(acpi_pci_link_allocate_irq(&not_a_link, 0, nullptr, nullptr, nullptr), -1);
    EXPECT_TRUE(host_printk_logged("ACPI: Invalid link device\n"));
}

} // namespace
