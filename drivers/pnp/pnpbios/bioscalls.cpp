// Calls into the PnP BIOS's 16-bit protected-mode entry.
//
// A call runs on the caller's stack with preemption off (the descriptors
// it rewrites are this CPU's), under pnp_bios_lock, and with interrupts
// disabled in hardware: the lock's own masking is only the pipeline's
// virtual one, and some BIOSes do not survive an interrupt mid-call.  The
// caller far-calls the 32-bit thunk (selector 0x90), which pushes the
// eight argument words and far-calls the BIOS through a 16:16 pointer.
// A fault with a PnP BIOS code selector is turned by the exception fix-up
// into a jump back to the call's recovery point; the BIOS is then refused
// for the rest of the uptime.
#include <tovix/cpumask.h>
#include <tovix/irqflags.h>
#include <tovix/percpu.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/spinlock.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/page.h>
#include <tovix/x86/segment.h>

#include "pnpbios.h"

extern "C" {
int pnp_bios_is_utter_crap;
u32 pnp_bios_fault_esp;
u32 pnp_bios_fault_eip;
struct pnp_bios_far_ptr pnp_bios_callpoint;
DEFINE_SPINLOCK(pnp_bios_lock);

void pnp_bios_callfunc(void);
void pnp_bios_fault_recover(void);
}

#define PNPBIOS_STR_(x) #x
#define PNPBIOS_STR(x) PNPBIOS_STR_(x)

// The thunk runs in a code segment based at itself; data is still reached
// through the flat kernel DS.  The recovery stub is where the fix-up
// resumes a faulted call: it is entered with whatever SS and DS the BIOS
// left, so it reloads them before touching memory.
__asm__(".pushsection .text\n"
        ".globl pnp_bios_callfunc\n"
        ".type pnp_bios_callfunc, @function\n"
        ".balign 16\n"
        "pnp_bios_callfunc:\n"
        "    pushl %edx\n"
        "    pushl %ecx\n"
        "    pushl %ebx\n"
        "    pushl %eax\n"
        "    lcallw *pnp_bios_callpoint\n"
        "    addl $16, %esp\n"
        "    lret\n"
        ".size pnp_bios_callfunc, . - pnp_bios_callfunc\n"
        ".globl pnp_bios_fault_recover\n"
        ".type pnp_bios_fault_recover, @function\n"
        "pnp_bios_fault_recover:\n"
        "    movl $" PNPBIOS_STR(__KERNEL_DS) ", %eax\n"
        "    movl %eax, %ss\n"
        "    movl %ss:pnp_bios_fault_esp, %esp\n"
        "    movl %eax, %ds\n"
        "    movl %eax, %es\n"
        "    jmp *pnp_bios_fault_eip\n"
        ".size pnp_bios_fault_recover, . - pnp_bios_fault_recover\n"
        ".popsection\n");

