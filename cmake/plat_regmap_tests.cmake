# Tests of this area.
# Register maps in the platform boot: the test bus of module regmap_test
# (a register file in memory, every transfer logged, asynchronous writes
# completed later from softirq context) under suite plat_regmap.
tovix_module(regmap_test IMAGE vmtovix-test DIR ${TOVIX_PLAT_MODULE_DIR}
    SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/regmap_test.cpp)
list(APPEND TOVIX_PLAT_MODULES regmap_test)
list(APPEND TOVIX_PLAT_SUITES plat_regmap)
math(EXPR TOVIX_PLAT_CASES "${TOVIX_PLAT_CASES} + 9")

# ---- The debugfs files from user space: busybox reads the test module's
# map (tests/user/regmap/regmap-session.py), the module laid over the
# busybox archive in a RAM disk of its own.
set(regmap_session_dir ${CMAKE_BINARY_DIR}/plat-regmap)
file(MAKE_DIRECTORY ${regmap_session_dir})
file(CONFIGURE OUTPUT ${regmap_session_dir}/session.list
    CONTENT "dir root 0700 0 0 0\nfile root/regmap_test.ko ${TOVIX_PLAT_MODULE_DIR}/regmap_test.ko 0644 0 0 0\n")
tovix_newc_archive(plat_regmap_session_top ${regmap_session_dir}/session.list
    ${regmap_session_dir}/session_top.cpio.gz COMPRESS gzip)
add_dependencies(plat_regmap_session_top kmod_regmap_test)
set(regmap_session_archive ${regmap_session_dir}/session.cpio.gz)
add_custom_command(OUTPUT ${regmap_session_archive}
    COMMAND sh -c "cat \"$1\" \"$2\" >\"$3\"" sh ${TOVIX_BUSYBOX_ARCHIVE} ${regmap_session_dir}/session_top.cpio.gz
            ${regmap_session_archive}
    DEPENDS busybox_archive plat_regmap_session_top ${TOVIX_BUSYBOX_ARCHIVE} ${regmap_session_dir}/session_top.cpio.gz
    COMMENT "Laying the register-map test module over the busybox archive"
    VERBATIM)
add_custom_target(plat_regmap_session ALL DEPENDS ${regmap_session_archive})
add_test(NAME real.session.regmap
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/user/regmap/regmap-session.py
            --kernel $<TARGET_FILE:vmtovix-test> --initrd ${regmap_session_archive}
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200" --script regmap)
set_tests_properties(real.session.regmap PROPERTIES LABELS real TIMEOUT 900)
# Two maps made at level 1, before debugfs's "regmap" root (one exited at
# once): the suite's early case looks for their directories.
list(APPEND TOVIX_PLAT_APPEND regmap_early_maps)
