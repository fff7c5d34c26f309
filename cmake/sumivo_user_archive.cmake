# The Sumivo user programs share one archive (usr/sumivo_user.list),
# booted once per CPU count behind /bin/t_su_init, which runs every
# program of the archive (tests/user/sumivo/su_init.cpp).  Programs add
# themselves with add_dependencies(sumivo_user_archive user_t_su_NAME) and
# a "file" line in the list: /bin/t_su_pre_NAME runs before activation,
# /bin/t_su_NAME after it.
set(TOVIX_SUMIVO_USER_ARCHIVE ${TOVIX_USER_DIR}/sumivo_user.cpio.gz)
configure_file(${CMAKE_SOURCE_DIR}/usr/sumivo_user.list ${TOVIX_USER_DIR}/sumivo_user.list @ONLY)
tovix_newc_archive(sumivo_user_archive ${TOVIX_USER_DIR}/sumivo_user.list ${TOVIX_SUMIVO_USER_ARCHIVE}
    COMPRESS gzip)
add_custom_target(sumivo_user_tests ALL DEPENDS sumivo_user_archive)
tovix_user_program(t_su_init SOURCES ${CMAKE_SOURCE_DIR}/tests/user/sumivo/su_init.cpp)
tovix_user_program(t_su_trigger SOURCES ${CMAKE_SOURCE_DIR}/tests/user/sumivo/su_trigger.cpp)
add_dependencies(sumivo_user_archive user_t_su_init user_t_su_trigger)
set(TOVIX_SUMIVO_USER_APPEND
    "${TOVIX_TEST_CONSOLE} security=sumivo Sumivo_loader=/sbin/t_su_loader Sumivo_trigger=/bin/t_su_trigger rdinit=/bin/t_su_init")

# ---- the garbage collector under load: passes while three CPUs execute
# and open in a domain being deleted and written again; the policy memory
# counter back where it was once the added policy is collected.
tovix_user_program(t_su_gc SOURCES ${CMAKE_SOURCE_DIR}/tests/user/sumivo/gc_test.cpp)
add_dependencies(sumivo_user_archive user_t_su_gc)

# The boots: every program of the archive, at one and four CPUs.
tovix_user_test(user.sumivo INITRD ${TOVIX_SUMIVO_USER_ARCHIVE}
    APPEND "${TOVIX_SUMIVO_USER_APPEND}" EXTRA --init-verdict)
tovix_user_test(user.sumivo.smp4 INITRD ${TOVIX_SUMIVO_USER_ARCHIVE}
    APPEND "${TOVIX_SUMIVO_USER_APPEND}" EXTRA --init-verdict --smp 4)
