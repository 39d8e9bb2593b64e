/*
 * Implements the middleware. Each factory returns a function that wraps the next handler in a
 * closure. RequestLog stores a shared RequestLogEntry in Request::values under a fixed key, and
 * hands it to its sink after the chain returns or throws. Recoverer, placed below it, looks up
 * that key to attach the fault to the entry instead of reporting the fault itself. AccessLog
 * writes its line after the chain. StripPrefix rewrites the request's paths only while its handler
 * runs. NoCache sets headers before the chain, so a handler can still replace them.
 */
#include "common/http/middleware.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "common/text/duration_text.hpp"

namespace common::http {

namespace bhttp = boost::beast::http;

namespace {

// Where the request log keeps its entry for the fault recovery below it.
constexpr std::string_view kLogEntryKey = "common.http.log_entry";

// One process-wide counter shared by every RequestID wrapper. Relaxed ordering is enough because
// fetch_add alone makes each number unique.
std::atomic<uint64_t> g_request_counter{0};

std::string MakePrefix() {
  char host[256] = {};
  // The buffer is zeroed and one byte is held back, so a truncated host name stays terminated. A
  // failing or empty name becomes "localhost".
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "localhost");
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string rnd;
  // Ten characters drawn from the 62-character alphabet; the -1 excludes the array's terminating
  // NUL.
  for (int i = 0; i < 10; ++i) rnd.push_back(kAlphabet[rd() % (sizeof kAlphabet - 1)]);
  return fmt::format("{}/{}", host, rnd);
}

}  // namespace

const std::string& RequestIDPrefix() {
  // A function-local static, so the prefix is built once, on first use, with initialization that
  // is thread-safe.
  static const std::string prefix = MakePrefix();
  return prefix;
}

Middleware RequestID() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      std::string id = r.Header("X-Request-Id");
      if (id.empty()) {
        uint64_t n = g_request_counter.fetch_add(1, std::memory_order_relaxed) + 1;
        // Counter value 42 gives "<prefix>-000042"; the width of six only pads, so larger numbers
        // grow longer.
        id = fmt::format("{}-{:06d}", RequestIDPrefix(), n);
      }
      r.request_id = std::move(id);
      next(w, r);
    };
  };
}

Middleware RequestLog(std::function<void(const RequestLogEntry&)> sink) {
  // Every handler this middleware produces shares one sink object instead of copying the function.
  auto shared_sink = std::make_shared<std::function<void(const RequestLogEntry&)>>(std::move(sink));
  return [shared_sink](Handler next) -> Handler {
    return [shared_sink, next = std::move(next)](ResponseWriter& w, Request& r) {
      // The entry is shared because Recoverer, further down the chain, reaches it through
      // r.values.
      auto entry = std::make_shared<RequestLogEntry>();
      entry->method = r.method;
      entry->path = r.raw_path;
      entry->query = r.query;
      entry->proto = r.proto;
      entry->host = r.host;
      entry->remote_addr = r.remote_addr;
      entry->request_id = r.request_id;
      // The request fields are copied before the chain runs, while the paths are still the ones
      // that arrived.
      entry->request_headers = r.headers;
      // The observer may outlive this frame (an outer layer can still write),
      // so it shares the buffer instead of pointing into the stack.
      auto body = std::make_shared<std::string>();
      w.OnWrite([body](std::string_view d) {
        // At most 512 bytes are kept in total. With 500 already buffered, a 100-byte write adds
        // only 12.
        if (body->size() < 512) body->append(d.substr(0, 512 - body->size()));
      });
      r.values[std::string(kLogEntryKey)] = entry;
      auto start = std::chrono::steady_clock::now();
      // Captures by reference; it is only called inside this frame.
      auto finish = [&] {
        entry->duration = std::chrono::steady_clock::now() - start;
        entry->status = w.Status();
        // Status 0 means the handler wrote nothing, which counts as 200. A faulted or hijacked
        // request keeps 0.
        if (entry->status == 0 && !entry->faulted && !w.IsHijacked()) entry->status = 200;
        entry->bytes = w.BytesWritten();
        // Logs the headers actually sent once they went out, otherwise the pending ones.
        entry->response_headers = w.HeaderWritten() ? w.SentHeader() : w.Header();
        if (entry->status >= 400) entry->body = *body;
        (*shared_sink)(*entry);
      };
      try {
        next(w, r);
      } catch (...) {
        entry->faulted = true;
        finish();
        // The entry is handed on first, then the exception continues to the outer layers.
        throw;
      }
      finish();
    };
  };
}

Middleware Recoverer(std::function<void(const Request&, std::string_view)> report) {
  auto shared_report = std::make_shared<std::function<void(const Request&, std::string_view)>>(std::move(report));
  return [shared_report](Handler next) -> Handler {
    return [shared_report, next = std::move(next)](ResponseWriter& w, Request& r) {
      std::string fault;
      try {
        next(w, r);
        // Nothing was thrown, so none of the fault handling below applies.
        return;
      } catch (const AbortHandler&) {
        // AbortHandler must reach the server so that it closes the connection.
        throw;
      } catch (const std::exception& e) {
        fault = e.what();
      } catch (...) {
        fault = "unknown exception";
      }
      // An entry exists only when a RequestLog runs above. Then the fault is recorded there and
      // logged once by that layer.
      auto* entry = r.Value<std::shared_ptr<RequestLogEntry>>(kLogEntryKey);
      if (entry && *entry) {
        (*entry)->faulted = true;
        (*entry)->fault = fault;
      } else if (*shared_report) {
        (*shared_report)(r, fault);
      } else {
        std::string line = fmt::format("http: panic serving {} {} for {}: {}\n", r.method, r.target, r.remote_addr, fault);
        std::fwrite(line.data(), 1, line.size(), stderr);
      }
      // An upgraded or hijacked connection may no longer speak HTTP, so no status is written to
      // it.
      if (r.Header("Connection") != "Upgrade" && !w.IsHijacked()) w.WriteHeader(500);
    };
  };
}

