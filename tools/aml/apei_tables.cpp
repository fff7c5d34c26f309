// Writes the platform error tables the APEI boots load with QEMU's
// -acpitable file=: a HEST with two generic error sources, one polled
// (source 1) and one notified by NMI (source 2), and a BERT.  QEMU builds
// neither.
//
// The sources' error status address registers and status blocks live in
// a window of four pages of ordinary memory the boot keeps away from the
// kernel (memmap=<size>$<base>): the registers at the window's first byte
// (polled) and eighth byte (NMI), the polled source's block one page
// further on and the NMI source's on the fourth page, where a test writes
// the errors that "firmware" reports.  The BERT names the third page.
//
//   apei_tables OUTPUT-DIRECTORY [WINDOW-BASE]
//
// writes OUTPUT-DIRECTORY/hest.bin and bert.bin; WINDOW-BASE defaults to
// 0x0F000000 (inside 256 MiB of guest memory).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

void put(bytes &b, uint64_t v, int n)
{
    for (int i = 0; i < n; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}

void put_text(bytes &b, const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        b.push_back(i < strlen(s) ? (uint8_t)s[i] : ' ');
}

// The common 36-byte header; length and checksum are fixed by finish().
bytes header(const char *sig, uint8_t revision)
{
    bytes b;
    put_text(b, sig, 4);
    put(b, 0, 4); // length
    b.push_back(revision);
    b.push_back(0); // checksum
    put_text(b, "TOVIX", 6);
    put_text(b, "APEITEST", 8);
    put(b, 1, 4);
    put_text(b, "TVX", 4);
    put(b, 1, 4);
    return b;
}

void finish(bytes &b)
{
    const uint32_t len = (uint32_t)b.size();
    memcpy(&b[4], &len, 4);
    uint8_t sum = 0;
    for (uint8_t c : b)
        sum = (uint8_t)(sum + c);
    b[9] = (uint8_t)(0 - sum);
}

// A generic address in system memory: 64-bit register, 64-bit accesses.
void put_gas_memory64(bytes &b, uint64_t address)
{
    b.push_back(0);  // system memory
    b.push_back(64); // bit width
    b.push_back(0);  // bit offset
    b.push_back(4);  // access size: 64 bits
    put(b, address, 8);
}

constexpr uint32_t PAGE = 4096;
constexpr uint32_t POLL_INTERVAL_MS = 100;

constexpr uint8_t NOTIFY_POLLED = 0;
constexpr uint8_t NOTIFY_NMI = 4;

// A generic hardware error source (type 9), 64 bytes, whose register is
// at `reg`.
void put_generic_source(bytes &b, uint16_t source_id, uint8_t notify_type, uint32_t poll_interval_ms, uint64_t reg)
{
    const size_t start = b.size();
    put(b, 9, 2);         // type
    put(b, source_id, 2); // source id
    put(b, 0xffff, 2);    // related source: none
    b.push_back(0);       // reserved
    b.push_back(1);       // enabled
    put(b, 1, 4);         // records to preallocate
    put(b, 1, 4);         // max sections per record
    put(b, PAGE, 4);      // max raw data length
    put_gas_memory64(b, reg);
    // Notification.
    b.push_back(notify_type);
    b.push_back(28); // length
    put(b, 0, 2);    // configuration write enable
    put(b, poll_interval_ms, 4);
    put(b, 0, 4);    // vector
    put(b, 0, 16);   // thresholds
    put(b, PAGE, 4); // error block length
    if (b.size() - start != 64) {
        fprintf(stderr, "generic entry is %zu bytes\n", b.size() - start);
        exit(1);
    }
}

bytes hest(uint64_t window)
{
    bytes b = header("HEST", 1);
    put(b, 2, 4); // error_source_count
    put_generic_source(b, 1, NOTIFY_POLLED, POLL_INTERVAL_MS, window);
    put_generic_source(b, 2, NOTIFY_NMI, 0, window + 8);
    finish(b);
    return b;
}

bytes bert(uint64_t window)
{
    bytes b = header("BERT", 1);
    put(b, PAGE, 4);             // boot error region length
    put(b, window + 2 * PAGE, 8); // boot error region
    finish(b);
    return b;
}

bool write_file(const std::string &path, const bytes &b)
{
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
    if (!f) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s OUTPUT-DIRECTORY [WINDOW-BASE]\n", argv[0]);
        return 2;
    }
    const uint64_t window = argc == 3 ? strtoull(argv[2], nullptr, 0) : 0x0F000000ull;
    if (!window || window % PAGE) {
        fprintf(stderr, "the window base must be a non-zero page address\n");
        return 2;
    }
    const std::string dir = argv[1];
    return write_file(dir + "/hest.bin", hest(window)) && write_file(dir + "/bert.bin", bert(window)) ? 0 : 1;
}
