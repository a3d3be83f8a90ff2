/*
 * Turns a Record table into the JSON Schema shown to clients and checks incoming values against
 * the same table. SchemaOf and CheckValue both recurse through Field::Of, so nested objects and
 * array elements follow the same rules as the top level. Checking stops at the first problem and
 * returns its text. A new Kind needs a case in typeName, withArticle and checkField.
 */
#include "internal/mcpserver/schema.h"

#include <cmath>

#include "internal/base/text.h"

namespace davevizida::mcpserver {

namespace {

// The switch has no default label, so compilers that check enum switches can point out a missing
// kind.
const char* typeName(Kind kind) {
  switch (kind) {
    case Kind::kString:
      return "string";
    case Kind::kBoolean:
      return "boolean";
    case Kind::kInteger:
      return "integer";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "null";
}

// Wording for error texts, as in: "recursive" must be true or false.
const char* withArticle(Kind kind) {
  switch (kind) {
    case Kind::kString:
      return "a string";
    case Kind::kBoolean:
      return "true or false";
    case Kind::kInteger:
      return "an integer";
    case Kind::kArray:
      return "an array";
    case Kind::kObject:
      return "an object";
  }
  return "null";
}

// 3 and 3.0 pass, 3.5 does not. Infinity equals its own truncation, hence the separate isfinite
// test.
bool isInteger(const base::Json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::trunc(d) == d;
}

// An explicit null fits no kind, so even an optional member must be left out rather than sent as
// null.
base::Error checkField(const base::Json& v, const Field& field, const std::string& where) {
  bool fits = false;
  switch (field.Type) {
    case Kind::kString:
      fits = v.is_string();
      break;
    case Kind::kBoolean:
      fits = v.is_boolean();
      break;
    case Kind::kInteger:
      fits = isInteger(v);
      break;
    case Kind::kArray:
      fits = v.is_array();
      break;
    case Kind::kObject:
      fits = v.is_object();
      break;
  }
  if (!fits) return base::Newf("{} must be {}", base::Quote(where), withArticle(field.Type));
  if (field.Of == nullptr) return {};
  if (field.Type == Kind::kObject) return CheckValue(v, *field.Of);
  if (field.Type == Kind::kArray) {
    for (size_t i = 0; i < v.size(); ++i) {
      // Tested here because CheckValue's own message for a non-object speaks of the arguments as a
      // whole.
      if (!v[i].is_object())
        return base::Newf("{} must be an object", base::Quote(fmt::format("{}[{}]", where, i)));
      // The inner error names just the member, so the position is put in front of it, such as
      // entries[2].
      if (base::Error err = CheckValue(v[i], *field.Of))
        return base::Wrapf(err, "{}: {}", base::Quote(fmt::format("{}[{}]", where, i)), err);
    }
  }
  return {};
}

}  // namespace

base::Json SchemaOf(const Record& record) {
  base::Json schema = base::Json::object();
  schema["type"] = "object";
  base::Json properties = base::Json::object();
  base::Json required = base::Json::array();
  for (const Field& f : record.Fields) {
    base::Json p = base::Json::object();
    // A nested object's schema already carries its "type"; the description is added to it
    // afterwards.
    if (f.Type == Kind::kObject && f.Of != nullptr) {
      p = SchemaOf(*f.Of);
    } else {
      p["type"] = typeName(f.Type);
      if (f.Type == Kind::kArray && f.Of != nullptr) p["items"] = SchemaOf(*f.Of);
    }
    if (!f.Description.empty()) p["description"] = f.Description;
    properties[f.Key] = std::move(p);
    // For readRecord this yields ["path"], as "max_bytes" is optional.
    if (!f.Optional) required.push_back(f.Key);
  }
  schema["properties"] = std::move(properties);
  if (!required.empty()) schema["required"] = std::move(required);
  // Announces what CheckValue enforces by refusing unknown members.
  schema["additionalProperties"] = false;
  return schema;
}

// Unknown members are reported before missing ones, so a misspelt required key is named as the
// client wrote it.
base::Error CheckValue(const base::Json& value, const Record& record) {
  if (!value.is_object()) return base::New("the arguments must be a JSON object");
  for (const auto& [key, v] : value.items()) {
    bool known = false;
    for (const Field& f : record.Fields) {
      if (f.Key != key) continue;
      known = true;
      if (base::Error err = checkField(v, f, key)) return err;
    }
    if (!known) return base::Newf("unknown argument {}", base::Quote(key));
  }
  for (const Field& f : record.Fields) {
    if (!f.Optional && !value.contains(f.Key))
      return base::Newf("missing argument {}", base::Quote(f.Key));
  }
  return {};
}

}  // namespace davevizida::mcpserver
