/*
 * Opens a node's network namespace by pid and runs work on a thread switched into it. Start waits
 * until the new thread has tried setns. Run then passes one function at a time through job_ and
 * waits for jobDone_, all under mu_ and cv_. The destructor sets quit_ and joins the thread.
 */
#include "kavrin/links/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/core/task_group.hpp"
#include "common/text/errno_text.hpp"

namespace kavrin::links {

common::Result<std::shared_ptr<NetNamespace>> NetNamespace::OpenPid(int64_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  // Pids of 0 and below are refused before any open; the path is built first only so that the
  // error can show it.
  if (pid <= 0) return common::Errorf("node namespace {}: no process", path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Errorf("node namespace {}: {}", path, common::text::ErrnoText(errno));
  // The descriptor is owned before the checks below, so each early return closes it through the
  // destructor.
  std::shared_ptr<NetNamespace> ns(new NetNamespace(fd, path));
  struct stat node {}, own {};
  if (::fstat(fd, &node) < 0) return common::Errorf("node namespace {}: {}", path, common::text::ErrnoText(errno));
  if (::stat("/proc/self/ns/net", &own) < 0) return common::Errorf("own namespace: {}", common::text::ErrnoText(errno));
  // Two namespace files name the same namespace when they share device and inode, as when the pid
  // belongs to a process in the service's own namespace.
  if (node.st_dev == own.st_dev && node.st_ino == own.st_ino) {
    return common::Errorf("node namespace {} is the service's own", path);
  }
  return ns;
}

NetNamespace::~NetNamespace() { ::close(fd_); }

common::Result<std::unique_ptr<NamespaceThread>> NamespaceThread::Start(std::shared_ptr<const NetNamespace> ns) {
  std::unique_ptr<NamespaceThread> t(new NamespaceThread());
  // No thread to be had: the work fails with that, and the caller undoes
  // what it made before.
  if (std::string err = common::StartThread(t->thread_, "netns", [self = t.get(), ns] { self->loop(ns); });
      !err.empty()) {
    return common::Error::New(err);
  }
  std::unique_lock<std::mutex> g(t->mu_);
  // Waits until loop has tried setns, so that a failed switch is returned here instead of from the
  // first Run.
  t->cv_.wait(g, [&] { return t->started_; });
  if (t->startErr_) {
    auto err = t->startErr_;
    g.unlock();
    return err;  // the destructor joins the thread, which has ended
  }
  return t;
}

void NamespaceThread::loop(std::shared_ptr<const NetNamespace> ns) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Only this thread changes namespace. started_ is set even on failure, so Start's wait always
    // ends.
    if (::setns(ns->fd(), CLONE_NEWNET) < 0) startErr_ = common::Errorf("setns {}: {}", ns->path(), common::text::ErrnoText(errno));
    started_ = true;
    cv_.notify_all();
    if (startErr_) return;
  }
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    cv_.wait(g, [&] { return quit_ || job_ != nullptr; });
    if (quit_) return;
    const auto* job = job_;
    // The lock is released while the job runs; Run keeps waiting on cv_ until jobDone_ is set.
    g.unlock();
    common::Error err = (*job)();
    g.lock();
    job_ = nullptr;
    jobErr_ = err;
    jobDone_ = true;
    cv_.notify_all();
  }
}

common::Error NamespaceThread::Run(const std::function<common::Error()>& fn) {
  std::unique_lock<std::mutex> g(mu_);
  // fn is referenced, not copied; it stays alive because Run blocks until loop clears job_ and
  // sets jobDone_.
  job_ = &fn;
  jobDone_ = false;
  cv_.notify_all();
  cv_.wait(g, [&] { return jobDone_; });
  return jobErr_;
}

NamespaceThread::~NamespaceThread() {
  {
    std::lock_guard<std::mutex> g(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  // joinable() guards the case where no thread was started.
  if (thread_.joinable()) thread_.join();
}

common::Error RunInNamespace(std::shared_ptr<const NetNamespace> ns, const std::function<common::Error()>& fn) {
  auto t = NamespaceThread::Start(std::move(ns));
  if (!t) return t.error();
  return (*t)->Run(fn);
}

}  // namespace kavrin::links
