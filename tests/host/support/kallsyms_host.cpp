// The host program has no symbol table of its own: every address is one
// that no symbol covers, formatted as the kernel formats such an address.
#include <cstdio>

extern "C" {

int sprint_symbol(char *buffer, unsigned long address)
{
    return std::sprintf(buffer, "0x%lx", address);
}

int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
    return std::sprintf(buffer, "0x%lx", address);
}

// A return address is looked up through the byte before it.
int sprint_backtrace(char *buffer, unsigned long address)
{
    return std::sprintf(buffer, "0x%lx", address - 1);
}

} // extern "C"
