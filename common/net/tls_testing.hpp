// Throwaway certificates for tests of TLS clients, made with the openssl
// program: two authorities ("ca" and "other-ca", nobody trusts the second)
// and server certificates signed by either. Files: <name>.pem and
// <name>-key.pem in the given directory.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace common::net::testing {

struct TestLeaf {
  std::string name;
  std::string ca;   // "ca" or "other-ca"
  std::string ext;  // one extension line, e.g. "subjectAltName=DNS:localhost,IP:127.0.0.1"
};

// The usual set: "localhost" (DNS:localhost and IP:127.0.0.1), "dnsonly"
// (DNS:localhost alone), "wrongname" (DNS:elsewhere.example), all of "ca",
// and "stranger" (both names) of "other-ca".
inline std::vector<TestLeaf> DefaultLeaves() {
  return {{"localhost", "ca", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
          {"dnsonly", "ca", "subjectAltName=DNS:localhost"},
          {"wrongname", "ca", "subjectAltName=DNS:elsewhere.example"},
          {"stranger", "other-ca", "subjectAltName=DNS:localhost,IP:127.0.0.1"}};
}

// Writes both authorities and `leaves` into `dir`; false when openssl failed.
inline bool MakeTestCertificates(const std::string& dir,
                                 const std::vector<TestLeaf>& leaves = DefaultLeaves()) {
  std::string script = "set -e\ncd '" + dir + "'\n" + R"(
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
ca() { key "$1-key.pem"; openssl req -x509 -new -key "$1-key.pem" -out "$1.pem" -days 2 -subj "/CN=$1"; }
leaf() {
  key "$1-key.pem"
  openssl req -new -key "$1-key.pem" -out "$1.csr" -subj "/CN=$1"
  printf '%s\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2-key.pem" -CAcreateserial -out "$1.pem" -days 2 -extfile "$1.ext" 2>/dev/null
}
ca ca
ca other-ca
)";
  for (const auto& l : leaves) script += "leaf '" + l.name + "' '" + l.ca + "' '" + l.ext + "'\n";
  std::string quoted;
  for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return std::system(("bash -c '" + quoted + "' >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace common::net::testing
