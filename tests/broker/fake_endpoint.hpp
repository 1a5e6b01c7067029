#pragma once

// An endpoint without a socket: it records what the broker asks of it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "broker/detail/connections.hpp"

namespace nolva::broker::detail {

struct FakeEndpoint : Endpoint {
  std::vector<std::string> received;
  std::uint16_t close_code = 0;
  std::string close_reason;
  bool paused = false;
  int resumes = 0;
  Connection* record = nullptr;

  void bind(Connection& r) override { record = &r; }
  void deliver(const std::shared_ptr<const std::string>& text) override { received.push_back(*text); }
  void close(std::uint16_t code, std::string reason) override {
    close_code = code;
    close_reason = std::move(reason);
  }
  void pause_reading() override { paused = true; }
  void resume_reading() override {
    if (paused) ++resumes;
    paused = false;
  }
};

}  // namespace nolva::broker::detail
