// Build-time generator of the embedded data (embedded.hpp):
//
//   kavrin_apidoc_embed document OUT.cpp openapi.json
//     checks that the document is one JSON value, compresses it with gzip
//     (no file name, modification time 0, so the output depends on the
//     document only), writes it in base64 and cuts it into texts of 80
//     characters;
//   kavrin_apidoc_embed bundle OUT.cpp package-lock.json PACKAGE_DIR NAME=PATH...
//     checks that the installed swagger-ui-dist is the one the lock file pins
//     and writes each file's bytes as string literals.
//
// The bundle is large (about 11 MB); octal-escaped string literals compile in
// well under a second, unlike brace-initialised byte arrays.
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/json/reader.hpp"
#include "common/text/base64.hpp"

namespace {

// Printed at the end of every error that a missing or mismatched npm install would cause, so each
// message names the same repair.
constexpr std::string_view kInstallHint =
    "run scripts/install-deps.sh (it runs npm ci in kavrin/apidoc/ui)";

// Reads the whole file in binary mode, so no line-ending translation alters the bytes that are
// compressed or embedded.
bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  // A read that stops at end of file still counts as success; a file that cannot be opened returns
  // false before `*out` is touched.
  return static_cast<bool>(in) || in.eof();
}

bool writeFile(const std::string& path, const std::string& data) {
  // The text goes to a sibling "<path>.tmp" first and is renamed over `path` only after a
  // successful flush, so a failed run never leaves a half-written OUT.cpp at `path`.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << data;
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Compresses the whole input in one deflate call at the highest level; `*out` receives exactly the
// gzip bytes.
bool gzip(std::string_view in, std::string* out) {
  z_stream z{};
  // windowBits 15 + 16: a gzip wrapper; zlib writes mtime 0 and no name.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  // deflateBound gives the worst-case compressed size, so one Z_FINISH call always has room to
  // finish; the extra 32 bytes are margin on top.
  out->resize(deflateBound(&z, in.size()) + 32);
  // zlib's `next_in` is not const, but deflate only reads the input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out->data());
  z.avail_out = static_cast<uInt>(out->size());
  // Z_STREAM_END means all input was consumed and the gzip trailer was written; any other code,
  // including Z_OK from a full output buffer, is reported as failure.
  int rc = deflate(&z, Z_FINISH);
  // Shrinks the buffer from the bound to the bytes actually written.
  out->resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

// The bytes as a run of string literals, 64 bytes to a line. Octal escapes
// always take three digits, so a digit that follows cannot join them.
void appendLiteral(std::string& out, std::string_view data) {
  // Each pass writes one line holding up to 64 input bytes; the literals on successive lines join
  // into one string when compiled.
  for (size_t i = 0; i < data.size(); i += 64) {
    out += "    \"";
    for (size_t k = i; k < data.size() && k < i + 64; ++k) {
      auto c = static_cast<unsigned char>(data[k]);
      // Printable ASCII stays as it is, except the quote and the backslash, which would end or
      // start an escape, and '?', which is escaped so that no trigraph sequence can form.
      if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
        out.push_back(static_cast<char>(c));
      } else {
        char esc[5];
        // The buffer of 5 holds a backslash, three octal digits and the terminator; for example,
        // byte 10 becomes "\012" and byte 0 becomes "\000".
        std::snprintf(esc, sizeof esc, "\\%03o", c);
        out += esc;
      }
    }
    out += "\"\n";
  }
}

// Shared opening of both generated files; each generator closes the namespace itself after its
// tables.
const char* kHeader =
    "// Generated at build time by kavrin_apidoc_embed; not to be edited or committed.\n"
    "#include \"kavrin/apidoc/embedded.hpp\"\n\n"
    "namespace kavrin::apidoc_detail {\n\n";

// Returns 0 on success and 1 on any failure, after printing the reason to stderr; the parse result
// is only checked and discarded, and the original bytes are what get compressed.
int makeDocument(const std::string& out_path, const std::string& doc_path) {
  std::string doc;
  if (!readFile(doc_path, &doc)) {
    std::cerr << "error: cannot read the API document " << doc_path << "\n";
    return 1;
  }
  if (auto parsed = common::json::Parse(doc); !parsed) {
    std::cerr << doc_path << ": not a JSON document: " << parsed.error().Message() << "\n";
    return 1;
  }
  std::string gz;
  if (!gzip(doc, &gz)) {
    std::cerr << "error: cannot compress the API document\n";
    return 1;
  }
  // Standard base64 of the gzip bytes; DecodeDocumentParts in swagger.cpp reverses these steps
  // after joining the parts.
  std::string b64 = common::text::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(gz.data()), gz.size()));
  std::string out = kHeader;
  out += "extern const char* const kSwaggerDocument[] = {\n";
  size_t count = 0;
  // Cuts the text into 80-character parts; for example, 161 characters give parts at 0, 80 and
  // 160, so count is 3 and the last part is one character.
  for (size_t i = 0; i < b64.size(); i += 80, ++count) {
    out += "    \"" + b64.substr(i, 80) + "\",\n";
  }
  out += "};\n";
  // The count is written beside the array because code including embedded.hpp sees only an array
  // of unknown bound.
  out += "extern const std::size_t kSwaggerDocumentCount = " + std::to_string(count) + ";\n\n";
  out += "}  // namespace kavrin::apidoc_detail\n";
  if (!writeFile(out_path, out)) {
    std::cerr << "error: cannot write " << out_path << "\n";
    return 1;
  }
  return 0;
}

