// The kernel release: reported by uname and placed in module version magic.
#pragma once

#define UTS_RELEASE "3.16.0-9-vesk-686-pae"

extern "C" {
extern const char tovix_release[];
extern const char tovix_banner[];
}
