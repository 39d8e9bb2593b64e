// Network namespaces of nodes, and the threads that work inside them.
//
// A node's namespace is opened once, from the process id of the
// container's main process, and that one descriptor is used for everything
// afterwards: it places the node end of a pair, and every switch into the
// namespace (link set-up, the DHCP client) enters through it. Opening the
// path again later could meet another process under a reused pid.
//
// setns() switches only the calling thread, and a switched thread sees the
// node's links, sockets and routes. So the work runs on a fresh thread of
// its own that is switched once, takes the work handed to it one piece at a
// time while its owner waits, and ends with its owner: nothing else ever
// runs on it, and it never needs to switch back. Every socket the work
// needs (netlink, ethtool, packet) is made on that thread after the switch,
// which binds it to the node's namespace.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/core/error.hpp"

namespace kavrin::links {

class NetNamespace {
 public:
  // Opens "/proc/<pid>/ns/net". Refused when it is the namespace the
  // service itself runs in (same device and inode as "/proc/self/ns/net"):
  // the steps that follow would then change the service's own links and
  // routes.
  static common::Result<std::shared_ptr<NetNamespace>> OpenPid(int64_t pid);

  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  NetNamespace(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// A thread switched into a namespace for the work given to it.
class NamespaceThread {
 public:
  // Starts the thread and switches it into `ns`; fails when the switch
  // does ("setns /proc/<pid>/ns/net: ...") or when no thread can be made
  // ("start task netns: ...").
  static common::Result<std::unique_ptr<NamespaceThread>> Start(std::shared_ptr<const NetNamespace> ns);

  // Ends the thread and waits for it.
  ~NamespaceThread();
  NamespaceThread(const NamespaceThread&) = delete;
  NamespaceThread& operator=(const NamespaceThread&) = delete;

  // Runs `fn` on the thread and waits for its result. One caller at a time.
  common::Error Run(const std::function<common::Error()>& fn);

 private:
  NamespaceThread() = default;
  void loop(std::shared_ptr<const NetNamespace> ns);

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;        // the switch was tried; mu_
  common::Error startErr_;      // its failure; mu_
  const std::function<common::Error()>* job_ = nullptr;  // work waiting to run; mu_
  bool jobDone_ = false;        // mu_
  common::Error jobErr_;        // mu_
  bool quit_ = false;           // mu_
  std::thread thread_;
};

// Runs `fn` once on a fresh thread switched into `ns`.
common::Error RunInNamespace(std::shared_ptr<const NetNamespace> ns, const std::function<common::Error()>& fn);

}  // namespace kavrin::links
