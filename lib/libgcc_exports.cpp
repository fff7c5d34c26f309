// The compiler's run-time helpers a module's code may call: the image
// links them from libgcc, and exports them so that modules need not carry
// their own copies.
#include <tovix/export.h>
#include <tovix/types.h>

extern "C" {
u64 __udivdi3(u64 a, u64 b);
u64 __umoddi3(u64 a, u64 b);
s64 __divdi3(s64 a, s64 b);
s64 __moddi3(s64 a, s64 b);
int __popcountsi2(unsigned int a);
int __popcountdi2(u64 a);
}

EXPORT_SYMBOL(__udivdi3);
EXPORT_SYMBOL(__umoddi3);
EXPORT_SYMBOL(__divdi3);
EXPORT_SYMBOL(__moddi3);
EXPORT_SYMBOL(__popcountsi2);
EXPORT_SYMBOL(__popcountdi2);
