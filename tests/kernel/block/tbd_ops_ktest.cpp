#include <tovix/ktest.h>
namespace { void placeholder(ktest *) {} }
KTEST_SUITE(integrity, KTEST_CASE(placeholder));
