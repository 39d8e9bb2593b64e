// The capture routes of the HTTP API:
//   POST   /pcap                        start a capture (body: pcapData)
//   DELETE /pcap/{captureKey}           stop it
//   GET    /pcap/{captureKey}           its state, bare
//   GET    /pcap/{captureKey}/download  the capture file of the key, if any
// Refusals are {"text","code"} (a filter past kMaxFilterBytes or holding a
// NUL: 406); the download's two 404s are plain text.
#pragma once

#include <string>

#include "common/http/handler.hpp"
#include "zephrin/capture/pcap_manager.hpp"

namespace zephrin::capture {

class PCAPHandlers {
 public:
  // `fileDir`: where the capture files are, "<fileDir>/<key>.pcap".
  explicit PCAPHandlers(PCAPManager& manager, std::string fileDir = kPCAPFileDir);

  void apiPCAPStart(common::http::ResponseWriter& w, common::http::Request& r) const;
  void apiPCAPStop(common::http::ResponseWriter& w, common::http::Request& r) const;
  void apiPCAPState(common::http::ResponseWriter& w, common::http::Request& r) const;
  // Only a canonical UUID key reaches the file system: the path is made
  // from it, and any other key is "PCAP not found.". Only a regular file is
  // served: anything else at the path (a FIFO, a device, a socket, a
  // symbolic link) is "PCAP not readable", at once.
  void downloadPCAP(common::http::ResponseWriter& w, common::http::Request& r) const;

 private:
  PCAPManager& m;
  std::string fileDir;
};

}  // namespace zephrin::capture
