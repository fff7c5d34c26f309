// The loader and activation.
#include "control.h"

void sumivo_load_builtin_policy(void) {} // SCAFFOLD
void sumivo_load_policy(const char *) {} // SCAFFOLD
void sumivo_check_profile(void) {} // SCAFFOLD
