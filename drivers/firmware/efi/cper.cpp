// Hardware error records: the well-formedness checks of a generic error
// status block, record identifiers, and the human-readable decoding of
// processor, memory and PCI Express sections.
//
// Nothing here allocates, sleeps or takes a lock: the error paths that
// print (interrupt work, the poll timer, a panic in progress) may call in
// any context.  Every line starts with the caller's prefix, a log level
// and a tag, so a block reads as one report in the log.
#include <tovix/acpi/cper.h>
#include <tovix/atomic64.h>
#include <tovix/dmi.h>
#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/vsprintf.h>

extern "C" {

const char *const cper_severity_strs[4] = {"recoverable", "fatal", "corrected", "info"};

const char *const cper_proc_error_type_strs[4] = {
    "cache error",
    "TLB error",
    "bus error",
    "micro-architectural error",
};

const char *const cper_mem_err_type_strs[16] = {
    "unknown",
    "no error",
    "single-bit ECC",
    "multi-bit ECC",
    "single-symbol chipkill ECC",
    "multi-symbol chipkill ECC",
    "master abort",
    "target abort",
    "parity error",
    "watchdog timeout",
    "invalid address",
    "mirror Broken",
    "memory sparing",
    "scrub corrected error",
    "scrub uncorrected error",
    "physical memory map-out event",
};

} // extern "C"

