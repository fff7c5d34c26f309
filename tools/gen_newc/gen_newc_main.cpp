// gen_newc [-o OUT] LIST: writes the newc archive of the entries in LIST
// (see gen_newc.cpp for the list format) to OUT or to standard output.
// Nothing is written when a line is bad: the message goes to standard
// error and the status is 1.
#include "gen_newc.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

int main(int argc, char **argv)
{
    const char *out_path = nullptr;
    const char *list_path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc)
            out_path = argv[++i];
        else if (!list_path && argv[i][0] != '-')
            list_path = argv[i];
        else
            list_path = nullptr, i = argc;
    }
    if (!list_path) {
        std::fprintf(stderr, "usage: gen_newc [-o OUT] LIST\n");
        return 2;
    }
    std::string archive, error;
    if (!gen_newc(list_path, archive, error)) {
        std::fprintf(stderr, "gen_newc: %s\n", error.c_str());
        return 1;
    }
    if (!out_path) {
        std::cout.write(archive.data(), (std::streamsize)archive.size());
        return std::cout.good() ? 0 : 1;
    }
    std::string tmp = std::string(out_path) + ".tmp";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(archive.data(), (std::streamsize)archive.size());
    out.close();
    if (!out || std::rename(tmp.c_str(), out_path) != 0) {
        std::fprintf(stderr, "gen_newc: cannot write '%s'\n", out_path);
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}
