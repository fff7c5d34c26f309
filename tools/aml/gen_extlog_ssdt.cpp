// The SSDT of the extended-error-log boot: a \_SB._DSM that answers
// function 0 with the functions it has (0 and 1) and function 1 with the
// physical address of the error-log directory, a page of a memory window
// the boot keeps from the kernel with memmap=.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "aml_builder.h"

int main(int argc, char **argv)
{
    using namespace aml;
    if (argc != 3) {
        fprintf(stderr, "usage: %s OUTPUT-FILE DIRECTORY-ADDRESS\n", argv[0]);
        return 2;
    }
    const uint64_t dir = strtoull(argv[2], nullptr, 0);
    bytes dsm = method("_DSM", 4, false, cat({
        if_(lequal(arg(2), zero()), ret(buffer({0x03}))),
        ret(integer(dir)),
    }));
    bytes t = table("SSDT", 2, scope("\\_SB", dsm), "ELOGTST");
    std::ofstream f(argv[1], std::ios::binary);
    f.write(reinterpret_cast<const char *>(t.data()), (std::streamsize)t.size());
    return f ? 0 : 1;
}
