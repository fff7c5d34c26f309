// get_random_bytes for portable code under test (the oops ID): a fixed
// generator, so that runs repeat.
#include <cstddef>
#include <cstdint>

extern "C" void get_random_bytes(void *buf, int nbytes)
{
    static uint32_t x = 0x2545f491u;
    auto *p = static_cast<unsigned char *>(buf);
    for (int i = 0; i < nbytes; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = (unsigned char)x;
    }
}
