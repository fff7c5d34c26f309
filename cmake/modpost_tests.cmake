# Host tests of the module tool.  They read objects compiled here with the
# kernel's flags, so that their debugging information is the image's kind.
if(TOVIX_HOST_TESTS)
    find_package(GTest REQUIRED)
    set(fx ${CMAKE_SOURCE_DIR}/tests/host/modpost)
    # One source compiled in two places (the CRCs must not depend on where
    # a build lies), and with one record member more.
    set(fixture_objs)
    foreach(variant a b grown)
        add_library(modpost_fixture_${variant} OBJECT ${fx}/exports_fixture.cpp)
        target_include_directories(modpost_fixture_${variant} PRIVATE ${CMAKE_SOURCE_DIR}/include)
        target_compile_options(modpost_fixture_${variant} PRIVATE ${TOVIX_KERNEL_CXXFLAGS})
        if(variant STREQUAL b)
            # As if built in another tree: the debugging information names
            # other directories.
            target_compile_options(modpost_fixture_${variant} PRIVATE
                -fdebug-prefix-map=${CMAKE_SOURCE_DIR}=/another/tree
                -fdebug-prefix-map=${CMAKE_BINARY_DIR}=/another/build)
        endif()
        if(variant STREQUAL grown)
            target_compile_definitions(modpost_fixture_${variant} PRIVATE FIXTURE_GROWN=1)
        endif()
        string(TOUPPER ${variant} V)
        tovix_build_relative(fixture_path $<TARGET_OBJECTS:modpost_fixture_${variant}>)
        list(APPEND fixture_defs "FIXTURE_${V}=\"${fixture_path}\"")
    endforeach()
    add_executable(modpost_host_tests ${fx}/modpost_test.cpp)
    target_compile_options(modpost_host_tests PRIVATE ${TOVIX_HOST_FLAGS})
    target_link_options(modpost_host_tests PRIVATE -fsanitize=address,undefined)
    target_link_libraries(modpost_host_tests PRIVATE modpost_lib GTest::gtest GTest::gtest_main)
    target_compile_definitions(modpost_host_tests PRIVATE ${fixture_defs})
    add_dependencies(modpost_host_tests modpost_fixture_a modpost_fixture_b modpost_fixture_grown)
    tovix_host_test_program(modpost_host_tests)
endif()
