# Ostrand's policy tree (security/ostrand/policy.cpp, listed with the
# module's first layer) and its kernel suites.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ostrand/policy_ktest.cpp
    tests/kernel/ostrand/policy_records_ktest.cpp
)
list(APPEND TOVIX_OSTRAND_SUITES ostrand_policy ostrand_policy_records)

# Streams of the profile compiler, compiled at build time and embedded in
# the test image: the tree must take what the compiler writes.
set(OSTRAND_POL_BLOB_DIR ${CMAKE_BINARY_DIR}/ostrand-pol-test)
set(ostrand_pol_text_tree_v1
    "profile :t_cc:/demo/prog {\n    /etc/prog r,\n    hat worker {\n        /tmp/w r,\n    }\n    profile child {\n    }\n}\n")
set(ostrand_pol_text_tree_v2
    "profile :t_cc:/demo/prog complain {\n    /etc/prog r,\n    hat worker complain {\n    }\n}\n")
set(ostrand_pol_embed "/* Profiles compiled at build time (cmake/ostrand_pol_sources.cmake). */\n\t.section .rodata\n")
set(ostrand_pol_blobs)
foreach(n IN ITEMS tree_v1 tree_v2)
    file(CONFIGURE OUTPUT ${OSTRAND_POL_BLOB_DIR}/${n}.profile CONTENT "${ostrand_pol_text_${n}}")
    add_custom_command(OUTPUT ${OSTRAND_POL_BLOB_DIR}/${n}.bin
        COMMAND $<TARGET_FILE:ostrand-compile> -o ${OSTRAND_POL_BLOB_DIR}/${n}.bin ${OSTRAND_POL_BLOB_DIR}/${n}.profile
        DEPENDS ostrand-compile ${OSTRAND_POL_BLOB_DIR}/${n}.profile
        VERBATIM)
    list(APPEND ostrand_pol_blobs ${OSTRAND_POL_BLOB_DIR}/${n}.bin)
    string(APPEND ostrand_pol_embed "\t.balign 8\n\t.globl ostrand_pol_blob_${n}\nostrand_pol_blob_${n}:\n"
        "\t.incbin \"${OSTRAND_POL_BLOB_DIR}/${n}.bin\"\n\t.globl ostrand_pol_blob_${n}_end\nostrand_pol_blob_${n}_end:\n")
endforeach()
file(CONFIGURE OUTPUT ${OSTRAND_POL_BLOB_DIR}/embed.S CONTENT "${ostrand_pol_embed}")
set_source_files_properties(${OSTRAND_POL_BLOB_DIR}/embed.S PROPERTIES OBJECT_DEPENDS "${ostrand_pol_blobs}"
    GENERATED TRUE)
list(APPEND TOVIX_KTEST_SOURCES ${OSTRAND_POL_BLOB_DIR}/embed.S)
