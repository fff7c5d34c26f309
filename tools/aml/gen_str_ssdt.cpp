// Writes the SSDT of the description test: a device TVX0001 whose _STR is
// UTF-16 little-endian text with a character of each UTF-8 length, a
// surrogate pair (U+1F600), a lone low surrogate and a high one before a
// plain letter, ended by a zero unit with more text after it.
#include <cstdio>
#include <fstream>

#include "aml_builder.h"

int main(int argc, char **argv)
{
    using namespace aml;
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT-FILE\n", argv[0]);
        return 2;
    }
    const uint16_t units[] = {'T', 'v', 'x', ' ', 0x00e9, 0x20ac, ' ', 0xd83d, 0xde00, 0xdc00, 0xd800, 'A', '!', 0,
                              'z'};
    bytes text;
    for (uint16_t u : units) {
        text.push_back((uint8_t)u);
        text.push_back((uint8_t)(u >> 8));
    }
    bytes dev = device("TSTR", cat({
        name("_HID", eisa_id("TVX0001")),
        name("_STR", buffer(text)),
    }));
    bytes t = table("SSDT", 2, scope("\\_SB", dev), "STRTEST");
    std::ofstream f(argv[1], std::ios::binary);
    f.write(reinterpret_cast<const char *>(t.data()), (std::streamsize)t.size());
    return f ? 0 : 1;
}
