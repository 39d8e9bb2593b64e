// The image-loader table: the fetches in progress and the nodes that wait
// for them.
//
// A loader is one pull of a tag or one load of an image file. It is keyed
// by its tag or file path immediately followed by the digest the nodes asked
// for, so one key has at most one loader; nodes of one key share it. A
// loader lives in the table from the moment its first node joins until its
// completion takes it out (`take`); from then on the completion holds its
// nodes until it has created each of them (`release`) and retires it
// (`finish`). A node counts as waiting while a loader in the table or a
// completion holds it: start and stop of a waiting node only set or clear
// its start flag, which the completion reads once the node's container
// exists.
//
// One reader/writer lock guards the whole table. It is never held while the
// service lock is taken, or the reverse.
//
// `Node` is the service's handle of a node record; the table only keeps and
// hands back copies of it.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/core/error.hpp"
#include "kavrin/api/uuid.hpp"

namespace kavrin::images {

// A node image named by its tag: the digest is empty or 64 zeros.
bool byTag(const std::string& sha256);

// The table key: the tag or file path immediately followed by the digest.
inline std::string loaderKey(const std::string& tagOrPath, const std::string& sha256) { return tagOrPath + sha256; }

template <typename Node>
struct Waiting {
  UUID id;
  Node node;
  // The node's "create" event has reached the consumers; its loader's
  // completion, whose events name the node, waits until it has.
  bool announced = true;
};

// One fetch in progress.
template <typename Node>
struct imageLoader {
  UUID id;                // the "id" of the loader's events
  std::string sha256;     // for a pull empty or 64 zeros, for a load the 64 hex digits
  std::string tagOrPath;  // for a pull the reference, for a load the image file's path
  std::vector<Waiting<Node>> nodes;  // in the order they joined
  std::set<UUID> startFlags;         // nodes whose start was asked for while they wait
};

template <typename Node>
class imageLoaders {
 public:
  // The loader a node joined; `isNew` when this join made it, and its task
  // is then the caller's to start.
  struct Joined {
    UUID loaderId;
    bool isNew = false;
  };

  // What a completion works on: the loader as it stood when it left the
  // table.
  struct Taken {
    UUID id;
    std::string sha256;
    std::string tagOrPath;
    std::vector<Waiting<Node>> nodes;
  };

  // Finds the loader of the key, or makes one with a new id, and appends the
  // node to it, in one exclusive hold: a loader found here cannot complete
  // without this node. With `announced` false the completion waits for the
  // node's announce() first.
  Joined join(const std::string& tagOrPath, const std::string& sha256, const UUID& nodeId, Node node,
              bool announced = true) {
    std::unique_lock<std::shared_mutex> g(mu_);
    auto [it, made] = loaders_.try_emplace(loaderKey(tagOrPath, sha256));
    imageLoader<Node>& l = it->second;
    if (made) {
      l.id = NewUUID();
      l.sha256 = sha256;
      l.tagOrPath = tagOrPath;
      l.nodes.reserve(10);
    }
    l.nodes.push_back(Waiting<Node>{nodeId, std::move(node), announced});
    return Joined{l.id, made};
  }

  // The node's "create" event has reached the consumers; true when a loader
  // in the table holds the node and waited for that, or did until the node
  // was detached before its "create" went out: a completion held back for
  // it can go on now.
  bool announce(const UUID& nodeId) {
    std::unique_lock<std::shared_mutex> g(mu_);
    for (auto& [key, l] : loaders_) {
      auto it = position(l, nodeId);
      if (it == l.nodes.end()) continue;
      const bool was = it->announced;
      it->announced = true;
      return !was;
    }
    return detachedUnannounced_.erase(nodeId) > 0;
  }

  // The loader that holds the node (in the table or in a completion that
  // has not created it yet), or none.
  std::optional<UUID> holding(const UUID& nodeId) const {
    std::shared_lock<std::shared_mutex> g(mu_);
    if (const auto* l = findHolder(nodeId)) return l->id;
    return std::nullopt;
  }

  // Sets or clears the node's start flag; false when nothing holds the node.
  bool setStartFlag(const UUID& nodeId, bool start) {
    std::unique_lock<std::shared_mutex> g(mu_);
    auto* l = findHolder(nodeId);
    if (l == nullptr) return false;
    if (start) {
      l->startFlags.insert(nodeId);
    } else {
      l->startFlags.erase(nodeId);
    }
    return true;
  }

