/*
 * Tests the router, the response writer and the helpers built on them by serving requests in
 * memory. Serve runs a handler against a ResponseRecorder and finishes the answer, so each check
 * sees the status, header and body as they would be sent. Named handlers echo their name, chosen
 * parameters and route_path, so a body shows which route won and what it saw. The tables cover
 * matching with backtracking, 405 and 404, mounting, middleware order, buffering and lengths,
 * redirects, the file table, request logging and recovery, the profiler, duration text and
 * escaping.
 */
#include "common/http/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/http/file_server.hpp"
#include "common/http/middleware.hpp"
#include "common/http/profiler.hpp"
#include "common/testing/request_testing.hpp"
#include "common/text/duration_text.hpp"

namespace common::http {
namespace {

using common::testing::MakeRequest;

// The parts of a recorded answer a test compares; the header is the one actually sent, not the
// handler's working copy.
struct Answer {
  int status;
  std::string body;
  Fields header;
};

Answer Serve(const Handler& h, Request r) {
  // A HEAD request gets a HEAD recorder, so the body is counted but never recorded.
  ResponseRecorder rec(r.method == "HEAD");
  h(rec.w, r);
  // Finish must succeed; it also supplies the default 200 and the complete length when the handler
  // did not.
  EXPECT_FALSE(rec.w.Finish());
  return {rec.status, rec.body, rec.header};
}

// A handler that names itself and the parameters it sees.
Handler Named(std::string name, std::vector<std::string> params = {}) {
  // Named("get", {"id"}) on "/containers/abc" writes "get id=abc route=/containers/abc".
  return [name, params](ResponseWriter& w, Request& r) {
    std::string out = name;
    // A parameter the route does not have prints as empty, as in "files *=" for "/files/".
    for (auto& p : params) out += " " + p + "=" + r.Param(p);
    // route_path shows how much of the path enclosing mounts removed.
    out += " route=" + r.route_path;
    (void)w.Write(out);
  };
}

TEST(Router, MatchingTable) {
  Router r;
  r.Get("/containers", Named("list"));
  r.Post("/containers", Named("create"));
  r.Get("/containers/stats", Named("stats"));
  r.Put("/containers/sync", Named("sync"));
  r.Get("/containers/{id}", Named("get", {"id"}));
  r.Delete("/containers/{id}", Named("delete", {"id"}));
  r.Get("/containers/{id}/interfaces/state/{slot}", Named("slot", {"id", "slot"}));
  r.Delete("/images/{id}", Named("image", {"id"}));
  r.Get("/", Named("root"));
  r.HandleAll("/files/*", Named("files", {"*"}));
  r.Get("/a/{x}/b", Named("axb", {"x"}));
  r.Get("/a/static/c", Named("asc"));
  Handler h = r.AsHandler();

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // "PUT /containers/stats" gets 405 because the static node has only GET and the {id} branch only
  // GET and DELETE. The last case works because routing uses raw_path, which holds no query.
  const std::vector<Case> cases = {
      {"GET", "/containers", 200, "list route=/containers"},
      {"POST", "/containers", 200, "create route=/containers"},
      // A static segment wins over a parameter in the same place.
      {"GET", "/containers/stats", 200, "stats route=/containers/stats"},
      {"GET", "/containers/abc", 200, "get id=abc route=/containers/abc"},
      // A static route without the method does not hide a parameter route
      // that has it; with no route for the method at all it is 405.
      {"GET", "/containers/sync", 200, "get id=sync route=/containers/sync"},
      {"PUT", "/containers/stats", 405, ""},
      // Still escaped: %2F does not split the segment.
      {"DELETE", "/images/library%2Fnginx:latest", 200, "image id=library%2Fnginx:latest route=/images/library%2Fnginx:latest"},
      {"GET", "/containers/x/interfaces/state/7", 200, "slot id=x slot=7 route=/containers/x/interfaces/state/7"},
      // A trailing slash is another path, and a parameter is never empty.
      {"GET", "/containers/", 404, "404 page not found\n"},
      {"GET", "/containers/x/interfaces/state/", 404, "404 page not found\n"},
      {"GET", "/", 200, "root route=/"},
      {"GET", "/files/", 200, "files *= route=/files/"},
      {"PUT", "/files/a/b%20c", 200, "files *=a/b%20c route=/files/a/b%20c"},
      {"GET", "/files", 404, "404 page not found\n"},
      // Backtracking: "static" fails as the static route's end, the parameter takes it.
      {"GET", "/a/static/b", 200, "axb x=static route=/a/static/b"},
      {"GET", "/a/static/c", 200, "asc route=/a/static/c"},
      {"GET", "/nowhere", 404, "404 page not found\n"},
      {"GET", "/containers?x=1", 200, "list route=/containers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Each case builds a fresh request, so parameters and route_path from one case cannot leak
    // into the next.
    Answer a = Serve(h, MakeRequest(c.method, c.target));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST(Router, MethodNotAllowedListsEveryMatchingRoutesMethods) {
  Router r;
  r.Get("/containers/stats", Named("stats"));
  r.Get("/containers/{id}", Named("get"));
  r.Delete("/containers/{id}", Named("delete"));
  Answer a = Serve(r.AsHandler(), MakeRequest("PUT", "/containers/stats"));
  EXPECT_EQ(a.status, 405);
  // Search order builds the list: GET from the static route, then GET (already present) and DELETE
  // from the {id} route.
  EXPECT_EQ(std::string(a.header["Allow"]), "GET, DELETE");
}

TEST(Router, MethodNotAllowedListsTheRouteMethods) {
  Router r;
  r.Get("/path-loss-model", Named("get"));
  r.Put("/path-loss-model", Named("put"));
  Answer a = Serve(r.AsHandler(), MakeRequest("POST", "/path-loss-model"));
  EXPECT_EQ(a.status, 405);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(std::string(a.header["Allow"]), "GET, PUT");
  // No Content-Type, because sniffing needs buffered bytes and the default 405 writes none.
  EXPECT_EQ(a.header.count("Content-Type"), 0u);
}

TEST(Router, AnotherRouteWithTheMethodWinsOverMethodNotAllowed) {
  // GET "/api/v0/swagger.json" beside the "/api/v0" sub-router: other
  // methods on that path go to the sub-router.
  Router top;
  top.Get("/api/v0/swagger.json", Named("doc"));
  // The sub-router is mounted at "/api/v0" for every method. A POST that misses the GET-only
  // static route falls to the mount's wildcard and reaches the sub-router's own 404 handler.
  top.Route("/api/v0", [](Router& api) { api.NotFound(Named("api-notfound")); });
  Handler h = top.AsHandler();
  EXPECT_EQ(Serve(h, MakeRequest("GET", "/api/v0/swagger.json")).body, "doc route=/api/v0/swagger.json");
  Answer a = Serve(h, MakeRequest("POST", "/api/v0/swagger.json"));
  EXPECT_EQ(a.status, 200);
  // 200 because the custom not-found handler writes without setting a status; the route shows the
  // prefix stripped.
  EXPECT_EQ(a.body, "api-notfound route=/swagger.json");
}

TEST(Router, MountStripsThePrefix) {
  Router top;
  top.Mount("/api/v0/wireless", Named("mounted"));
  // The {lab} parameter captured by the outer router stays in params because the mount removes
  // only "*", so handlers inside can read it.
  top.Route("/sub/{lab}", [](Router& s) {
    s.Get("/", Named("index", {"lab"}));
    s.Get("/nodes/{node}", Named("node", {"lab", "node"}));
  });
  Handler h = top.AsHandler();
  struct Case {
    std::string target, body;
    int status;
  };
  // "wirelessX" is 404 because segments compare whole. "/sub/l1" reaches the sub-router's "/"
  // through the bare-prefix route, and "/nodes/" fails because {node} cannot be empty.
  const std::vector<Case> cases = {
      {"/api/v0/wireless", "mounted route=/", 200},
      {"/api/v0/wireless/", "mounted route=/", 200},
      {"/api/v0/wireless/clients", "mounted route=/clients", 200},
      {"/api/v0/wireless/a/b/", "mounted route=/a/b/", 200},
      {"/api/v0/wirelessX", "404 page not found\n", 404},
      {"/sub/l1", "index lab=l1 route=/", 200},
      {"/sub/l1/nodes/n%2F2", "node lab=l1 node=n%2F2 route=/nodes/n%2F2", 200},
      {"/sub/l1/nodes/", "404 page not found\n", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request req = MakeRequest("GET", c.target);
    Answer a = Serve(h, req);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST(Router, MiddlewareOrderAndScope) {
  std::vector<std::string> trace;
  // Each middleware records its entry and exit around `next`, so the trace shows nesting.
  auto mw = [&trace](std::string name) -> Middleware {
    return [&trace, name](Handler next) -> Handler {
      return [&trace, name, next](ResponseWriter& w, Request& r) {
        trace.push_back(name + ">");
        next(w, r);
        trace.push_back("<" + name);
      };
    };
  };
  Router top;
  top.Use(mw("a"));
  top.Use(mw("b"));
  top.Get("/x", [&trace](ResponseWriter&, Request&) { trace.push_back("x"); });
  // The sub-router's middleware "c" wraps only what that sub-router dispatches.
  top.Route("/api", [&](Router& api) {
    api.Use(mw("c"));
    api.Get("/y", [&trace](ResponseWriter&, Request&) { trace.push_back("y"); });
  });
  Handler h = top.AsHandler();

  Serve(h, MakeRequest("GET", "/x"));
  // "a" was added first and is therefore outermost.
  EXPECT_EQ(trace, (std::vector<std::string>{"a>", "b>", "x", "<b", "<a"}));
  trace.clear();
  Serve(h, MakeRequest("GET", "/api/y"));
  EXPECT_EQ(trace, (std::vector<std::string>{"a>", "b>", "c>", "y", "<c", "<b", "<a"}));
  trace.clear();
  // A router's middleware also wraps its 404.
  Answer a = Serve(h, MakeRequest("GET", "/api/none"));
  EXPECT_EQ(a.status, 404);
  // No handler ran, yet "c" appears: a router's middleware wraps its 404 as well, and the top
  // router's middleware wraps the mount.
  EXPECT_EQ(trace, (std::vector<std::string>{"a>", "b>", "c>", "<c", "<b", "<a"}));
}

// With nothing written, Finish gives 200 with a complete length of 0 and no Content-Type, since
// there is nothing to sniff.
TEST(ResponseWriter, NothingWrittenIs200WithEmptyBody) {
  ResponseRecorder rec;
  EXPECT_FALSE(rec.w.Finish());
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.content_length, std::optional<uint64_t>(0));
  EXPECT_EQ(rec.body, "");
  EXPECT_EQ(rec.header.count("Content-Type"), 0u);
}

TEST(ResponseWriter, FirstStatusWinsAndHeaderIsFixedWithIt) {
  ResponseRecorder rec;
  // Set before any status, so it becomes part of the fixed header.
  rec.w.Header().set("Content-Type", "application/json");
  rec.w.WriteHeader(202);
  // Ignored: 202 was already written.
  rec.w.WriteHeader(500);
  (void)rec.w.Write("{\"a\":");
  // The answer failed half-way: the plain-text error goes after what was
  // written, under the status and header already fixed.
  PlainText(rec.w, 500, "json: unsupported value");
  EXPECT_FALSE(rec.w.Finish());
  EXPECT_EQ(rec.status, 202);
  EXPECT_EQ(std::string(rec.header["Content-Type"]), "application/json");
  // PlainText sets this header on a fresh answer (see the PlainText test); it is missing here
  // because the header was already fixed under 202.
  EXPECT_EQ(rec.header.count("X-Content-Type-Options"), 0u);
  EXPECT_EQ(rec.body, "{\"a\":json: unsupported value\n");
}

TEST(ResponseWriter, LargeOrFlushedBodiesStream) {
  ResponseRecorder rec;
  // Ten bytes over the buffer size: this single Write crosses the threshold, so the header goes
  // out without a length and the whole buffer is sent.
  std::string big(ResponseWriter::kBufferSize + 10, 'x');
  EXPECT_FALSE(rec.w.Write(big));
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.content_length, std::nullopt);  // already streaming: no length
  EXPECT_FALSE(rec.w.Write("tail"));
  EXPECT_FALSE(rec.w.Finish());
  EXPECT_EQ(rec.body, big + "tail");

  ResponseRecorder rec2;
  (void)rec2.w.Write("a");
  // Flush sends the header without a complete length even for a one-byte body, so the recorder's
  // content_length stays empty.
  EXPECT_FALSE(rec2.w.Flush());
  EXPECT_EQ(rec2.content_length, std::nullopt);
  EXPECT_EQ(rec2.body, "a");
}

TEST(ResponseWriter, DeclaredContentLengthIsHonoured) {
  ResponseRecorder rec;
  rec.w.Header().set("Content-Length", "3");
  EXPECT_FALSE(rec.w.Write("ab"));
  EXPECT_TRUE(rec.w.Write("cd"));  // past the declared length: refused
  // The refused write took nothing, so "c" still fits exactly: 2 + 1 = 3.
  EXPECT_FALSE(rec.w.Write("c"));
  EXPECT_FALSE(rec.w.Finish());
  // The handler's own declared length is sent unchanged.
  EXPECT_EQ(std::string(rec.header["Content-Length"]), "3");
  EXPECT_EQ(rec.body, "abc");
}

TEST(ResponseWriter, NoBodyFor204) {
  ResponseRecorder rec;
  rec.w.WriteHeader(204);
  // A write under 204 fails, but Finish still succeeds. It sends no complete length because the
  // status allows no body.
  EXPECT_TRUE(rec.w.Write("x"));
  EXPECT_FALSE(rec.w.Finish());
  EXPECT_EQ(rec.status, 204);
  EXPECT_EQ(rec.body, "");
  EXPECT_EQ(rec.header.count("Content-Type"), 0u);
}

TEST(PlainText, SetsHeadersAndNewline) {
  ResponseRecorder rec;
  // The stale 999 does not become the complete length, which is the 37 bytes written: 36
  // characters plus the newline PlainText appends.
  rec.w.Header().set("Content-Length", "999");
  PlainText(rec.w, 400, "Invalid format for parameter id: bad");
  EXPECT_FALSE(rec.w.Finish());
  EXPECT_EQ(rec.status, 400);
  EXPECT_EQ(std::string(rec.header["Content-Type"]), "text/plain; charset=utf-8");
  EXPECT_EQ(std::string(rec.header["X-Content-Type-Options"]), "nosniff");
  EXPECT_EQ(rec.content_length, std::optional<uint64_t>(37));
  EXPECT_EQ(rec.body, "Invalid format for parameter id: bad\n");
}

TEST(Redirect, RelativeAndAbsoluteLocations) {
  struct Case {
    std::string method, path, location, want_location;
    bool html;
  };
  // Relative locations are resolved against the request path: "pprof/" from "/debug/pprof" gives
  // "/debug/pprof/", and "../c?x=1" from "/a/b" gives "/c?x=1". An absolute URL passes unchanged.
  // Here the GET cases get a short HTML body and the POST case none.
  const std::vector<Case> cases = {
      {"GET", "/api/v0/ui", "/api/v0/ui/", "/api/v0/ui/", true},
      {"GET", "/debug/pprof", "pprof/", "/debug/pprof/", true},
      {"POST", "/a/b", "../c?x=1", "/c?x=1", false},
      {"GET", "/a", "http://example.com/x", "http://example.com/x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " -> " + c.location);
    ResponseRecorder rec;
    Request r = MakeRequest(c.method, c.path);
    Redirect(rec.w, r, c.location, 301);
    EXPECT_FALSE(rec.w.Finish());
    EXPECT_EQ(rec.status, 301);
    EXPECT_EQ(std::string(rec.header["Location"]), c.want_location);
    EXPECT_EQ(rec.body.empty(), !c.html);
    if (c.html) {
      EXPECT_EQ(rec.body, "<a href=\"" + c.want_location + "\">Moved Permanently</a>.\n\n");
    }
  }
}

TEST(FileServer, ServesTheTable) {
  // File names map to contents, and a directory is served through its "index.html".
  auto files = std::make_shared<FileTable>(FileTable{
      {"index.html", "<html>root</html>"},
      {"swagger-ui.css", "body{}"},
      {"swagger-initializer.js", "window.onload=1"},
      {"swagger-ui.js.map", "{}"},
      {"favicon-16x16.png", "\x89PNG"},
      {"docs/index.html", "<p>docs</p>"},
      {"docs/a.json", "[]"},
  });
  Router top;
  // The wildcard route hands every method and path below the prefix to StripPrefix, which removes
  // "/api/v0/ui" before the file server looks the name up.
  top.HandleAll("/api/v0/ui/*", StripPrefix("/api/v0/ui", FileServer(files)));
  Handler h = top.AsHandler();
  struct Case {
    std::string target;
    int status;
    std::string type, body, location;
  };
  // "docs" without its slash is redirected to the relative "docs/", and "%2E" in a name is
  // unescaped before lookup. ".." segments cannot climb above the table's root, and the escaped
  // dot-dot path ends in 404.
  const std::vector<Case> cases = {
      {"/api/v0/ui/", 200, "text/html; charset=utf-8", "<html>root</html>", ""},
      {"/api/v0/ui/index.html", 200, "text/html; charset=utf-8", "<html>root</html>", ""},
      {"/api/v0/ui/swagger-ui.css", 200, "text/css; charset=utf-8", "body{}", ""},
      {"/api/v0/ui/swagger-initializer.js", 200, "text/javascript; charset=utf-8", "window.onload=1", ""},
      {"/api/v0/ui/swagger-ui.js.map", 200, "application/json", "{}", ""},
      {"/api/v0/ui/favicon-16x16.png", 200, "image/png", "\x89PNG", ""},
      {"/api/v0/ui/docs/", 200, "text/html; charset=utf-8", "<p>docs</p>", ""},
      {"/api/v0/ui/docs/a%2Ejson", 200, "application/json", "[]", ""},
      {"/api/v0/ui/docs", 301, "", "", "docs/"},
      {"/api/v0/ui/nope.js", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      // ".." cannot climb out of the table.
      {"/api/v0/ui/docs/../../../index.html", 200, "text/html; charset=utf-8", "<html>root</html>", ""},
      {"/api/v0/ui/%2e%2e/%2e%2e/etc/passwd", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = Serve(h, MakeRequest("GET", c.target));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    if (!c.type.empty()) {
      EXPECT_EQ(std::string(a.header["Content-Type"]), c.type);
    }
    if (!c.location.empty()) {
      EXPECT_EQ(std::string(a.header["Location"]), c.location);
    }
  }
  // HEAD gets the same status but an empty recorded body.
  Answer head = Serve(h, MakeRequest("HEAD", "/api/v0/ui/swagger-ui.css"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST(FileServer, ByteRanges) {
  auto files = std::make_shared<FileTable>(FileTable{{"f.txt", "0123456789"}});
  Handler h = FileServer(files);
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  const std::vector<Case> cases = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=0-1,3-4", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Request r = MakeRequest("GET", "/f.txt");
    r.headers.set("Range", c.range);
    Answer a = Serve(h, r);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    if (!c.content_range.empty()) {
      EXPECT_EQ(std::string(a.header["Content-Range"]), c.content_range);
    }
  }
}

TEST(Middleware, RequestIdFromHeaderOrCounter) {
  std::vector<std::string> ids;
  // The handler only records the id the middleware put on the request.
  Handler h = RequestID()([&ids](ResponseWriter&, Request& r) { ids.push_back(r.request_id); });
  Request with = MakeRequest("GET", "/");
  with.headers.set("X-Request-Id", "given-1");
  Serve(h, with);
  Serve(h, MakeRequest("GET", "/"));
  Serve(h, MakeRequest("GET", "/"));
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "given-1");
  const std::string& prefix = RequestIDPrefix();
  // Generated ids are the prefix, a dash and a counter of at least six digits that grows by one
  // per request.
  ASSERT_EQ(ids[1].rfind(prefix + "-", 0), 0u) << ids[1];
  std::string n1 = ids[1].substr(prefix.size() + 1), n2 = ids[2].substr(prefix.size() + 1);
  EXPECT_GE(n1.size(), 6u);
  EXPECT_EQ(std::stoul(n2), std::stoul(n1) + 1);
}

TEST(Middleware, RequestLogAndRecovery) {
  std::vector<RequestLogEntry> entries;
  Router r;
  r.Use(RequestID());
  // Use order puts RequestID outermost and Recoverer innermost, so the log wraps the recovery and
  // records the 500 it produces.
  r.Use(RequestLog([&entries](const RequestLogEntry& e) { entries.push_back(e); }));
  r.Use(Recoverer());
  r.Get("/ok", [](ResponseWriter& w, Request&) { (void)w.Write("fine"); });
  r.Get("/empty", [](ResponseWriter&, Request&) {});
  r.Get("/bad", [](ResponseWriter& w, Request&) { PlainText(w, 400, std::string(600, 'e')); });
  r.Get("/fault", [](ResponseWriter&, Request&) -> void { throw std::runtime_error("boom"); });
  Handler h = r.AsHandler();

  Answer ok = Serve(h, MakeRequest("GET", "/ok"));
  EXPECT_EQ(ok.status, 200);
  Serve(h, MakeRequest("GET", "/empty"));
  Serve(h, MakeRequest("GET", "/bad"));
  Answer fault = Serve(h, MakeRequest("GET", "/fault"));
  EXPECT_EQ(fault.status, 500);
  // A recovered fault answers 500 with an empty body.
  EXPECT_EQ(fault.body, "");
  // An upgrade request that faults is treated apart: the recoverer writes no status here.
  Request upgrade = MakeRequest("GET", "/fault");
  upgrade.headers.set("Connection", "Upgrade");
  Answer up = Serve(h, upgrade);
  EXPECT_EQ(up.status, 200);  // no status from the recovery: the server's default

  // Five entries: the faulting upgrade request is logged as well.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].path, "/ok");
  EXPECT_EQ(entries[0].status, 200);
  EXPECT_EQ(entries[0].bytes, 4u);
  // The log keeps a body only for error answers, so a 200 keeps none.
  EXPECT_EQ(entries[0].body, "");
  EXPECT_FALSE(entries[0].request_id.empty());
  EXPECT_EQ(entries[1].status, 200);
  EXPECT_EQ(entries[1].bytes, 0u);
  EXPECT_EQ(entries[2].status, 400);
  // The 600-character error body is cut to 512 characters in the log entry.
  EXPECT_EQ(entries[2].body, std::string(512, 'e'));
  EXPECT_EQ(std::string(entries[2].response_headers["Content-Type"]), "text/plain; charset=utf-8");
  EXPECT_TRUE(entries[3].faulted);
  EXPECT_EQ(entries[3].fault, "boom");
  EXPECT_EQ(entries[3].status, 500);
  EXPECT_FALSE(entries[1].faulted);
}

TEST(Middleware, RecovererWithoutLogReports) {
  std::string reported;
  // Throwing a non-standard type, here an int, is reported as "unknown exception" to the callback.
  Handler h = Recoverer([&reported](const Request&, std::string_view f) { reported = f; })(
      [](ResponseWriter&, Request&) -> void { throw 42; });
  Answer a = Serve(h, MakeRequest("GET", "/"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(reported, "unknown exception");
  // An aborted answer passes through.
  Handler abort = Recoverer()([](ResponseWriter&, Request&) -> void { throw AbortHandler{}; });
  Request r = MakeRequest("GET", "/");
  ResponseRecorder rec;
  // AbortHandler is rethrown rather than turned into a 500.
  EXPECT_THROW(abort(rec.w, r), AbortHandler);
}

TEST(Middleware, AccessLogLine) {
  char* buf = nullptr;
  size_t len = 0;
  // POSIX open_memstream collects the log line in a growing memory buffer, which fclose finalises
  // before it is read.
  std::FILE* out = open_memstream(&buf, &len);
  ASSERT_NE(out, nullptr);
  // Color::Never keeps terminal escape codes out of the compared text.
  Handler h = AccessLog(out, Color::Never)([](ResponseWriter& w, Request&) { (void)w.Write("hello"); });
  Request r = MakeRequest("GET", "/api/v0/wireless/clients?x=1");
  r.host = "localhost:8009";
  Serve(h, r);
  std::fclose(out);
  std::string line(buf, len);
  std::free(buf);
  // 2006/01/02 15:04:05 "GET http://host/uri HTTP/1.1" from addr - 200 5B in 1.2µs
  ASSERT_GT(line.size(), 20u);
  // The line starts with a 19-character date and time and a space, so only its shape is checked: a
  // '/' at index 4 and a space at index 19.
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[19], ' ');
  std::string rest = line.substr(20);
  std::string want = "\"GET http://localhost:8009/api/v0/wireless/clients?x=1 HTTP/1.1\" from 127.0.0.1:1234 - 200 5B in ";
  EXPECT_EQ(rest.substr(0, want.size()), want) << rest;
  EXPECT_EQ(rest.back(), '\n');
}

TEST(Profiler, RoutesUnderAPrefix) {
  Router top;
  // The profiler sits two mounts deep, so its redirects must build on the full request path; a
  // Location built from route_path alone would lose the prefixes.
  top.Route("/api/v0/wireless", [](Router& api) { api.Mount("/debug", Profiler()); });
  Handler h = top.AsHandler();
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"/api/v0/wireless/debug", 301, "/api/v0/wireless/debug/pprof/"},
      {"/api/v0/wireless/debug/pprof", 301, "/api/v0/wireless/debug/pprof/"},
      {"/api/v0/wireless/debug/pprof/", 200, ""},
      {"/api/v0/wireless/debug/pprof/threads", 200, ""},
      {"/api/v0/wireless/debug/pprof/nothing", 404, ""},
      {"/api/v0/wireless/debug/pprof/profile", 501, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = Serve(h, MakeRequest("GET", c.target));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(std::string(a.header["Location"]), c.location);
    // Every answer, the 404 and the 501 included, must carry the no-cache header.
    EXPECT_NE(std::string(a.header["Cache-Control"]).find("no-cache"), std::string::npos);
  }
  Answer vars = Serve(h, MakeRequest("GET", "/api/v0/wireless/debug/vars"));
  EXPECT_EQ(vars.status, 200);
  // The JSON object must open with the command line array and contain an allocator statistics
  // object.
  EXPECT_EQ(vars.body.rfind("{\"cmdline\":[\"", 0), 0u) << vars.body;
  EXPECT_NE(vars.body.find("\"memstats\":{\"Alloc\":"), std::string::npos) << vars.body;
  Answer cmd = Serve(h, MakeRequest("GET", "/api/v0/wireless/debug/pprof/cmdline"));
  // The command line includes the test program's own name.
  EXPECT_NE(cmd.body.find("router_test"), std::string::npos);
}

TEST(FormatDuration, AsGoPrintsIt) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    std::string want;
  };
  // Below a second one unit is used with trailing zeros trimmed (1500ns -> "1.5µs"). From a minute
  // up, units are compounded and keep zero seconds ("1m0s"), and a negative value gets a leading
  // minus.
  const std::vector<Case> cases = {
      {0, "0s"},           {999, "999ns"},          {1500, "1.5µs"},           {70417, "70.417µs"},
      {1500000, "1.5ms"},  {1000000000, "1s"},      {12500000000, "12.5s"},    {60000000000, "1m0s"},
      {123500000000, "2m3.5s"}, {3723000000000, "1h2m3s"}, {-1500000, "-1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::text::FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

TEST(Escaping, PathUnescapeAndQuery) {
  EXPECT_EQ(PathUnescape("library%2Fnginx:latest").value(), "library/nginx:latest");
  // Path unescaping leaves "+" alone; only QueryUnescape turns it into a space.
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
  EXPECT_EQ(PathUnescape("%zz").error().Message(), "invalid URL escape \"%zz\"");
  // A truncated escape is reported with what is left of it, "%2".
  EXPECT_EQ(PathUnescape("ab%2").error().Message(), "invalid URL escape \"%2\"");
  // The empty part between "&&" is skipped and "c" becomes a key with an empty value, so four
  // pairs remain; "+" in a value decodes to a space.
  auto q = ParseQuery("a=1&b=x%20y+z&a=2&&c");
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[1].second, "x y z");
  EXPECT_EQ(q[3].first, "c");
  EXPECT_EQ(QueryValue("a=1&b=2", "b"), "2");
  // The trailing slash is dropped along with the dot segments.
  EXPECT_EQ(CleanPath("/a/./b/../c//d/"), "/a/c/d");
  // ".." at the root stays at the root.
  EXPECT_EQ(CleanPath("/../.."), "/");
}

}  // namespace
}  // namespace common::http