namespace {

struct Colors {
  bool on;
  // Appends the reset sequence only when colour is on, so plain output carries no escape codes.
  std::string Wrap(const char* code, std::string_view text) const {
    if (!on) return std::string(text);
    return fmt::format("{}{}\033[0m", code, text);
  }
};

constexpr const char* kNYellow = "\033[33m";
constexpr const char* kNCyan = "\033[36m";
constexpr const char* kNGreen = "\033[32m";
constexpr const char* kNRed = "\033[31m";
constexpr const char* kBMagenta = "\033[35;1m";
constexpr const char* kBBlue = "\033[34;1m";
constexpr const char* kBGreen = "\033[32;1m";
constexpr const char* kBCyan = "\033[36;1m";
constexpr const char* kBYellow = "\033[33;1m";
constexpr const char* kBRed = "\033[31;1m";

std::string LocalStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace

Middleware AccessLog(std::FILE* out, Color color) {
  // Auto is decided once, when the middleware is built, from whether `out`'s descriptor is a
  // terminal.
  bool use_color = color == Color::Always || (color == Color::Auto && ::isatty(::fileno(out)));
  return [out, use_color](Handler next) -> Handler {
    return [out, use_color, next = std::move(next)](ResponseWriter& w, Request& r) {
      auto start = std::chrono::steady_clock::now();
      auto write_line = [&] {
        auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        Colors c{use_color};
        // A handler that wrote no status is shown as 200.
        int status = w.Status() == 0 ? 200 : w.Status();
        std::string line = LocalStamp() + " ";
        if (!r.request_id.empty()) line += c.Wrap(kNYellow, fmt::format("[{}] ", r.request_id));
        line += c.Wrap(kNCyan, "\"");
        line += c.Wrap(kBMagenta, r.method + " ");
        line += c.Wrap(kNCyan, fmt::format("{}://{}{} {}\" ", r.tls ? "https" : "http", r.host, r.target, r.proto));
        line += "from " + r.remote_addr + " - ";
        // Colour by status class: 302 is bold cyan, 404 bold yellow, 503 bold red.
        const char* sc = status < 200 ? kBBlue : status < 300 ? kBGreen : status < 400 ? kBCyan : status < 500 ? kBYellow : kBRed;
        line += c.Wrap(sc, fmt::format("{:03d}", status));
        line += c.Wrap(kBBlue, fmt::format(" {}B", w.BytesWritten()));
        line += " in ";
        // Under 500 ms is green, under 5 s yellow, anything slower red.
        const char* tc = elapsed < std::chrono::milliseconds(500) ? kNGreen : elapsed < std::chrono::seconds(5) ? kNYellow : kNRed;
        line += c.Wrap(tc, common::text::FormatDuration(elapsed));
        line += "\n";
        // The line goes out in a single fwrite and is flushed at once.
        std::fwrite(line.data(), 1, line.size(), out);
        std::fflush(out);
      };
      try {
        next(w, r);
      } catch (...) {
        write_line();
        throw;
      }
      write_line();
    };
  };
}

Handler StripPrefix(std::string prefix, Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, Request& r) {
    // Prefix "/static" with raw path "/static/a.css" leaves "/a.css"; "/other" gets 404.
    if (r.raw_path.compare(0, prefix.size(), prefix) != 0) {
      NotFound(w, r);
      return;
    }
    std::string saved_raw = r.raw_path, saved_target = r.target, saved_route = r.route_path;
    r.raw_path = r.raw_path.substr(prefix.size());
    // The target is rebuilt from the shortened path and the unchanged query.
    r.target = r.query.empty() ? r.raw_path : r.raw_path + "?" + r.query;
    // route_path is cut only when it carries the prefix; otherwise it falls back to the shortened
    // raw path.
    if (!r.route_path.empty() && r.route_path.compare(0, prefix.size(), prefix) == 0) {
      r.route_path = r.route_path.substr(prefix.size());
    } else {
      r.route_path = r.raw_path;
    }
    h(w, r);
    // Outer layers such as AccessLog read r.target after this returns, so they see the original
    // values again.
    r.raw_path = std::move(saved_raw);
    r.target = std::move(saved_target);
    r.route_path = std::move(saved_route);
  };
}

// The headers are set before the chain, so a handler can still override them. "Expires" lies in
// the past.
Middleware NoCache() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      Fields& h = w.Header();
      h.set("Expires", "Thu, 01 Jan 1970 00:00:00 UTC");
      h.set("Cache-Control", "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
      h.set("Pragma", "no-cache");
      h.set("X-Accel-Expires", "0");
      next(w, r);
    };
  };
}

}  // namespace common::http
