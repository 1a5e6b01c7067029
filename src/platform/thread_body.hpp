#pragma once

#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/failure_hook.hpp"

namespace nolva::platform {

/// Test-only: when set, called with a worker's kind as its body starts. A hook that throws
/// stands for a fault inside that body (a failed allocation, a lock that throws). Null in
/// the daemon.
using ThreadFaultHook = void (*)(std::string_view kind);
void set_thread_fault_hook(ThreadFaultHook hook) noexcept;

namespace detail {
void run_thread_fault_hook(std::string_view kind);
void log_thread_failure(std::string_view kind, std::string_view error) noexcept;

template <class OnFailure>
void fail_thread(std::string_view kind, std::string_view error, OnFailure& on_failure) noexcept {
  log_thread_failure(kind, error);
  try {
    on_failure(error);
  } catch (const std::exception& e) {
    log_thread_failure(kind, e.what());
  } catch (...) {
    log_thread_failure(kind, "unknown exception");
  }
}
}  // namespace detail

/// std::thread(f, args...): every thread of the daemon starts here, so a test can make one
/// fail to start (FailurePoint::ThreadStart) as the system does when it has none to give.
template <class F, class... Args>
std::thread start_thread(F&& f, Args&&... args) {
  if (should_fail(FailurePoint::ThreadStart))
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  return std::thread(std::forward<F>(f), std::forward<Args>(args)...);
}

/// The outermost frame of every worker thread. Runs `body`; what escapes it is logged as
/// "[thread] failed kind={kind} error={what}" and `on_failure(error)` then does what the
/// thread's request needs (report the terminal exited, answer the job), so one thread's
/// fault neither ends the daemon through std::terminate nor leaves a request unanswered.
template <class Body, class OnFailure>
void run_thread_body(std::string_view kind, Body&& body, OnFailure&& on_failure) noexcept {
  try {
    detail::run_thread_fault_hook(kind);
    body();
  } catch (const std::exception& e) {
    detail::fail_thread(kind, e.what(), on_failure);
  } catch (...) {
    detail::fail_thread(kind, "unknown exception", on_failure);
  }
}

}  // namespace nolva::platform
