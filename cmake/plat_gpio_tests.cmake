# Tests of this area.
# The plat boot's GPIO suite: the gpio_test module (the firmware's test
# controller and a sleeping chip) and the SSDT describing that controller,
# its events, its GPIO region and a consumer.
list(APPEND TOVIX_PLAT_SUITES plat_gpio)
math(EXPR TOVIX_PLAT_CASES "${TOVIX_PLAT_CASES} + 9")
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
