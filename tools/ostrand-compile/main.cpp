// ostrand-compile: profile texts to the policy stream ".load" takes.
//
//   ostrand-compile [-o OUT] FILE
//
// Errors go to standard error as "FILE:LINE: message", and no output is
// written then.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "compile.h"

int main(int argc, char **argv)
{
    std::string out_path, in_path;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "-o") && i + 1 < argc)
            out_path = argv[++i];
        else if (in_path.empty() && argv[i][0] != '-')
            in_path = argv[i];
        else {
            fprintf(stderr, "usage: ostrand-compile [-o OUT] FILE\n");
            return 2;
        }
    }
    if (in_path.empty()) {
        fprintf(stderr, "usage: ostrand-compile [-o OUT] FILE\n");
        return 2;
    }
    std::ifstream in(in_path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "ostrand-compile: cannot read %s\n", in_path.c_str());
        return 1;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ostrand_compile::Output out = ostrand_compile::compile(text);
    if (!out.ok()) {
        fputs(ostrand_compile::format_errors(out, in_path).c_str(), stderr);
        return 1;
    }
    if (out_path.empty()) {
        fwrite(out.stream.data(), 1, out.stream.size(), stdout);
        return 0;
    }
    std::ofstream o(out_path, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char *>(out.stream.data()), static_cast<std::streamsize>(out.stream.size()));
    if (!o) {
        fprintf(stderr, "ostrand-compile: cannot write %s\n", out_path.c_str());
        return 1;
    }
    return 0;
}
