# Tests of this area.
# The plat boot's GPIO suite: the gpio_test module (the firmware's test
# controller and a sleeping chip) and the SSDT describing that controller,
# its events, its GPIO region and a consumer.
list(APPEND TOVIX_PLAT_SUITES plat_gpio)
math(EXPR TOVIX_PLAT_CASES "${TOVIX_PLAT_CASES} + 12")
tovix_module(gpio_test IMAGE vmtovix-test DIR ${TOVIX_PLAT_MODULE_DIR}
    SOURCES ${CMAKE_SOURCE_DIR}/tests/modules/gpio_test.cpp)
list(APPEND TOVIX_PLAT_MODULES gpio_test)

set(TOVIX_GPIO_SSDT ${CMAKE_BINARY_DIR}/plat-gpio/gpio-ssdt.aml)
add_executable(gen_gpio_ssdt ${CMAKE_SOURCE_DIR}/tools/aml/gen_gpio_ssdt.cpp)
target_compile_options(gen_gpio_ssdt PRIVATE -std=gnu++20 -O1 -Wall -Wextra)
add_custom_command(OUTPUT ${TOVIX_GPIO_SSDT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/plat-gpio
    COMMAND gen_gpio_ssdt ${TOVIX_GPIO_SSDT}
    DEPENDS gen_gpio_ssdt
    COMMENT "The GPIO test controller's SSDT" VERBATIM)
add_custom_target(plat_gpio_ssdt ALL DEPENDS ${TOVIX_GPIO_SSDT})
list(APPEND TOVIX_PLAT_QEMU "-acpitable file=${TOVIX_GPIO_SSDT}")
list(APPEND TOVIX_PLAT_DEPENDS plat_gpio_ssdt)

# ---- debugfs "gpio" from busybox (tests/user/gpio/gpio_sessions.py): the
# busybox archive with the test module laid over it, on the test image the
# module is built for, with the GPIO SSDT.
configure_file(${CMAKE_SOURCE_DIR}/usr/plat_gpio_session.list ${TOVIX_USER_DIR}/plat_gpio_session.list COPYONLY)
set(gpio_session_top ${TOVIX_USER_DIR}/plat_gpio_session_top.cpio.gz)
tovix_newc_archive(plat_gpio_session_top ${TOVIX_USER_DIR}/plat_gpio_session.list ${gpio_session_top}
    COMPRESS gzip)
add_dependencies(plat_gpio_session_top kmod_gpio_test)
set(gpio_session_archive ${TOVIX_USER_DIR}/plat_gpio_session.cpio.gz)
add_custom_command(OUTPUT ${gpio_session_archive}
    COMMAND sh -c "cat \"$1\" \"$2\" >\"$3\"" sh ${TOVIX_BUSYBOX_ARCHIVE} ${gpio_session_top} ${gpio_session_archive}
    DEPENDS busybox_archive plat_gpio_session_top ${TOVIX_BUSYBOX_ARCHIVE} ${gpio_session_top}
    COMMENT "Laying the GPIO test module over the busybox archive"
    VERBATIM)
add_custom_target(plat_gpio_session ALL DEPENDS ${gpio_session_archive} plat_gpio_ssdt)
add_test(NAME real.session.gpio-debugfs
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/user/gpio/gpio_sessions.py
            --kernel $<TARGET_FILE:vmtovix-test> --initrd ${gpio_session_archive}
            --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200" --script gpio-debugfs
            "--qemu-arg=-acpitable file=${TOVIX_GPIO_SSDT}")
set_tests_properties(real.session.gpio-debugfs PROPERTIES LABELS real TIMEOUT 900)