namespace {

const char *const cper_proc_type_strs[] = {"IA32/X64", "IA64"};
const char *const cper_proc_isa_strs[] = {"IA32", "IA64", "X64"};
const char *const cper_proc_op_strs[] = {"unknown or generic", "data read", "data write",
                                         "instruction execution"};
const char *const cper_proc_flag_strs[] = {"restartable", "precise IP", "overflow", "corrected"};
const char *const cper_pcie_port_type_strs[] = {
    "PCIe end point",
    "legacy PCI end point",
    "unknown",
    "unknown",
    "root port",
    "upstream switch port",
    "downstream switch port",
    "PCIe to PCI/PCI-X bridge",
    "PCI/PCI-X to PCIe bridge",
    "root complex integrated endpoint device",
    "root complex event collector",
};

// Names by index; firmware may give any number.
template <size_t N> const char *name_of(const char *const (&strs)[N], unsigned long long i)
{
    return i < N ? strs[i] : "unknown";
}

const char *severity_name(unsigned int sev) { return name_of(cper_severity_strs, sev); }

// Body prefixes are the caller's prefix and one more space; a prefix that
// does not fit leaves the indent out rather than overrun.
struct indented {
    char text[64];
    explicit indented(const char *pfx) { snprintf(text, sizeof(text), "%s ", pfx); }
};

const acpi_generic_data *first_entry(const acpi_generic_status *estatus)
{
    return reinterpret_cast<const acpi_generic_data *>(estatus + 1);
}

const acpi_generic_data *next_entry(const acpi_generic_data *gdata)
{
    return reinterpret_cast<const acpi_generic_data *>(reinterpret_cast<const u8 *>(gdata + 1) +
                                                       gdata->error_data_length);
}

void print_proc_generic(const char *pfx, const cper_sec_proc_generic *proc)
{
    const u64 v = proc->validation_bits;
    if (v & CPER_PROC_VALID_TYPE)
        printk("%sprocessor_type: %d, %s\n", pfx, proc->proc_type, name_of(cper_proc_type_strs, proc->proc_type));
    if (v & CPER_PROC_VALID_ISA)
        printk("%sprocessor_isa: %d, %s\n", pfx, proc->proc_isa, name_of(cper_proc_isa_strs, proc->proc_isa));
    if (v & CPER_PROC_VALID_ERROR_TYPE) {
        printk("%serror_type: 0x%02x\n", pfx, proc->proc_error_type);
        cper_print_bits(pfx, proc->proc_error_type, cper_proc_error_type_strs,
                        ARRAY_SIZE(cper_proc_error_type_strs));
    }
    if (v & CPER_PROC_VALID_OPERATION)
        printk("%soperation: %d, %s\n", pfx, proc->operation, name_of(cper_proc_op_strs, proc->operation));
    if (v & CPER_PROC_VALID_FLAGS) {
        printk("%sflags: 0x%02x\n", pfx, proc->flags);
        cper_print_bits(pfx, proc->flags, cper_proc_flag_strs, ARRAY_SIZE(cper_proc_flag_strs));
    }
    if (v & CPER_PROC_VALID_LEVEL)
        printk("%slevel: %d\n", pfx, proc->level);
    if (v & CPER_PROC_VALID_VERSION)
        printk("%sversion_info: 0x%016llx\n", pfx, (unsigned long long)proc->cpu_version);
    if (v & CPER_PROC_VALID_ID)
        printk("%sprocessor_id: 0x%016llx\n", pfx, (unsigned long long)proc->proc_id);
    if (v & CPER_PROC_VALID_TARGET_ADDRESS)
        printk("%starget_address: 0x%016llx\n", pfx, (unsigned long long)proc->target_addr);
    if (v & CPER_PROC_VALID_REQUESTOR_ID)
        printk("%srequestor_id: 0x%016llx\n", pfx, (unsigned long long)proc->requestor_id);
    if (v & CPER_PROC_VALID_RESPONDER_ID)
        printk("%sresponder_id: 0x%016llx\n", pfx, (unsigned long long)proc->responder_id);
    if (v & CPER_PROC_VALID_IP)
        printk("%sIP: 0x%016llx\n", pfx, (unsigned long long)proc->ip);
}

void print_mem(const char *pfx, const cper_sec_mem_err *mem)
{
    const u64 v = mem->validation_bits;
    if (v & CPER_MEM_VALID_ERROR_STATUS)
        printk("%serror_status: 0x%016llx\n", pfx, (unsigned long long)mem->error_status);
    if (v & CPER_MEM_VALID_PA)
        printk("%sphysical_address: 0x%016llx\n", pfx, (unsigned long long)mem->physical_addr);
    if (v & CPER_MEM_VALID_PA_MASK)
        printk("%sphysical_address_mask: 0x%016llx\n", pfx, (unsigned long long)mem->physical_addr_mask);
    if (v & CPER_MEM_VALID_NODE)
        pr_debug("node: %d\n", mem->node);
    if (v & CPER_MEM_VALID_CARD)
        pr_debug("card: %d\n", mem->card);
    if (v & CPER_MEM_VALID_MODULE)
        pr_debug("module: %d\n", mem->module);
    if (v & CPER_MEM_VALID_RANK_NUMBER)
        pr_debug("rank: %d\n", mem->rank);
    if (v & CPER_MEM_VALID_BANK)
        pr_debug("bank: %d\n", mem->bank);
    if (v & CPER_MEM_VALID_DEVICE)
        pr_debug("device: %d\n", mem->device);
    if (v & CPER_MEM_VALID_ROW)
        pr_debug("row: %d\n", mem->row);
    if (v & CPER_MEM_VALID_COLUMN)
        pr_debug("column: %d\n", mem->column);
    if (v & CPER_MEM_VALID_BIT_POSITION)
        pr_debug("bit_position: %d\n", mem->bit_pos);
    if (v & CPER_MEM_VALID_REQUESTOR_ID)
        pr_debug("requestor_id: 0x%016llx\n", (unsigned long long)mem->requestor_id);
    if (v & CPER_MEM_VALID_RESPONDER_ID)
        pr_debug("responder_id: 0x%016llx\n", (unsigned long long)mem->responder_id);
    if (v & CPER_MEM_VALID_TARGET_ID)
        pr_debug("target_id: 0x%016llx\n", (unsigned long long)mem->target_id);
    if (v & CPER_MEM_VALID_ERROR_TYPE)
        printk("%serror_type: %d, %s\n", pfx, mem->error_type, name_of(cper_mem_err_type_strs, mem->error_type));
    if (v & CPER_MEM_VALID_MODULE_HANDLE) {
        const char *bank = nullptr, *device = nullptr;
        dmi_memdev_name(mem->mem_dev_handle, &bank, &device);
        if (bank && device)
            printk("%sDIMM location: %s %s", pfx, bank, device);
        else
            printk("%sDIMM DMI handle: 0x%.4x", pfx, mem->mem_dev_handle);
    }
}

void print_pcie(const char *pfx, const cper_sec_pcie *pcie)
{
    const u64 v = pcie->validation_bits;
    if (v & CPER_PCIE_VALID_PORT_TYPE)
        printk("%sport_type: %d, %s\n", pfx, pcie->port_type, name_of(cper_pcie_port_type_strs, pcie->port_type));
    if (v & CPER_PCIE_VALID_VERSION)
        printk("%sversion: %d.%d\n", pfx, pcie->version.major, pcie->version.minor);
    if (v & CPER_PCIE_VALID_COMMAND_STATUS)
        printk("%scommand: 0x%04x, status: 0x%04x\n", pfx, pcie->command, pcie->status);
    if (v & CPER_PCIE_VALID_DEVICE_ID) {
        const auto &id = pcie->device_id;
        printk("%sdevice_id: %04x:%02x:%02x.%x\n", pfx, id.segment, id.bus, id.device, id.function);
        printk("%sslot: %d\n", pfx, id.slot >> 3);
        printk("%ssecondary_bus: 0x%02x\n", pfx, id.secondary_bus);
        printk("%svendor_id: 0x%04x, device_id: 0x%04x\n", pfx, id.vendor_id, id.device_id);
        printk("%sclass_code: %02x%02x%02x\n", pfx, id.class_code[0], id.class_code[1], id.class_code[2]);
    }
    if (v & CPER_PCIE_VALID_SERIAL_NUMBER)
        printk("%sserial number: 0x%04x, 0x%04x\n", pfx, pcie->serial_number.lower, pcie->serial_number.upper);
    if (v & CPER_PCIE_VALID_BRIDGE_CONTROL_STATUS)
        printk("%sbridge: secondary_status: 0x%04x, control: 0x%04x\n", pfx, pcie->bridge.secondary_status,
               pcie->bridge.control);
}

void section_too_short() { pr_err("[Firmware Warn]: error section length is too small\n"); }

// The identifier is the first call's seconds in the high half plus a
// count: the seconds are fixed once by a 32-bit compare-and-swap, the count
// is a 64-bit atomic (the 32-bit target has no inline 64-bit CAS).
u32 record_id_seconds;
atomic64_t record_id_count = ATOMIC64_INIT(0);

} // namespace

