// Writes the SSDT of the UTF-16 text tests.  Both texts carry a character
// of each UTF-8 length, a surrogate pair (U+1F600), a lone low surrogate
// and a high one before a plain letter, and end at a zero unit with more
// text after it:
// - a device TVX0001 whose _STR is that text (its description file);
// - a _DSM for QEMU's own object of PCI slot 4 (\_SB.PCI0.S20), which
//   answers function 0 with the functions it has (0 and 7) and function 7
//   with the slot label {index 42, the text} (the PCI device's label
//   file).  QEMU gives the object no _DSM while its hot plug is off.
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
    bytes dsm = method("_DSM", 4, false, cat({
        if_(lequal(arg(2), zero()), ret(buffer({0x81}))),
        ret(package({integer(42), buffer(text)})),
    }));
    bytes t = table("SSDT", 2, cat({scope("\\_SB", dev), scope("\\_SB.PCI0.S20", dsm)}), "STRTEST");
    std::ofstream f(argv[1], std::ios::binary);
    f.write(reinterpret_cast<const char *>(t.data()), (std::streamsize)t.size());
    return f ? 0 : 1;
}
