// The replies of the simulator's HTTP API.
//
// Two forms: a bare JSON value (the successful reads of the MAC registry, the
// path-loss model and the queries), and the reply record `JSONdata`
// {"text","code"} for every refusal and for the update's success, "code"
// always equal to the HTTP status. Both are encoded completely before
// anything is written, so a value that cannot be encoded (a NaN) gives a
// plain-text 500 and never a partial body.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/http/handler.hpp"
#include "common/json/writer.hpp"

namespace zephrin::api {

// Writes one JSON value.
using Encoder = std::function<void(common::json::Writer&)>;

// {"data"?, "text", "code"}; "data" is left out while `Data` is empty (no
// handler fills it today).
struct JSONdata {
  Encoder Data;
  std::string Text;
  int64_t Code = 0;
  void WriteJSON(common::json::Writer& w) const;
};

// "Content-Type" "application/json", the status, the value's JSON text and
// one newline. A value that cannot be encoded logs ERROR "json encode" (with
// "err") through the structured logger and answers 500 with the error's text
// as plain text.
void WriteJSONData(common::http::ResponseWriter& w, int status, const Encoder& value);
void WriteJSONData(common::http::ResponseWriter& w, int status, const JSONdata& reply);

// A successful read encoded straight into the response: 200 and the value's
// JSON text with one newline. When the value cannot be encoded, `failed`
// gets the error (for the handler's own log line) and the answer is 500 with
// the plain text `failureBody`.
void WriteJSONOr500(common::http::ResponseWriter& w, const Encoder& value, std::string_view failureBody,
                    const std::function<void(const common::Error&)>& failed = nullptr);

}  // namespace zephrin::api
