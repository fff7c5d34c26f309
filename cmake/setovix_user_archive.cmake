# The SETovix user programs share one archive (usr/setovix_user.list):
# each boots behind /bin/t_stx_init (rdinit=/bin/t_stx_init
# stx_run=/bin/t_NAME), which loads the test policy first.  Programs add
# themselves with add_dependencies(setovix_user_archive user_t_NAME) and a
# "file" line in the list.
set(TOVIX_SETOVIX_USER_ARCHIVE ${TOVIX_USER_DIR}/setovix_user.cpio.gz)
# The test policy (the base and every helper's fragment), compiled at
# build time by cmake/setovix_policy.cmake.  Without the compiler the
# archive has no policy and t_stx_init reports the missing file.
set(SETOVIX_POLICY_LINE "")
set(SETOVIX_MLS_POLICY_LINE "")
set(SETOVIX_BASE_POLICY_LINE "")
if(SETOVIX_TEST_POLICY)
    set(SETOVIX_POLICY_LINE "file etc/setovix/test.pol ${SETOVIX_TEST_POLICY} 0644 0 0 0")
    # The base alone (no test types, no booleans), to load in between.
    setovix_compile_policy(OUTPUT ${TOVIX_USER_DIR}/base.pol SOURCES ${SETOVIX_POLICY_DIR}/base.tp)
    set(SETOVIX_BASE_POLICY_LINE "file etc/setovix/base.pol base.pol 0644 0 0 0")
    # The same with MLS on and its levels (/etc/setovix/test_mls.pol,
    # "stx_policy=").
    setovix_compile_policy(OUTPUT ${TOVIX_USER_DIR}/test_mls.pol
        SOURCES ${SETOVIX_TEST_POLICY_SOURCES} ${SETOVIX_POLICY_DIR}/test/avcfs.mls MLS)
    set(SETOVIX_MLS_POLICY_LINE "file etc/setovix/test_mls.pol test_mls.pol 0644 0 0 0")
endif()
configure_file(${CMAKE_SOURCE_DIR}/usr/setovix_user.list ${TOVIX_USER_DIR}/setovix_user.list @ONLY)
tovix_newc_archive(setovix_user_archive ${TOVIX_USER_DIR}/setovix_user.list ${TOVIX_SETOVIX_USER_ARCHIVE}
    COMPRESS gzip)
add_custom_target(setovix_user_tests ALL DEPENDS setovix_user_archive)
tovix_user_program(t_stx_init SOURCES ${CMAKE_SOURCE_DIR}/tests/user/setovix/stx_init.cpp)
add_dependencies(setovix_user_archive user_t_stx_init)
# The boot line of a program of the archive: append "stx_run=/bin/t_NAME".
set(TOVIX_SETOVIX_USER_APPEND "${TOVIX_TEST_CONSOLE} security=setovix rdinit=/bin/t_stx_init")

# ---- setovixfs: every file, the write rules, transactions, booleans and
# their commit with the notifications an unprivileged listener hears, the
# status page and the policy image, the enforcing switch; at one and four
# CPUs, the second starting enforcing.
tovix_user_program(t_setovixfs SOURCES ${CMAKE_SOURCE_DIR}/tests/user/setovix/setovixfs_test.cpp)
add_dependencies(setovix_user_archive user_t_setovixfs)
tovix_user_test(user.setovix.fs INITRD ${TOVIX_SETOVIX_USER_ARCHIVE}
    APPEND "${TOVIX_SETOVIX_USER_APPEND} stx_run=/bin/t_setovixfs" EXTRA --init-verdict)
tovix_user_test(user.setovix.fs.smp4 INITRD ${TOVIX_SETOVIX_USER_ARCHIVE}
    APPEND "${TOVIX_SETOVIX_USER_APPEND} enforcing=1 stx_boot_enforcing=1 stx_run=/bin/t_setovixfs"
    EXTRA --init-verdict --smp 4)
# The MLS variant: contexts carry their level, "mls" reads 1.
if(SETOVIX_MLS_POLICY_LINE)
    tovix_user_test(user.setovix.fs.mls INITRD ${TOVIX_SETOVIX_USER_ARCHIVE}
        APPEND "${TOVIX_SETOVIX_USER_APPEND} stx_policy=/etc/setovix/test_mls.pol stx_mls=1 stx_run=/bin/t_setovixfs"
        EXTRA --init-verdict)
endif()

# ---- the module under load at four CPUs: reloads and boolean commits on
# CPU 0 while three confined workers open, exec, signal and send; every
# operation allowed, the log clean, each load and commit counted.
tovix_user_program(t_stx_stress SOURCES ${CMAKE_SOURCE_DIR}/tests/user/setovix/stress_test.cpp)
add_dependencies(setovix_user_archive user_t_stx_stress)
tovix_user_test(user.setovix.stress.smp4 INITRD ${TOVIX_SETOVIX_USER_ARCHIVE}
    APPEND "${TOVIX_SETOVIX_USER_APPEND} enforcing=1 stx_run=/bin/t_stx_stress"
    EXTRA --init-verdict --smp 4)
