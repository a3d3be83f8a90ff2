// The shapes of the records a tool takes and gives: the JSON Schema each
// tool publishes is generated from them, and a call's arguments are checked
// against them before its handler runs, so that what is announced and what
// is accepted cannot drift apart.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace davevizida::mcpserver {

enum class Kind { kString, kBoolean, kInteger, kArray, kObject };

struct Record;

// One member of a record.
struct Field {
  std::string Key{};
  Kind Type = Kind::kString;
  std::string Description{};  // empty: none published
  // Left out of the JSON when empty, and so not required.
  bool Optional = false;
  // The record of an object, or of an array's elements.
  const Record* Of = nullptr;
};

// A JSON object with exactly these members, in this order.
struct Record {
  std::vector<Field> Fields;
};

// {"type":"object","properties":{...},"required":[...],"additionalProperties":false};
// "required" lists the members not marked optional and is left out when
// there are none.
base::Json SchemaOf(const Record& record);

// Whether value fits the record: an object, no member the record lacks,
// every required member present, each of its type (an integer may be
// written with a fraction of zero). The error text names the member.
base::Error CheckValue(const base::Json& value, const Record& record);

}  // namespace davevizida::mcpserver
