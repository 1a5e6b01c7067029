#include "platform/thread_body.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace nolva::platform {
namespace {

// The hook fails the thread whose kind is "doomed", as a failed allocation would.
void throw_bad_alloc_in_doomed(std::string_view kind) {
  if (kind == "doomed") throw std::bad_alloc();
}

TEST(RunThreadBody, WhatEscapesIsLoggedAndAnsweredOnItsOwnThread) {
  struct Case {
    std::string_view name;
    std::string_view kind;
    std::function<void()> body;
    std::optional<std::string> want_error;  // what on_failure receives; none: not called
  };
  const Case cases[] = {
      {"a body that returns", "worker", [] {}, std::nullopt},
      {"a lock that throws", "worker",
       [] { throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur)); },
       std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur)).what()},
      {"not an exception", "worker", [] { throw 7; }, "unknown exception"},
      {"the test hook's allocation fault", "doomed", [] {}, std::bad_alloc().what()},
  };
  set_thread_fault_hook(throw_bad_alloc_in_doomed);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> got;
    ::testing::internal::CaptureStdout();
    std::thread([&] {
      run_thread_body(c.kind, c.body, [&](std::string_view error) { got = std::string(error); });
    }).join();
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.want_error);
    EXPECT_EQ(log, c.want_error ? "[thread] failed kind=" + std::string(c.kind) +
                                      " error=" + *c.want_error + "\n"
                                : "");
  }
  set_thread_fault_hook(nullptr);
}

TEST(RunThreadBody, AFailingAnswerIsLoggedToo) {
  ::testing::internal::CaptureStdout();
  std::thread([] {
    run_thread_body(
        "worker", [] { throw std::runtime_error("first"); },
        [](std::string_view) { throw std::runtime_error("second"); });
  }).join();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[thread] failed kind=worker error=first\n"
            "[thread] failed kind=worker error=second\n");
}

}  // namespace
}  // namespace nolva::platform
