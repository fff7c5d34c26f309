// The kit's register layer: generic addresses, the PM1/PM2 bit
// registers, the switch into ACPI mode, the reset register and the
// global lock.  The machine is reached only through the OS layer, so the
// same code runs against a fake port space in host tests.
//
// The FADT's event block holds a status half and an enable half; a
// revision-1 FADT gives only I/O port numbers, which the table manager
// has already widened into generic addresses of the whole block.  The
// halves are split off here once.
#include "hwinternal.h"

#include <tovix/string.h>

namespace acpi_hw {

hw_state hw;

namespace {

// Access width in bits for one piece of a register.
u32 access_bits(const acpi_generic_address &reg)
{
    if (reg.access_width >= 1 && reg.access_width <= 4)
        return 8u << (reg.access_width - 1);
    switch (reg.bit_width) {
    case 8:
    case 16:
    case 32:
    case 64:
        return reg.bit_width;
    default:
        return 8;
    }
}

acpi_status validate(const acpi_generic_address *reg)
{
    if (!reg)
        return AE_BAD_PARAMETER;
    if (!reg->address)
        return AE_BAD_ADDRESS;
    if (reg->space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY && reg->space_id != ACPI_ADR_SPACE_SYSTEM_IO)
        return AE_SUPPORT;
    if (!reg->bit_width || reg->bit_width > 64 || reg->bit_offset >= reg->bit_width)
        return AE_SUPPORT;
    u64 addr = reg->address;
    if (addr > 0xFFFFFFFFull || (reg->space_id == ACPI_ADR_SPACE_SYSTEM_IO && addr > 0xFFFF))
        return AE_BAD_ADDRESS;
    return AE_OK;
}

acpi_status piece_read(u8 space, u64 addr, u32 bits, u64 *value)
{
    if (space == ACPI_ADR_SPACE_SYSTEM_MEMORY)
        return acpi_os_read_memory((acpi_physical_address)addr, value, bits);
    // Ports are at most 32 bits wide: a 64-bit piece is two of them.
    if (bits == 64) {
        u32 lo = 0, hi = 0;
        acpi_status st = acpi_os_read_port((unsigned long)addr, &lo, 32);
        if (st == AE_OK)
            st = acpi_os_read_port((unsigned long)addr + 4, &hi, 32);
        *value = (u64)hi << 32 | lo;
        return st;
    }
    u32 v = 0;
    acpi_status st = acpi_os_read_port((unsigned long)addr, &v, bits);
    *value = v;
    return st;
}

acpi_status piece_write(u8 space, u64 addr, u32 bits, u64 value)
{
    if (space == ACPI_ADR_SPACE_SYSTEM_MEMORY)
        return acpi_os_write_memory((acpi_physical_address)addr, value, bits);
    if (bits == 64) {
        acpi_status st = acpi_os_write_port((unsigned long)addr, (u32)value, 32);
        if (st == AE_OK)
            st = acpi_os_write_port((unsigned long)addr + 4, (u32)(value >> 32), 32);
        return st;
    }
    return acpi_os_write_port((unsigned long)addr, (u32)value, bits);
}

u64 width_mask(u32 bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

// A half of a block: `length` bytes at `offset` into it, as its own
// generic address (byte access for GPE registers).
acpi_generic_address sub_register(const acpi_generic_address &block, u32 offset, u32 length)
{
    acpi_generic_address r{};
    if (!block.address || !length)
        return r;
    r.space_id = block.space_id;
    r.bit_width = (u8)(length * 8);
    r.bit_offset = 0;
    r.access_width = 0;
    r.address = block.address + offset;
    return r;
}

// ---- bit registers -----------------------------------------------------

struct bit_register {
    pm1_reg reg;
    u8 position;
    u16 mask;
};

constexpr bit_register bit_registers[ACPI_BITREG_MAX + 1] = {
    {PM1_STATUS, 0, 0x0001},   // timer status
    {PM1_STATUS, 4, 0x0010},   // bus master status
    {PM1_STATUS, 5, 0x0020},   // global lock status
    {PM1_STATUS, 8, 0x0100},   // power button status
    {PM1_STATUS, 9, 0x0200},   // sleep button status
    {PM1_STATUS, 10, 0x0400},  // RTC status
    {PM1_STATUS, 15, 0x8000},  // wake status
    {PM1_STATUS, 14, 0x4000},  // PCIe wake status
    {PM1_ENABLE, 0, 0x0001},   // timer enable
    {PM1_ENABLE, 5, 0x0020},   // global lock enable
    {PM1_ENABLE, 8, 0x0100},   // power button enable
    {PM1_ENABLE, 9, 0x0200},   // sleep button enable
    {PM1_ENABLE, 10, 0x0400},  // RTC enable
    {PM1_ENABLE, 14, 0x4000},  // PCIe wake disable
    {PM1_CONTROL, 0, 0x0001},  // SCI enable
    {PM1_CONTROL, 1, 0x0002},  // bus master reload
    {PM1_CONTROL, 2, 0x0004},  // global lock release
    {PM1_CONTROL, 10, 0x1C00}, // sleep type
    {PM1_CONTROL, 13, 0x2000}, // sleep enable
    {PM2_CONTROL, 0, 0x0001},  // arbiter disable
};

const acpi_generic_address *pm1_pair(pm1_reg reg, const acpi_generic_address **b)
{
    switch (reg) {
    case PM1_STATUS:
        *b = &hw.pm1b_status;
        return &hw.pm1a_status;
    case PM1_ENABLE:
        *b = &hw.pm1b_enable;
        return &hw.pm1a_enable;
    case PM1_CONTROL:
        *b = &hw.pm1b_control;
        return &hw.pm1a_control;
    default:
        *b = nullptr;
        return &hw.pm2_control;
    }
}

acpi_status read_one(const acpi_generic_address *r, u32 *value)
{
    u64 v = 0;
    acpi_status st = acpi_read(&v, const_cast<acpi_generic_address *>(r));
    *value = (u32)v;
    return st;
}

acpi_status write_one(const acpi_generic_address *r, u32 value)
{
    return acpi_write(value, const_cast<acpi_generic_address *>(r));
}

// Asks the firmware through SMI_CMD to enter (leave) ACPI mode and waits
// for SCI_EN to follow.
acpi_status switch_mode(bool acpi)
{
    u32 sci = 0;
    if (acpi_read_bit_register(ACPI_BITREG_SCI_ENABLE, &sci) != AE_OK)
        return AE_NO_HARDWARE_RESPONSE;
    if (sci == (u32)acpi)
        return AE_OK; // already there
    const acpi_table_fadt &f = acpi_gbl_FADT;
    u8 command = acpi ? f.acpi_enable : f.acpi_disable;
    // Without a command port the machine has no legacy mode.
    if (!f.smi_command || !command)
        return AE_NO_HARDWARE_RESPONSE;
    acpi_os_write_port(f.smi_command, command, 8);
    // The firmware may take a while to hand over: up to three seconds.
    for (u32 i = 0; i < 3000; i++) {
        if (acpi_read_bit_register(ACPI_BITREG_SCI_ENABLE, &sci) == AE_OK && sci == (u32)acpi)
            return AE_OK;
        acpi_os_stall(1000);
    }
    acpi_os_printf("ACPI Error: Hardware did not %s ACPI mode\n", acpi ? "enter" : "exit");
    return AE_NO_HARDWARE_RESPONSE;
}

} // namespace

acpi_status hw_init(void)
{
    const acpi_table_fadt &f = acpi_gbl_FADT;
    u32 half = f.pm1_event_length / 2u;
    hw.pm1a_status = sub_register(f.xpm1a_event_block, 0, half);
    hw.pm1b_status = sub_register(f.xpm1b_event_block, 0, half);
    hw.pm1a_enable = sub_register(f.xpm1a_event_block, half, half);
    hw.pm1b_enable = sub_register(f.xpm1b_event_block, half, half);
    hw.pm1a_control = sub_register(f.xpm1a_control_block, 0, f.pm1_control_length);
    hw.pm1b_control = sub_register(f.xpm1b_control_block, 0, f.pm1_control_length);
    hw.pm2_control = sub_register(f.xpm2_control_block, 0, f.pm2_control_length);
    if (!hw.hardware_lock && acpi_os_create_lock(&hw.hardware_lock) != AE_OK)
        return AE_NO_MEMORY;
    if (!hw.gpe_lock && acpi_os_create_lock(&hw.gpe_lock) != AE_OK)
        return AE_NO_MEMORY;
    hw.ready = true;
    return AE_OK;
}

void hw_reset(void)
{
    if (hw.hardware_lock)
        acpi_os_delete_lock(hw.hardware_lock);
    if (hw.gpe_lock)
        acpi_os_delete_lock(hw.gpe_lock);
    memset(&hw, 0, sizeof(hw));
}

acpi_status read_pm1(pm1_reg reg, u32 *value)
{
    const acpi_generic_address *b;
    const acpi_generic_address *a = pm1_pair(reg, &b);
    u32 va = 0, vb = 0;
    acpi_status st = read_one(a, &va);
    if (st != AE_OK)
        return st;
    if (b && b->address) {
        st = read_one(b, &vb);
        if (st != AE_OK)
            return st;
    }
    *value = va | vb;
    return AE_OK;
}

acpi_status write_pm1(pm1_reg reg, u32 value)
{
    const acpi_generic_address *b;
    const acpi_generic_address *a = pm1_pair(reg, &b);
    acpi_status st = write_one(a, value);
    if (st == AE_OK && b && b->address)
        st = write_one(b, value);
    return st;
}

acpi_status clear_acpi_status(void)
{
    acpi_cpu_flags flags = acpi_os_acquire_lock(hw.hardware_lock);
    // Writing ones clears: every defined status bit at once.
    acpi_status st = write_pm1(PM1_STATUS, 0xCF31u);
    acpi_os_release_lock(hw.hardware_lock, flags);
    if (st != AE_OK)
        return st;
    return hw_disable_all_gpes() == AE_OK ? AE_OK : AE_ERROR;
}

} // namespace acpi_hw

using namespace acpi_hw;

extern "C" {

acpi_status acpi_read(u64 *value, struct acpi_generic_address *reg)
{
    if (!value)
        return AE_BAD_PARAMETER;
    *value = 0;
    acpi_status st = validate(reg);
    if (st != AE_OK)
        return st;
    u32 bits = access_bits(*reg);
    u32 total = reg->bit_width;
    u64 addr = reg->address;
    u64 result = 0;
    for (u32 done = 0; done < total; done += bits) {
        u64 piece = 0;
        st = piece_read(reg->space_id, addr + done / 8, bits, &piece);
        if (st != AE_OK)
            return st;
        result |= (piece & width_mask(bits)) << done;
    }
    *value = (result >> reg->bit_offset) & width_mask(total - reg->bit_offset);
    return AE_OK;
}

acpi_status acpi_write(u64 value, struct acpi_generic_address *reg)
{
    acpi_status st = validate(reg);
    if (st != AE_OK)
        return st;
    u32 bits = access_bits(*reg);
    u32 total = reg->bit_width;
    u64 addr = reg->address;
    value <<= reg->bit_offset;
    for (u32 done = 0; done < total; done += bits) {
        st = piece_write(reg->space_id, addr + done / 8, bits, (value >> done) & width_mask(bits));
        if (st != AE_OK)
            return st;
    }
    return AE_OK;
}

acpi_status acpi_read_bit_register(u32 register_id, u32 *return_value)
{
    if (register_id > ACPI_BITREG_MAX || !return_value)
        return AE_BAD_PARAMETER;
    if (!hw.ready)
        return AE_NOT_EXIST;
    const bit_register &b = bit_registers[register_id];
    u32 v = 0;
    acpi_status st = read_pm1(b.reg, &v);
    if (st != AE_OK)
        return st;
    *return_value = (v & b.mask) >> b.position;
    return AE_OK;
}

acpi_status acpi_write_bit_register(u32 register_id, u32 value)
{
    if (register_id > ACPI_BITREG_MAX)
        return AE_BAD_PARAMETER;
    if (!hw.ready)
        return AE_NOT_EXIST;
    const bit_register &b = bit_registers[register_id];
    u32 bits = (value << b.position) & b.mask;
    acpi_cpu_flags flags = acpi_os_acquire_lock(hw.hardware_lock);
    acpi_status st = AE_OK;
    if (b.reg == PM1_STATUS) {
        // Write-one-to-clear: only the bit asked for, and only a one.
        if (bits)
            st = write_pm1(PM1_STATUS, bits);
    } else {
        u32 v = 0;
        st = read_pm1(b.reg, &v);
        if (st == AE_OK) {
            v = (v & ~(u32)b.mask) | bits;
            st = write_pm1(b.reg, v);
        }
    }
    acpi_os_release_lock(hw.hardware_lock, flags);
    return st;
}

acpi_status acpi_enable(void)
{
    if (!hw.ready && hw_init() != AE_OK)
        return AE_NO_MEMORY;
    return switch_mode(true);
}

acpi_status acpi_disable(void) { return hw.ready ? switch_mode(false) : AE_OK; }

acpi_status acpi_reset(void)
{
    const acpi_table_fadt &f = acpi_gbl_FADT;
    acpi_generic_address reg = f.reset_register;
    if (!(f.flags & ACPI_FADT_RESET_REGISTER) || !reg.address)
        return AE_NOT_EXIST;
    if (reg.space_id == ACPI_ADR_SPACE_SYSTEM_IO)
        // One byte to the port, whatever width the table claims: that is
        // what the reset register is defined as.
        return acpi_os_write_port((unsigned long)reg.address, f.reset_value, 8);
    if (reg.space_id != ACPI_ADR_SPACE_SYSTEM_MEMORY)
        return AE_SUPPORT; // configuration space is the glue's
    reg.bit_width = 8;
    reg.bit_offset = 0;
    reg.access_width = 1;
    return acpi_write(f.reset_value, &reg);
}

} // extern "C"

// ---- the global lock -------------------------------------------------------

namespace {

// FACS global lock word: bit 0 pending, bit 1 owned.
constexpr u32 GL_PENDING = 1;
constexpr u32 GL_OWNED = 2;

acpi_table_facs *facs;
acpi_semaphore gl_mutex; // one OS holder at a time
u32 gl_handle;
bool gl_looked;

acpi_table_facs *get_facs()
{
    if (!gl_looked) {
        gl_looked = true;
        acpi_table_header *t = nullptr;
        if (acpi_get_table(ACPI_SIG_FACS, 0, &t) == AE_OK && t &&
            t->length >= sizeof(acpi_table_facs))
            facs = reinterpret_cast<acpi_table_facs *>(t);
    }
    return facs;
}

// One attempt: true when the lock is ours; otherwise pending is set and
// the firmware will signal its release.
bool try_acquire_hw(volatile u32 *lock)
{
    u32 old = __atomic_load_n(lock, __ATOMIC_ACQUIRE);
    for (;;) {
        u32 nw = (old & ~(GL_PENDING | GL_OWNED)) | GL_OWNED | ((old & GL_OWNED) ? GL_PENDING : 0);
        if (__atomic_compare_exchange_n(lock, &old, nw, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return !(nw & GL_PENDING);
    }
}

// Releases; true when the firmware was waiting for it.
bool release_hw(volatile u32 *lock)
{
    u32 old = __atomic_load_n(lock, __ATOMIC_ACQUIRE);
    for (;;) {
        u32 nw = old & ~(GL_PENDING | GL_OWNED);
        if (__atomic_compare_exchange_n(lock, &old, nw, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            return old & GL_PENDING;
    }
}

} // namespace

extern "C" {

acpi_status acpi_acquire_global_lock(u16 timeout, u32 *handle)
{
    if (!handle)
        return AE_BAD_PARAMETER;
    acpi_table_facs *f = get_facs();
    if (!f)
        return AE_NO_GLOBAL_LOCK;
    if (!gl_mutex && acpi_os_create_semaphore(1, 1, &gl_mutex) != AE_OK)
        return AE_NO_MEMORY;
    acpi_status st = acpi_os_wait_semaphore(gl_mutex, 1, timeout);
    if (st != AE_OK)
        return st;
    // The lock word sits 16 bytes in; the record is packed.
    auto *lock = reinterpret_cast<volatile u32 *>(reinterpret_cast<u8 *>(f) + 16);
    u64 start = acpi_os_get_timer();
    // Timer units are 100 ns.
    u64 limit = (u64)timeout * 10000;
    while (!try_acquire_hw(lock)) {
        if (timeout != ACPI_WAIT_FOREVER && acpi_os_get_timer() - start >= limit) {
            acpi_os_signal_semaphore(gl_mutex, 1);
            return AE_TIME;
        }
        acpi_os_sleep(1);
    }
    *handle = ++gl_handle ? gl_handle : ++gl_handle;
    return AE_OK;
}

acpi_status acpi_release_global_lock(u32 handle)
{
    acpi_table_facs *f = facs;
    if (!f || !handle || handle != gl_handle)
        return AE_NOT_ACQUIRED;
    if (release_hw(reinterpret_cast<volatile u32 *>(reinterpret_cast<u8 *>(f) + 16)))
        acpi_write_bit_register(ACPI_BITREG_GLOBAL_LOCK_RELEASE, 1);
    acpi_os_signal_semaphore(gl_mutex, 1);
    return AE_OK;
}

} // extern "C"

namespace acpi_hw {

void global_lock_reset()
{
    if (facs)
        acpi_put_table(reinterpret_cast<acpi_table_header *>(facs));
    facs = nullptr;
    gl_looked = false;
    if (gl_mutex)
        acpi_os_delete_semaphore(gl_mutex);
    gl_mutex = nullptr;
    gl_handle = 0;
}

} // namespace acpi_hw
