// The OS layer the ACPI kit calls, for host tests: allocation from the
// C heap, ports, memory and PCI configuration space as programmable maps,
// a clock, semaphores that never block (one thread), and a queue for
// deferred calls that the test runs when it likes.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <tovix/acpi/kit_os.h>

namespace acpi_os_fake {

using pci_key = std::tuple<u16, u16, u16, u16>; // segment, bus, device, function

struct machine {
    // Everything the kit printed.
    std::string log;
    // Port bytes; a hook sees each access first and may answer it
    // (return true), e.g. to model a register with side effects.
    std::map<u32, u8> ports;
    std::function<bool(u32 port, u32 width, u32 *value)> port_read_hook;
    std::function<bool(u32 port, u32 width, u32 value)> port_write_hook;
    std::vector<std::tuple<u32, u32, u32>> port_writes; // port, width, value
    std::map<u64, u8> memory;
    // Configuration spaces that exist; others read as all ones.
    std::map<pci_key, std::array<u8, 256>> pci;
    // acpi_os_execute calls not yet run.
    std::vector<std::pair<acpi_osd_exec_callback, void *>> queue;
    std::vector<acpi_execute_type> queue_types;
    // 100-ns units; every read of the timer moves it on by `tick`.
    u64 now = 0;
    u64 tick = 10;
    u64 slept_ms = 0;
    const char *os_name = nullptr; // acpi_os_predefined_override's answer
};

machine &m();
// A fresh machine (the kit's own state is reset by acpi_terminate).
void reset();
// Runs the queued calls (and any they queue) in order.
void run_queue();
// The configuration space of (0, bus, dev, fn), created zeroed.
std::array<u8, 256> &pci_space(u16 bus, u16 dev, u16 fn);

} // namespace acpi_os_fake
