// memfd_create's flags.
#pragma once

#define MFD_CLOEXEC 0x0001U
#define MFD_ALLOW_SEALING 0x0002U
