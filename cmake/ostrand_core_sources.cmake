# Ostrand's core: the hook table and start-up, the task contexts and the
# audit decision.  Every Ostrand helper adds its kernel suite's name to
# TOVIX_OSTRAND_SUITES: those suites run only in the kernel.ostrand boots
# (security=ostrand, cmake/ostrand_core_tests.cmake), never in the
# ktest=all boots.
list(APPEND TOVIX_KERNEL_SOURCES
    security/ostrand/lsm.cpp
    security/ostrand/audit.cpp
    security/ostrand/context.cpp
)
list(APPEND TOVIX_OSTRAND_SUITES ostrand_core)
# Suites that run only in a boot of their own (its command line is their
# fixture), kept out of the ktest=all boots too.
list(APPEND TOVIX_OSTRAND_OWN_BOOT_SUITES ostrand_boot)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ostrand/core_ktest.cpp
    # ostrand_off: the module left out, in the ktest=all boots and with
    # another module chosen.
    tests/kernel/ostrand/off_ktest.cpp
    tests/kernel/ostrand/boot_ktest.cpp
)

# A profile text compiled at build time into the test image:
#   ostrand_ktest_profile(NAME <symbol> SOURCE <text file>)
# gives the symbols <symbol>_start and <symbol>_end around the stream
# (OSTRAND_KTEST_BLOB in tests/kernel/ostrand/ostrand_ktest.h).
set(OSTRAND_KTEST_OUT ${CMAKE_BINARY_DIR}/ostrand-ktest)
file(MAKE_DIRECTORY ${OSTRAND_KTEST_OUT})
function(ostrand_ktest_profile)
    cmake_parse_arguments(arg "" "NAME;SOURCE" "" ${ARGN})
    get_filename_component(src ${arg_SOURCE} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
    set(blob ${OSTRAND_KTEST_OUT}/${arg_NAME}.bin)
    add_custom_command(OUTPUT ${blob}
        COMMAND $<TARGET_FILE:ostrand-compile> -o ${blob} ${src}
        DEPENDS ostrand-compile ${src}
        COMMENT "Compiling the Ostrand test profile ${arg_NAME}"
        VERBATIM)
    set(embed ${OSTRAND_KTEST_OUT}/${arg_NAME}.S)
    file(WRITE ${embed}.in
"/* An Ostrand test profile, compiled at build time (cmake/ostrand_core_sources.cmake). */
	.section .rodata
	.balign 8
	.globl ${arg_NAME}_start
${arg_NAME}_start:
	.incbin \"${blob}\"
	.globl ${arg_NAME}_end
${arg_NAME}_end:
	.byte 0
")
    configure_file(${embed}.in ${embed} COPYONLY)
    set_source_files_properties(${embed} PROPERTIES OBJECT_DEPENDS ${blob} GENERATED TRUE)
    set(TOVIX_KTEST_SOURCES ${TOVIX_KTEST_SOURCES} ${embed} PARENT_SCOPE)
endfunction()

ostrand_ktest_profile(NAME ostrand_core_blob SOURCE tests/kernel/ostrand/profiles/core.profile)
