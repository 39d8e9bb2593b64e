// The request validator in front of Kavrin's routes under "/api/v0": every
// request is checked against the loaded API document before it reaches the
// routes, and refused with a plain-text answer that names the first failure.
//
// The checks, in order, each ending the validation on its first failure:
//   1. route lookup: the document's paths, those without parameters first,
//      then those with one, then two, each group in descending byte order,
//      prefixed with the server's path and matched against the escaped
//      request path; the first path that matches decides, so a method it
//      lacks is 405 "method not allowed" even when a later path would take
//      it; no match is 404 "no matching operation was found";
//   2. path parameters in the document's order (an integer parameter is read
//      with its base prefix, so "0x10" and octal "077" pass here and are
//      refused or read differently by the route's own binding);
//   3. the request body of operations that declare one: present, of a
//      declared content type, one JSON value, and valid against its schema
//      (keys of an object in ascending order, depth first, then the missing
//      required keys in the document's order).
// Refusals are 400 with the first line of the failure's text, or 500
// "error validating route: ..." when the document itself cannot be applied.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/error.hpp"
#include "kavrin/apidoc/swagger.hpp"

namespace kavrin {

// What the validator looks at.
struct ValidationInput {
  std::string_view method;        // "GET", as sent
  std::string_view escaped_path;  // the path as sent, still escaped, without the query
  // Only "Content-Type" is read: the value of the first such header (names
  // compare case-insensitively); absent when the request has none.
  std::optional<std::string_view> content_type;
  std::string_view body;
};

// The answer to a refused request: a plain-text answer with this status and
// text (the text without its trailing newline).
struct Refusal {
  int status = 0;
  std::string text;
  bool operator==(const Refusal&) const = default;
};

class RequestValidator {
 public:
  // Compiles the route table from the model's paths and servers. Fails when
  // the document's structure cannot be used (paths that are no object, a
  // pattern that is no regular expression).
  static common::Result<std::shared_ptr<const RequestValidator>> New(std::shared_ptr<const Swagger> swagger);

  // None when the request passes; the refusal otherwise. Safe to call from
  // many threads at once.
  std::optional<Refusal> Validate(const ValidationInput& in) const;

  struct Impl;

 private:
  RequestValidator() = default;
  std::shared_ptr<const Impl> impl_;
};

}  // namespace kavrin
