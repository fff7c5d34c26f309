# Host tests of the x86 instruction decoder.  binutils' disassembler is
# their oracle for instruction lengths, over the image's text (32-bit
# code) and over a host program's (64-bit code), so they are a program of
# their own that waits for both.
if(TOVIX_HOST_TESTS)
    find_program(TOVIX_OBJDUMP NAMES objdump REQUIRED)
    add_executable(insn_host_tests ${CMAKE_SOURCE_DIR}/tests/host/insn_test.cpp)
    target_link_libraries(insn_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    target_compile_definitions(insn_host_tests PRIVATE
        OBJDUMP_PATH="${TOVIX_OBJDUMP}"
        IMAGE32_PATH="$<TARGET_FILE:vmtovix>"
        HOST64_PATH="$<TARGET_FILE:modpost>")
    add_dependencies(insn_host_tests vmtovix modpost)
    gtest_discover_tests(insn_host_tests TEST_PREFIX insn. PROPERTIES LABELS host DISCOVERY_TIMEOUT 60)
endif()
