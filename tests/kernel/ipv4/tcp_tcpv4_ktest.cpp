#include <tovix/ktest.h>
namespace { void placeholder(ktest *) {} }
KTEST_SUITE(tcp_tcpv4, KTEST_CASE(placeholder));
