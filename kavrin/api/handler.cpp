/*
 * Serves the node REST API over HTTP. HandlerWithOptions registers each route on a router. Each
 * route calls a ServerInterfaceWrapper method, which binds the path parameters, wraps the call in
 * the middlewares and then calls a ServerInterface. strictHandler implements that interface: it
 * builds the typed request record, calls the StrictServerInterface core with the request's
 * context, and writes the variant answer through visit, answer and jsonAnswer. Binding failures go
 * to the wrapper's ErrorHandlerFunc, a body that fails to decode goes to RequestErrorHandlerFunc,
 * and core errors and failed writes go to ResponseErrorHandlerFunc.
 */
#include "kavrin/api/handler.hpp"

#include <fmt/format.h>

#include <boost/beast/http/field.hpp>
#include <limits>
#include <utility>

#include "common/core/quote.hpp"
#include "common/http/request.hpp"
#include "common/http/response_writer.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/text/int_text.hpp"

namespace kavrin {

namespace {

using common::http::Request;
using common::http::ResponseWriter;
using common::json::Writer;

// ---- answers --------------------------------------------------------------

// The three single-interface answers carry the state under this key.
struct WrappedInterfaceState {
  // A reference, not a copy: each wrapper is built as a temporary inside answer() and is used only
  // within that jsonAnswer call, so it never outlives the answer it points into.
  const InterfaceStateJSONResponse& state;
};

// The static type of an answer's Body picks one of these overloads; each writes a complete JSON
// value into the writer, whose errors are checked later in jsonAnswer.
void writeBody(Writer& j, const UUID& v) { WriteJSON(j, v); }
void writeBody(Writer& j, const Container& v) { WriteJSON(j, v); }
void writeBody(Writer& j, const Stats& v) { WriteJSON(j, v); }
void writeBody(Writer& j, const Error& v) { WriteJSON(j, v); }
// A bare JSON true or false, with no enclosing object.
void writeBody(Writer& j, bool v) { j.Bool(v); }
// Produces {"InterfaceStateJSONResponse": <state>}, the shape the three single-interface answers
// share.
void writeBody(Writer& j, const WrappedInterfaceState& v) {
  j.BeginObject();
  j.Member("InterfaceStateJSONResponse", v.state);
  j.EndObject();
}
// Lists are [] when empty, never null.
void writeBody(Writer& j, const std::vector<InterfaceState>& v) { common::json::WriteStrings(j, v); }
// Every other list becomes an array of each element's WriteJSON, in order. For
// std::vector<InterfaceState> the non-template overload above is an exact match and wins, so this
// template never handles that type.
template <typename T>
void writeBody(Writer& j, const std::vector<T>& v) {
  j.BeginArray();
  for (const auto& e : v) WriteJSON(j, e);
  j.EndArray();
}

// Examples: 204 stays 204, 42 becomes 500, and 4294967496 becomes 500 instead of being narrowed
// into some other int.
int statusOf(int64_t code) {
  // WriteHeader takes an int; anything that is no status code becomes 500.
  return code >= 100 && code <= 999 ? static_cast<int>(code) : 500;
}

// Encodes first and writes only when that worked, so that a body that cannot
// be encoded can still be answered with a 500 of its own.
template <typename Body>
common::Error jsonAnswer(ResponseWriter& w, int64_t status, const Body& body) {
  // The writer records the first encoding failure and hands it out through Err(), so the whole
  // body is built in memory before the response is touched.
  Writer j;
  writeBody(j, body);
  // Returning before any header or status is set leaves the writer unused, so the caller's error
  // handler can still send its own 500.
  if (auto e = j.Err()) return e;
  std::string text = j.Take();
  text += '\n';
  // set() replaces any Content-Type a middleware may already have placed.
  w.Header().set(boost::beast::http::field::content_type, "application/json");
  w.WriteHeader(statusOf(status));
  // A failed write is returned, and finish passes it to ResponseErrorHandlerFunc even though the
  // status line is already set.
  return w.Write(text);
}

// Sends no body and no Content-Type, and reports no error of its own.
common::Error noContent(ResponseWriter& w) {
  w.WriteHeader(204);
  return {};
}

// Answers that carry their own status: the status is read from the value, as in a default
// response.
template <typename A>
concept DefaultAnswer = requires(const A& a) {
  { a.StatusCode } -> std::convertible_to<int64_t>;
  a.Body;
};
// The negation keeps the two concepts disjoint. A type with both StatusCode and Body satisfies
// only DefaultAnswer, so a call that both would match is never ambiguous.
template <typename A>
concept OkAnswer = !DefaultAnswer<A> && requires(const A& a) {
  a.Body;
};

template <DefaultAnswer A>
common::Error answer(ResponseWriter& w, const A& a) {
  return jsonAnswer(w, a.StatusCode, a.Body);
}
template <OkAnswer A>
common::Error answer(ResponseWriter& w, const A& a) {
  return jsonAnswer(w, 200, a.Body);
}
// If a 202 type also satisfies OkAnswer, this non-template overload is still preferred over the
// constrained template, so it answers 202 and not 200.
common::Error answer(ResponseWriter& w, const CreateContainer202JSONResponse& a) {
  return jsonAnswer(w, 202, a.Body);
}
common::Error answer(ResponseWriter& w, const StartContainerByID202JSONResponse& a) {
  return jsonAnswer(w, 202, a.Body);
}
// The three single-interface answers are wrapped under their key here rather than written bare;
// the non-template overloads win over OkAnswer in the same way.
common::Error answer(ResponseWriter& w, const InterfaceDownForContainerID200JSONResponse& a) {
  return jsonAnswer(w, 200, WrappedInterfaceState{a.Body});
}
common::Error answer(ResponseWriter& w, const InterfaceStateForContainerID200JSONResponse& a) {
  return jsonAnswer(w, 200, WrappedInterfaceState{a.Body});
}
common::Error answer(ResponseWriter& w, const InterfaceUpForContainerID200JSONResponse& a) {
  return jsonAnswer(w, 200, WrappedInterfaceState{a.Body});
}
// These 204 types are answered through noContent, so their values are never encoded.
common::Error answer(ResponseWriter& w, const DeleteContainer204Response&) { return noContent(w); }
common::Error answer(ResponseWriter& w, const DeleteImage204Response&) { return noContent(w); }

// std::visit sends each alternative to its answer overload, chosen at compile time. A variant with
// an alternative that no overload accepts does not compile.
template <typename Variant>
common::Error visit(const Variant& a, ResponseWriter& w) {
  return std::visit([&w](const auto& x) { return answer(w, x); }, a);
}

// ---- the strict handler -----------------------------------------------------

void defaultRequestError(ResponseWriter& w, Request&, const common::Error& err) {
  // The error's message goes out as plain text.
  common::http::PlainText(w, 400, err.Message());
}

// Used for core errors, for answers that cannot be encoded and for writes that fail.
void defaultResponseError(ResponseWriter& w, Request&, const common::Error& err) {
  common::http::PlainText(w, 500, err.Message());
}

// Each HTTP-level operation builds the typed request record from the bound parameters, calls the
// matching core method and hands the result to finish, which answers or reports the error.
class strictHandler final : public ServerInterface {
 public:
  strictHandler(std::shared_ptr<StrictServerInterface> ssi, StrictHTTPServerOptions options)
      : ssi_(std::move(ssi)), options_(std::move(options)) {
    // Filling in empty handlers means the calls in CreateContainer and finish never invoke an
    // empty std::function, which would throw std::bad_function_call.
    if (!options_.RequestErrorHandlerFunc) options_.RequestErrorHandlerFunc = defaultRequestError;
    if (!options_.ResponseErrorHandlerFunc) options_.ResponseErrorHandlerFunc = defaultResponseError;
  }

