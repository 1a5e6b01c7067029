#pragma once

// Faults injected into worker threads through the platform's test-only hook.

#include <atomic>
#include <new>
#include <string_view>
#include <system_error>

#include "platform/thread_body.hpp"

namespace nolva::test {

enum class ThreadFaultType {
  BadAlloc,     // an allocation that fails
  SystemError,  // a lock or a thread call that throws std::system_error
};

/// For its scope, every worker thread of `kind` fails as its body starts.
class ScopedThreadFault {
 public:
  ScopedThreadFault(const char* kind, ThreadFaultType type) {
    kind_.store(kind);
    type_.store(type);
    platform::set_thread_fault_hook(&hook);
  }
  ~ScopedThreadFault() { platform::set_thread_fault_hook(nullptr); }
  ScopedThreadFault(const ScopedThreadFault&) = delete;
  ScopedThreadFault& operator=(const ScopedThreadFault&) = delete;

  /// What a failing thread of this type reports as its error.
  static std::string_view error_text(ThreadFaultType type) {
    return type == ThreadFaultType::BadAlloc ? "std::bad_alloc" : "Resource deadlock avoided";
  }

 private:
  static void hook(std::string_view kind) {
    if (kind != kind_.load()) return;
    if (type_.load() == ThreadFaultType::BadAlloc) throw std::bad_alloc();
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  static inline std::atomic<const char*> kind_{""};
  static inline std::atomic<ThreadFaultType> type_{ThreadFaultType::BadAlloc};
};

}  // namespace nolva::test
