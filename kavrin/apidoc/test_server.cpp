// A small server with the routes of this folder, the way the program mounts
// them: the API browser and the document beside a "/api/v0" sub-router whose
// validator guards a stand-in for the operations (which answers 200
// "passed <method> <path>" for every request the validator lets through).
//
//   kavrin_apidoc_test_server [ADDRESS]     default "[::1]:0"
//
// It prints "listening on <address>" once it accepts connections and stops
// on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "common/http/handler.hpp"
#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "kavrin/apidoc/routes.hpp"

int main(int argc, char** argv) {
  std::string address = argc > 1 ? argv[1] : "[::1]:0";

  // Signals are taken by sigwait below, never by a handler on another thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto swagger = kavrin::GetSwagger();
  if (!swagger) {
    std::fprintf(stderr, "error loading swagger spec: %s\n", swagger.error().Message().c_str());
    return 1;
  }
  (*swagger)->SetServers({"/api/v0"});
  std::shared_ptr<const kavrin::Swagger> model = *swagger;
  auto validator = kavrin::NewValidatorMiddleware(model);
  if (!validator) {
    std::fprintf(stderr, "error building the request validator: %s\n", validator.error().Message().c_str());
    return 1;
  }

  common::http::Router top;
  kavrin::MountApiRoutes(top, model);
  top.Route("/api/v0", [&](common::http::Router& api) {
    api.Use(*validator);
    api.HandleAll("/*", [](common::http::ResponseWriter& w, common::http::Request& r) {
      common::http::PlainText(w, 200, "passed " + r.method + " " + r.raw_path);
    });
  });

  common::http::Server srv(top.AsHandler());
  if (auto e = srv.Listen(address)) {
    std::fprintf(stderr, "listen %s: %s\n", address.c_str(), e.Message().c_str());
    return 1;
  }
  std::thread serving([&] {
    common::Error e = srv.Serve();
    if (e && !common::http::IsServerClosed(e)) std::fprintf(stderr, "serve: %s\n", e.Message().c_str());
  });
  std::printf("listening on %s\n", srv.Address().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  (void)srv.Shutdown(std::chrono::seconds(4));
  serving.join();
  return 0;
}
