# Ostrand's path names and file mediation, and their kernel suites.
list(APPEND TOVIX_KERNEL_SOURCES
    security/ostrand/path.cpp
    security/ostrand/file.cpp
)

# The suites' profiles: a text compiled at build time by the host compiler
# and put into the test image between ostrand_file_ktest_policy_start and
# ostrand_file_ktest_policy_end.
set(OSTRAND_FILE_KTEST_PROFILE ${CMAKE_SOURCE_DIR}/tests/kernel/ostrand/file_ktest.profile)
set(OSTRAND_FILE_KTEST_BLOB ${CMAKE_BINARY_DIR}/ostrand-ktest/file_ktest.bin)
set(OSTRAND_FILE_KTEST_EMBED ${CMAKE_BINARY_DIR}/ostrand-ktest/file_ktest_embed.S)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/ostrand-ktest)
add_custom_command(OUTPUT ${OSTRAND_FILE_KTEST_BLOB}
    COMMAND $<TARGET_FILE:ostrand-compile> -o ${OSTRAND_FILE_KTEST_BLOB} ${OSTRAND_FILE_KTEST_PROFILE}
    DEPENDS ostrand-compile ${OSTRAND_FILE_KTEST_PROFILE}
    COMMENT "Compiling the Ostrand file suites' profiles")
add_custom_target(ostrand_file_ktest_blob DEPENDS ${OSTRAND_FILE_KTEST_BLOB})
file(WRITE ${OSTRAND_FILE_KTEST_EMBED}.in
"/* The Ostrand file suites' profiles (cmake/ostrand_file_sources.cmake). */
	.section .rodata
	.balign 8
	.globl ostrand_file_ktest_policy_start
ostrand_file_ktest_policy_start:
	.incbin \"${OSTRAND_FILE_KTEST_BLOB}\"
	.globl ostrand_file_ktest_policy_end
ostrand_file_ktest_policy_end:
")
configure_file(${OSTRAND_FILE_KTEST_EMBED}.in ${OSTRAND_FILE_KTEST_EMBED} COPYONLY)
set_source_files_properties(${OSTRAND_FILE_KTEST_EMBED} PROPERTIES
    OBJECT_DEPENDS ${OSTRAND_FILE_KTEST_BLOB} GENERATED TRUE)

list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ostrand/path_ktest.cpp
    tests/kernel/ostrand/file_ktest.cpp
    ${OSTRAND_FILE_KTEST_EMBED}
)
list(APPEND TOVIX_OSTRAND_SUITES ostrand_path ostrand_file)
