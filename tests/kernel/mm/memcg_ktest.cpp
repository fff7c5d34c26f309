#include <tovix/ktest.h>
namespace {
void placeholder(ktest *t) { KT_EXPECT(t, true); }
}
KTEST_SUITE(memcg, KTEST_CASE(placeholder));
