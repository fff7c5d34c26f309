# SETovix policies compiled at build time by setovix-polc, and the test
# policy embedded in the test image.
#
#   setovix_compile_policy(OUTPUT <file.pol> SOURCES <file.tp>... [MLS] [VERSION n])
#       a custom command making OUTPUT from the sources (one policy, in order)
#   setovix_embed_policy(IMAGE <file.pol>)
#       puts IMAGE into the test image between the symbols
#       setovix_test_policy_start and setovix_test_policy_end
#
# SETOVIX_TEST_POLICY_SOURCES lists the test policy: base.tp, test/test.tp,
# then every other fragment of policy/setovix/test/ by name.

set(SETOVIX_POLICY_DIR ${CMAKE_SOURCE_DIR}/policy/setovix)
set(SETOVIX_POLICY_OUT ${CMAKE_BINARY_DIR}/setovix-policy)
file(MAKE_DIRECTORY ${SETOVIX_POLICY_OUT})

function(setovix_compile_policy)
    cmake_parse_arguments(arg "MLS" "OUTPUT;VERSION" "SOURCES" ${ARGN})
    set(flags)
    if(arg_MLS)
        list(APPEND flags -M on)
    endif()
    if(arg_VERSION)
        list(APPEND flags -V ${arg_VERSION})
    endif()
    # Relative names: sources in the source tree, the image in the build tree.
    get_filename_component(out ${arg_OUTPUT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
    set(sources)
    foreach(src IN LISTS arg_SOURCES)
        get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
        list(APPEND sources ${src})
    endforeach()
    get_filename_component(name ${out} NAME)
    add_custom_command(OUTPUT ${out}
        COMMAND $<TARGET_FILE:setovix-polc> ${flags} -o ${out} ${sources}
        DEPENDS setovix-polc ${sources}
        COMMENT "Compiling the SETovix policy ${name}"
        VERBATIM)
endfunction()

file(GLOB setovix_fragments CONFIGURE_DEPENDS ${SETOVIX_POLICY_DIR}/test/*.tp)
list(SORT setovix_fragments)
list(REMOVE_ITEM setovix_fragments ${SETOVIX_POLICY_DIR}/test/test.tp)
set(SETOVIX_TEST_POLICY_SOURCES ${SETOVIX_POLICY_DIR}/base.tp ${SETOVIX_POLICY_DIR}/test/test.tp
    ${setovix_fragments})

set(SETOVIX_TEST_POLICY ${SETOVIX_POLICY_OUT}/test.pol)
setovix_compile_policy(OUTPUT ${SETOVIX_TEST_POLICY} SOURCES ${SETOVIX_TEST_POLICY_SOURCES})
# The busybox archive's policy.
set(SETOVIX_TOVIX_POLICY ${SETOVIX_POLICY_OUT}/tovix.pol)
setovix_compile_policy(OUTPUT ${SETOVIX_TOVIX_POLICY}
    SOURCES ${SETOVIX_POLICY_DIR}/base.tp ${SETOVIX_POLICY_DIR}/tovix.tp)
add_custom_target(setovix_policies ALL DEPENDS ${SETOVIX_TEST_POLICY} ${SETOVIX_TOVIX_POLICY})

function(setovix_embed_policy)
    cmake_parse_arguments(arg "" "IMAGE" "" ${ARGN})
    get_filename_component(dir ${arg_IMAGE} DIRECTORY)
    get_filename_component(name ${arg_IMAGE} NAME)
    set(embed ${SETOVIX_POLICY_OUT}/embed-${name}.S)
    file(WRITE ${embed}.in
"/* The SETovix test policy, compiled at build time (cmake/setovix_policy.cmake). */
	.section .rodata
	.balign 4
	.globl setovix_test_policy_start
setovix_test_policy_start:
	.incbin \"${arg_IMAGE}\"
	.globl setovix_test_policy_end
setovix_test_policy_end:
")
    configure_file(${embed}.in ${embed} COPYONLY)
    set_source_files_properties(${embed} PROPERTIES OBJECT_DEPENDS ${arg_IMAGE} GENERATED TRUE)
    set(TOVIX_KTEST_SOURCES ${TOVIX_KTEST_SOURCES} ${embed} PARENT_SCOPE)
endfunction()

setovix_embed_policy(IMAGE ${SETOVIX_TEST_POLICY})
