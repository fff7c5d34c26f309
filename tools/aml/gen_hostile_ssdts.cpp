// Writes the hostile SSDTs (hostile_ssdts.h) into a directory, one
// NAME.aml file each, for QEMU's -acpitable file=.
#include <cstdio>
#include <fstream>
#include <string>

#include "hostile_ssdts.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s OUTPUT-DIRECTORY\n", argv[0]);
        return 2;
    }
    for (const auto &h : aml::hostile_ssdts()) {
        std::string path = std::string(argv[1]) + "/" + h.name + ".aml";
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char *>(h.table.data()), (std::streamsize)h.table.size());
        if (!f) {
            fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
