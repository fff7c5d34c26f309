# Ostrand's securityfs tree: the policy control files, the features tree
# and the per-namespace and per-profile directories.
list(APPEND TOVIX_KERNEL_SOURCES
    security/ostrand/ostrandfs.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ostrand/fs_ktest.cpp
)
# It wants the module chosen: the boots of every Ostrand suite, which
# kernel.all leaves them to (and cmake/ostrand_fs_tests.cmake's own).
list(APPEND TOVIX_OSTRAND_SUITES ostrand_fs)

# The policy suite loads, replaces and removes compiled profiles through
# the control files; the profiles are compiled at build time and embedded
# in the test image.  It needs the policy layer, so it runs in the boots
# that run every Ostrand suite.
set(OSTRAND_FS_BLOB_DIR ${CMAKE_BINARY_DIR}/ostrand-fs-test)
set(ostrand_fs_text_fsbox "profile /demo/fsbox {\n    /etc/fsbox r,\n}\n")
set(ostrand_fs_text_fsbox_complain "profile /demo/fsbox complain {\n    /etc/fsbox r,\n    /etc/more r,\n}\n")
set(ostrand_fs_text_odd "profile \"/opt/a b+c\" {\n}\n")
set(ostrand_fs_text_nsprog "profile :fsns:/bin/prog {\n    /etc/prog r,\n}\n")
set(ostrand_fs_text_nsprog2 "profile :fsns:/bin/prog2 kill {\n}\n")
set(ostrand_fs_text_nsfree "profile :fsns:/bin/free unconfined {\n}\n")
set(ostrand_fs_blob_names fsbox fsbox_complain odd nsprog nsprog2 nsfree)
set(ostrand_fs_embed "/* Profiles compiled at build time (cmake/ostrand_fs_sources.cmake). */\n\t.section .rodata\n")
set(ostrand_fs_blobs)
foreach(n IN LISTS ostrand_fs_blob_names)
    file(CONFIGURE OUTPUT ${OSTRAND_FS_BLOB_DIR}/${n}.profile CONTENT "${ostrand_fs_text_${n}}")
    add_custom_command(OUTPUT ${OSTRAND_FS_BLOB_DIR}/${n}.bin
        COMMAND $<TARGET_FILE:ostrand-compile> -o ${OSTRAND_FS_BLOB_DIR}/${n}.bin ${OSTRAND_FS_BLOB_DIR}/${n}.profile
        DEPENDS ostrand-compile ${OSTRAND_FS_BLOB_DIR}/${n}.profile
        VERBATIM)
    list(APPEND ostrand_fs_blobs ${OSTRAND_FS_BLOB_DIR}/${n}.bin)
    string(APPEND ostrand_fs_embed "\t.balign 8\n\t.globl ostrand_fs_blob_${n}\nostrand_fs_blob_${n}:\n"
        "\t.incbin \"${OSTRAND_FS_BLOB_DIR}/${n}.bin\"\n\t.globl ostrand_fs_blob_${n}_end\nostrand_fs_blob_${n}_end:\n")
endforeach()
file(CONFIGURE OUTPUT ${OSTRAND_FS_BLOB_DIR}/embed.S CONTENT "${ostrand_fs_embed}")
set_source_files_properties(${OSTRAND_FS_BLOB_DIR}/embed.S PROPERTIES OBJECT_DEPENDS "${ostrand_fs_blobs}"
    GENERATED TRUE)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ostrand/fs_policy_ktest.cpp
    ${OSTRAND_FS_BLOB_DIR}/embed.S
)
list(APPEND TOVIX_OSTRAND_SUITES ostrand_fs_policy)
