#include <tovix/ktest.h>
namespace {
void placeholder(ktest *t) { KT_EXPECT(t, true); }
}
KTEST_SUITE(tcp_tcpextra, KTEST_CASE(placeholder));
