/*
 * Keeps the registered sessions in a map keyed by session id, under one reader/writer lock. After
 * each insert or erase it builds a new shared session list, which readers take out by pointer.
 * Node and path lookups walk the whole map. The interner looks a text up under the shared lock and
 * takes the exclusive lock only to add one.
 */
#include "zephrin/server/registry.hpp"

#include <mutex>

namespace zephrin::server {

std::shared_ptr<const std::string> stringInterner::Intern(const std::string& s) {
  {
    std::shared_lock lock(mu);
    if (auto it = intern.find(s); it != intern.end()) return it->second;
  }
  // The shared lock's scope has ended by now; taking the exclusive lock while still holding the
  // shared one would block this thread against itself.
  std::unique_lock lock(mu);
  // Another task may have stored it between the two locks.
  if (auto it = intern.find(s); it != intern.end()) return it->second;
  auto shared = std::make_shared<const std::string>(s);
  intern.emplace(s, shared);
  return shared;
}

std::shared_ptr<ClientConnection> Registry::Insert(SessionIdentity s) {
  std::unique_lock lock(mu_);
  auto client = std::make_shared<ClientConnection>(std::move(s), nextID_);
  clients_.emplace(client->id, client);
  ++nextID_;
  listChanged();
  return client;
}

Registry::Removed Registry::Remove(const ClientConnection& c) {
  Removed out;
  std::unique_lock lock(mu_);
  clients_.erase(c.id);
  // The list is rebuilt before the scan and no longer holds the removed session. The scan then
  // checks each remaining one: removing id 1 of node n1 while id 3 still serves n1 on the same
  // path sets both flags.
  listChanged();
  for (const auto& [id, other] : clients_) {
    out.nodeStillServed |= other->nodeID == c.nodeID;
    out.pathStillUsed |= other->socketPath == c.socketPath;
  }
  return out;
}

bool Registry::Serves(const std::string& nodeID) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, c] : clients_)
    if (c->nodeID == nodeID) return true;
  return false;
}

bool Registry::Sender(int64_t senderID, FrameView& out) const {
  std::shared_lock lock(mu_);
  auto it = clients_.find(senderID);
  if (it == clients_.end()) return false;
  out.from = it->second->position();
  out.lab = it->second->labidShared;
  out.sessions = list_;
  return true;
}

std::shared_ptr<const Registry::SessionList> Registry::Snapshot() const {
  std::shared_lock lock(mu_);
  return list_;
}

std::optional<Registry::NodeOfPath> Registry::FindByPath(const std::string& path) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, c] : clients_)
    if (c->socketPath == path) return NodeOfPath{c->nodeID, c->labid};
  return std::nullopt;
}

void Registry::listChanged() {
  auto list = std::make_shared<SessionList>();
  list->reserve(clients_.size());
  for (const auto& [id, c] : clients_) list->push_back(c);
  // Replaces the pointer, not the vector, so anyone still holding the old list keeps it unchanged.
  list_ = std::move(list);
}

}  // namespace zephrin::server
