#include <tovix/ktest.h>
