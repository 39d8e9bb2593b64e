// Reading JSON: Boost.JSON parses, and these helpers give the record decoders
// the same reading rules everywhere:
//   - a key is found exactly, or else by ASCII letter case (FindKey);
//   - JSON null counts as absent: the field keeps its zero value;
//   - numbers must fit the field's type exactly: an integer field takes only
//     an integer literal, so it refuses a fraction or an exponent (1.5, also
//     1.0 and 1e2), and anything out of its range (2^63 for int64, -1 for
//     uint64, 2^31 for int32); a float field refuses what overflows it;
//   - a wrong JSON type is an error that names the field and the type, e.g.
//     "json: cannot unmarshal string into field docker.memory of type int64".
//
// A record decoder reads like:
//   const auto& o = v.as_object();
//   if (auto e = ReadField(o, "memory", d.Memory, "docker.memory")) return e;
#pragma once

#include "common/core/error.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::json {

// The whole text must be one JSON value; white space may follow it.
common::Result<boost::json::value> Parse(std::string_view text);

// Reads only the first JSON value of text (after any leading white space);
// what follows it is not looked at. consumed, when given, receives the number
// of bytes read, so a caller can go on with the rest. Empty input (or only
// white space) fails with "EOF".
common::Result<boost::json::value> ParseFirst(std::string_view text,
                                              std::size_t* consumed = nullptr);

// The value of the exact key when present; otherwise the value of the first
// key that equals key ignoring ASCII letter case; nullptr when none.
const boost::json::value* FindKey(const boost::json::object& obj, std::string_view key);

// The JSON kind of v as error texts name it: "string", "number", "bool",
// "array", "object" or "null".
std::string_view KindName(const boost::json::value& v);

// "json: cannot unmarshal <kind of v> into field <field> of type <type>";
// without a field: "... into value of type <type>". For decoders of their own
// types (UUID, addresses) that meet a JSON value of the wrong kind.
common::Error TypeError(const boost::json::value& v, std::string_view field,
                        std::string_view type);

// Typed readers. field names the value in errors and may be empty. JSON null
// gives the zero value. Numbers are checked for their range and, for the
// integer types, for being written as integers.
common::Result<int64_t> GetInt64(const boost::json::value& v, std::string_view field = {});
common::Result<int32_t> GetInt32(const boost::json::value& v, std::string_view field = {});
common::Result<uint64_t> GetUint64(const boost::json::value& v, std::string_view field = {});
common::Result<double> GetDouble(const boost::json::value& v, std::string_view field = {});
common::Result<float> GetFloat(const boost::json::value& v, std::string_view field = {});
common::Result<bool> GetBool(const boost::json::value& v, std::string_view field = {});
common::Result<std::string> GetString(const boost::json::value& v, std::string_view field = {});
// A list of strings; null gives the empty list.
common::Result<std::vector<std::string>> GetStringList(const boost::json::value& v,
                                                       std::string_view field = {});
// An object whose values are strings; null gives the empty map.
common::Result<std::map<std::string, std::string>> GetStringMap(const boost::json::value& v,
                                                                std::string_view field = {});

// ReadField(obj, key, out, field): finds key with FindKey and reads it into
// out. An absent key or JSON null leaves out as it is (a decoder starts from a
// zero record, so the field keeps its zero value); for the optional, list and
// map forms null resets out to empty, as absent. On failure out is untouched
// and the error names field (the key itself when field is empty).
common::Error ReadField(const boost::json::object& obj, std::string_view key, bool& out,
                        std::string_view field = {});
common::Error ReadField(const boost::json::object& obj, std::string_view key, int32_t& out,
                        std::string_view field = {});
common::Error ReadField(const boost::json::object& obj, std::string_view key, int64_t& out,
                        std::string_view field = {});
common::Error ReadField(const boost::json::object& obj, std::string_view key, uint64_t& out,
                        std::string_view field = {});
common::Error ReadField(const boost::json::object& obj, std::string_view key, double& out,
                        std::string_view field = {});
common::Error ReadField(const boost::json::object& obj, std::string_view key, float& out,
                        std::string_view field = {});
common::Error ReadField(const boost::json::object& obj, std::string_view key, std::string& out,
                        std::string_view field = {});
common::Error ReadField(const boost::json::object& obj, std::string_view key,
                        std::optional<int64_t>& out, std::string_view field = {});
common::Error ReadField(const boost::json::object& obj, std::string_view key,
                        std::vector<std::string>& out, std::string_view field = {});
common::Error ReadField(const boost::json::object& obj, std::string_view key,
                        std::map<std::string, std::string>& out, std::string_view field = {});

}  // namespace common::json
