#pragma once

// Linux's own calls (pipe2, close_range, posix_spawn_file_actions_addclosefrom_np,
// ptsname_r, posix_openpt with O_CLOEXEC) are used only where NOLVA_LINUX_CALLS is 1. Other
// systems take the portable POSIX form beside each; NOLVA_FORCE_POSIX_FALLBACKS takes those
// on Linux too, so the paths a Mac runs are built and tested here.
#if defined(__linux__) && !defined(NOLVA_FORCE_POSIX_FALLBACKS)
#define NOLVA_LINUX_CALLS 1
#else
#define NOLVA_LINUX_CALLS 0
#endif
