# Sumivo policy text: the domain and exception policy writers and
# listings, conditions and groups.
list(APPEND TOVIX_KERNEL_SOURCES
    security/sumivo/policy_io.cpp
    security/sumivo/condition.cpp
    security/sumivo/group.cpp
)
# The "sumivo_pol" kernel suite (kernel.sumivo boots): the policy texts
# read back unchanged through the control files' write and read paths,
# merges, the domain lines' edge cases, refused lines, shared conditions
# and condition evaluation.  It creates a second namespace in its last
# case, after which every exception line carries its namespace.
list(APPEND TOVIX_SUMIVO_SUITES sumivo_pol)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/sumivo/pol_ktest.cpp
)
# The project's own policy texts (usr/sumivo), as C strings for the suite:
# every line of them must read back unchanged.
set(sumivo_policy_texts_h ${CMAKE_BINARY_DIR}/generated/sumivo_policy_texts.h)
set(sumivo_policy_texts_body "// Generated from usr/sumivo by cmake/sumivo_supol_sources.cmake.\n#pragma once\n")
foreach(kind domain_policy exception_policy profile manager)
    set(src ${CMAKE_SOURCE_DIR}/usr/sumivo/${kind})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
    file(READ ${src} text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    string(REPLACE "\n" "\\n\"\n    \"" text "${text}")
    string(APPEND sumivo_policy_texts_body "static const char sumivo_project_${kind}[] =\n    \"${text}\";\n")
endforeach()
file(WRITE ${sumivo_policy_texts_h}.tmp "${sumivo_policy_texts_body}")
configure_file(${sumivo_policy_texts_h}.tmp ${sumivo_policy_texts_h} COPYONLY)
