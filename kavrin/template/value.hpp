// The values that template actions reach, and how they print.
//
// A template sees a record as the node definitions' original language shows
// it: fields by name in field order, an embedded record whose fields are
// promoted, lists, string tables, and optional fields as pointers (absent is
// nil, present is the value itself). Values are plain copies, made once per
// execution, so that an action never reaches the live record.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kavrin/api/types.hpp"

namespace kavrin::tmpl {

struct Value {
  enum class Kind { Invalid, Nil, Bool, Int, Float, String, Text, List, Map, Record };
  Kind kind = Kind::Invalid;  // Invalid: a table entry that does not exist
  std::string type;           // for error texts: "string", "[]Device", "*VNC"
  bool b = false;
  int64_t i = 0;
  double f = 0;
  int bits = 64;  // of a Float
  std::string s;  // String, and Text (a value printed by its text form: UUID, addresses)
  // List elements; Map values (keys ascending); Record fields.
  std::vector<Value> items;
  std::vector<std::string> keys;  // Map keys; Record field names
  std::vector<bool> embedded;     // Record: the field's own fields are promoted

  // Adds a field to a Record.
  void AddField(std::string name, Value v, bool promoted = false);
};

Value StringValue(std::string s);
// A value printed by its text form, with the type its errors name.
Value TextValue(std::string s, std::string type);
Value BoolValue(bool b);
Value IntValue(int64_t n, std::string type = "int64");
// An empty record of `type` ("*Orrerycontainer"); fields come by AddField.
Value RecordValue(std::string type);

// The node definition's records as templates see them, by the field names
// of their VisitFields.
Value ValueOf(const Container& c);

// The original language's default print form: "<no value>", "<nil>",
// "[a b]", "{1 2}", "map[k:v]", numbers in their shortest form.
std::string Print(const Value& v);

}  // namespace kavrin::tmpl
