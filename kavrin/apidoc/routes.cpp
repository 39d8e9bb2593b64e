/*
 * Builds the HTTP handlers for the API document and its browser. The validator middleware turns
 * each request into a ValidationInput and either answers with the refusal or passes the request
 * on. The document handler serialises the shared Swagger model on every request. The browser's
 * files come from the generated kUiFiles table. They are turned once into a sorted UiFile list,
 * and from that into a file table behind a prefix-stripping file server. MountApiRoutes puts the
 * redirect, the files and the document route on the top router.
 */
#include "kavrin/apidoc/routes.hpp"

#include <algorithm>
#include <vector>

#include "common/http/middleware.hpp"
#include "kavrin/apidoc/embedded.hpp"

namespace kavrin {

namespace http = common::http;

// The shared validator is captured by every handler made from this middleware, so one validator
// serves all routes it wraps.
common::http::Middleware ValidatorMiddleware(std::shared_ptr<const RequestValidator> validator) {
  return [validator](http::Handler next) -> http::Handler {
    // The content type is set only when the header is present; otherwise the input keeps its
    // default.
    return [validator, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      ValidationInput in;
      in.method = r.method;
      in.escaped_path = r.raw_path;
      std::string content_type;
      if (auto it = r.headers.find(boost::beast::http::field::content_type); it != r.headers.end()) {
        content_type = std::string(it->value());
        in.content_type = content_type;
      }
      in.body = r.body;
      // A refusal stops the chain here, and `next` is not called.
      if (auto refusal = validator->Validate(in)) {
        http::PlainText(w, refusal->status, refusal->text);
        return;
      }
      next(w, r);
    };
  };
}

// Fails only when the validator cannot be built from the model, passing on RequestValidator::New's
// error.
common::Result<common::http::Middleware> NewValidatorMiddleware(std::shared_ptr<const Swagger> swagger) {
  auto v = RequestValidator::New(std::move(swagger));
  if (!v) return v.error();
  return ValidatorMiddleware(*v);
}

common::http::Handler SwaggerJSONHandler(std::shared_ptr<const Swagger> swagger) {
  return [swagger](http::ResponseWriter& w, http::Request&) {
    w.Header().set(boost::beast::http::field::content_type, "application/json; charset=utf-8");
    auto json = swagger->MarshalJSON();
    // A serialisation error is dropped, leaving an empty body with the default status.
    if (json) (void)w.Write(*json);
  };
}

common::http::Handler UiRedirectHandler() {
  // The query is not carried over: "/api/v0/ui?x=1" redirects to "/api/v0/ui/", as the tests
  // check.
  return [](http::ResponseWriter& w, http::Request& r) { http::Redirect(w, r, r.raw_path + "/", 301); };
}

std::span<const UiFile> UiBundle() {
  // Built once, on first call, from the generated table; the views point into the static embedded
  // arrays, so they stay valid for the program's life.
  static const std::vector<UiFile> files = [] {
    std::vector<UiFile> out;
    for (size_t i = 0; i < apidoc_detail::kUiFileCount; ++i) {
      const auto& f = apidoc_detail::kUiFiles[i];
      UiFile u;
      u.path = f.name;
      u.bytes = std::string_view(f.data, f.size);
      // The extension decides the type; content sniffing is the fallback only for an unknown
      // extension.
      u.content_type = http::ContentTypeByExtension(u.path);
      if (u.content_type.empty()) u.content_type = http::DetectContentType(u.bytes);
      out.push_back(u);
    }
    // Sorted by path so that UiBundle's order does not depend on the order of the generator's
    // arguments.
    std::sort(out.begin(), out.end(), [](const UiFile& a, const UiFile& b) { return a.path < b.path; });
    return out;
  }();
  return files;
}

std::shared_ptr<const common::http::FileTable> UiFileTable() {
  static const std::shared_ptr<const http::FileTable> table = [] {
    auto t = std::make_shared<http::FileTable>();
    // Copies each file's bytes into the table, once, on first use.
    for (const auto& f : UiBundle()) t->emplace(std::string(f.path), std::string(f.bytes));
    return t;
  }();
  return table;
}

common::http::Handler UiFilesHandler() {
  // StripPrefix turns "/api/v0/ui/index.css" into "/index.css" before the file server looks it up.
  return http::StripPrefix("/api/v0/ui", http::FileServer(UiFileTable()));
}

void MountApiRoutes(common::http::Router& top, std::shared_ptr<const Swagger> swagger) {
  // The bare prefix and the prefix with a subpath are separate routes, so "/api/v0/ui" redirects
  // instead of serving files.
  top.HandleAll("/api/v0/ui", UiRedirectHandler());
  top.HandleAll("/api/v0/ui/*", UiFilesHandler());
  top.Get("/api/v0/swagger.json", SwaggerJSONHandler(std::move(swagger)));
}

}  // namespace kavrin
