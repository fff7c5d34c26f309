# The host test program's sources compile a dozen to an object: each of
# them alone spends most of its compile time instantiating GoogleTest and
# instrumenting it, once per object; batched, that is shared.  A batch
# includes its sources by their names below the source tree, so that a
# clone in another folder writes the same batch files and the compiler
# cache still hits there.  Sources that cannot share an ordinary batch
# (they spell one of their own helpers as another source does, or use the
# C library under a name the kernel library takes over) are listed in
# cmake/host_unity_skip.cmake: in a set that compiles as one object of its
# own, or alone, as do sources with definitions of their own.  Runs after
# every test file has added its sources and definitions.
if(TARGET host_tests)
    include(cmake/host_unity_skip.cmake)
    set(unity_dir ${CMAKE_BINARY_DIR}/host_unity)
    set(unity_batches "")
    # Writes NAME.cpp with the sources of BODY (#include lines).
    macro(unity_write_batch name body)
        file(CONFIGURE OUTPUT ${unity_dir}/${name}.cpp
            CONTENT "#include <host_unity_std.h>\n${body}")
        list(APPEND unity_batches ${unity_dir}/${name}.cpp)
    endmacro()
    # Skip entries and program sources compare as normal absolute paths: a
    # test file may name a source through "..".
    set(unity_skip "")
    foreach(src IN LISTS TOVIX_HOST_UNITY_SKIP)
        get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
        list(APPEND unity_skip ${abs})
    endforeach()
    # unity_set_N: the Nth set's sources, in order.
    set(unity_set_members "")
    set(unity_set_count 0)
    foreach(set_text IN LISTS TOVIX_HOST_UNITY_SETS)
        separate_arguments(members UNIX_COMMAND "${set_text}")
        set(unity_set_${unity_set_count} "")
        foreach(src IN LISTS members)
            get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
            list(APPEND unity_set_members ${abs})
            list(APPEND unity_set_${unity_set_count} ${abs})
        endforeach()
        math(EXPR unity_set_count "${unity_set_count} + 1")
    endforeach()

    get_target_property(unity_sources host_tests SOURCES)
    set(unity_alone "")
    set(unity_in_sets "")
    set(unity_body "")
    set(unity_count 0)
    set(unity_index 0)
    foreach(src IN LISTS unity_sources)
        get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
        get_source_file_property(defs ${abs} COMPILE_DEFINITIONS)
        get_source_file_property(opts ${abs} COMPILE_OPTIONS)
        if(NOT abs MATCHES "\\.cpp$" OR abs IN_LIST unity_skip OR defs OR opts)
            list(APPEND unity_alone ${src})
            continue()
        endif()
        if(abs IN_LIST unity_set_members)
            list(APPEND unity_in_sets ${abs})
            continue()
        endif()
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
        string(APPEND unity_body "#include \"${rel}\"\n")
        math(EXPR unity_count "${unity_count} + 1")
        if(unity_count EQUAL 12)
            unity_write_batch(batch_${unity_index} "${unity_body}")
            math(EXPR unity_index "${unity_index} + 1")
            set(unity_body "")
            set(unity_count 0)
        endif()
    endforeach()
    if(unity_count GREATER 0)
        unity_write_batch(batch_${unity_index} "${unity_body}")
    endif()
    # The sets, in their own order, each with those of its sources the
    # program has.
    set(unity_set_index 0)
    while(unity_set_index LESS unity_set_count)
        set(unity_body "")
        foreach(abs IN LISTS unity_set_${unity_set_index})
            if(abs IN_LIST unity_in_sets)
                file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
                string(APPEND unity_body "#include \"${rel}\"\n")
            endif()
        endforeach()
        if(NOT unity_body STREQUAL "")
            unity_write_batch(set_${unity_set_index} "${unity_body}")
        endif()
        math(EXPR unity_set_index "${unity_set_index} + 1")
    endwhile()
    set_property(TARGET host_tests PROPERTY SOURCES ${unity_alone} ${unity_batches})
    # The batches name their sources from the top of the tree.
    target_include_directories(host_tests PRIVATE ${CMAKE_SOURCE_DIR})
endif()
