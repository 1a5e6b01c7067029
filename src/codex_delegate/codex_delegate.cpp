#include "codex_delegate/codex_delegate.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "codex_delegate/detail/exec.hpp"
#include "platform/log_line.hpp"
#include "platform/thread_body.hpp"
#include "workspace/workspace.hpp"

namespace nolva::codex_delegate {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void run_job(CodexDelegateEventSender& events, const std::filesystem::path& root,
             const CodexExecRequest& request, detail::JobGroups* groups) {
  auto outcome = detail::run_codex_exec(root, request.prompt,
                                        std::max<std::uint64_t>(request.timeout_ms, 1), groups);
  if (outcome) {
    events.send(CodexDelegateEvent{CodexDelegateEvent::Result{
        request.request_id, request.workspace_id, std::move(outcome->stdout_text),
        std::move(outcome->stderr_text), outcome->exit_code, outcome->duration_ms,
        outcome->timed_out, outcome->truncated}});
  } else if (outcome.error().kind == CodexExecError::Kind::Thread) {
    platform::LogLine(outcome.error().message()).emit_to(2);
  } else {
    events.send(CodexDelegateEvent{CodexDelegateEvent::Failed{
        request.request_id, "codex_exec_failed", outcome.error().message()}});
  }
}

// The job thread: owns everything it uses, so the runner may be gone before it ends. A
// fault in it (out of memory) ends that job with an answer, not the daemon.
void job_thread(CodexDelegateEventSender events, std::filesystem::path root,
                CodexExecRequest request, std::shared_ptr<detail::JobGroups> groups) {
  platform::run_thread_body(
      "codex-exec", [&] { run_job(events, root, request, groups.get()); },
      [&](std::string_view error) {
        events.send(CodexDelegateEvent{CodexDelegateEvent::Failed{
            request.request_id, "codex_exec_failed",
            CodexExecError{CodexExecError::Kind::Failed, std::string(error)}.message()}});
      });
}

}  // namespace

std::string CodexExecError::message() const {
  switch (kind) {
    case Kind::Start:
      return "failed to spawn codex exec: " + detail;
    case Kind::Io:
      return "codex exec I/O failed: " + detail;
    case Kind::Reader:
      return detail + " reader panicked";
    case Kind::Thread:
      return "failed to spawn thread";
    case Kind::Failed:
      return "codex exec failed: " + detail;
  }
  return "codex exec failed";
}

protocol::Envelope CodexDelegateEvent::into_envelope() && {
  return std::visit(
      Overloaded{
          [](Result&& e) {
            std::string id = "msg_" + e.request_id + "_codex_exec_result";
            return protocol::outbound_envelope(
                std::move(id), protocol::CodexExecResult{
                                   std::move(e.request_id), std::move(e.workspace_id), e.exit_code,
                                   std::move(e.stdout_text), std::move(e.stderr_text), e.timed_out,
                                   e.truncated, e.duration_ms});
          },
          [](Failed&& e) {
            std::string id = "msg_" + e.request_id + "_failed";
            return protocol::outbound_envelope(
                std::move(id), protocol::RequestFailed{std::move(e.request_id), std::move(e.code),
                                                       std::move(e.message)});
          },
      },
      std::move(value));
}

CodexDelegateRunner::CodexDelegateRunner(std::string machine_id,
                                         const std::vector<std::filesystem::path>& workspace_roots,
                                         CodexDelegateEventSender events,
                                         CodexDelegateOptions options)
    : events_(std::move(events)),
      machine_id_(std::move(machine_id)),
      options_(std::move(options)),
      jobs_(std::make_shared<detail::JobGroups>()) {
  if (!options_.workspace_id) options_.workspace_id = workspace::workspace_id;
  for (const auto& root : workspace_roots) register_workspace(root);
}

CodexDelegateRunner::~CodexDelegateRunner() { jobs_->kill_all_and_close(); }

void CodexDelegateRunner::register_workspace(const std::filesystem::path& root) {
  workspaces_.insert_or_assign(options_.workspace_id(machine_id_, root), root);
}

Result<void, CodexExecError> CodexDelegateRunner::handle_command(CodexExecRequest request) {
  auto workspace = workspaces_.find(request.workspace_id);
  if (workspace == workspaces_.end()) {
    std::string message =
        "workspace " + request.workspace_id + " is not registered on this machine";
    events_.send(CodexDelegateEvent{CodexDelegateEvent::Failed{
        std::move(request.request_id), "workspace_not_found", std::move(message)}});
    return {};
  }
  try {
    platform::start_thread(job_thread, events_, workspace->second, std::move(request), jobs_)
        .detach();
  } catch (const std::system_error&) {
    return CodexExecError{CodexExecError::Kind::Thread, {}};
  }
  return {};
}

}  // namespace nolva::codex_delegate
