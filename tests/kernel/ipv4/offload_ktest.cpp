#include <tovix/ktest.h>
namespace {
void placeholder(ktest *) {}
}
KTEST_SUITE(offload, KTEST_CASE(placeholder));
