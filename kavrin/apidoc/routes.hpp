// The HTTP side of the API document: the request validator as middleware of
// the "/api/v0" sub-router, the document route and the API browser.
//
// The program entry wires them like this:
//   auto swagger = kavrin::GetSwagger();            // "error loading swagger spec" on failure
//   (*swagger)->SetServers({"/api/v0"});
//   std::shared_ptr<const kavrin::Swagger> model = *swagger;
//   kavrin::MountApiRoutes(top, model);             // "/api/v0/ui", "/api/v0/ui/*", GET "/api/v0/swagger.json"
//   auto validator = kavrin::NewValidatorMiddleware(model);
//   top.Route("/api/v0", [&](common::http::Router& api) {
//     // with weblog: RequestID, the request log, Recoverer
//     api.Use(*validator);
//     ... the generated routes ...
//   });
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "common/core/error.hpp"
#include "common/http/file_server.hpp"
#include "common/http/handler.hpp"
#include "common/http/router.hpp"
#include "kavrin/apidoc/swagger.hpp"
#include "kavrin/apidoc/validator.hpp"

namespace kavrin {

// The request validator as middleware: a refused request gets the refusal
// as a plain-text answer and goes no further; one that passes goes on
// unchanged (its body stays as read). It checks the request's path as sent,
// so it must see the full path, prefix included.
common::http::Middleware ValidatorMiddleware(std::shared_ptr<const RequestValidator> validator);
// The same, built from the loaded model.
common::Result<common::http::Middleware> NewValidatorMiddleware(std::shared_ptr<const Swagger> swagger);

// GET "/api/v0/swagger.json": the model as compact JSON, keys in ascending
// order, "application/json; charset=utf-8", no trailing newline; serialised
// afresh for each request (a failure leaves the body empty, status 200).
common::http::Handler SwaggerJSONHandler(std::shared_ptr<const Swagger> swagger);

// "/api/v0/ui", any method: 301 to the request's path with "/" appended.
common::http::Handler UiRedirectHandler();

// "/api/v0/ui/*", any method: the bundle, with the prefix "/api/v0/ui"
// removed from the path; a directory serves its "index.html".
common::http::Handler UiFilesHandler();

// Registers the three routes above on the top router, in the order
// "/api/v0/ui", "/api/v0/ui/*", GET "/api/v0/swagger.json". Other methods
// on the document's path fall through to a "/api/v0" sub-router mounted
// later (whose validator answers 404).
void MountApiRoutes(common::http::Router& top, std::shared_ptr<const Swagger> swagger);

// One file of the embedded API browser bundle.
struct UiFile {
  std::string_view path;  // below the bundle's root: "index.html", "swagger-ui.css"
  std::string_view bytes;
  std::string_view content_type;
};
// The 18 files of the bundle, by path in ascending order.
std::span<const UiFile> UiBundle();
// The bundle as the shared file server's table.
std::shared_ptr<const common::http::FileTable> UiFileTable();

}  // namespace kavrin
