// `nolvad run` for benchmarks: the same library and loop, with what the installed daemon must
// never offer. It lives in bench/ and is never installed.
// - `--trust-roots`: the bench's test CA as the only trust root, for a TLS test broker; the
//   daemon itself trusts nothing but its compiled-in roots.
// - `--fixed-read-wait-ms`: the loop as it was before it slept when idle (a fixed wait every
//   turn), measured beside the real one.
//
//   bench_daemon --broker-url <url> [--trust-roots <PEM file>] [--fixed-read-wait-ms <ms>]

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "uplink/uplink.hpp"
#include "cli/cli.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  nolva::uplink::BrokerRunOptions options;
  std::string roots_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--broker-url") {
      options.broker_url = argv[i + 1];
    } else if (flag == "--trust-roots") {
      roots_file = argv[i + 1];
    } else if (flag == "--fixed-read-wait-ms") {
      options.fixed_read_wait = std::chrono::milliseconds(std::stoi(argv[i + 1]));
    } else {
      std::cerr << "unknown argument: " << flag << "\n";
      return 2;
    }
  }
  if (!options.broker_url) {
    std::cerr << "usage: bench_daemon --broker-url <url> [--trust-roots <PEM file>] "
                 "[--fixed-read-wait-ms <ms>]\n";
    return 2;
  }
  if (!roots_file.empty()) {
    std::ifstream in(roots_file, std::ios::binary);
    std::ostringstream pem;
    pem << in.rdbuf();
    if (!in || pem.str().empty()) {
      std::cerr << "cannot read " << roots_file << "\n";
      return 1;
    }
    options.trust_roots_pem.push_back(pem.str());
  }
  return nolva::cli::run_nolvad_run(options, std::cout, std::cerr);
}
