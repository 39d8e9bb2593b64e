// Fuzz target: Kavrin's requests under "/api/v0" as the program takes them
// apart: the request validator over the embedded API document (route
// lookup on the escaped path, path parameters, content type, the body
// against its schema), then, for requests it lets through, the route table
// and its binding of the path parameters. The service behind the routes is
// a stand-in that answers 200: what it would do is not decoding.
//
// Input: method, target (path and query), Content-Type ("-" for none) and
// body, cut at "\n--\n".
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/http/response_writer.hpp"
#include "common/http/router.hpp"
#include "common/testing/fuzz_testing.hpp"
#include "common/testing/request_testing.hpp"
#include "kavrin/api/handler.hpp"
#include "kavrin/apidoc/routes.hpp"
#include "kavrin/apidoc/swagger.hpp"

namespace {

namespace http = common::http;

class Routes final : public kavrin::ServerInterface {
  static void ok(http::ResponseWriter& w) { w.WriteHeader(200); }

 public:
  void CreateContainer(http::ResponseWriter& w, http::Request&) override { ok(w); }
  void DeleteContainer(http::ResponseWriter& w, http::Request&, const kavrin::UUID&) override { ok(w); }
  void DeleteImage(http::ResponseWriter& w, http::Request&, const std::string&) override { ok(w); }
  void GetContainerByID(http::ResponseWriter& w, http::Request&, const kavrin::UUID&) override { ok(w); }
  void GetContainerStats(http::ResponseWriter& w, http::Request&) override { ok(w); }
  void GetContainerStatsByID(http::ResponseWriter& w, http::Request&, const kavrin::UUID&) override { ok(w); }
  void InterfaceDownForContainerID(http::ResponseWriter& w, http::Request&, const kavrin::UUID&,
                                   int64_t) override {
    ok(w);
  }
  void InterfaceStateForContainerID(http::ResponseWriter& w, http::Request&, const kavrin::UUID&,
                                    int64_t) override {
    ok(w);
  }
  void InterfaceStatesForContainerID(http::ResponseWriter& w, http::Request&, const kavrin::UUID&) override {
    ok(w);
  }
  void InterfaceUpForContainerID(http::ResponseWriter& w, http::Request&, const kavrin::UUID&, int64_t) override {
    ok(w);
  }
  void ListContainers(http::ResponseWriter& w, http::Request&) override { ok(w); }
  void ReadyState(http::ResponseWriter& w, http::Request&) override { ok(w); }
  void StartContainerByID(http::ResponseWriter& w, http::Request&, const kavrin::UUID&) override { ok(w); }
  void StopContainerByID(http::ResponseWriter& w, http::Request&, const kavrin::UUID&) override { ok(w); }
  void SyncService(http::ResponseWriter& w, http::Request&) override { ok(w); }
};

// The "/api/v0" part of the program's router (kavrin/router.cpp), with the
// document loaded as the program entry loads it.
http::Handler api() {
  auto swagger = kavrin::GetSwagger();
  if (!swagger) std::abort();
  (*swagger)->SetServers({"/api/v0"});
  std::shared_ptr<const kavrin::Swagger> model = *swagger;
  auto validator = kavrin::NewValidatorMiddleware(model);
  if (!validator) std::abort();
  http::Router r;
  r.Route("/api/v0", [&](http::Router& a) {
    a.Use(*validator);
    a.Mount("/", kavrin::Handler(std::make_shared<Routes>()));
  });
  return r.AsHandler();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const http::Handler handler = api();
  auto parts = common::testing::Parts(common::testing::FuzzText(data, size), 4);
  http::Request r = common::testing::MakeRequest(std::string(parts[0]), parts[1], std::string(parts[3]));
  if (parts[2] != "-") r.headers.insert(boost::beast::http::field::content_type, parts[2]);
  http::ResponseRecorder rec;
  handler(rec.w, r);
  (void)rec.w.Finish();
  return 0;
}
