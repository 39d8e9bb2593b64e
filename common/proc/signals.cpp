/*
 * Turns the handled signals into callbacks that run on one dedicated thread instead of in signal
 * handlers. BlockSignals masks the signals, and a SignalHub reads them from a signalfd; its thread
 * also polls an eventfd, which Stop writes to end the loop. Each batch that is read becomes
 * SignalInfo values handed to Deliver, which copies the matching subscribers under the mutex and
 * calls each one outside it. A Subscription holds the hub and an id, and Unsubscribe uses
 * running_id and the condition variable to wait out a callback in flight. NotifyContext ties such
 * subscriptions to cancelling a child context.
 */
#include "common/proc/signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <thread>

namespace common::proc {

const std::vector<int>& HandledSignals() {
  static const std::vector<int> kSignals{SIGINT, SIGTERM, SIGCHLD, SIGUSR1, SIGHUP};
  return kSignals;
}

namespace {

sigset_t HandledSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : HandledSignals()) sigaddset(&set, s);
  return set;
}

bool IsHandled(int signo) {
  for (int s : HandledSignals()) {
    if (s == signo) return true;
  }
  return false;
}

// Ends the process with `signo`'s default action, as if nobody had ever
// asked for it.
[[noreturn]] void DieBy(int signo) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(signo, &sa, nullptr);
  ::kill(::getpid(), signo);
  // kill leaves the signal pending because this thread blocks it too; the unblock below delivers
  // it, and _exit(128 + signo) runs only if that delivery does not end the process.
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  // Every other thread blocks it, so it is delivered here, now.
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::_exit(128 + signo);
}

}  // namespace

