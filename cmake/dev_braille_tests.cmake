# Tests of this area.

# ---- The display's frames and mini console on the host (the "console="
# prefixes are in the host test program: BrailleSetup).
if(TOVIX_HOST_TESTS)
    add_executable(braille_host_tests
        ${CMAKE_SOURCE_DIR}/tests/host/braille/braille_line_test.cpp
        ${CMAKE_SOURCE_DIR}/drivers/accessibility/braille/braille_line.cpp)
    target_include_directories(braille_host_tests PRIVATE ${CMAKE_SOURCE_DIR}/include)
    target_compile_definitions(braille_host_tests PRIVATE TOVIX_HOST=1)
    target_compile_options(braille_host_tests PRIVATE ${TOVIX_HOST_FLAGS})
    target_link_options(braille_host_tests PRIVATE -fsanitize=address,undefined)
    target_link_libraries(braille_host_tests PRIVATE GTest::gtest GTest::gtest_main)
    tovix_host_test_program(braille_host_tests)
endif()
