# Tests of this area.

if(TOVIX_HOST_TESTS)
    # The fix-up table's host tests point at the USB hand-off's row.
    target_sources(host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host/usb_quirks/handoff_standin.cpp)
endif()

# The USB controllers' firmware hand-off over fake controllers whose
# firmware runs while the hand-off waits.  A program of its own: it brings
# the configuration accessors, mappings and delays that the PCI tests
# linked into host_tests define differently.
if(TOVIX_HOST_TESTS)
    add_executable(usb_quirks_host_tests ${CMAKE_SOURCE_DIR}/drivers/usb/host/pci-quirks.cpp
                   ${CMAKE_SOURCE_DIR}/tests/host/usb_quirks/usb_handoff_test.cpp)
    target_include_directories(usb_quirks_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/include
                               ${CMAKE_SOURCE_DIR}/tests/host/support)
    target_compile_definitions(usb_quirks_host_tests PRIVATE TOVIX_HOST=1)
    target_compile_options(usb_quirks_host_tests PRIVATE ${TOVIX_HOST_FLAGS})
    target_link_options(usb_quirks_host_tests PRIVATE -fsanitize=address,undefined)
    target_link_libraries(usb_quirks_host_tests PRIVATE GTest::gtest GTest::gtest_main)
    tovix_host_test_program(usb_quirks_host_tests)
endif()

# The serial boards' driver over functions on the software bus.
list(APPEND TOVIX_SWB_SUITES swb_8250_pci)
math(EXPR TOVIX_SWB_CASES "${TOVIX_SWB_CASES} + 7")

# QEMU's three serial boards and five USB controllers on busybox: every
# port's line each way through its own pipe, the 4x board unbound and bound,
# a suspend woken by the monitor, the controllers as the hand-off left them.
set(serpci_session ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/user/serial_pci/serial_sessions.py
    --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
    --append "${TOVIX_TEST_CONSOLE} 8250.nr_uarts=12" --wake-after 2 --script serial-pci)
add_test(NAME real.session.serial-pci COMMAND ${serpci_session})
add_test(NAME real.session.serial-pci.smp4 COMMAND ${serpci_session} --smp 4)
set_tests_properties(real.session.serial-pci real.session.serial-pci.smp4 PROPERTIES LABELS real TIMEOUT 900)