void BlockSignals() {
  sigset_t set = HandledSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Ignoring SIGPIPE makes writes to a closed pipe or socket fail with EPIPE instead of killing
  // the process.
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

struct SignalHub::Impl {
  struct Sub {
    uint64_t id;
    int signo;
    // Shared so that a callback Deliver has copied stays alive even if its Sub is removed in the
    // meantime.
    std::shared_ptr<std::function<void(const SignalInfo&)>> fn;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::list<Sub> subs;          // guarded by mu
  uint64_t next_id = 1;         // guarded by mu
  // Ids start at 1, so 0 never names a subscription and here means that no callback is running.
  uint64_t running_id = 0;      // the callback running now; guarded by mu
  bool stopped = false;         // guarded by mu
  std::thread::id hub_thread;   // set before the thread runs callbacks
  std::thread thread;
  int sfd = -1;
  int stop_fd = -1;

  void Run() {
    pthread_setname_np(pthread_self(), "signal-hub");
    while (true) {
      pollfd fds[2] = {{sfd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      // Up to 16 queued signals per read; got is a multiple of the record size, so the division
      // below counts them.
      signalfd_siginfo infos[16];
      ssize_t got = ::read(sfd, infos, sizeof infos);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      for (size_t i = 0; i < static_cast<size_t>(got) / sizeof(signalfd_siginfo); ++i) {
        SignalInfo info;
        info.signo = static_cast<int>(infos[i].ssi_signo);
        info.pid = static_cast<pid_t>(infos[i].ssi_pid);
        info.uid = static_cast<uid_t>(infos[i].ssi_uid);
        info.code = infos[i].ssi_code;
        info.status = infos[i].ssi_status;
        Deliver(info);
      }
    }
  }

  void Deliver(const SignalInfo& info) {
    std::vector<std::pair<uint64_t, std::shared_ptr<std::function<void(const SignalInfo&)>>>> targets;
    {
      std::lock_guard<std::mutex> g(mu);
      for (auto& s : subs) {
        if (s.signo == info.signo) targets.emplace_back(s.id, s.fn);
      }
    }
    // An unsubscribed SIGINT or SIGTERM ends the process; any other unsubscribed signal is
    // dropped.
    if (targets.empty()) {
      if (info.signo == SIGINT || info.signo == SIGTERM) DieBy(info.signo);
      return;
    }
    for (auto& [id, fn] : targets) {
      {
        std::lock_guard<std::mutex> g(mu);
        // Checked again because an earlier callback in this batch, or another thread, may have
        // unsubscribed it; running_id is set under the same lock so that Unsubscribe sees it.
        bool still = false;
        for (auto& s : subs) still = still || s.id == id;
        if (!still) continue;
        running_id = id;
      }
      (*fn)(info);
      // The callback ran without the mutex, so it could Subscribe or Unsubscribe; waiters in
      // Unsubscribe are woken once it is done.
      std::lock_guard<std::mutex> g(mu);
      running_id = 0;
      cv.notify_all();
    }
  }
};

SignalHub::SignalHub() : impl_(std::make_unique<Impl>()) {
  sigset_t set = HandledSet();
  // SFD_NONBLOCK makes a read after a spurious wake return EAGAIN, which Run treats as a retry.
  impl_->sfd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  impl_->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->sfd < 0 || impl_->stop_fd < 0) {
    std::perror("signal hub: signalfd");
    std::abort();
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
  impl_->hub_thread = impl_->thread.get_id();
}

SignalHub::~SignalHub() {
  Stop();
  if (impl_->sfd >= 0) ::close(impl_->sfd);
  if (impl_->stop_fd >= 0) ::close(impl_->stop_fd);
}

SignalHub& SignalHub::Instance() {
  // Never destroyed: the hub must outlive every static that holds a
  // subscription, and a callback may end the process from the hub's thread.
  static SignalHub* hub = new SignalHub();
  return *hub;
}

void SignalHub::Stop() {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  uint64_t one = 1;
  (void)!::write(impl_->stop_fd, &one, sizeof one);
  // A thread cannot join itself, so a Stop called from a callback detaches instead.
  if (std::this_thread::get_id() == impl_->hub_thread) {
    impl_->thread.detach();
  } else if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

Subscription SignalHub::Subscribe(int signo, std::function<void(const SignalInfo&)> fn) {
  if (!IsHandled(signo)) {
    std::fprintf(stderr, "signal hub: signal %d is not one of the handled signals\n", signo);
    std::abort();
  }
  std::lock_guard<std::mutex> g(impl_->mu);
  uint64_t id = impl_->next_id++;
  impl_->subs.push_back({id, signo, std::make_shared<std::function<void(const SignalInfo&)>>(std::move(fn))});
  return Subscription(this, id);
}

void SignalHub::Unsubscribe(uint64_t id) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  impl_->subs.remove_if([id](const Impl::Sub& s) { return s.id == id; });
  if (std::this_thread::get_id() == impl_->hub_thread) return;  // from inside its own callback
  // Blocks until this id's callback, if it is running, returns; the Sub is already gone, so the
  // callback cannot start again.
  impl_->cv.wait(lock, [&] { return impl_->running_id != id; });
}

Subscription::Subscription(Subscription&& o) noexcept : hub_(o.hub_), id_(o.id_) {
  o.hub_ = nullptr;
  o.id_ = 0;
}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    // Drops this object's own subscription before taking over the other one's.
    Reset();
    hub_ = o.hub_;
    id_ = o.id_;
    o.hub_ = nullptr;
    o.id_ = 0;
  }
  return *this;
}

void Subscription::Reset() {
  if (hub_ && id_) hub_->Unsubscribe(id_);
  hub_ = nullptr;
  id_ = 0;
}

SignalContext NotifyContext(const ContextPtr& parent, const std::vector<int>& signals) {
  SignalContext sc;
  sc.ctx = Context::WithCancel(parent);
  // A weak pointer, so the callbacks do not keep the context alive; once it is gone they do
  // nothing.
  std::weak_ptr<Context> weak = sc.ctx;
  for (int s : signals) {
    sc.subscriptions.push_back(SignalHub::Instance().Subscribe(s, [weak](const SignalInfo&) {
      if (auto c = weak.lock()) c->Cancel();
    }));
  }
  return sc;
}

}  // namespace common::proc
