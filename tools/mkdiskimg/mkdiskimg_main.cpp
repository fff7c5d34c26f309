// mkdiskimg: writes one of the test disk images to a file.
//   mkdiskimg --list
//   mkdiskimg [--format FS] [--trim] NAME OUTPUT
// --trim leaves out the zero pages at the image's end: a disk loaded from
// the file starts zeroed, so a large, mostly blank disk travels small.
#include <cstdio>
#include <cstring>
#include <string>

#include "disk_images.h"

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const std::string &n : mkdiskimg::image_names())
            std::printf("%s\n", n.c_str());
        return 0;
    }
    std::string fs;
    int i = 1;
    if (argc >= 3 && std::strcmp(argv[1], "--format") == 0) {
        fs = argv[2];
        i = 3;
    }
    bool trim = false;
    if (i < argc && std::strcmp(argv[i], "--trim") == 0) {
        trim = true;
        i++;
    }
    if (argc - i != 2) {
        std::fprintf(stderr, "usage: mkdiskimg --list | mkdiskimg [--format FS] [--trim] NAME OUTPUT\n");
        return 2;
    }
    if (!fs.empty() && !mkdiskimg::formatter_for(fs)) {
        std::fprintf(stderr, "mkdiskimg: cannot write a %s file system\n", fs.c_str());
        return 2;
    }
    mkdiskimg::disk_image img;
    if (!mkdiskimg::build_image(argv[i], &img, fs)) {
        std::fprintf(stderr, "mkdiskimg: unknown image %s (try --list)\n", argv[i]);
        return 2;
    }
    if (trim) {
        size_t end = img.bytes.size();
        while (end && img.bytes[end - 1] == 0)
            end--;
        img.bytes.resize((end + 4095) / 4096 * 4096);
    }
    FILE *f = std::fopen(argv[i + 1], "wb");
    if (!f || std::fwrite(img.bytes.data(), 1, img.bytes.size(), f) != img.bytes.size() || std::fclose(f) != 0) {
        std::perror(argv[i + 1]);
        return 1;
    }
    return 0;
}
