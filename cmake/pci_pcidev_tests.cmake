# PCI drivers on QEMU's functions: binding edu by ID table and moving the
# binding (driver_override, new_id, remove_id), save and restore, enabling
# counts and managed enabling, the uevent variables, on pc and q35;
# D-states of an e1000e on q35; function and bus resets of an edu alone
# behind a pci-bridge, and the sleep phases around drivers of the edu on the
# root bus (with that bridge beside it).
foreach(machine pc q35)
    tovix_boot_test(kernel.pci_driver.${machine} MACHINE ${machine} SMP 2
        QEMU -device edu
        APPEND "${TOVIX_TEST_CONSOLE} ktest=pci_driver"
        EXPECT "ktest: 6 passed, 0 failed")
endforeach()
tovix_boot_test(kernel.pci_pm.q35 MACHINE q35 SMP 2
    QEMU -device e1000e
    APPEND "${TOVIX_TEST_CONSOLE} ktest=pci_pm"
    EXPECT "ktest: 1 passed, 0 failed")
# Without ACPI no firmware choice: suspend means D3hot.
tovix_boot_test(kernel.pci_pm.q35.noacpi MACHINE q35 SMP 2
    QEMU -device e1000e
    APPEND "${TOVIX_TEST_CONSOLE} acpi=off ktest=pci_pm"
    EXPECT "ktest: 1 passed, 0 failed")
foreach(machine pc q35)
    tovix_boot_test(kernel.pci_reset.${machine} MACHINE ${machine} SMP 2
        QEMU -device edu -device pci-bridge,chassis_nr=1,id=b1 -device edu,bus=b1,addr=3
        APPEND "${TOVIX_TEST_CONSOLE} ktest=pci_reset,pci_sleep"
        EXPECT "ktest: 2 passed, 0 failed")
endforeach()
# Device services, power states and resets on made-up configuration spaces
# (also in kernel.all).
tovix_boot_test(kernel.pci_services
    APPEND "${TOVIX_TEST_CONSOLE} ktest=pci_services"
    EXPECT "ktest: 10 passed, 0 failed")
# "pci=": the platform's words, the generic ones and an empty word pass
# silently; a word nobody knows is named.
tovix_boot_test(kernel.pci_services.words
    APPEND "${TOVIX_TEST_CONSOLE} pci=nomsi,,bogus,nommconf,pcie_bus_perf,hpmemsize=4M ktest=pci_services"
    EXPECT "ktest: 10 passed, 0 failed" "PCI: Unknown option `bogus'"
    REJECT "Unknown option `(nomsi|nommconf|pcie_bus_perf|hpmemsize=4M|)'")
