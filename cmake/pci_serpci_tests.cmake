# Tests of this area.

if(TOVIX_HOST_TESTS)
    # The fix-up table's host tests point at the USB hand-off's row.
    target_sources(host_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/host/usb_quirks/handoff_standin.cpp)
endif()