  void CreateContainer(ResponseWriter& w, Request& r) override {
    CreateContainerRequestObject request;
    // Only the first JSON value of the body is read, as a streaming decoder
    // would; what follows it is ignored.
    // The parsed tree is dropped before the core runs: a create can take
    // seconds, and the tree of a large body costs many times the body.
    common::Error err;
    {
      // The scope ends right after reading, so the parsed value is freed before the core is
      // called.
      auto v = common::json::ParseFirst(r.body);
      // A parse failure and a field-read failure both end up in err, so both take the same 400
      // path.
      err = v ? ReadJSON(*v, request.Body) : v.error();
    }
    if (err) {
      // The wrapped error keeps err as its cause, and the cause's text is also part of its
      // message.
      options_.RequestErrorHandlerFunc(w, r, common::Wrapf(err, "can't decode JSON body: {}", err.Message()));
      return;
    }
    // The record is moved, so the core owns the decoded body.
    finish(w, r, ssi_->CreateContainer(ctxOf(r), std::move(request)));
  }
  void DeleteContainer(ResponseWriter& w, Request& r, const UUID& id) override {
    finish(w, r, ssi_->DeleteContainer(ctxOf(r), DeleteContainerRequestObject{id}));
  }
  void DeleteImage(ResponseWriter& w, Request& r, const std::string& id) override {
    finish(w, r, ssi_->DeleteImage(ctxOf(r), DeleteImageRequestObject{id}));
  }
  void GetContainerByID(ResponseWriter& w, Request& r, const UUID& id) override {
    finish(w, r, ssi_->GetContainerByID(ctxOf(r), GetContainerByIDRequestObject{id}));
  }
  void GetContainerStats(ResponseWriter& w, Request& r) override {
    finish(w, r, ssi_->GetContainerStats(ctxOf(r), GetContainerStatsRequestObject{}));
  }
  void GetContainerStatsByID(ResponseWriter& w, Request& r, const UUID& id) override {
    finish(w, r, ssi_->GetContainerStatsByID(ctxOf(r), GetContainerStatsByIDRequestObject{id}));
  }
  // slot arrives already parsed as a signed 64-bit number; no range check is made here, so
  // negative values reach the core unchanged.
  void InterfaceDownForContainerID(ResponseWriter& w, Request& r, const UUID& id, int64_t slot) override {
    finish(w, r,
           ssi_->InterfaceDownForContainerID(ctxOf(r), InterfaceDownForContainerIDRequestObject{id, slot}));
  }
  void InterfaceStateForContainerID(ResponseWriter& w, Request& r, const UUID& id, int64_t slot) override {
    finish(w, r,
           ssi_->InterfaceStateForContainerID(ctxOf(r), InterfaceStateForContainerIDRequestObject{id, slot}));
  }
  void InterfaceStatesForContainerID(ResponseWriter& w, Request& r, const UUID& id) override {
    finish(w, r,
           ssi_->InterfaceStatesForContainerID(ctxOf(r), InterfaceStatesForContainerIDRequestObject{id}));
  }
  void InterfaceUpForContainerID(ResponseWriter& w, Request& r, const UUID& id, int64_t slot) override {
    finish(w, r, ssi_->InterfaceUpForContainerID(ctxOf(r), InterfaceUpForContainerIDRequestObject{id, slot}));
  }
  void ListContainers(ResponseWriter& w, Request& r) override {
    finish(w, r, ssi_->ListContainers(ctxOf(r), ListContainersRequestObject{}));
  }
  void ReadyState(ResponseWriter& w, Request& r) override {
    finish(w, r, ssi_->ReadyState(ctxOf(r), ReadyStateRequestObject{}));
  }
  void StartContainerByID(ResponseWriter& w, Request& r, const UUID& id) override {
    finish(w, r, ssi_->StartContainerByID(ctxOf(r), StartContainerByIDRequestObject{id}));
  }
  void StopContainerByID(ResponseWriter& w, Request& r, const UUID& id) override {
    finish(w, r, ssi_->StopContainerByID(ctxOf(r), StopContainerByIDRequestObject{id}));
  }
  void SyncService(ResponseWriter& w, Request& r) override {
    finish(w, r, ssi_->SyncService(ctxOf(r), SyncServiceRequestObject{}));
  }

