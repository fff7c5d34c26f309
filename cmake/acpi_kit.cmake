# The ACPI kit's namespace and AML interpreter: its host tests (a program
# of their own, linked with a fake OS layer) and the hostile SSDTs the
# AML builder writes for -acpitable.

set(TOVIX_ACPI_KIT_SOURCES
    ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/object.cpp
    ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/namespace.cpp
    ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/interp.cpp
    ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/region.cpp
    ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/evaluate.cpp
    ${CMAKE_SOURCE_DIR}/drivers/acpi/kit/init.cpp)

set(TOVIX_ACPI_HOSTILE ${CMAKE_BINARY_DIR}/acpi-hostile)
add_executable(gen_hostile_ssdts ${CMAKE_SOURCE_DIR}/tools/aml/gen_hostile_ssdts.cpp)
target_compile_options(gen_hostile_ssdts PRIVATE -std=gnu++20 -O1 -Wall -Wextra)
set(hostile_names truncated-pkglength package-count opcode-method opcode-table outside-scope
    while-one self-recursion mutual-recursion notify-percall percall-store percall-device percall-scope
    nested-packages reference-chain sleep-forever)
set(hostile_files)
foreach(h IN LISTS hostile_names)
    list(APPEND hostile_files ${TOVIX_ACPI_HOSTILE}/hostile-${h}.aml)
endforeach()
add_custom_command(OUTPUT ${hostile_files}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TOVIX_ACPI_HOSTILE}
    COMMAND gen_hostile_ssdts ${TOVIX_ACPI_HOSTILE}
    DEPENDS gen_hostile_ssdts
    COMMENT "Hostile SSDTs for the ACPI tests" VERBATIM)
add_custom_target(acpi_hostile_ssdts ALL DEPENDS ${hostile_files})

if(TOVIX_HOST_TESTS)
    add_executable(acpi_kit_host_tests ${TOVIX_ACPI_KIT_SOURCES}
                   ${CMAKE_SOURCE_DIR}/tests/host/support/acpi_os_fake.cpp
                   ${CMAKE_SOURCE_DIR}/tests/host/acpi_kit_test.cpp
                   ${CMAKE_SOURCE_DIR}/tests/host/acpi_kit_fixture_test.cpp
                   ${CMAKE_SOURCE_DIR}/tests/host/acpi_kit_limits_test.cpp)
    target_include_directories(acpi_kit_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/aml
                               ${CMAKE_SOURCE_DIR}/tests/host)
    # The captured machines' directory, for the sources of every ACPI host
    # suite that load one through the kit's fixture (on those sources only,
    # so that the others' objects are the same in every tree).
    tovix_build_relative(acpi_captured_dir ${CMAKE_SOURCE_DIR}/tests/host/data/acpi)
    set_property(SOURCE ${CMAKE_SOURCE_DIR}/tests/host/acpi_ec_test.cpp
                        ${CMAKE_SOURCE_DIR}/tests/host/acpi_kit_fixture_test.cpp
                        ${CMAKE_SOURCE_DIR}/tests/host/acpi_kit_limits_test.cpp
                        ${CMAKE_SOURCE_DIR}/tests/host/acpi_kit_test.cpp
                        ${CMAKE_SOURCE_DIR}/tests/host/acpi_utils_test.cpp
                 APPEND PROPERTY COMPILE_DEFINITIONS ACPI_CAPTURED_DIR="${acpi_captured_dir}")
    target_link_libraries(acpi_kit_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_host_test_program(acpi_kit_host_tests)
endif()

# Each hostile SSDT beside the machine's own tables: its one report line,
# the rest of the namespace in use (the PCI root through ACPI), the boot
# completes.
set(hostile_lines
    "truncated-pkglength|ACPI: \\[SSDT\\]: length runs past its container"
    "package-count|ACPI: \\[SSDT\\]: package claims 255 elements in 3 bytes"
    "opcode-method|ACPI: \\\\_SB_\\.HOPM\\._INI: unknown opcode 0x02"
    "opcode-table|ACPI: \\[SSDT\\]: unknown opcode 0x02"
    "outside-scope|ACPI: \\[SSDT\\]: name outside any existing scope"
    "while-one|ACPI: \\\\_SB_\\.HWHL\\._INI: While loop stopped after 65535 iterations \\(AE_TIME\\)"
    "self-recursion|ACPI: \\\\_SB_\\.HREC\\.RECU: method calls nested too deeply \\([0-9]+ calls, AE_NO_MEMORY\\)"
    "mutual-recursion|ACPI: \\\\_SB_\\.HMUT\\.MUT[AB]: method calls nested too deeply \\([0-9]+ calls, AE_NO_MEMORY\\)"
    "notify-percall|ACPI: \\\\_SB_\\.HNTF\\._INI\\.TMPD: notification 0x80 dropped: a name of a method call that has ended"
    "percall-store|ACPI: \\\\_SB_\\.HRFS\\._INI: reference to \\\\_SB_\\.HRFS\\.MKRF\\.TMPV, a name of a method call that has ended \\(AE_NOT_EXIST\\)"
    "percall-device|ACPI: \\\\_SB_\\.HRDV\\._INI: reference to \\\\_SB_\\.HRDV\\.MKDV\\.TMPD, a name of a method call that has ended \\(AE_NOT_EXIST\\)"
    "percall-scope|ACPI Debug: 0x4850\n"
    "nested-packages|ACPI: \\\\_SB_\\.HNST\\._INI: packages nested deeper than 32 \\(AE_AML_PACKAGE_LIMIT\\)"
    "reference-chain|ACPI: \\\\_SB_\\.HRCH\\._INI: While loop stopped after 65535 iterations \\(AE_TIME\\)"
    "sleep-forever|ACPI: \\\\_SB_\\.HSLP\\._INI: evaluation stopped after 5000 ms \\(AE_TIME\\)")
# The tables name disjoint scopes, so one boot per machine carries them
# all: each must still give its own line, and the boot must still finish.
set(hostile_args)
set(hostile_expect)
foreach(entry IN LISTS hostile_lines)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 h)
    list(GET parts 1 line)
    list(APPEND hostile_args "-acpitable file=${TOVIX_ACPI_HOSTILE}/hostile-${h}.aml")
    list(APPEND hostile_expect "${line}")
endforeach()
foreach(machine pc q35)
    tovix_boot_test(kernel.acpi_kit.hostile.${machine}
        MACHINE ${machine}
        APPEND "${TOVIX_TEST_CONSOLE} ktest=boot"
        QEMU ${hostile_args}
        EXPECT ${hostile_expect} "PCI: Using ACPI for IRQ routing"
        REJECT "Unable to load the System Description Tables" "Unable to initialize the ACPI Interpreter")
endforeach()
