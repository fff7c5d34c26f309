# The Sumivo kernel suites run in link order, one after the other in the
# kernel.sumivo boots.  Some change state for good: a second namespace
# turns the namespace prefix on (sumivo_pol's last case), and
# sumivo_test_activate marks the policy loaded.  So the suites that need
# the boot's own state come first, the one that adds a namespace next, and
# every suite that activates last; a suite not named here runs after the
# named ones.
set(sumivo_suite_order
    core    # sucore: needs the policy unloaded
    util    # suutil
    exec    # suexec
    pol     # supol: unloaded; its last case adds a namespace
    file    # sufile: leaves a domain behind
    susup   # susup: activates
)
set(sumivo_named)
foreach(s IN LISTS sumivo_suite_order)
    list(APPEND sumivo_named tests/kernel/sumivo/${s}_ktest.cpp)
endforeach()
set(sumivo_ordered)
set(sumivo_rest)
foreach(src IN LISTS TOVIX_KTEST_SOURCES)
    if(src MATCHES "^tests/kernel/sumivo/")
        list(FIND sumivo_named ${src} at)
        if(at LESS 0)
            list(APPEND sumivo_rest ${src})
        endif()
    endif()
endforeach()
foreach(src IN LISTS sumivo_named)
    list(FIND TOVIX_KTEST_SOURCES ${src} at)
    if(NOT at LESS 0)
        list(APPEND sumivo_ordered ${src})
    endif()
endforeach()
list(FILTER TOVIX_KTEST_SOURCES EXCLUDE REGEX "^tests/kernel/sumivo/")
list(APPEND TOVIX_KTEST_SOURCES ${sumivo_ordered} ${sumivo_rest})
