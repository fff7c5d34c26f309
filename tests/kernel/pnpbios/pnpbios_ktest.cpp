// The PnP BIOS enumerator on the machine's own firmware (SeaBIOS's small
// PnP BIOS, reached with "pnpacpi=off"), and on three entry points of the
// suite's own: one that reports the flags and argument window it was
// called with, one that serves a short node list, one that faults.  "ktest.pnpbios_off" (with "pnpbios=off")
// checks that nothing was probed and no call reaches any BIOS.  The
// faulting case runs last: after it the BIOS is refused for good.
#include <initializer_list>

#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/pnp.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/string.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/page.h>

#include "../capture.h"
#include "../../../drivers/pnp/pnpbios/pnpbios.h"

extern "C" {
void pnp_bios_callfunc(void);
void pnpbios_test_flags_entry(void);
void pnpbios_test_fault_entry(void);
void pnpbios_test_nodes_entry(void);
}

// 16-bit entries, each in a code segment based at itself.  The first
// returns its flags as the status and stamps the first argument window
// through its selector; the second answers get_dev_node from two fixed
// nodes; the third executes an invalid opcode.
__asm__(".pushsection .text\n"
        ".balign 16\n"
        ".globl pnpbios_test_flags_entry\n"
        "pnpbios_test_flags_entry:\n"
        ".code16\n"
        "    pushfw\n"
        "    movw $0xa8, %ax\n"
        "    movw %ax, %es\n"
        "    movw $0x5a5a, %es:0\n"
        "    popw %ax\n"
        "    lretw\n"
        ".code32\n"
        ".balign 16\n"
        ".globl pnpbios_test_nodes_entry\n"
        "pnpbios_test_nodes_entry:\n"
        ".code16\n"
        "    cmpw $1, %ss:4(%esp)\n"
        "    jne 9f\n"
        "    movw $0xa8, %ax\n"
        "    movw %ax, %es\n"
        "    movw $0xb0, %ax\n"
        "    movw %ax, %fs\n"
        "    movw $(pnpbios_test_node0 - pnpbios_test_nodes_entry), %si\n"
        "    cmpw $0, %es:0\n"
        "    je 1f\n"
        "    movw $(pnpbios_test_node5 - pnpbios_test_nodes_entry), %si\n"
        "1:  xorw %di, %di\n"
        "    movw $21, %cx\n"
        "2:  movb %cs:(%si), %al\n"
        "    movb %al, %fs:(%di)\n"
        "    incw %si\n"
        "    incw %di\n"
        "    loop 2b\n"
        "    movw %cs:(%si), %ax\n"
        "    movw %ax, %es:0\n"
        "    xorw %ax, %ax\n"
        "    lretw\n"
        "9:  movw $0x82, %ax\n"
        "    lretw\n"
        // Two 21-byte nodes, "TST0001", IRQ 5 allocated, each followed by
        // the next node number the BIOS reports: 0 -> 5 -> 3.
        "pnpbios_test_node0:\n"
        "    .word 21\n"
        "    .byte 0x00, 0x52, 0x74, 0x00, 0x01, 1, 2, 3\n"
        "    .word 0x0080\n"
        "    .byte 0x22, 0x20, 0x00, 0x79, 0x00, 0x79, 0x00, 0x79, 0x00\n"
        "    .word 5\n"
        "pnpbios_test_node5:\n"
        "    .word 21\n"
        "    .byte 0x05, 0x52, 0x74, 0x00, 0x01, 1, 2, 3\n"
        "    .word 0x0080\n"
        "    .byte 0x22, 0x20, 0x00, 0x79, 0x00, 0x79, 0x00, 0x79, 0x00\n"
        "    .word 3\n"
        ".code32\n"
        ".balign 16\n"
        ".globl pnpbios_test_fault_entry\n"
        "pnpbios_test_fault_entry:\n"
        ".code16\n"
        "    ud2\n"
        ".code32\n"
        ".popsection\n");

