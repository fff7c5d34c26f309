// The Ostrand profile compiler: profile texts (docs/ostrand-profiles.md)
// to the policy stream ".load" and ".replace" take.
//
// Plain host C++: it shares no code with the kernel, so that the host tests
// can check its output against the kernel's own reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrand_compile {

struct Error {
    int line; // 1-based line of the text
    std::string message;
};

struct Output {
    std::vector<uint8_t> stream; // empty when `errors` is not
    std::vector<Error> errors;
    bool ok() const { return errors.empty(); }
};

// Compiles a whole text; every profile becomes one unit of the stream, in
// text order, each child right after its parent.
Output compile(const std::string &text);

// "LINE: MESSAGE" lines, as the command line tool prints them.
std::string format_errors(const Output &out, const std::string &file);

} // namespace ostrand_compile
