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
