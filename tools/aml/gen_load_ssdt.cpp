// Writes an SSDT for -acpitable whose methods load further definition
// blocks at run time: \TLDM loads the one in \TLDB (it defines \TLDX and
// \TLDF) and returns the DDB handle; \TLDC tries the same block with its
// checksum broken, which must be refused.
#include <cstdio>
#include <fstream>

#include "aml_builder.h"

int main(int argc, char **argv)
{
    using namespace aml;
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT.aml\n", argv[0]);
        return 2;
    }
    bytes inner = table("SSDT", 2,
                        cat({name("\\TLDX", integer(0x4F4B)), method("\\TLDF", 0, false, ret(integer(7)))}),
                        "TLDINNER");
    bytes broken = inner;
    broken[9] = (uint8_t)(broken[9] + 1);
    auto load = [](const char *src) { return op({0x5B, 0x20}, {ref(src), local(0)}); };
    bytes outer = table("SSDT", 2,
                        cat({name("\\TLDB", buffer(inner)), name("\\TLDZ", buffer(broken)),
                             method("\\TLDM", 0, false, body({load("\\TLDB"), ret(local(0))})),
                             method("\\TLDC", 0, false, body({load("\\TLDZ"), ret(local(0))}))}),
                        "TLDOUTER");
    std::ofstream f(argv[1], std::ios::binary);
    f.write(reinterpret_cast<const char *>(outer.data()), (std::streamsize)outer.size());
    if (!f) {
        fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
