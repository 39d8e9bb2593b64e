/*
 * Encodes each JSON reply fully into a buffer, and only then sets "Content-Type", the status and
 * the body. An encoding error, checked after the whole value is written, therefore becomes a
 * plain-text 500 instead of a partial reply. `WriteJSONData` serves any status and logs through
 * the structured logger. `WriteJSONOr500` answers 200 and leaves the log line and failure text to
 * the caller.
 */
#include "zephrin/api/reply.hpp"

#include "common/log/log.hpp"

namespace zephrin::api {

namespace {

void writeJSON(common::http::ResponseWriter& w, int status, std::string text) {
  // The trailing newline is added after encoding, so it never enters the JSON text itself.
  text.push_back('\n');
  w.Header().set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(text);
}

}  // namespace

void JSONdata::WriteJSON(common::json::Writer& w) const {
  w.BeginObject();
  if (Data) {
    w.Key("data");
    Data(w);
  }
  w.Member("text", Text);
  w.Member("code", Code);
  w.EndObject();
}

void WriteJSONData(common::http::ResponseWriter& w, int status, const Encoder& value) {
  common::json::Writer jw;
  value(jw);
  // The error is checked only after the whole value has been written, so nothing reaches the
  // response before it is known to be complete.
  if (auto err = jw.Err()) {
    common::log::Default().Error("json encode", {{"err", err}});
    common::http::PlainText(w, 500, err.Message());
    return;
  }
  writeJSON(w, status, jw.Take());
}

void WriteJSONData(common::http::ResponseWriter& w, int status, const JSONdata& reply) {
  WriteJSONData(w, status, [&reply](common::json::Writer& jw) { reply.WriteJSON(jw); });
}

void WriteJSONOr500(common::http::ResponseWriter& w, const Encoder& value, std::string_view failureBody,
                    const std::function<void(const common::Error&)>& failed) {
  common::json::Writer jw;
  value(jw);
  if (auto err = jw.Err()) {
    if (failed) failed(err);
    common::http::PlainText(w, 500, failureBody);
    return;
  }
  writeJSON(w, 200, jw.Take());
}

}  // namespace zephrin::api
