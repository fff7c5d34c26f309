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

# ---- A braille display on the second serial port, in a busybox session:
# "console=brl=2" is refused, "console=brl,ttyS1" takes the port away from
# the ordinary consoles (the boot console keeps the log on ttyS0), text on
# the foreground terminal arrives as frames, and the PC keyboard's Insert
# and Right show and move the screen window.
add_test(NAME real.session.braille
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/user/braille/braille-session.py
            --display ${CMAKE_BINARY_DIR}/braille-display.bin
            --kernel $<TARGET_FILE:vmtovix> --initrd ${TOVIX_BUSYBOX_ARCHIVE}
            --append "earlyprintk=serial,ttyS0,115200 keep_bootcon braille_console.sound=1 console=brl=2 console=brl,ttyS1 console=ttyS0,115200"
            --step-timeout 120)
set_tests_properties(real.session.braille PROPERTIES LABELS real TIMEOUT 900)

# ---- The beeps, with the sound option on: a boot of its own.
tovix_boot_test(kernel.dev_braille_sound
    APPEND "${TOVIX_TEST_CONSOLE} braille_console.sound=1 ktest=dev_braille_sound")
