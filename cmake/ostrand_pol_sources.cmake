# Ostrand's policy tree (security/ostrand/policy.cpp, listed with the
# module's first layer) and its kernel suites.
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ostrand/policy_ktest.cpp
    tests/kernel/ostrand/policy_records_ktest.cpp
)
list(APPEND TOVIX_OSTRAND_SUITES ostrand_policy ostrand_policy_records)

# Streams of the profile compiler, compiled at build time and embedded in
# the test image: the tree must take what the compiler writes.
set(OSTRAND_POL_BLOB_DIR ${CMAKE_BINARY_DIR}/ostrand-pol-test)
set(ostrand_pol_text_tree_v1
    "profile :t_cc:/demo/prog {\n    /etc/prog r,\n    hat worker {\n        /tmp/w r,\n    }\n    profile child {\n    }\n}\n")
set(ostrand_pol_text_tree_v2
    "profile :t_cc:/demo/prog complain {\n    /etc/prog r,\n    hat worker complain {\n    }\n}\n")
foreach(n IN ITEMS tree_v1 tree_v2)
    file(CONFIGURE OUTPUT ${OSTRAND_POL_BLOB_DIR}/${n}.profile CONTENT "${ostrand_pol_text_${n}}")
    ostrand_ktest_profile(NAME ostrand_pol_blob_${n} SOURCE ${OSTRAND_POL_BLOB_DIR}/${n}.profile)
endforeach()