namespace {

// A byte-granular segment descriptor; `attr` holds the type byte in its
// low 8 bits and the flags nibble (D/B, G) in bits 12-15.
constexpr desc_struct make_desc(u32 attr, unsigned long base, unsigned long limit)
{
    return desc_struct{(u32)((base & 0xffff) << 16) | (u32)(limit & 0xffff),
                       (u32)(base & 0xff000000) | (u32)((base >> 16) & 0xff) | (u32)(limit & 0xf0000) |
                           ((attr & 0xf0ff) << 8)};
}

// One argument window of a call.
struct bios_window {
    const void *base;
    unsigned long size;
};

void set_window(desc_struct *gdt, unsigned int entry, const bios_window &w)
{
    if (!w.size)
        return;
    set_desc_base(&gdt[entry], (unsigned long)w.base);
    set_desc_limit(&gdt[entry], (w.size - 1) & 0xffff);
}

// Function word and seven argument words, as the BIOS sees them on its stack.
u16 call_pnp_bios(u16 func, u16 arg1, u16 arg2, u16 arg3, u16 arg4, u16 arg5, u16 arg6, u16 arg7,
                  bios_window ts1, bios_window ts2)
{
    if (pnp_bios_is_utter_crap)
        return PNP_FUNCTION_NOT_SUPPORTED;

    preempt_disable();
    desc_struct *gdt = per_cpu(gdt_page, raw_smp_processor_id()).gdt;
    // Some BIOSes load selector 0x40 expecting the BIOS data area.
    desc_struct save_desc_40 = gdt[GDT_ENTRY_BAD_BIOS];
    gdt[GDT_ENTRY_BAD_BIOS] = make_desc(0x4092, (unsigned long)__va(0x400ul), 0xbff);

    unsigned long flags;
    spin_lock_irqsave(&pnp_bios_lock, flags);
    unsigned long hflags = hard_local_irq_save();

    set_window(gdt, GDT_ENTRY_PNPBIOS_TS1, ts1);
    set_window(gdt, GDT_ENTRY_PNPBIOS_TS2, ts2);

    u32 a = func | ((u32)arg1 << 16);
    u32 b = arg2 | ((u32)arg3 << 16);
    u32 c = arg4 | ((u32)arg5 << 16);
    u32 d = arg6 | ((u32)arg7 << 16);
    __asm__ __volatile__("pushl %%ebp\n\t"
                         "pushl %%edi\n\t"
                         "pushl %%esi\n\t"
                         "pushl %%ds\n\t"
                         "pushl %%es\n\t"
                         "pushl %%fs\n\t"
                         "pushl %%gs\n\t"
                         "pushfl\n\t"
                         "movl %%esp, pnp_bios_fault_esp\n\t"
                         "movl $1f, pnp_bios_fault_eip\n\t"
                         "lcall %[sel], $0\n"
                         "1:\n\t"
                         "popfl\n\t"
                         "popl %%gs\n\t"
                         "popl %%fs\n\t"
                         "popl %%es\n\t"
                         "popl %%ds\n\t"
                         "popl %%esi\n\t"
                         "popl %%edi\n\t"
                         "popl %%ebp\n\t"
                         : "+a"(a), "+b"(b), "+c"(c), "+d"(d)
                         : [sel] "i"(PNP_CS32)
                         : "memory", "cc");

    hard_local_irq_restore(hflags);
    spin_unlock_irqrestore(&pnp_bios_lock, flags);
    gdt[GDT_ENTRY_BAD_BIOS] = save_desc_40;
    preempt_enable();

    if (pnp_bios_is_utter_crap) {
        pr_err("PnPBIOS: Warning! Your PnP BIOS caused a fatal error. Attempting to continue\n");
        pr_err("PnPBIOS: You may need to reboot with the \"pnpbios=off\" option to operate stably\n");
        pr_err("PnPBIOS: Check with your vendor for an updated BIOS\n");
        // The accumulator holds whatever the fault left: never let it
        // pass for success.
        return PNP_FUNCTION_NOT_SUPPORTED;
    }
    return (u16)a;
}

constexpr bios_window none{nullptr, 0};

bool present() { return pnp_bios_install != nullptr; }

const char *status_text(u16 status)
{
    switch (status) {
    case 0x00:
        return "function successful";
    case 0x7f:
        return "unable to set static resources";
    case 0x81:
        return "invalid function number passed";
    case 0x82:
        return "function not supported on this system";
    case 0x83:
        return "invalid handle";
    case 0x84:
        return "invalid parameters were passed";
    case 0x85:
        return "unable to set resources";
    case 0x86:
        return "no events are pending";
    case 0x87:
        return "the system is not docked";
    case 0x88:
        return "no isapnp cards are installed on this system";
    case 0x89:
        return "cannot determine the capabilities of the docking station";
    case 0x8a:
        return "unable to undock, the system does not have a battery";
    case 0x8b:
        return "could not dock due to resource conflicts";
    case 0x8c:
        return "the buffer passed is too small";
    case 0x8d:
        return "use ESCD instead";
    case 0x8e:
        return "the message is unsupported";
    case 0x8f:
        return "a hardware failure has occurred";
    default:
        return nullptr;
    }
}

// The low-level calls, without status logging.
int raw_dev_node_info(struct pnp_dev_node_info *data)
{
    if (!present())
        return PNP_FUNCTION_NOT_SUPPORTED;
    return call_pnp_bios(0x00, 0, PNP_TS1, 2, PNP_TS1, PNP_DS, 0, 0, {data, sizeof(*data)}, none);
}

int raw_get_dev_node(u8 *nodenum, char boot, struct pnp_bios_node *data)
{
    if (!present())
        return PNP_FUNCTION_NOT_SUPPORTED;
    if (!boot && pnpbios_dont_use_current_config)
        return PNP_FUNCTION_NOT_SUPPORTED;
    u16 tmp = *nodenum;
    u16 status = call_pnp_bios(0x01, 0, PNP_TS1, 0, PNP_TS2, boot ? 2 : 1, PNP_DS, 0, {&tmp, sizeof(tmp)},
                               {data, 65536});
    *nodenum = (u8)tmp;
    return status;
}

int raw_set_dev_node(u8 nodenum, char boot, struct pnp_bios_node *data)
{
    if (!present())
        return PNP_FUNCTION_NOT_SUPPORTED;
    if (!boot && pnpbios_dont_use_current_config)
        return PNP_FUNCTION_NOT_SUPPORTED;
    return call_pnp_bios(0x02, nodenum, 0, PNP_TS1, boot ? 2 : 1, PNP_DS, 0, 0, {data, 65536}, none);
}

int logged(const char *name, int status)
{
    if (status)
        pnpbios_print_status(name, (u16)status);
    return status;
}

} // namespace

