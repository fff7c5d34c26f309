// Limits a program may rely on.
#pragma once

// The most supplementary groups a task may have.
#define NGROUPS_MAX 65536
