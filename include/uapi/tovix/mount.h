// Flags of the mount system call.  Shared with user space.
#pragma once

#define MS_RDONLY 1      // read-only
#define MS_SILENT 32768  // no messages for a filesystem that does not fit