extern "C" void pnpbios_print_status(const char *module, u16 status)
{
    const char *text = status_text(status);
    if (text)
        pr_err("PnPBIOS: %s: %s\n", module, text);
    else
        pr_err("PnPBIOS: %s: unexpected status 0x%x\n", module, status);
}

extern "C" int pnp_bios_dev_node_info(struct pnp_dev_node_info *data)
{
    int status = logged("dev_node_info", raw_dev_node_info(data));
    data->no_nodes &= 0xff;
    return status;
}

extern "C" int pnp_bios_get_dev_node(u8 *nodenum, char boot, struct pnp_bios_node *data)
{
    int status = logged("get_dev_node", raw_get_dev_node(nodenum, boot, data));
    // Node buffers hold the largest node the BIOS announced: a node that
    // claims more is read only as far as the buffer goes.
    if (!status && data->size > node_info.max_node_size)
        data->size = node_info.max_node_size;
    return status;
}

extern "C" int pnp_bios_set_dev_node(u8 nodenum, char boot, struct pnp_bios_node *data)
{
    int status = raw_set_dev_node(nodenum, boot, data);
    if (status) {
        pnpbios_print_status("set_dev_node", (u16)status);
        return status;
    }
    if (!boot) {
        // The BIOS may have adjusted what it accepted: read it back.
        status = pnp_bios_get_dev_node(&nodenum, boot, data);
    }
    return status;
}

extern "C" int pnp_bios_dock_station_info(struct pnp_docking_station_info *data)
{
    if (!present())
        return PNP_FUNCTION_NOT_SUPPORTED;
    return call_pnp_bios(0x05, 0, PNP_TS1, PNP_DS, 0, 0, 0, 0, {data, sizeof(*data)}, none);
}

extern "C" int pnp_bios_get_stat_res(char *info)
{
    if (!present())
        return logged("get_stat_res", PNP_FUNCTION_NOT_SUPPORTED);
    return logged("get_stat_res", call_pnp_bios(0x0a, 0, PNP_TS1, PNP_DS, 0, 0, 0, 0, {info, 65536}, none));
}

extern "C" int pnp_bios_isapnp_config(struct pnp_isa_config_struc *data)
{
    if (!present())
        return logged("isapnp_config", PNP_FUNCTION_NOT_SUPPORTED);
    return logged("isapnp_config",
                  call_pnp_bios(0x40, 0, PNP_TS1, PNP_DS, 0, 0, 0, 0, {data, sizeof(*data)}, none));
}

extern "C" int pnp_bios_escd_info(struct escd_info_struc *data)
{
    if (!present())
        return logged("escd_info", PNP_FUNCTION_NOT_SUPPORTED);
    return logged("escd_info", call_pnp_bios(0x41, 0, PNP_TS1, 2, PNP_TS1, 4, PNP_TS1, PNP_DS,
                                             {data, sizeof(*data)}, none));
}

extern "C" int pnp_bios_read_escd(char *data, u32 nvram_base)
{
    if (!present())
        return logged("read_escd", PNP_FUNCTION_NOT_SUPPORTED);
    return logged("read_escd", call_pnp_bios(0x42, 0, PNP_TS1, PNP_TS2, PNP_DS, 0, 0, 0, {data, 65536},
                                             {__va(nvram_base), 65536}));
}

extern "C" void pnpbios_set_entry(unsigned long code_base, u16 entry)
{
    int cpu;
    for_each_possible_cpu(cpu) set_desc_base(&per_cpu(gdt_page, cpu).gdt[GDT_ENTRY_PNPBIOS_CS16], code_base);
    pnp_bios_callpoint.offset = entry;
    pnp_bios_callpoint.segment = PNP_CS16;
}

extern "C" void pnpbios_calls_init(struct pnp_bios_install_struct *header)
{
    spin_lock_init(&pnp_bios_lock);
    pnpbios_set_entry((unsigned long)__va(header->pm16cseg), header->pm16offset);
    int cpu;
    for_each_possible_cpu(cpu)
    {
        desc_struct *gdt = per_cpu(gdt_page, cpu).gdt;
        set_desc_base(&gdt[GDT_ENTRY_PNPBIOS_CS32], (unsigned long)&pnp_bios_callfunc);
        set_desc_base(&gdt[GDT_ENTRY_PNPBIOS_DS], (unsigned long)__va(header->pm16dseg));
    }
}
