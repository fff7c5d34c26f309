# Key requests, authorisation keys and the key calls (add_key,
# request_key, keyctl); the keys themselves are the rest of security/keys.
list(APPEND TOVIX_KERNEL_SOURCES
    security/keys/request_key.cpp
    security/keys/request_key_auth.cpp
    security/keys/keyctl.cpp
)
list(APPEND TOVIX_KTEST_SOURCES
    tests/kernel/keys/request_ktest.cpp
)
