// Static files: an in-memory table (an embedded web bundle) or one file on
// disk.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/http/handler.hpp"

namespace common::http {

// Path relative to the table's root ("index.html", "css/site.css") -> bytes.
using FileTable = std::map<std::string, std::string, std::less<>>;

// Serves the table by Request::route_path (unescaped once, cleaned, so ".."
// cannot leave the root), for any method; HEAD gets no body. A directory
// request ("/", "/css/") serves its "index.html"; a directory named without
// the trailing slash is redirected (301) to it. Anything else answers 404
// "404 page not found". Single byte ranges are honoured.
Handler FileServer(std::shared_ptr<const FileTable> files);

// Serves the file at `path` on disk: content type from the name, modification
// time with If-Modified-Since, single byte ranges. A missing file answers 404
// "404 page not found", one that may not be read 403 "403 Forbidden".
void ServeFile(ResponseWriter& w, Request& r, const std::string& path);

// The content type by file extension: ".html" "text/html; charset=utf-8",
// ".js" "text/javascript; charset=utf-8", ".css" "text/css; charset=utf-8",
// ".png" "image/png", ".map" and ".json" "application/json", and a few more;
// empty when the extension is unknown.
std::string_view ContentTypeByExtension(std::string_view name);

// The content type of data with no known extension, from its first bytes:
// HTML, PNG, GIF, JPEG, PDF, gzip, else "text/plain; charset=utf-8" for text
// and "application/octet-stream" for anything binary.
std::string_view DetectContentType(std::string_view data);

}  // namespace common::http
