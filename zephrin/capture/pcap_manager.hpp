// Capture sessions and the capture stream to the controller. This build keeps
// no capture sessions yet: frames handed to the captures go nowhere, and the
// multiplexer has nothing to stream.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/core/context.hpp"

namespace zephrin {

// The capture stream to the controller's "/ws/pcapdemux/add".
class PCAPmux {
 public:
  PCAPmux(common::ContextPtr ctx, std::string controllerAddress, bool verifyTLS)
      : ctx_(std::move(ctx)), address_(std::move(controllerAddress)), verifyTLS_(verifyTLS) {}
  // Runs the stream until the context ends; returns at once for now.
  void Start() {}

 private:
  common::ContextPtr ctx_;
  std::string address_;
  bool verifyTLS_;
};

class PCAPManager {
 public:
  explicit PCAPManager(std::shared_ptr<PCAPmux> mux) : mux_(std::move(mux)) {}
  PCAPmux& Mux() { return *mux_; }
  // The bare 802.11 frame of a node's transmission, for its capture sessions.
  void SendFrameToPCAP(std::span<const uint8_t> frame, const std::string& nodeid) {
    (void)frame;
    (void)nodeid;
  }
  // Ends every capture session.
  void Shutdown() {}

 private:
  std::shared_ptr<PCAPmux> mux_;
};

}  // namespace zephrin
