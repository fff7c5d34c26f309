#include "runtime/ulib.h"

// Filled in with the cases.
int main(int, char **, char **) { return 0; }
