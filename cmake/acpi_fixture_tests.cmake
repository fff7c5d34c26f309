# Firmware tables the machine itself would never give: the captured pc and
# q35 images for the host tests, and blobs with one fault each that QEMU's
# loader device places in guest RAM for the boot tests.  The blobs are
# generated (tools/acpi-fixtures.py gen), so each fault is written down as
# code once.

set(TOVIX_ACPI_FIXTURES ${CMAKE_BINARY_DIR}/acpi-fixtures)
# Where the loader puts a blob: a range "memmap=" keeps out of the kernel's
# use, and "acpi_rsdp=" points at its first byte, the root pointer.
set(TOVIX_ACPI_BLOB_BASE 0x0C000000)
set(TOVIX_ACPI_BLOB_RESERVE "memmap=64K$0x0C000000")
set(blob_names good rsdp-checksum rsdt-checksum madt-checksum madt-zero-length madt-past-end)
set(blob_files)
foreach(b IN LISTS blob_names)
    list(APPEND blob_files ${TOVIX_ACPI_FIXTURES}/${b}.bin)
endforeach()
list(APPEND blob_files ${TOVIX_ACPI_FIXTURES}/madt2-smp1.bin ${TOVIX_ACPI_FIXTURES}/madt2-smp2.bin
    ${TOVIX_ACPI_FIXTURES}/base.txt)
add_custom_command(OUTPUT ${blob_files}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/acpi-fixtures.py gen ${TOVIX_ACPI_FIXTURES}
            --base ${TOVIX_ACPI_BLOB_BASE}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/acpi-fixtures.py
    COMMENT "ACPI table blobs for the boot tests" VERBATIM)
add_custom_target(acpi_fixtures ALL DEPENDS ${blob_files})

if(TOVIX_HOST_TESTS)
    target_sources(host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host/acpi_captured_test.cpp)
    tovix_build_relative(acpi_captured_dir ${CMAKE_SOURCE_DIR}/tests/host/data/acpi)
    tovix_build_relative(acpi_fixture_dir ${TOVIX_ACPI_FIXTURES})
    set_property(SOURCE ${CMAKE_SOURCE_DIR}/tests/host/acpi_captured_test.cpp APPEND PROPERTY COMPILE_DEFINITIONS
        ACPI_CAPTURED_DIR="${acpi_captured_dir}"
        ACPI_FIXTURE_DIR="${acpi_fixture_dir}")
    add_dependencies(host_tests acpi_fixtures)
endif()

# The MP table's parse: what the kernel prints when it falls back on it.
set(mp_path "Intel MultiProcessor Specification")
# Any MADT entry line: ACPI's interrupt layout was used.
set(madt_used "ACPI: LAPIC \\(")
set(cpu0_line "ACPI: LAPIC \\(acpi_id\\[0x00\\] lapic_id\\[0x00\\] enabled\\)")

# blob NAME [APPEND extra options] [EXPECT ...] [REJECT ...]
function(acpi_blob_test name)
    cmake_parse_arguments(B "" "APPEND" "EXPECT;REJECT" ${ARGN})
    tovix_boot_test(kernel.acpi.blob.${name}
        APPEND "${TOVIX_TEST_CONSOLE} ${TOVIX_ACPI_BLOB_RESERVE} acpi_rsdp=${TOVIX_ACPI_BLOB_BASE} ${B_APPEND} ktest=boot"
        QEMU "-device loader,file=${TOVIX_ACPI_FIXTURES}/${name}.bin,addr=${TOVIX_ACPI_BLOB_BASE},force-raw=on"
        EXPECT ${B_EXPECT}
        REJECT ${B_REJECT})
endfunction()

# The control: the blob as it stands is a usable machine.
acpi_blob_test(good
    EXPECT "ACPI: RSDP 0x0C000000 000014 \\(v00 TOVIX \\)" "ACPI: APIC 0x0C000100 " "${cpu0_line}"
    REJECT "refused")
# A bad root pointer or root table: no ACPI at all, the MP table describes
# the machine, the boot goes on.
acpi_blob_test(rsdp-checksum
    EXPECT "ACPI: RSD PTR at 0x0C000000 refused: checksum 0x[0-9A-F]{2}, should be 0x[0-9A-F]{2}" "${mp_path}"
    REJECT "ACPI: RSDT " "${madt_used}")
