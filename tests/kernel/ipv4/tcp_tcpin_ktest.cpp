#include <tovix/ktest.h>
#include <tovix/tcp.h>
namespace {
void placeholder(ktest *t) { KT_EXPECT(t, true); }
}
KTEST_SUITE(tcp_tcpin, KTEST_CASE(placeholder));
