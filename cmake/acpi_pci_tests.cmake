# The kit's resource templates and _PRT records on the host: a program of
# its own, with the kit's allocation calls on the C library.
if(TOVIX_HOST_TESTS)
    add_executable(acpi_rs_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/acpi_resources_test.cpp
        ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/rsaml.cpp
        ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/rsutils.cpp)
    target_link_libraries(acpi_rs_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(acpi_rs_host_tests)
endif()

# Interrupt links against a made-up namespace, through the kit's resource
# code.
if(TOVIX_HOST_TESTS)
    add_executable(acpi_pci_link_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/acpi_pci_link_test.cpp
        ${CMAKE_SOURCE_DIR}/drivers/acpi/pci_link.cpp
        ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/rsaml.cpp
        ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/rsutils.cpp
        ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/rsxface.cpp)
    target_link_libraries(acpi_pci_link_host_tests PRIVATE "$<LINK_GROUP:RESCAN,tovix_host_lib>"
        GTest::gtest GTest::gtest_main)
    tovix_host_test_program(acpi_pci_link_host_tests)
endif()

# PCI on the ACPI namespace, both machines with edu devices on the root bus
# and behind a bridge: the root bus from _CRS windows, the _OSC lines, the
# links' choices on pc, and the edu's interrupt through _PRT (a link on pc,
# GSI 16-23 on q35; the PIC links on q35 under "noapic").
set(TOVIX_ACPI_PCI_DEVICES
    "-device edu,addr=4"
    "-device pci-bridge,chassis_nr=1,id=b1,addr=5"
    "-device edu,bus=b1,addr=3")
set(acpi_pci_common
    "PCI: Using host bridge windows from ACPI"
    "ACPI: PCI Root Bridge \\[PCI0\\] \\(domain 0000 \\[bus 00-ff\\]\\)"
    "PCI: Using ACPI for IRQ routing"
    "ktest: 4 passed, 0 failed")
tovix_boot_test(kernel.acpi_pci.pc MACHINE pc SMP 2
    QEMU ${TOVIX_ACPI_PCI_DEVICES}
    APPEND "${TOVIX_TEST_CONSOLE} ktest=acpi_pci"
    EXPECT ${acpi_pci_common}
           "pci_bus 0000:00: root bus resource \\[io  0x0000-0x0cf7\\]"
           "pci_bus 0000:00: root bus resource \\[mem 0x000a0000-0x000bffff\\]"
           "_OSC failed \\(AE_NOT_FOUND\\); disabling ASPM"
           "ACPI: PCI Interrupt Link \\[LNKA\\] \\(IRQs 5 \\*?10 \\*?11\\)"
           "ACPI: PCI Interrupt Link \\[LNK[A-D]\\] enabled at IRQ 11")
tovix_boot_test(kernel.acpi_pci.q35 MACHINE q35 SMP 2
    QEMU ${TOVIX_ACPI_PCI_DEVICES}
    APPEND "${TOVIX_TEST_CONSOLE} ktest=acpi_pci"
    EXPECT ${acpi_pci_common}
           "_OSC: OS supports \\[ExtendedConfig ASPM ClockPM Segments\\]"
           "_OSC: not requesting OS control; OS requires \\[ExtendedConfig ASPM ClockPM MSI\\]"
    REJECT "_OSC failed")
tovix_boot_test(kernel.acpi_pci.q35.noapic MACHINE q35 SMP 2
    QEMU ${TOVIX_ACPI_PCI_DEVICES}
    APPEND "${TOVIX_TEST_CONSOLE} noapic ktest=acpi_pci"
    EXPECT ${acpi_pci_common} "ACPI: Using PIC for interrupt routing"
           "ACPI: PCI Interrupt Link \\[LNK[A-H]\\] enabled at IRQ")

# A root without _PRT: QEMU pc's DSDT replaced from the RAM disk by one
# with the host bridge alone, edu devices on the root bus and behind a
# bridge.  No routing is found on any bridge, and each function falls
# back to the line the BIOS wrote, level triggered, active low.
add_executable(gen_noprt_dsdt ${CMAKE_SOURCE_DIR}/tools/aml/gen_noprt_dsdt.cpp)
target_compile_options(gen_noprt_dsdt PRIVATE -std=gnu++20 -O1 -Wall -Wextra)
set(acpi_noprt_initrd ${TOVIX_INITRAMFS_DIR}/acpi_noprt.cpio)
add_custom_command(OUTPUT ${acpi_noprt_initrd}
    COMMAND gen_noprt_dsdt ${acpi_noprt_initrd}
    DEPENDS gen_noprt_dsdt
    COMMENT "DSDT without _PRT for the ACPI PCI tests" VERBATIM)
add_custom_target(acpi_noprt_initrd ALL DEPENDS ${acpi_noprt_initrd})
tovix_boot_test(kernel.acpi_pci.noprt MACHINE pc SMP 2 INITRD ${acpi_noprt_initrd}
    QEMU ${TOVIX_ACPI_PCI_DEVICES}
    APPEND "${TOVIX_TEST_CONSOLE} ktest=acpi_pci_noprt"
    EXPECT "ACPI: Override \\[DSDT-BXPC    \\], this is unsafe: tainting kernel"
           "ACPI: PCI Root Bridge \\[PCI0\\] \\(domain 0000 \\[bus 00-ff\\]\\)"
           "[a-z_]+ 0000:00:04\\.0: can't derive routing for PCI INT A"
           "[a-z_]+ 0000:00:04\\.0: PCI INT A: no GSI - using ISA IRQ 1[01]"
           "[a-z_]+ 0000:00:05\\.0: can't derive routing for PCI INT A"
           "[a-z_]+ 0000:01:03\\.0: PCI INT A: no GSI - using ISA IRQ 1[01]"
           "ktest: 2 passed, 0 failed"
    REJECT "nobody cared" "Disabling IRQ")