acpi_blob_test(rsdt-checksum
    EXPECT "ACPI: \\[RSDT\\] at 0x0C000040 refused: checksum 0x[0-9A-F]{2}, should be 0x[0-9A-F]{2}" "${mp_path}"
    REJECT "${madt_used}")
# With early verification the bad MADT never gets a descriptor.
acpi_blob_test(madt-checksum APPEND "acpi_force_table_verification"
    EXPECT "ACPI: Early table checksum verification enabled"
           "ACPI: \\[APIC\\] at 0x0C000100 refused: checksum 0x[0-9A-F]{2}, should be 0x[0-9A-F]{2}" "${mp_path}"
    REJECT "${madt_used}")
# The walk stops at a zero-length subtable: the LAPIC behind it is never
# reached, and a MADT that cannot be walked leaves the MP table to
# describe the machine.
acpi_blob_test(madt-zero-length
    EXPECT "ACPI: APIC 0x0C000100 " "ACPI: \\[APIC:0x[0-9a-f]{2}\\] Invalid zero length" "${mp_path}"
    REJECT "lapic_id\\[0x66\\]" "Allowing 2 CPUs")
# The last LAPIC's header lies inside the table, its flags past the end:
# the entry is refused, no CPU comes from bytes past the table, and the
# MP table describes the machine.
acpi_blob_test(madt-past-end
    EXPECT "ACPI: APIC 0x0C000100 " "${mp_path}"
    REJECT "lapic_id\\[0x77\\]" "Allowing 2 CPUs")

# A second MADT through QEMU's own table list (which fixes its checksum):
# the first is used unless "acpi_apic_instance=2" asks for the second,
# whose extra NMI source shows which one was parsed.
tovix_boot_test(kernel.acpi.madt2.default
    APPEND "${TOVIX_TEST_CONSOLE} ktest=boot"
    QEMU "-acpitable file=${TOVIX_ACPI_FIXTURES}/madt2-smp1.bin"
    EXPECT "ACPI: BIOS bug: multiple APIC/MADT found, using 0" "${cpu0_line}"
    REJECT "NMI_SRC")
tovix_boot_test(kernel.acpi.madt2.instance2 SMP 2
    APPEND "${TOVIX_TEST_CONSOLE} acpi_apic_instance=2 ktest=boot"
    QEMU "-acpitable file=${TOVIX_ACPI_FIXTURES}/madt2-smp2.bin"
    EXPECT "ACPI: Shall use APIC/MADT table 2" "ACPI: BIOS bug: multiple APIC/MADT found, using 2"
           "ACPI: NMI_SRC \\(high edge global_irq 22\\)"
           "ACPI: LAPIC \\(acpi_id\\[0x01\\] lapic_id\\[0x01\\] enabled\\)"
           "smpboot: Allowing 2 CPUs, 0 hotplug CPUs")

# A machine whose DSDT names a blacklisted system.  QEMU pads short OEM
# IDs with NUL bytes, so the row's space-padded IDs are given in full;
# its OEM revision (1) is within the row's "up to 0x105".
set(tp600e "pc,x-oem-id=IBM   ,x-oem-table-id=TP600E  ")
set(tp600e_line "ACPI: Vendor \"IBM   \" System \"TP600E  \" Revision 0x1 has a known ACPI BIOS problem\\.")
set(tp600e_reason "ACPI: Reason: Incorrect _ADR\\. This is a non-recoverable error")
tovix_boot_test(kernel.acpi.blacklist.tp600e
    MACHINE "${tp600e}"
    APPEND "${TOVIX_TEST_CONSOLE} ktest=boot"
    EXPECT "${tp600e_line}" "${tp600e_reason}" "${mp_path}"
    REJECT "${madt_used}")
tovix_boot_test(kernel.acpi.blacklist.tp600e-force
    MACHINE "${tp600e}"
    APPEND "${TOVIX_TEST_CONSOLE} acpi=force ktest=boot"
    EXPECT "${tp600e_line}" "${cpu0_line}")
# The same IDs NUL-padded are another system: no blacklist row matches.
tovix_boot_test(kernel.acpi.blacklist.tp600e-nul-padded
    MACHINE "pc,x-oem-id=IBM,x-oem-table-id=TP600E"
    APPEND "${TOVIX_TEST_CONSOLE} ktest=boot"
    EXPECT "ACPI: DSDT 0x[0-9A-F]{8} [0-9A-F]{6} \\(v01 IBM +TP600E" "${cpu0_line}"
    REJECT "known ACPI BIOS problem")