// The version of swagger-ui-dist that the lock file pins, or empty.
std::string lockedVersion(const std::string& lock_path) {
  std::string text;
  if (!readFile(lock_path, &text)) return {};
  auto v = common::json::Parse(text);
  if (!v || !v->is_object()) return {};
  const auto* packages = v->as_object().if_contains("packages");
  if (packages == nullptr || !packages->is_object()) return {};
  // In the lock file's "packages" map, installed packages are keyed by their path below the
  // project, hence the "node_modules/" prefix.
  const auto* pkg = packages->as_object().if_contains("node_modules/swagger-ui-dist");
  if (pkg == nullptr || !pkg->is_object()) return {};
  const auto* ver = pkg->as_object().if_contains("version");
  if (ver == nullptr || !ver->is_string()) return {};
  return std::string(ver->as_string());
}

// The version named in the installed package's own package.json, or empty if the file is missing,
// is not JSON, or has no string "version".
std::string installedVersion(const std::string& package_dir) {
  std::string text;
  if (!readFile(package_dir + "/package.json", &text)) return {};
  auto v = common::json::Parse(text);
  if (!v || !v->is_object()) return {};
  const auto* ver = v->as_object().if_contains("version");
  if (ver == nullptr || !ver->is_string()) return {};
  return std::string(ver->as_string());
}

// Refuses to write anything unless the lock file's version and the installed version are both
// found and are equal; then each NAME=PATH entry becomes one static array plus one row of
// kUiFiles, in argument order.
int makeBundle(const std::string& out_path, const std::string& lock_path,
               const std::string& package_dir, const std::vector<std::string>& entries) {
  std::string locked = lockedVersion(lock_path);
  if (locked.empty()) {
    std::cerr << "error: " << lock_path << " does not pin swagger-ui-dist\n";
    return 1;
  }
  std::string installed = installedVersion(package_dir);
  if (installed.empty()) {
    std::cerr << "error: the API browser bundle (npm package swagger-ui-dist " << locked
              << ") is not installed in " << package_dir << "; " << kInstallHint << "\n";
    return 1;
  }
  if (installed != locked) {
    std::cerr << "error: swagger-ui-dist " << installed << " is installed in " << package_dir
              << " but the lock file pins " << locked
              << "; remove kavrin/apidoc/ui/node_modules and " << kInstallHint << "\n";
    return 1;
  }
  std::string out = kHeader;
  std::string table = "extern const EmbeddedFile kUiFiles[] = {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    // The split is at the first '=', so a PATH may itself contain '='.
    size_t eq = entries[i].find('=');
    if (eq == std::string::npos) {
      std::cerr << "error: bundle entry without NAME=PATH: " << entries[i] << "\n";
      return 1;
    }
    std::string name = entries[i].substr(0, eq);
    std::string path = entries[i].substr(eq + 1);
    std::string data;
    if (!readFile(path, &data)) {
      std::cerr << "error: cannot read " << path << " of the API browser bundle; " << kInstallHint
                << "\n";
      return 1;
    }
    std::string var = "kFile" + std::to_string(i);
    out += "// " + name + "\n";
    // The array is one longer than the file for the literal's terminating NUL; for example, a
    // 3-byte file gives `kFile0[4]`.
    out += "static const char " + var + "[" + std::to_string(data.size() + 1) + "] =\n";
    appendLiteral(out, data);
    // An empty file produces no literal lines, so an explicit "" keeps the initialiser well
    // formed, with array size 1.
    if (data.empty()) out += "    \"\"\n";
    out += ";\n\n";
    // The recorded size excludes the added NUL, so consumers take exactly the file's bytes.
    table += "    {\"" + name + "\", " + var + ", " + std::to_string(data.size()) + "},\n";
  }
  table += "};\n";
  out += table;
  // The count equals the number of entries because every entry either adds one row or aborts the
  // run.
  out += "extern const std::size_t kUiFileCount = " + std::to_string(entries.size()) + ";\n\n";
  out += "}  // namespace kavrin::apidoc_detail\n";
  if (!writeFile(out_path, out)) {
    std::cerr << "error: cannot write " << out_path << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

// Exit code 2 means wrong usage, 1 means a failed generation, and 0 means success.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "document") return makeDocument(args[1], args[2]);
  // Every argument after PACKAGE_DIR is a bundle entry.
  if (args.size() >= 4 && args[0] == "bundle") {
    return makeBundle(args[1], args[2], args[3], {args.begin() + 4, args.end()});
  }
  std::cerr << "usage: kavrin_apidoc_embed document OUT.cpp DOCUMENT.json\n"
               "       kavrin_apidoc_embed bundle OUT.cpp package-lock.json PACKAGE_DIR NAME=PATH...\n";
  return 2;
}