  // Takes the node and its start flag out of whichever loader holds it;
  // false when none did.
  bool detach(const UUID& nodeId) {
    std::unique_lock<std::shared_mutex> g(mu_);
    auto* l = findHolder(nodeId);
    if (l == nullptr) return false;
    auto pos = position(*l, nodeId);
    // A completion may be held back for this node's "create"; its announce
    // must still tell.
    if (!pos->announced) detachedUnannounced_.insert(nodeId);
    l->nodes.erase(pos);
    l->startFlags.erase(nodeId);
    return true;
  }

  // Takes the loader with this id out of the table for its completion; none
  // when no loader in the table has it (the completion's own replacing
  // event, or a second completion), and none with `waiting` set while one of
  // its nodes has not been announced yet (the loader stays).
  std::optional<Taken> take(const UUID& loaderId, bool* waiting = nullptr) {
    std::unique_lock<std::shared_mutex> g(mu_);
    for (auto it = loaders_.begin(); it != loaders_.end(); ++it) {
      if (it->second.id != loaderId) continue;
      const auto& nodes = it->second.nodes;
      if (std::any_of(nodes.begin(), nodes.end(), [](const Waiting<Node>& w) { return !w.announced; })) {
        if (waiting) *waiting = true;
        return std::nullopt;
      }
      Taken t{it->second.id, it->second.sha256, it->second.tagOrPath, it->second.nodes};
      completing_.emplace(loaderId, std::move(it->second));
      loaders_.erase(it);
      return t;
    }
    return std::nullopt;
  }

  // Whether the completion of `loaderId` still holds the node (it was not
  // detached meanwhile).
  bool holds(const UUID& loaderId, const UUID& nodeId) const {
    std::shared_lock<std::shared_mutex> g(mu_);
    auto it = completing_.find(loaderId);
    return it != completing_.end() && position(it->second, nodeId) != it->second.nodes.end();
  }

  // The completion is done with the node: it no longer waits, and its start
  // flag as it stands now is given back (false when it was detached).
  bool release(const UUID& loaderId, const UUID& nodeId) {
    std::unique_lock<std::shared_mutex> g(mu_);
    auto it = completing_.find(loaderId);
    if (it == completing_.end()) return false;
    auto pos = position(it->second, nodeId);
    if (pos == it->second.nodes.end()) return false;
    it->second.nodes.erase(pos);
    return it->second.startFlags.erase(nodeId) > 0;
  }

  // Retires a completed loader; the nodes it still holds wait no longer.
  common::Error finish(const UUID& loaderId) {
    std::unique_lock<std::shared_mutex> g(mu_);
    if (completing_.erase(loaderId) == 0) {
      return common::Error::New(fmt::format("image loader not found for ID {}", loaderId.String()),
                                common::ErrorKind::NotFound);
    }
    return {};
  }

  // Loaders in the table, completions not counted.
  size_t size() const {
    std::shared_lock<std::shared_mutex> g(mu_);
    return loaders_.size();
  }

 private:
  using Loader = imageLoader<Node>;

  static auto position(const Loader& l, const UUID& nodeId) {
    auto it = l.nodes.begin();
    while (it != l.nodes.end() && it->id != nodeId) ++it;
    return it;
  }
  static auto position(Loader& l, const UUID& nodeId) {
    auto it = l.nodes.begin();
    while (it != l.nodes.end() && it->id != nodeId) ++it;
    return it;
  }

  // `mu_` held in either mode.
  Loader* findHolder(const UUID& nodeId) {
    for (auto& [key, l] : loaders_) {
      if (position(l, nodeId) != l.nodes.end()) return &l;
    }
    for (auto& [id, l] : completing_) {
      if (position(l, nodeId) != l.nodes.end()) return &l;
    }
    return nullptr;
  }
  const Loader* findHolder(const UUID& nodeId) const { return const_cast<imageLoaders*>(this)->findHolder(nodeId); }

  mutable std::shared_mutex mu_;
  std::map<std::string, Loader> loaders_;  // by key
  std::map<UUID, Loader> completing_;      // by loader id: taken, not yet finished
  std::set<UUID> detachedUnannounced_;     // detached before their "create" went out
};

}  // namespace kavrin::images
