// The SETovix policy compiler as a library: policy text in, binary image
// out (the language is described in docs/setovix-policy.md). The command
// line tool and the host tests both call compile().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace setovix_polc {

// One input file; several are compiled as one policy, in order.
struct Source {
    std::string name;   // shown in error messages
    std::string text;
};

// Settings given outside the text. Each one left at its "unset" value
// takes the text's statement (version, mls, unknown) or its default.
struct Options {
    int version = 0;              // 15..29; 0: the text's, else 29
    int mls = -1;                 // 0 off, 1 on; -1: the text's, else off
    int unknown = -1;             // 0 deny, 1 reject, 2 allow; -1: text's, else deny
    bool check_neverallow = true; // refuse allow rules a neverallow forbids
};

struct Result {
    bool ok = false;
    std::vector<std::uint8_t> image;  // the policy image when ok
    std::string file;                 // where the first error is
    int line = 0;                     // 1-based; 0 for errors of the whole policy
    std::string message;              // the error, without file and line
    // "file:line: message" (or "file: message" for line 0).
    std::string error() const;
};

Result compile(const std::vector<Source> &sources, const Options &options = {});
// One text, named "policy" in errors.
Result compile(std::string_view text, const Options &options = {});

}  // namespace setovix_polc
