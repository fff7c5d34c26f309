# IPv4 routing tables: the table front end (route messages, route ioctls,
# address routes, classification), the shared route information, the
# policy rules, and the LC-trie the tables are built on.  The trie engine
# is plain structure code and runs in the host tests against a
# brute-force table.
list(APPEND TOVIX_PORTABLE_SOURCES
    net/ipv4/fib_trie.cpp
)
list(APPEND TOVIX_KERNEL_SOURCES
    net/ipv4/fib_frontend.cpp
    net/ipv4/fib_semantics.cpp
    net/ipv4/fib_table.cpp
    net/ipv4/fib_rules.cpp
)
list(APPEND TOVIX_HOST_TEST_SOURCES
    tests/host/fib_trie_test.cpp
)
list(APPEND TOVIX_CHECKED_HEADERS uapi/tovix/route.h tovix/ip_fib.h tovix/fib_trie.h)
list(APPEND TOVIX_CHECKED_HOST_HEADERS tovix/fib_trie.h)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/ipv4/fib_ktest.cpp
)
