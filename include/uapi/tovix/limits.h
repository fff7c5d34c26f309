// Limits a program may rely on.
#pragma once

// The most supplementary groups a task may have.
#define NGROUPS_MAX 65536

// The longest path name, its terminating NUL included.
#define PATH_MAX 4096
// The longest component of a path.
#define NAME_MAX 255
