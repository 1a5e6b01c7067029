// A stand-in for a program the daemon starts (`git`, the user's shell): records the
// descriptors it was started with (fakes/open_fds.hpp), then becomes the real program.
// Run under the name `git` it execs $NOLVA_FD_PROBE_GIT; under any other name it execs
// /bin/sh, so it can serve as SHELL.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakes/open_fds.hpp"

int main(int argc, char** argv) {
  (void)argc;
  std::string name = argv[0];
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  std::string label = name == "git" ? "git" : "shell";
  nolva::fakes::record_open_fds(label);
  const char* real = label == "git" ? std::getenv("NOLVA_FD_PROBE_GIT") : "/bin/sh";
  if (!real || !*real) {
    std::fprintf(stderr, "fd probe: no program to run as %s\n", name.c_str());
    return 127;
  }
  argv[0] = const_cast<char*>(real);
  ::execv(real, argv);
  std::perror("fd probe: exec");
  return 127;
}
