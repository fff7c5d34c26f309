# Ostrand's domain transitions: the exec hooks, change_hat and
# change_profile.
list(APPEND TOVIX_KERNEL_SOURCES
    security/ostrand/domain.cpp
)

# The "ostrand_domain" kernel suite, run in the security=ostrand boots.
list(APPEND TOVIX_OSTRAND_SUITES ostrand_domain)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ostrand/domain_ktest.cpp
)

# Test profiles compiled at build time into the test image; the core's
# cmake defines ostrand_ktest_profile, and this stand-in with the same
# interface serves only a tree that does not have it yet.
if(NOT COMMAND ostrand_ktest_profile)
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
"/* An Ostrand test profile, compiled at build time. */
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
endif()
ostrand_ktest_profile(NAME ostrand_dom_root SOURCE tests/kernel/ostrand/domain_ktest_root.prof)
ostrand_ktest_profile(NAME ostrand_dom_ns SOURCE tests/kernel/ostrand/domain_ktest_ns.prof)
ostrand_ktest_profile(NAME ostrand_dom_attach SOURCE tests/kernel/ostrand/domain_ktest_attach.prof)
