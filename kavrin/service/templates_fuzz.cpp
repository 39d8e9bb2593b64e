// Fuzz target: one "env" entry of a node definition as a text template,
// parsed and executed over a fixed node record the way node creation runs
// it (every kind of field the record has: identities, texts, numbers, a
// float, lists, a table, devices with addresses, an absent VNC size).
#include <cstdint>
#include <memory>

#include "common/testing/fuzz_testing.hpp"
#include "kavrin/service/kavrin.hpp"
#include "kavrin/service/templates.hpp"

namespace {

std::unique_ptr<kavrin::Orrerycontainer> sampleNode() {
  auto n = std::make_unique<kavrin::Orrerycontainer>();
  n->Id = *kavrin::UUID::Parse("ffb72cb1-7600-43dc-90c3-fe6f93c81660");
  n->Labid = *kavrin::UUID::Parse("0b5bd3a5-5f0c-4c54-9a51-37f0e5a06d24");
  n->Docker.Image = "nginx:latest";
  n->Docker.Cpus = 1.5f;
  n->Docker.Memory = 2048;
  n->Docker.Caps = {"NET_RAW", "SYS_ADMIN"};
  n->Docker.Env = {"A=1", "B={{.Id}}"};
  n->DeviceNameMap = {{"eth0", "ens3"}, {"eth1", "ens4"}};
  kavrin::Device d0;
  d0.DeviceName = "eth0";
  d0.MacAddress = *kavrin::MACAddress::Parse("00:1a:2b:3c:4d:5e");
  d0.IpPrefixes = {*kavrin::IPNet::Parse("192.168.1.10/24"), *kavrin::IPNet::Parse("2001:db8::1/64")};
  kavrin::Device d1;
  d1.DeviceName = "eth9";
  n->Devices = {d0, d1};
  kavrin::StaticRoute r;
  r.Prefix = *kavrin::IPNet::Parse("10.0.0.0/8");
  r.Gateway = *kavrin::IP::Parse("192.168.1.1");
  n->StaticRoutes = {r};
  n->Day0cmd = {"sh", "-c", "true"};
  n->Shell = "/bin/sh";
  n->UserId = 0;
  n->Display = 201;
  n->BusyboxInstalled = true;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto node = sampleNode();
  auto t = kavrin::TextTemplate::Parse(common::testing::FuzzText(data, size));
  if (t) (void)t->Execute(*node);
  return 0;
}
