# Host tests of the x86 instruction decoder.  binutils' disassembler is
# their oracle for instruction lengths, over the image's text (32-bit
# code) and over a host program's (64-bit code), so they are a program of
# their own that waits for both.
if(TOVIX_HOST_TESTS)
    find_program(TOVIX_OBJDUMP NAMES objdump REQUIRED)
    add_executable(insn_host_tests ${CMAKE_SOURCE_DIR}/tests/host/insn_test.cpp)
    target_link_libraries(insn_host_tests PRIVATE tovix_host_lib GTest::gtest GTest::gtest_main)
    tovix_build_relative(image32_path $<TARGET_FILE:vmtovix>)
    tovix_build_relative(host64_path $<TARGET_FILE:modpost>)
    target_compile_definitions(insn_host_tests PRIVATE
        OBJDUMP_PATH="${TOVIX_OBJDUMP}"
        IMAGE32_PATH="${image32_path}"
        HOST64_PATH="${host64_path}")
    add_dependencies(insn_host_tests vmtovix modpost)
    tovix_host_test_program(insn_host_tests)
endif()
