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
# in the test image by the core's ostrand_ktest_profile.  It needs the
# policy layer, so it runs in the boots that run every Ostrand suite.
set(OSTRAND_FS_BLOB_DIR ${CMAKE_BINARY_DIR}/ostrand-fs-test)
set(ostrand_fs_text_fsbox "profile /demo/fsbox {\n    /etc/fsbox r,\n}\n")
set(ostrand_fs_text_fsbox_complain "profile /demo/fsbox complain {\n    /etc/fsbox r,\n    /etc/more r,\n}\n")
set(ostrand_fs_text_odd "profile \"/opt/a b+c\" {\n}\n")
set(ostrand_fs_text_nsprog "profile :fsns:/bin/prog {\n    /etc/prog r,\n}\n")
set(ostrand_fs_text_nsprog2 "profile :fsns:/bin/prog2 kill {\n}\n")
set(ostrand_fs_text_nsfree "profile :fsns:/bin/free unconfined {\n}\n")
set(ostrand_fs_blob_names fsbox fsbox_complain odd nsprog nsprog2 nsfree)
foreach(n IN LISTS ostrand_fs_blob_names)
    file(CONFIGURE OUTPUT ${OSTRAND_FS_BLOB_DIR}/${n}.profile CONTENT "${ostrand_fs_text_${n}}")
    ostrand_ktest_profile(NAME ostrand_fs_blob_${n} SOURCE ${OSTRAND_FS_BLOB_DIR}/${n}.profile)
endforeach()
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ostrand/fs_policy_ktest.cpp
)
list(APPEND TOVIX_OSTRAND_SUITES ostrand_fs_policy)