extern "C" {

int cper_estatus_check_header(const struct acpi_generic_status *estatus)
{
    if (estatus->data_length && estatus->data_length < sizeof(acpi_generic_data))
        return -EINVAL;
    if (estatus->raw_data_length &&
        estatus->raw_data_offset < sizeof(acpi_generic_status) + (u64)estatus->data_length)
        return -EINVAL;
    return 0;
}

int cper_estatus_check(const struct acpi_generic_status *estatus)
{
    int rc = cper_estatus_check_header(estatus);
    if (rc)
        return rc;
    u32 remaining = estatus->data_length;
    const acpi_generic_data *gdata = first_entry(estatus);
    while (remaining >= sizeof(acpi_generic_data)) {
        if (gdata->error_data_length > remaining - sizeof(acpi_generic_data))
            return -EINVAL;
        remaining -= sizeof(acpi_generic_data) + gdata->error_data_length;
        gdata = next_entry(gdata);
    }
    return remaining ? -EINVAL : 0;
}

u64 cper_next_record_id(void)
{
    // Two first callers may both read the clock; only one value lands.
    if (!__atomic_load_n(&record_id_seconds, __ATOMIC_ACQUIRE)) {
        u32 expected = 0;
        __atomic_compare_exchange_n(&record_id_seconds, &expected, (u32)get_seconds(), false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_ACQUIRE);
    }
    const u64 seconds = __atomic_load_n(&record_id_seconds, __ATOMIC_ACQUIRE);
    return (seconds << 32) + (u64)atomic64_inc_return(&record_id_count);
}

void cper_print_bits(const char *pfx, unsigned int bits, const char *const strs[], unsigned int strs_size)
{
    char buf[84];
    int len = 0;
    buf[0] = '\0';
    for (unsigned int i = 0; i < strs_size && i < 32; i++) {
        if (!(bits & (1u << i)))
            continue;
        const char *str = strs[i];
        if (!str || !*str)
            continue;
        if (len && len + strlen(str) + 2 > 80) {
            printk("%s\n", buf);
            len = 0;
        }
        if (!len)
            len = snprintf(buf, sizeof(buf), "%s%s", pfx, str);
        else
            len += snprintf(buf + len, sizeof(buf) - len, ", %s", str);
        if (len >= (int)sizeof(buf))
            len = sizeof(buf) - 1;
    }
    if (len)
        printk("%s\n", buf);
}

void cper_estatus_print_section(const char *pfx, const struct acpi_generic_data *gdata, int sec_no)
{
    printk("%sError %d, type: %s\n", pfx, sec_no, severity_name(gdata->error_severity & 0xffff));
    if (gdata->validation_bits & ACPI_HEST_GEN_VALID_FRU_ID)
        printk("%sfru_id: %pUl\n", pfx, gdata->fru_id);
    if (gdata->validation_bits & ACPI_HEST_GEN_VALID_FRU_STRING)
        printk("%sfru_text: %.20s\n", pfx, gdata->fru_text);

    const indented body(pfx);
    const u8 *data = reinterpret_cast<const u8 *>(gdata + 1);
    const u32 len = gdata->error_data_length;
    if (guid_le_equal(gdata->section_type, CPER_SEC_PROC_GENERIC)) {
        printk("%ssection_type: general processor error\n", pfx);
        if (len >= sizeof(cper_sec_proc_generic))
            print_proc_generic(body.text, reinterpret_cast<const cper_sec_proc_generic *>(data));
        else
            section_too_short();
    } else if (guid_le_equal(gdata->section_type, CPER_SEC_PLATFORM_MEM)) {
        printk("%ssection_type: memory error\n", pfx);
        if (len >= sizeof(cper_sec_mem_err))
            print_mem(body.text, reinterpret_cast<const cper_sec_mem_err *>(data));
        else
            section_too_short();
    } else if (guid_le_equal(gdata->section_type, CPER_SEC_PCIE)) {
        printk("%ssection_type: PCIe error\n", pfx);
        if (len >= sizeof(cper_sec_pcie))
            print_pcie(body.text, reinterpret_cast<const cper_sec_pcie *>(data));
        else
            section_too_short();
    } else {
        printk("%ssection type: unknown, %pUl\n", pfx, gdata->section_type);
    }
}

void cper_estatus_print(const char *pfx, const struct acpi_generic_status *estatus)
{
    const unsigned int severity = estatus->error_severity & 0xffff;
    if (severity == CPER_SEV_CORRECTED)
        printk("%s%s\n", pfx, "It has been corrected by h/w and requires no further action");
    printk("%sevent severity: %s\n", pfx, severity_name(severity));

    const indented section(pfx);
    u32 remaining = estatus->data_length;
    const acpi_generic_data *gdata = first_entry(estatus);
    int sec_no = 0;
    while (remaining >= sizeof(acpi_generic_data)) {
        // A block the caller did not check must not walk us off its end.
        if (gdata->error_data_length > remaining - sizeof(acpi_generic_data))
            break;
        cper_estatus_print_section(section.text, gdata, sec_no++);
        remaining -= sizeof(acpi_generic_data) + gdata->error_data_length;
        gdata = next_entry(gdata);
    }
}

} // extern "C"
