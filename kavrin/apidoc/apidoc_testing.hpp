// Helpers of the HTTP and browser tests: the test server as a child process,
// a plain HTTP/1.1 client, and running a command for its output.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/testing/program_testing.hpp"
#include "common/testing/temp_dir_testing.hpp"
#include "common/testing/wait_testing.hpp"

namespace kavrin::apidoc_test {

// The test server, started for the life of the object and stopped with
// SIGTERM.
class TestServer {
 public:
  TestServer() {
    common::testing::ProgramOptions o;
    o.path = APIDOC_TEST_SERVER;
    o.args = {"[::1]:0"};
    auto p = common::testing::Program::Start(std::move(o));
    if (!p) return;
    proc_ = std::move(*p);
    // The first line is "listening on [::1]:PORT".
    std::string line;
    common::testing::WaitFor(
        [&] {
          std::string out = proc_->Stdout();
          auto nl = out.find('\n');
          if (nl != std::string::npos) line = out.substr(0, nl);
          return nl != std::string::npos || proc_->WaitExit(std::chrono::milliseconds(0)).has_value();
        },
        std::chrono::seconds(30));
    const std::string prefix = "listening on ";
    if (line.rfind(prefix, 0) == 0) {
      address_ = line.substr(prefix.size());
      port_ = std::atoi(address_.substr(address_.rfind(':') + 1).c_str());
    }
  }
  ~TestServer() {
    if (proc_) {
      proc_->Signal(SIGTERM);
      if (!proc_->WaitExit(std::chrono::seconds(30))) proc_->Kill();
    }
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://" + address_ + path; }

 private:
  std::unique_ptr<common::testing::Program> proc_;
  int port_ = 0;
  std::string address_;
};

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // by lower-case name; first value
  std::string body;
  std::string error;  // set when the exchange failed
  bool has(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// One request on a new connection to [::1]:port.
inline Response Fetch(int port, const std::string& method, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::string& body = "", bool send_body = false) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  using tcp = boost::asio::ip::tcp;
  Response out;
  try {
    boost::asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(boost::asio::ip::make_address("::1"), static_cast<unsigned short>(port)));
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    if (req.method() == http::verb::unknown) req.method_string(method);
    req.set(http::field::host, "[::1]:" + std::to_string(port));
    req.set(http::field::connection, "close");
    for (const auto& [k, v] : headers) req.set(k, v);
    if (!body.empty() || send_body) {
      req.body() = body;
      req.prepare_payload();
    }
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    if (method == "HEAD") parser.skip(true);
    http::read(sock, buf, parser);
    auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
      std::string name(f.name_string());
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      out.headers.emplace(name, std::string(f.value()));
    }
    out.body = res.body();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

// Runs argv (argv[0] looked up in PATH), giving its exit status and
// standard output (standard error is kept apart and not given).
inline std::pair<int, std::string> RunCommand(const std::vector<std::string>& argv) {
  common::testing::ProgramOptions o;
  o.path = argv.at(0);
  o.args.assign(argv.begin() + 1, argv.end());
  auto run = common::testing::RunProgram(std::move(o), std::chrono::minutes(10));
  if (!run.error.empty()) return {127, ""};
  return {run.status.code, run.out};
}

// A fresh private directory under /tmp, removed with the object.
using common::testing::TempDir;

}  // namespace kavrin::apidoc_test
