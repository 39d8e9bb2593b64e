#include "zephrin/capture/bpf_filter.hpp"

#include <mutex>

namespace zephrin::capture {

namespace {
std::mutex compileMutex;
}  // namespace

common::Error CheckFilterText(std::string_view expression) {
  if (expression.size() > kMaxFilterBytes) return common::Error::New(kFilterTooLong);
  if (expression.find('\0') != std::string_view::npos) return common::Error::New(kFilterHasNUL);
  return {};
}

bool IsFilterTextRefusal(const common::Error& err) {
  return err && (err.Message() == kFilterTooLong || err.Message() == kFilterHasNUL);
}

common::Result<std::unique_ptr<BPFFilter>> BPFFilter::Compile(const std::string& expression) {
  if (auto err = CheckFilterText(expression)) return err;
  std::unique_ptr<BPFFilter> f(new BPFFilter());
  std::lock_guard<std::mutex> g(compileMutex);
  pcap_t* p = ::pcap_open_dead(kFilterLinkType, kFilterSnapLength);
  if (!p) return common::Error::New("pcap_open_dead failed");
  const int rc = ::pcap_compile(p, &f->prog_, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN);
  std::string text;
  if (rc != 0) text = ::pcap_geterr(p);
  ::pcap_close(p);
  if (rc != 0) {
    f->prog_ = bpf_program{};
    return common::Error::New(text);
  }
  return f;
}

BPFFilter::~BPFFilter() {
  if (prog_.bf_insns) ::pcap_freecode(&prog_);
}

bool BPFFilter::Matches(std::span<const uint8_t> frame) const {
  pcap_pkthdr h{};
  h.caplen = static_cast<bpf_u_int32>(frame.size());
  h.len = static_cast<bpf_u_int32>(frame.size());
  return ::pcap_offline_filter(&prog_, &h, frame.data()) != 0;
}

}  // namespace zephrin::capture
