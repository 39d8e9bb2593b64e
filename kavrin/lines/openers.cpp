#include "kavrin/lines/openers.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/text/errno_text.hpp"

namespace kavrin::lines {
namespace {

// pidfd_open(2) and pidfd_send_signal(2) by number: glibc's wrappers are
// newer than some of the libraries this is built against.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

}  // namespace

common::log::Attr inspectAttr(const std::optional<ExecInspectJSON>& inspect) {
  if (!inspect) return common::log::Attr("inspect", "none");
  return common::log::Group("inspect", {{"ID", inspect->ExecID},
                                        {"ContainerID", inspect->ContainerID},
                                        {"Running", inspect->Running},
                                        {"ExitCode", inspect->ExitCode},
                                        {"Pid", inspect->Pid}});
}

OpenedStream getConsoleConn(const LineEnv& env, const LineNode& cfg, bool, bool) {
  ContainerAttachOptions o;
  o.Stream = true;
  o.Stdin = true;
  o.Stdout = true;
  o.Stderr = true;
  auto s = env.cli->ContainerAttach(env.ctx, cfg.dockerId, o);
  if (!s) return {nullptr, std::nullopt, s.error()};
  return {std::move(*s), std::nullopt, {}};
}

ExecConfig auxExecConfig(const LineEnv& env, const LineNode& cfg, bool day0, bool tty,
                         const common::log::Logger& log) {
  ExecConfig c;
  c.AttachStdin = true;
  c.AttachStdout = true;
  c.AttachStderr = true;
  c.Tty = tty;
  c.Privileged = day0 && env.day0privs == "privileged";
  if (day0) c.User = std::string("0");  // root; a shell runs as the container's own user
  if (cfg.userId) {
    c.User = std::to_string(*cfg.userId);
    log.Info("aux exec user", {{"user_id", *cfg.userId}});
  }
  // The shell text is one program path: no word splitting.
  if (day0) {
    c.Cmd = cfg.day0cmd;
  } else {
    c.Cmd = {cfg.shell};
  }
  return c;
}

OpenedStream getAuxConn(const LineEnv& env, const LineNode& cfg, bool day0, bool tty) {
  auto log = env.log.With({{"id", cfg.id}});
  ExecConfig c = auxExecConfig(env, cfg, day0, tty, log);
  auto execId = env.cli->ContainerExecCreate(env.ctx, cfg.dockerId, c);
  if (!execId) {
    log.Debug("aux exec create", {{"err", execId.error()}});
    return {nullptr, std::nullopt, execId.error()};
  }
  log.Debug("aux exec", {{"id", *execId}});
  ExecStartOptions so;
  so.Detach = false;
  so.Tty = tty;
  auto stream = env.cli->ContainerExecAttach(env.ctx, *execId, so);
  if (!stream) {
    log.Debug("aux exec attach", {{"err", stream.error()}});
    return {nullptr, std::nullopt, stream.error()};
  }
  // Nothing ever writes to day-0's input: ended now, a command that reads
  // its input gets the end instead of waiting for ever.
  if (day0) (void)(*stream)->CloseWrite();

  (void)env.ctx->Sleep(env.timing.execSettle);
  auto inspection = env.cli->ContainerExecInspect(env.ctx, *execId);
  if (!day0) {
    // A shell shown running without its host pid has not really started
    // yet: whether it can run at all (126) and which process to kill later
    // are known only once the engine has recorded it.
    const auto until = common::Clock::now() + env.timing.pidLimit;
    while (inspection && inspection->Running && inspection->Pid == 0 &&
           common::Clock::now() < until) {
      if (!env.ctx->Sleep(env.timing.pidPoll)) break;
      inspection = env.cli->ContainerExecInspect(env.ctx, *execId);
    }
  }
  std::optional<ExecInspectJSON> record;
  if (inspection) {
    record = *inspection;
  } else {
    record = ExecInspectJSON{};
    record->ExecID = *execId;
    record->ContainerID = cfg.dockerId;
  }
  log.Debug("aux", {inspectAttr(record)});

  OpenedStream out{std::move(*stream), record, {}};
  if (day0 || (inspection && inspection->Running)) {
    out.err = inspection.error();
  } else if (inspection && inspection->ExitCode == 126) {
    out.err = common::Error::New("command not executable");
  } else {
    out.err = common::Error::New("command error");
  }
  return out;
}

hjrFunc ConsoleOpener(LineEnvPtr env) {
  return [env](const LineNode& cfg, bool day0, bool tty) { return getConsoleConn(*env, cfg, day0, tty); };
}

hjrFunc AuxOpener(LineEnvPtr env) {
  return [env](const LineNode& cfg, bool day0, bool tty) { return getAuxConn(*env, cfg, day0, tty); };
}

void killShell(const LineEnv& env, const ExecInspectJSON& inspect, const common::log::Logger& log) {
  if (inspect.ExecID.empty()) return;
  auto ctx = common::Context::WithTimeout(common::Context::Background(), env.timing.killCheck);
  pid_t pid = static_cast<pid_t>(inspect.Pid);
  if (pid <= 0) {
    auto now = env.cli->ContainerExecInspect(ctx, inspect.ExecID);
    if (!now || !now->Running || now->Pid <= 0) return;
    pid = static_cast<pid_t>(now->Pid);
  }
  // The descriptor is taken before the confirming inspection: if the engine
  // then still shows the exec running with this pid, the descriptor refers
  // to that very process, even if it ends and its pid is reused afterwards.
  int fd = pidfdOpen(pid);
  if (fd < 0 && errno == ESRCH) return;  // gone already
  auto now = env.cli->ContainerExecInspect(ctx, inspect.ExecID);
  if (!now) {
    if (fd >= 0) ::close(fd);
    // Gone from the engine (its container ended), or the engine cannot say:
    // either way there is no running shell it vouches for.
    if (!now.error().Is(common::ErrorKind::NotFound)) log.Error("container kill", {{"err", now.error()}});
    return;
  }
  if (!now->Running || now->Pid != pid) {
    if (fd >= 0) ::close(fd);
    return;
  }
  log.Info("sending kill", {{"pid", pid}});
  int rc = fd >= 0 ? pidfdSignal(fd, SIGKILL) : ::kill(pid, SIGKILL);
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (rc != 0 && err != ESRCH) {
    log.Error("container kill", {{"err", common::Errorf("kill {}: {}", pid, common::text::ErrnoText(err))}});
  }
}

}  // namespace kavrin::lines
