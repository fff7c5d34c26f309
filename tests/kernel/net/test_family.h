// The test family: a datagram-only address family linked into test
// images only, on family number 27, which nothing in the system builds
// (no module alias asks for it either).  Kernel suites and user tests
// reach the socket layer, its options, control messages and the device
// ioctls through it.  Plain C layout: user tests include this header too.
#pragma once

#define PF_KTEST 27
#define AF_KTEST PF_KTEST

// Its address: a 32-bit port; 0 asks for one to be chosen.
struct sockaddr_ktest {
    unsigned short skt_family; // AF_KTEST
    unsigned short skt_pad;
    unsigned int skt_port;
};

// Its only protocol number besides 0 (both mean the same).
#define KTEST_PROTO 1