namespace {

bool pnpbios_off;

int __init ktest_pnpbios_off(char *)
{
    pnpbios_off = true;
    return 1;
}

constexpr unsigned int EFLAGS_ALWAYS_SET = 0x2;

unsigned int count_bios_devices()
{
    unsigned int n = 0;
    struct pnp_dev *dev;
    pnp_for_each_dev(dev)
    {
        if (dev->protocol == &pnpbios_protocol)
            n++;
    }
    return n;
}

void restore_bios_entry()
{
    pnpbios_set_entry((unsigned long)__va(pnp_bios_install->pm16cseg), pnp_bios_install->pm16offset);
}

void installation_structure_found(ktest *t)
{
    if (pnpbios_off) {
        KT_EXPECT(t, pnp_bios_install == nullptr);
        return;
    }
    KT_EXPECT(t, pnp_bios_install != nullptr);
    if (!pnp_bios_install)
        return;
    const pnp_bios_install_struct *h = pnp_bios_install;
    unsigned long phys = __pa(h);
    KT_EXPECT(t, phys >= 0xf0000 && phys <= 0xfffef && (phys & 15) == 0);
    KT_EXPECT_EQ(t, h->signature, PNP_SIGNATURE);
    KT_EXPECT_EQ(t, (int)pnpbios_check_header(h, 0x100000 - phys), (int)PNPBIOS_HEADER_GOOD);
    KT_EXPECT(t, h->version >= 0x10);
    KT_EXPECT_EQ(t, pnp_bios_callpoint.segment, PNP_CS16);
    KT_EXPECT_EQ(t, pnp_bios_callpoint.offset, h->pm16offset);
    // Every CPU's descriptors point at the thunk and the BIOS segments.
    int cpu;
    for_each_possible_cpu(cpu)
    {
        const desc_struct *gdt = per_cpu(gdt_page, cpu).gdt;
        KT_EXPECT_EQ(t, get_desc_base(gdt[GDT_ENTRY_PNPBIOS_CS32]), (unsigned long)&pnp_bios_callfunc);
        KT_EXPECT_EQ(t, get_desc_base(gdt[GDT_ENTRY_PNPBIOS_CS16]), (unsigned long)__va(h->pm16cseg));
        KT_EXPECT_EQ(t, get_desc_base(gdt[GDT_ENTRY_PNPBIOS_DS]), (unsigned long)__va(h->pm16dseg));
    }
}

// SeaBIOS answers only its installation check: every PnP BIOS function
// the enumerator uses is "not supported", so no node is read.
void nodes_as_the_bios_reports(ktest *t)
{
    struct pnp_dev_node_info info = {};
    ktest_util::capture cap;
    int status = pnp_bios_dev_node_info(&info);
    const char *log = cap.finish();
    KT_EXPECT_EQ(t, status, PNP_FUNCTION_NOT_SUPPORTED);
    KT_EXPECT(t, strstr(log, "PnPBIOS: dev_node_info: function not supported on this system") != nullptr);
    KT_EXPECT_EQ(t, count_bios_devices(), 0u);
    // The enumerator gave up before registering its protocol.
    bool registered = false;
    struct pnp_protocol *p;
    list_for_each_entry(p, &pnp_protocols, protocol_list) registered |= p == &pnpbios_protocol;
    KT_EXPECT(t, !registered);
    KT_EXPECT_EQ(t, pnp_bios_is_utter_crap, 0);
}

void call_runs_with_interrupts_disabled_in_hardware(ktest *t)
{
    KT_EXPECT(t, !hard_irqs_disabled());
    struct pnp_isa_config_struc cfg = {};
    if (pnpbios_off) {
        // No BIOS: refused without a call.
        KT_EXPECT_EQ(t, pnp_bios_isapnp_config(&cfg), PNP_FUNCTION_NOT_SUPPORTED);
        KT_EXPECT_EQ(t, cfg.revision, 0);
        return;
    }
    if (!pnp_bios_install)
        return;
    const desc_struct before40 = this_cpu_ptr(&gdt_page)->gdt[GDT_ENTRY_BAD_BIOS];
    int preempt = preempt_count();

    pnpbios_set_entry((unsigned long)&pnpbios_test_flags_entry, 0);
    int status = pnp_bios_isapnp_config(&cfg);
    restore_bios_entry();

    // The entry ran (the always-set flag bit) with IF clear, and its
    // first window was this call's buffer.
    KT_EXPECT((t), (status & EFLAGS_ALWAYS_SET) != 0);
    KT_EXPECT_EQ(t, status & X86_EFLAGS_IF_BIT, 0);
    KT_EXPECT_EQ(t, cfg.revision, 0x5a);
    KT_EXPECT_EQ(t, cfg.no_csns, 0x5a);
    KT_EXPECT_EQ(t, cfg.isa_rd_data_port, 0);
    // Everything the call changed is back.
    KT_EXPECT(t, !hard_irqs_disabled());
    KT_EXPECT(t, !irqs_disabled());
    KT_EXPECT_EQ(t, preempt_count(), preempt);
    const desc_struct after40 = this_cpu_ptr(&gdt_page)->gdt[GDT_ENTRY_BAD_BIOS];
    KT_EXPECT(t, after40.a == before40.a && after40.b == before40.b);
    KT_EXPECT_EQ(t, pnp_bios_is_utter_crap, 0);
}

struct pnp_dev *bios_dev(unsigned int number)
{
    struct pnp_dev *dev;
    pnp_for_each_dev(dev)
    {
        if (dev->protocol == &pnpbios_protocol && dev->number == number)
            return dev;
    }
    return nullptr;
}

// A BIOS of the suite's own whose node list runs 0, 5, then back to 3.
void node_walk_stops_out_of_sequence(ktest *t)
{
    if (pnpbios_off || !pnp_bios_install)
        return;
    struct pnp_dev_node_info saved = node_info;
    node_info.max_node_size = 64;
    KT_EXPECT_EQ(t, pnp_register_protocol(&pnpbios_protocol), 0);

    ktest_util::capture cap;
    pnpbios_set_entry((unsigned long)&pnpbios_test_nodes_entry, 0);
    pnpbios_build_devlist();
    // Walking again adds nothing: the nodes are known by their handles.
    pnpbios_build_devlist();
    restore_bios_entry();
    const char *log = cap.finish();
    node_info = saved;

    KT_EXPECT(t, strstr(log, "PnPBIOS: build_devlist: Node number 0x3 is out of sequence following node 0x5. "
                             "Aborting.") != nullptr);
    KT_EXPECT(t, strstr(log, "PnPBIOS: 2 nodes reported by PnP BIOS; 2 recorded by driver") != nullptr);
    KT_EXPECT(t, strstr(log, "PnPBIOS: 2 nodes reported by PnP BIOS; 0 recorded by driver") != nullptr);
    KT_EXPECT_EQ(t, count_bios_devices(), 2u);
    for (unsigned int number : {0u, 5u}) {
        struct pnp_dev *dev = bios_dev(number);
        KT_EXPECT(t, dev != nullptr);
        if (!dev)
            continue;
        KT_EXPECT(t, compare_pnp_id(dev->id, "TST0001"));
        struct resource *irq = pnp_get_resource(dev, IORESOURCE_IRQ, 0);
        KT_EXPECT(t, irq && irq->start == 5 && !(irq->flags & IORESOURCE_DISABLED));
        KT_EXPECT(t, dev->active);
        KT_EXPECT_EQ(t, dev->capabilities, PNP_CONFIGURABLE | PNP_DISABLE | PNP_READ | PNP_WRITE);
    }
}

void faulting_bios_is_recovered(ktest *t)
{
    if (pnpbios_off || !pnp_bios_install) {
        KT_EXPECT_EQ(t, pnp_bios_is_utter_crap, 0);
        return;
    }
    int preempt = preempt_count();
    struct pnp_isa_config_struc cfg = {};
    ktest_util::capture cap;
    pnpbios_set_entry((unsigned long)&pnpbios_test_fault_entry, 0);
    int faulted = pnp_bios_isapnp_config(&cfg);
    restore_bios_entry();
    // Refused from now on, without a call.
    int again = pnp_bios_isapnp_config(&cfg);
    const char *log = cap.finish();

    KT_EXPECT_EQ(t, pnp_bios_is_utter_crap, 1);
    KT_EXPECT(t, strstr(log, "PNPBIOS fault.. attempting recovery.") != nullptr);
    KT_EXPECT(t, strstr(log, "PnPBIOS: Warning! Your PnP BIOS caused a fatal error. Attempting to continue") !=
                     nullptr);
    KT_EXPECT(t, strstr(log, "PnPBIOS: You may need to reboot with the \"pnpbios=off\" option to operate stably") !=
                     nullptr);
    KT_EXPECT(t, strstr(log, "PnPBIOS: Check with your vendor for an updated BIOS") != nullptr);
    // The faulted call never passes for success, whatever its registers held.
    KT_EXPECT_EQ(t, faulted, PNP_FUNCTION_NOT_SUPPORTED);
    KT_EXPECT_EQ(t, again, PNP_FUNCTION_NOT_SUPPORTED);
    KT_EXPECT(t, strstr(log, "PnPBIOS: isapnp_config: function not supported on this system") != nullptr);
    KT_EXPECT(t, !hard_irqs_disabled());
    KT_EXPECT_EQ(t, preempt_count(), preempt);
}

} // namespace

__setup("ktest.pnpbios_off", ktest_pnpbios_off);

KTEST_SUITE(pnpbios, KTEST_CASE(installation_structure_found), KTEST_CASE(nodes_as_the_bios_reports),
            KTEST_CASE(call_runs_with_interrupts_disabled_in_hardware), KTEST_CASE(node_walk_stops_out_of_sequence),
            KTEST_CASE(faulting_bios_is_recovered));
