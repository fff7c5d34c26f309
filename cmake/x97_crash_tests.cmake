# Tests of this area.
# Host: "crashkernel=" and the register note.
target_sources(host_tests PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/host/crash/crashkernel_option_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/host/crash/crash_note_test.cpp
)
