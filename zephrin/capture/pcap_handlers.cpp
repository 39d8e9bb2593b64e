/*
 * Maps the capture HTTP routes onto PCAPManager calls and turns the manager's errors into status
 * codes. Start, stop and state reply through reply() as JSON carrying the same status in the body.
 * The download handler checks the key, opens the capture file without blocking, confirms it is a
 * regular file and streams it in 64 KiB reads.
 */
#include "zephrin/capture/pcap_handlers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "zephrin/api/reply.hpp"
#include "zephrin/util/log.hpp"

namespace zephrin::capture {

using api::JSONdata;
using api::WriteJSONData;

namespace {

// The status goes both into the HTTP status line and into the body's code field.
void reply(common::http::ResponseWriter& w, int status, std::string text) {
  WriteJSONData(w, status, JSONdata{{}, std::move(text), status});
}

// Closes a descriptor when it goes out of scope.
struct FdCloser {
  int fd;
  // A failed open leaves -1, which is skipped; every return path closes an opened file.
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

PCAPHandlers::PCAPHandlers(PCAPManager& manager, std::string dir) : m(manager), fileDir(std::move(dir)) {
  // A trailing slash is added so that fileDir + key + ".pcap" forms a path; an empty dir stays
  // empty and the path is then relative.
  if (!fileDir.empty() && fileDir.back() != '/') fileDir += '/';
}

void PCAPHandlers::apiPCAPStart(common::http::ResponseWriter& w, common::http::Request& r) const {
  auto d = decodePCAPData(r.body);
  if (!d) {
    // A body that fails to decode is 406, not 400.
    reply(w, 406, fmt::format("Invalid JSON: {}", d.error()));
    return;
  }
  if (d->NodeID.empty()) {
    reply(w, 400, "Missing 'node_id' in PCAP configuration.");
    return;
  }
  if (!isCanonicalUUID(d->NodeID)) {
    reply(w, 400,
          fmt::format("Invalid 'node_id' in PCAP configuration: '{}' is not a canonical lower-case UUID.", d->NodeID));
    return;
  }
  // Passing the request's context lets a dropped request end the wait for the filter compiler.
  if (auto err = m.StartPCAPSession(d->BPFilter, d->MaxTime, d->MaxPackets, d->Encap, d->NodeID, r.ctx.get())) {
    const std::string text = err.Message();
    int status = 500;
    // The status is chosen from the message text: a duplicate key from either lookup is 409, a
    // refused filter text is 406, and everything else (compile failure, socket errors, task start
    // failure) is 500.
    if (text.find("already exists") != std::string::npos) {
      status = 409;
    } else if (IsFilterTextRefusal(err)) {
      status = 406;
    }
    reply(w, status, text);
    return;
  }
  reply(w, 201, "PCAP started successfully.");
}

void PCAPHandlers::apiPCAPStop(common::http::ResponseWriter& w, common::http::Request& r) const {
  const std::string key = r.Param("captureKey");
  if (key.empty()) {
    reply(w, 400, "Missing captureKey in path.");
    return;
  }
  if (auto err = m.StopPCAPSession(key)) {
    // A failed stop is always reported as 404.
    reply(w, 404, err.Message());
    return;
  }
  w.WriteHeader(204);
}

void PCAPHandlers::apiPCAPState(common::http::ResponseWriter& w, common::http::Request& r) const {
  const std::string key = r.Param("captureKey");
  if (key.empty()) {
    reply(w, 400, "Missing captureKey in path.");
    return;
  }
  auto [s, found] = m.GetPCAPState(key);
  if (!found) {
    reply(w, 404, fmt::format("PCAP session with key '{}' not found.", key));
    return;
  }
  // The state is copied once, with the packet count read atomically, before it is written out.
  const pcapStateResponse state = s->State();
  WriteJSONData(w, 200, [&](common::json::Writer& jw) { state.WriteJSON(jw); });
}

void PCAPHandlers::downloadPCAP(common::http::ResponseWriter& w, common::http::Request& r) const {
  const std::string key = r.Param("captureKey");
  // The key is the only variable part of the path, and only 36 characters of hex digits and dashes
  // pass, so the path names a file directly inside fileDir.
  if (!isCanonicalUUID(key)) {
    common::http::PlainText(w, 404, "PCAP not found.");
    return;
  }
  const std::string path = fileDir + key + ".pcap";
  ZLOG_V(1, "Opening pcap {}", path);
  // Whatever is at the path, the open does not wait (a FIFO without a
  // writer) and follows no symbolic link; only a regular file is served.
  FdCloser f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)};
  if (f.fd < 0) {
    // ELOOP: a symbolic link; ENXIO: a socket, or a device without its driver.
    const bool there = errno == ELOOP || errno == ENXIO;
    common::http::PlainText(w, 404, there ? "PCAP not readable" : "PCAP not found.");
    return;
  }
  struct stat st {};
  // fstat runs on the open descriptor, so the file that is checked is the same one that is read.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    common::http::PlainText(w, 404, "PCAP not readable");
    return;
  }
  w.Header().set("Content-Disposition", "attachment; filename=" + key + ".pcap");
  w.Header().set("Content-Type", "application/vnd.tcpdump.pcap");
  // The length is the size at the moment of the fstat.
  w.Header().set("Content-Length", std::to_string(st.st_size));
  w.WriteHeader(200);
  std::array<char, 64 * 1024> buf;
  for (;;) {
    // The loop retries on EINTR and stops at end of file, at a read error, or when Write reports a
    // failure such as a client that has gone.
    const ssize_t n = ::read(f.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) break;
  }
}

}  // namespace zephrin::capture