 private:
  // A request without a context gets the background context, so the core is never handed a null
  // context.
  static common::ContextPtr ctxOf(const Request& r) { return r.ctx ? r.ctx : common::Context::Background(); }

  template <typename Variant>
  void finish(ResponseWriter& w, Request& r, const StrictResult<Variant>& result) {
    // A present answer is written even if an error is also set; only a failure to write it goes to
    // the error handler.
    if (const Variant* a = result.Answer()) {
      if (auto err = visit(*a, w)) options_.ResponseErrorHandlerFunc(w, r, err);
      return;
    }
    // An empty error is no answer at all; answering 200 with nothing would
    // tell the client that the operation worked.
    common::Error err = result.Err() ? result.Err() : common::Error::New("operation gave no answer");
    // A core error and the "no answer" case share this one handler, which answers 500 by default.
    options_.ResponseErrorHandlerFunc(w, r, err);
  }

  // Shared ownership keeps the core alive for as long as any route holds this handler.
  std::shared_ptr<StrictServerInterface> ssi_;
  // Both error handlers are set once the constructor has run.
  StrictHTTPServerOptions options_;
};

// Also used by the wrapper when its ErrorHandlerFunc is empty.
void defaultBindError(ResponseWriter& w, Request&, const common::Error& err) {
  common::http::PlainText(w, 400, err.Message());
}

// out is written only on success; on failure it keeps its old value and the error names the
// parameter.
common::Error unescape(std::string_view name, std::string_view raw, std::string& out) {
  auto u = common::http::PathUnescape(raw);
  if (!u) {
    return common::Wrapf(u.error(), "error unescaping path parameter '{}': {}", name, u.error().Message());
  }
  out = std::move(*u);
  return {};
}

}  // namespace

// ---- Visit ----------------------------------------------------------------

common::Error VisitCreateContainerResponse(const CreateContainerResponseObject& a, ResponseWriter& w) {
  // Every public Visit function forwards to the same dispatch; only the variant type differs, and
  // it fixes which answers can be written.
  return visit(a, w);
}
common::Error VisitDeleteContainerResponse(const DeleteContainerResponseObject& a, ResponseWriter& w) {
  return visit(a, w);
}
common::Error VisitDeleteImageResponse(const DeleteImageResponseObject& a, ResponseWriter& w) {
  return visit(a, w);
}
common::Error VisitGetContainerByIDResponse(const GetContainerByIDResponseObject& a, ResponseWriter& w) {
  return visit(a, w);
}
common::Error VisitGetContainerStatsResponse(const GetContainerStatsResponseObject& a, ResponseWriter& w) {
  return visit(a, w);
}
common::Error VisitGetContainerStatsByIDResponse(const GetContainerStatsByIDResponseObject& a,
                                                 ResponseWriter& w) {
  return visit(a, w);
}
common::Error VisitInterfaceDownForContainerIDResponse(const InterfaceDownForContainerIDResponseObject& a,
                                                       ResponseWriter& w) {
  return visit(a, w);
}
common::Error VisitInterfaceStateForContainerIDResponse(const InterfaceStateForContainerIDResponseObject& a,
                                                        ResponseWriter& w) {
  return visit(a, w);
}
common::Error VisitInterfaceStatesForContainerIDResponse(const InterfaceStatesForContainerIDResponseObject& a,
                                                         ResponseWriter& w) {
  return visit(a, w);
}
common::Error VisitInterfaceUpForContainerIDResponse(const InterfaceUpForContainerIDResponseObject& a,
                                                     ResponseWriter& w) {
  return visit(a, w);
}
common::Error VisitListContainersResponse(const ListContainersResponseObject& a, ResponseWriter& w) {
  return visit(a, w);
}
common::Error VisitReadyStateResponse(const ReadyStateResponseObject& a, ResponseWriter& w) {
  return visit(a, w);
}
common::Error VisitStartContainerByIDResponse(const StartContainerByIDResponseObject& a, ResponseWriter& w) {
  return visit(a, w);
}
common::Error VisitStopContainerByIDResponse(const StopContainerByIDResponseObject& a, ResponseWriter& w) {
  return visit(a, w);
}
common::Error VisitSyncServiceResponse(const SyncServiceResponseObject& a, ResponseWriter& w) {
  return visit(a, w);
}

// ---- binding --------------------------------------------------------------

common::Error InvalidParamFormatError(std::string_view param_name, const common::Error& err) {
  // The new error's text repeats err's message, and err stays reachable as its cause.
  return common::Wrapf(err, "Invalid format for parameter {}: {}", param_name, err.Message());
}

common::Result<int64_t> ParseDecimalInt64(std::string_view s) {
  // The result holds either a value or a failure kind; only the failure kind is turned into text
  // here.
  auto r = common::text::ParseDecimalInt64(s);
  if (r.ok()) return r.value;
  // For example, "9223372036854775808" is one past the int64 maximum and fails with
  // `strconv.ParseInt: parsing "9223372036854775808": value out of range`.
  return common::Errorf("strconv.ParseInt: parsing {}: {}", common::Quote(s), common::text::IntFailureText(r.failure));
}

// The raw segment is unescaped once and then parsed as a UUID; both failures name the parameter or
// the value that was tried.
common::Error BindUUIDPathParam(std::string_view name, std::string_view raw, UUID& out) {
  std::string value;
  if (auto e = unescape(name, raw, value)) return e;
  // The UUID is parsed into a local, so out changes only after a successful parse.
  UUID id;
  if (auto e = id.UnmarshalText(value)) {
    return common::Wrapf(e, "error unmarshaling '{}' text as *api.UUID: {}", value, e.Message());
  }
  out = id;
  return {};
}

common::Error BindInt64PathParam(std::string_view name, std::string_view raw, int64_t& out) {
  std::string value;
  if (auto e = unescape(name, raw, value)) return e;
  auto n = ParseDecimalInt64(value);
  if (!n) return common::Wrapf(n.error(), "error binding string parameter: {}", n.error().Message());
  // Here too, out is assigned only after both steps succeed.
  out = *n;
  return {};
}

// Unescaping is the only conversion a string parameter needs.
common::Error BindStringPathParam(std::string_view name, std::string_view raw, std::string& out) {
  return unescape(name, raw, out);
}

// ---- strict handler ---------------------------------------------------------

std::shared_ptr<ServerInterface> NewStrictHandler(std::shared_ptr<StrictServerInterface> ssi) {
  // With empty options the strict handler's constructor installs the default 400 and 500 handlers.
  return NewStrictHandlerWithOptions(std::move(ssi), {});
}

std::shared_ptr<ServerInterface> NewStrictHandlerWithOptions(std::shared_ptr<StrictServerInterface> ssi,
                                                             StrictHTTPServerOptions options) {
  return std::make_shared<strictHandler>(std::move(ssi), std::move(options));
}

// ---- wrapper ----------------------------------------------------------------

void ServerInterfaceWrapper::run(ResponseWriter& w, Request& r, common::http::Handler h) const {
  // Walking the list from the back wraps the innermost first. With [A, B], h becomes B(h) and then
  // A(B(h)), so A runs first and B runs closest to the operation.
  for (auto it = HandlerMiddlewares.rbegin(); it != HandlerMiddlewares.rend(); ++it) h = (*it)(std::move(h));
  h(w, r);
}

namespace {

// ErrorHandlerFunc can be empty when the wrapper is built by hand rather than through
// HandlerWithOptions, so there is a fallback to the default 400.
void bindFailed(const ServerInterfaceWrapper& s, ResponseWriter& w, Request& r, std::string_view param,
                const common::Error& e) {
  common::Error err = InvalidParamFormatError(param, e);
  if (s.ErrorHandlerFunc) {
    s.ErrorHandlerFunc(w, r, err);
  } else {
    defaultBindError(w, r, err);
  }
}

// Binds "id" as a UUID; false (after answering) when it does not bind.
bool bindId(const ServerInterfaceWrapper& s, ResponseWriter& w, Request& r, UUID& id) {
  // r.Param gives the raw, still-escaped segment that the router matched for {id}.
  if (auto e = BindUUIDPathParam("id", r.Param("id"), id)) {
    bindFailed(s, w, r, "id", e);
    return false;
  }
  return true;
}

bool bindIdSlot(const ServerInterfaceWrapper& s, ResponseWriter& w, Request& r, UUID& id, int64_t& slot) {
  // Binding stops at the first bad parameter, so a request with a bad id and a bad slot gets one
  // answer, about the id.
  if (!bindId(s, w, r, id)) return false;
  if (auto e = BindInt64PathParam("slot", r.Param("slot"), slot)) {
    bindFailed(s, w, r, "slot", e);
    return false;
  }
  return true;
}

}  // namespace

void ServerInterfaceWrapper::CreateContainer(ResponseWriter& w, Request& r) const {
  // Copying the shared_ptr into the lambda keeps the handler alive for the whole middleware chain.
  // The body is decoded only later, inside strictHandler, after the middlewares have run.
  run(w, r, [si = Handler](ResponseWriter& w, Request& r) { si->CreateContainer(w, r); });
}

void ServerInterfaceWrapper::DeleteContainer(ResponseWriter& w, Request& r) const {
  UUID id;
  // Binding happens before run, so a parameter that does not bind is answered without running any
  // middleware.
  if (!bindId(*this, w, r, id)) return;
  // The bound id is captured by value, because the lambda may be called after this frame's local
  // would otherwise be needed.
  run(w, r, [si = Handler, id](ResponseWriter& w, Request& r) { si->DeleteContainer(w, r, id); });
}

void ServerInterfaceWrapper::DeleteImage(ResponseWriter& w, Request& r) const {
  std::string id;
  // The image id is kept as a string after unescaping and is not parsed as a UUID.
  if (auto e = BindStringPathParam("id", r.Param("id"), id)) {
    bindFailed(*this, w, r, "id", e);
    return;
  }
  run(w, r, [si = Handler, id](ResponseWriter& w, Request& r) { si->DeleteImage(w, r, id); });
}

void ServerInterfaceWrapper::GetContainerByID(ResponseWriter& w, Request& r) const {
  UUID id;
  if (!bindId(*this, w, r, id)) return;
  run(w, r, [si = Handler, id](ResponseWriter& w, Request& r) { si->GetContainerByID(w, r, id); });
}

void ServerInterfaceWrapper::GetContainerStats(ResponseWriter& w, Request& r) const {
  run(w, r, [si = Handler](ResponseWriter& w, Request& r) { si->GetContainerStats(w, r); });
}

void ServerInterfaceWrapper::GetContainerStatsByID(ResponseWriter& w, Request& r) const {
  UUID id;
  if (!bindId(*this, w, r, id)) return;
  run(w, r, [si = Handler, id](ResponseWriter& w, Request& r) { si->GetContainerStatsByID(w, r, id); });
}

void ServerInterfaceWrapper::InterfaceDownForContainerID(ResponseWriter& w, Request& r) const {
  UUID id;
  // Zero only gives the variable a defined value; it is overwritten when binding succeeds and
  // never used when it fails.
  int64_t slot = 0;
  if (!bindIdSlot(*this, w, r, id, slot)) return;
  run(w, r, [si = Handler, id, slot](ResponseWriter& w, Request& r) {
    si->InterfaceDownForContainerID(w, r, id, slot);
  });
}

void ServerInterfaceWrapper::InterfaceStateForContainerID(ResponseWriter& w, Request& r) const {
  UUID id;
  int64_t slot = 0;
  if (!bindIdSlot(*this, w, r, id, slot)) return;
  run(w, r, [si = Handler, id, slot](ResponseWriter& w, Request& r) {
    si->InterfaceStateForContainerID(w, r, id, slot);
  });
}

void ServerInterfaceWrapper::InterfaceStatesForContainerID(ResponseWriter& w, Request& r) const {
  UUID id;
  if (!bindId(*this, w, r, id)) return;
  run(w, r,
      [si = Handler, id](ResponseWriter& w, Request& r) { si->InterfaceStatesForContainerID(w, r, id); });
}

void ServerInterfaceWrapper::InterfaceUpForContainerID(ResponseWriter& w, Request& r) const {
  UUID id;
  int64_t slot = 0;
  if (!bindIdSlot(*this, w, r, id, slot)) return;
  run(w, r, [si = Handler, id, slot](ResponseWriter& w, Request& r) {
    si->InterfaceUpForContainerID(w, r, id, slot);
  });
}

void ServerInterfaceWrapper::ListContainers(ResponseWriter& w, Request& r) const {
  run(w, r, [si = Handler](ResponseWriter& w, Request& r) { si->ListContainers(w, r); });
}

void ServerInterfaceWrapper::ReadyState(ResponseWriter& w, Request& r) const {
  run(w, r, [si = Handler](ResponseWriter& w, Request& r) { si->ReadyState(w, r); });
}

void ServerInterfaceWrapper::StartContainerByID(ResponseWriter& w, Request& r) const {
  UUID id;
  if (!bindId(*this, w, r, id)) return;
  run(w, r, [si = Handler, id](ResponseWriter& w, Request& r) { si->StartContainerByID(w, r, id); });
}

void ServerInterfaceWrapper::StopContainerByID(ResponseWriter& w, Request& r) const {
  UUID id;
  if (!bindId(*this, w, r, id)) return;
  run(w, r, [si = Handler, id](ResponseWriter& w, Request& r) { si->StopContainerByID(w, r, id); });
}

void ServerInterfaceWrapper::SyncService(ResponseWriter& w, Request& r) const {
  run(w, r, [si = Handler](ResponseWriter& w, Request& r) { si->SyncService(w, r); });
}

// ---- routes -----------------------------------------------------------------

common::http::Handler HandlerWithOptions(std::shared_ptr<ServerInterface> si, ChiServerOptions options) {
  // Set only when no base router is given; it is what keeps a new router alive once this function
  // returns.
  std::shared_ptr<common::http::Router> owned;
  common::http::Router* router = options.BaseRouter;
  if (router == nullptr) {
    owned = std::make_shared<common::http::Router>();
    router = owned.get();
  }
  // A single wrapper is shared by every route lambda, so all routes see the same handler,
  // middlewares and error handler.
  auto wrapper = std::make_shared<ServerInterfaceWrapper>();
  wrapper->Handler = std::move(si);
  wrapper->HandlerMiddlewares = std::move(options.Middlewares);
  // Filling in the default here means the wrapper's ErrorHandlerFunc is set for every route
  // registered by this function.
  wrapper->ErrorHandlerFunc =
      options.ErrorHandlerFunc ? std::move(options.ErrorHandlerFunc) : defaultBindError;

  using Method = void (ServerInterfaceWrapper::*)(ResponseWriter&, Request&) const;
  // Capturing by reference is confined to registration; each registered handler captures only the
  // wrapper pointer and the member pointer, by value.
  auto route = [&](std::string_view method, std::string_view path, Method m) {
    // For example, BaseURL "/api" and path "/containers/{id}" register "/api/containers/{id}".
    router->Handle(method, options.BaseURL + std::string(path),
                   [wrapper, m](ResponseWriter& w, Request& r) { ((*wrapper).*m)(w, r); });
  };
  route("GET", "/containers", &ServerInterfaceWrapper::ListContainers);
  route("POST", "/containers", &ServerInterfaceWrapper::CreateContainer);
  route("GET", "/containers/stats", &ServerInterfaceWrapper::GetContainerStats);
  route("PUT", "/containers/sync", &ServerInterfaceWrapper::SyncService);
  route("DELETE", "/containers/{id}", &ServerInterfaceWrapper::DeleteContainer);
  route("GET", "/containers/{id}", &ServerInterfaceWrapper::GetContainerByID);
  route("GET", "/containers/{id}/interfaces/state", &ServerInterfaceWrapper::InterfaceStatesForContainerID);
  route("GET", "/containers/{id}/interfaces/state/{slot}",
        &ServerInterfaceWrapper::InterfaceStateForContainerID);
  route("PUT", "/containers/{id}/interfaces/state/{slot}/down",
        &ServerInterfaceWrapper::InterfaceDownForContainerID);
  route("PUT", "/containers/{id}/interfaces/state/{slot}/up",
        &ServerInterfaceWrapper::InterfaceUpForContainerID);
  route("PUT", "/containers/{id}/start", &ServerInterfaceWrapper::StartContainerByID);
  route("GET", "/containers/{id}/stats", &ServerInterfaceWrapper::GetContainerStatsByID);
  route("PUT", "/containers/{id}/stop", &ServerInterfaceWrapper::StopContainerByID);
  route("DELETE", "/images/{id}", &ServerInterfaceWrapper::DeleteImage);
  route("GET", "/ready", &ServerInterfaceWrapper::ReadyState);

  // With a caller's router, the returned handler serves every route on that router, including
  // routes registered elsewhere.
  common::http::Handler h = router->AsHandler();
  // When the caller supplied the router, the caller owns its lifetime and the plain handler is
  // returned.
  if (!owned) return h;
  // The new router lives as long as the handler that serves it.
  return [owned, h](ResponseWriter& w, Request& r) { h(w, r); };
}

// Registers on a new router with no base URL, no middlewares and the default 400 for binding
// failures.
common::http::Handler Handler(std::shared_ptr<ServerInterface> si) {
  return HandlerWithOptions(std::move(si), ChiServerOptions{});
}

}  // namespace kavrin
