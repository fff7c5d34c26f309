// The fake OS layer for the ACPI kit's host tests (see acpi_os_fake.h).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acpi_os_fake.h"

#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace acpi_os_fake {

machine &m()
{
    static machine the;
    return the;
}

void reset() { m() = machine(); }

void run_queue()
{
    while (!m().queue.empty()) {
        auto q = m().queue;
        m().queue.clear();
        m().queue_types.clear();
        for (auto &[fn, ctx] : q)
            fn(ctx);
    }
}

std::array<u8, 256> &pci_space(u16 bus, u16 dev, u16 fn)
{
    auto key = pci_key{0, bus, dev, fn};
    auto it = m().pci.find(key);
    if (it == m().pci.end())
        it = m().pci.emplace(key, std::array<u8, 256>{}).first;
    return it->second;
}

} // namespace acpi_os_fake

using namespace acpi_os_fake;

namespace {
struct fake_sem {
    u32 units;
};
} // namespace

extern "C" {

void *acpi_os_allocate(acpi_size size) { return malloc(size ? size : 1); }
void *acpi_os_allocate_zeroed(acpi_size size) { return calloc(1, size ? size : 1); }
void acpi_os_free(void *p) { free(p); }

acpi_status acpi_os_initialize(void) { return AE_OK; }
acpi_status acpi_os_terminate(void) { return AE_OK; }

acpi_status acpi_os_read_port(unsigned long port, u32 *value, u32 width)
{
    u32 v = 0;
    if (!(m().port_read_hook && m().port_read_hook((u32)port, width, &v)))
        for (u32 i = 0; i < width / 8; i++) {
            auto it = m().ports.find((u32)port + i);
            v |= (u32)(it == m().ports.end() ? 0 : it->second) << (8 * i);
        }
    if (value)
        *value = v;
    return AE_OK;
}

acpi_status acpi_os_write_port(unsigned long port, u32 value, u32 width)
{
    m().port_writes.emplace_back((u32)port, width, value);
    if (m().port_write_hook && m().port_write_hook((u32)port, width, value))
        return AE_OK;
    for (u32 i = 0; i < width / 8; i++)
        m().ports[(u32)port + i] = (u8)(value >> (8 * i));
    return AE_OK;
}

acpi_status acpi_os_read_memory(acpi_physical_address phys, u64 *value, u32 width)
{
    u64 v = 0;
    for (u32 i = 0; i < width / 8; i++) {
        auto it = m().memory.find((u64)phys + i);
        v |= (u64)(it == m().memory.end() ? 0 : it->second) << (8 * i);
    }
    if (value)
        *value = v;
    return AE_OK;
}

acpi_status acpi_os_write_memory(acpi_physical_address phys, u64 value, u32 width)
{
    for (u32 i = 0; i < width / 8; i++)
        m().memory[(u64)phys + i] = (u8)(value >> (8 * i));
    return AE_OK;
}

acpi_status acpi_os_read_pci_configuration(acpi_pci_id *id, u32 reg, u64 *value, u32 width)
{
    if (!value)
        return AE_BAD_PARAMETER;
    auto it = m().pci.find(pci_key{id->segment, id->bus, id->device, id->function});
    u64 v = 0;
    for (u32 i = 0; i < width / 8; i++) {
        u8 b = 0xFF;
        if (it != m().pci.end() && reg + i < 256)
            b = it->second[reg + i];
        v |= (u64)b << (8 * i);
    }
    *value = v;
    return AE_OK;
}

acpi_status acpi_os_write_pci_configuration(acpi_pci_id *id, u32 reg, u64 value, u32 width)
{
    auto it = m().pci.find(pci_key{id->segment, id->bus, id->device, id->function});
    if (it == m().pci.end())
        return AE_OK;
    for (u32 i = 0; i < width / 8 && reg + i < 256; i++)
        it->second[reg + i] = (u8)(value >> (8 * i));
    return AE_OK;
}

acpi_status acpi_os_create_semaphore(u32, u32 initial_units, acpi_semaphore *out_handle)
{
    auto *s = new fake_sem{initial_units};
    *out_handle = s;
    return AE_OK;
}

acpi_status acpi_os_delete_semaphore(acpi_semaphore handle)
{
    delete static_cast<fake_sem *>(handle);
    return AE_OK;
}

// One thread: a wait that cannot be satisfied at once times out.
acpi_status acpi_os_wait_semaphore(acpi_semaphore handle, u32 units, u16)
{
    auto *s = static_cast<fake_sem *>(handle);
    if (s->units < units)
        return AE_TIME;
    s->units -= units;
    return AE_OK;
}

acpi_status acpi_os_signal_semaphore(acpi_semaphore handle, u32 units)
{
    static_cast<fake_sem *>(handle)->units += units;
    return AE_OK;
}

acpi_status acpi_os_create_lock(acpi_spinlock *out_handle)
{
    static int lock;
    *out_handle = &lock;
    return AE_OK;
}
void acpi_os_delete_lock(acpi_spinlock) {}
acpi_cpu_flags acpi_os_acquire_lock(acpi_spinlock) { return 0; }
void acpi_os_release_lock(acpi_spinlock, acpi_cpu_flags) {}

acpi_status acpi_os_execute(acpi_execute_type type, acpi_osd_exec_callback function, void *context)
{
    m().queue.emplace_back(function, context);
    m().queue_types.push_back(type);
    return AE_OK;
}

void acpi_os_wait_events_complete(void) { run_queue(); }
void acpi_os_sleep(u64 ms)
{
    m().slept_ms += ms;
    m().now += ms * 10000;
}
void acpi_os_stall(u32 us) { m().now += us * 10ull; }
u64 acpi_os_get_timer(void) { return m().now += m().tick; }
acpi_thread_id acpi_os_get_thread_id(void) { return 1; }

acpi_status acpi_os_install_interrupt_handler(u32, acpi_osd_handler, void *) { return AE_OK; }
acpi_status acpi_os_remove_interrupt_handler(u32, acpi_osd_handler) { return AE_OK; }

void acpi_os_vprintf(const char *fmt, va_list args)
{
    char buf[512];
    vsnprintf(buf, sizeof(buf), fmt, args);
    m().log += buf;
}

void acpi_os_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    acpi_os_vprintf(fmt, ap);
    va_end(ap);
}

acpi_status acpi_os_signal(u32, void *) { return AE_OK; }

acpi_status acpi_os_predefined_override(const acpi_predefined_names *init_val, const char **new_value)
{
    if (!init_val || !new_value)
        return AE_BAD_PARAMETER;
    *new_value = nullptr;
    if (!strcmp(init_val->name, "_OS_") && m().os_name)
        *new_value = m().os_name;
    return AE_OK;
}

} // extern "C"

// What the host library's time and security objects reach in a program
// of its own: no module stacked on the capabilities, no security initcalls.
struct task_struct;
extern "C" {
int kesh_ptrace_access_check(struct task_struct *, unsigned int) { return 0; }
int kesh_ptrace_traceme(struct task_struct *) { return 0; }
void kesh_task_free(struct task_struct *) {}
int kesh_task_prctl(int, unsigned long, unsigned long, unsigned long, unsigned long) { return -38; }
}
asm(".pushsection .data.rel.ro.acpikit_security_initcalls,\"aw\"\n"
    ".globl __security_initcall_start\n"
    "__security_initcall_start:\n"
    ".globl __security_initcall_end\n"
    "__security_initcall_end:\n"
    ".popsection\n");
