#include "platform/thread_body.hpp"

#include <atomic>

#include "platform/log_line.hpp"

namespace nolva::platform {

namespace {
std::atomic<ThreadFaultHook> fault_hook{nullptr};
}  // namespace

void set_thread_fault_hook(ThreadFaultHook hook) noexcept { fault_hook.store(hook); }

namespace detail {

void run_thread_fault_hook(std::string_view kind) {
  if (auto hook = fault_hook.load()) hook(kind);
}

void log_thread_failure(std::string_view kind, std::string_view error) noexcept {
  try {
    LogLine("[thread] failed").kv("kind", kind).kv("error", error).emit();
  } catch (...) {
    // Out of memory for the line itself: the failure still gets handled.
  }
}

}  // namespace detail
}  // namespace nolva::platform
