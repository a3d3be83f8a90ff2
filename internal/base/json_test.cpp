/*
 * Pins the JSON layer's texts and refusals, byte for byte where the text matters. A table of Go's
 * outputs, loaded from a test data file, drives the broad comparison of writing and parsing;
 * hand-written cases then cover number edges, nesting depth and error wording. The reader tests
 * feed small documents through a record with non-zero defaults, so a field that was skipped can be
 * told from one that was set. The last test uses the tree-based reader as the reference for the
 * streaming list decoder, running both over the same documents.
 */
#include "internal/base/json.h"
#include "internal/base/json_list.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testkit/matchers.h"

namespace davevizida::base {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Go's outputs for awkward values, generated once by testdata/jsongen.
struct GoCase {
  // Selects how the row is checked and what its fields mean. "S" holds a string and its JSON text,
  // "F" a double's bits and its text, "D" a document with its compact and indented forms, "P" an
  // input with either its compact form or an expected refusal.
  std::string kind;
  // Used only in the failure trace, to find the row in the table.
  std::string name;
  std::vector<std::string> fields;  // decoded
  std::string err;                  // "ERR" in the last field
};

// Takes two digits at a time, so "6162" gives "ab". An odd last digit is dropped by the loop
// bound, and a pair that does not start with a hex digit makes stoi throw. Hex lets a table cell
// hold tabs, newlines and invalid UTF-8 without upsetting the split into lines and columns.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Turns the table's non-comment lines into cases. A file that cannot be opened gives an empty list
// rather than an error here; the row counts at the end of the test that uses it turn that into a
// failure.
std::vector<GoCase> LoadGoCases() {
  std::ifstream in(DZ_TESTDATA_DIR "/json_go_cases.tsv");
  std::vector<GoCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::stringstream ss(line);
    // getline yields no column for empty text after the last tab: "P", tab, "x", tab gives two
    // columns, not three. A row whose only field is empty therefore ends up with no fields at all,
    // which the "P" branch of the test allows for.
    for (std::string col; std::getline(ss, col, '\t');) cols.push_back(col);
    GoCase c;
    // at() throws on a row with fewer than two columns, so a malformed row stops the test instead
    // of being skipped.
    c.kind = cols.at(0);
    c.name = cols.at(1);
    for (size_t i = 2; i < cols.size(); ++i) {
      // Must be tested before the hex decoding. The letter R is no hex digit, so the marker cannot
      // be mistaken for encoded data.
      if (cols[i] == "ERR") {
        c.err = "ERR";
      } else if (c.kind == "F" && i == 2) {
        c.fields.push_back(cols[i]);  // float bits stay hex
      } else {
        c.fields.push_back(FromHex(cols[i]));
      }
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// Rebuilds a double from its bit pattern, so "3ff0000000000000" gives 1.0. Going through the bits
// keeps the sign of zero and the last digit exact, which a decimal cell would leave to the reading
// side. The copy by memcpy avoids the undefined behaviour of a pointer cast.
double FromBits(const std::string& hex) {
  uint64_t bits = std::stoull(hex, nullptr, 16);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Runs the table row by row, branching on the kind. An ASSERT that fails leaves the whole test, so
// later rows are then not checked; the EXPECT lines let it go on.
TEST(JsonGoCases, MarshalAndParseMatchGo) {
  std::vector<GoCase> cases = LoadGoCases();
  std::map<std::string, int> perKind;
  for (const GoCase& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.name);
    // Counted before the row is checked, for the minimum counts after the loop.
    ++perKind[c.kind];
    if (c.kind == "S") {
      EXPECT_EQ(Marshal(Json(c.fields.at(0))), c.fields.at(1));
      // A key is escaped as a value is.
      Json obj = Json::object();
      obj[c.fields.at(0)] = 1;
      EXPECT_EQ(Marshal(obj), "{" + c.fields.at(1) + ":1}");
    } else if (c.kind == "F") {
      EXPECT_EQ(Marshal(Json(FromBits(c.fields.at(0)))), c.fields.at(1));
    } else if (c.kind == "D") {
      Result<Json> doc = ParseJson(c.fields.at(0));
      ASSERT_TRUE(doc.has_value()) << doc.error().Text();
      EXPECT_EQ(Marshal(*doc), c.fields.at(1));
      EXPECT_EQ(MarshalIndentNoNewline(*doc), c.fields.at(2));
      EXPECT_EQ(MarshalIndent(*doc), c.fields.at(2) + "\n");
    } else if (c.kind == "P") {
      // An empty input arrives as a row without fields, so it is supplied here as "".
      Result<Json> doc = ParseJson(c.fields.empty() ? "" : c.fields.at(0));
      if (c.err == "ERR") {
        ASSERT_FALSE(doc.has_value()) << Marshal(*doc);
        // A refusal must carry this layer's own prefix, and the next line makes sure the library's
        // exception name does not leak into the text.
        EXPECT_THAT(doc.error().Text(), StartsWith("json: "));
        EXPECT_THAT(doc.error().Text(), ::testing::Not(HasSubstr("json.exception")));
      } else {
        ASSERT_TRUE(doc.has_value()) << doc.error().Text();
        EXPECT_EQ(Marshal(*doc), c.fields.at(1));
      }
    } else {
      ADD_FAILURE() << "unknown kind";
    }
  }
  // The table was found and read whole.
  EXPECT_GT(perKind["S"], 10);
  // operator[] creates a missing kind with count 0, so a kind that vanished from the table fails
  // here instead of passing unnoticed.
  EXPECT_GT(perKind["F"], 100);
  EXPECT_GT(perKind["D"], 5);
  EXPECT_GT(perKind["P"], 20);
}

// The keys are deliberately not in alphabetical order: a container that sorts its keys would write
// "alpha" first. The same value is then written in both forms, so the two writers are held to one
// order.
TEST(JsonMarshal, KeepsMemberOrderAsSet) {
  // Starts as null and becomes an object at the first assignment by key.
  Json obj;
  obj["zeta"] = 1;
  obj["alpha"] = Json::array({2, 3});
  obj["mid"] = Json::object({{"y", true}, {"b", nullptr}});
  EXPECT_EQ(Marshal(obj), R"({"zeta":1,"alpha":[2,3],"mid":{"y":true,"b":null}})");
  EXPECT_EQ(MarshalIndent(obj), R"({
  "zeta": 1,
  "alpha": [
    2,
    3
  ],
  "mid": {
    "y": true,
    "b": null
  }
}
)");
}

// Covers both ends of int64, the top of uint64, and 9007199254740993, which is 2^53 + 1. A double
// cannot hold that last value: a writer that went through one would print 9007199254740992.
TEST(JsonMarshal, IntegersAreExact) {
  Json arr = Json::array({std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                          std::numeric_limits<uint64_t>::max(), int64_t{9007199254740993}});
  EXPECT_EQ(Marshal(arr),
            "[-9223372036854775808,9223372036854775807,18446744073709551615,9007199254740993]");
}

// JSON has no literal for NaN or infinity, so null stands in and the output stays parseable, as
// the last line checks.
TEST(JsonMarshal, NonFiniteFloatsBecomeNull) {
  Json obj;
  obj["nan"] = std::nan("");
  obj["inf"] = std::numeric_limits<double>::infinity();
  obj["ninf"] = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(Marshal(obj), R"({"nan":null,"inf":null,"ninf":null})");
  EXPECT_TRUE(ParseJson(Marshal(obj)).has_value());
}

// One parse and write gives the same text again; the float -0 is where
// nlohmann's reading ("-0" as the integer 0) broke that.
TEST(JsonMarshal, NegativeZeroWritesBackTheSame) {
  EXPECT_EQ(Marshal(Json(-0.0)), "-0");
  // The inputs put the minus sign at the top level, in a list, in an object, before an exponent
  // and inside a string. The first write may change the spelling; what must hold is that parsing
  // and writing that result changes nothing more.
  for (std::string_view text : {"-0", "[-0,0,-0.5,1e-0,-0e1,{\"a\":-0}]", R"({"s":"-0"})"}) {
    Result<Json> first = ParseJson(text);
    ASSERT_TRUE(first.has_value()) << text << " " << first.error().Text();
    const std::string once = Marshal(*first);
    Result<Json> second = ParseJson(once);
    ASSERT_TRUE(second.has_value()) << once << " " << second.error().Text();
    EXPECT_EQ(Marshal(*second), once) << text;
  }
  EXPECT_EQ(Marshal(ParseJson("[-0,{\"a\":-0}]").value_or(Json())), R"([-0,{"a":-0}])");
  // Go reads "-0" into an integer as 0.
  Result<Json> doc = ParseJson(R"({"n":-0})");
  ASSERT_TRUE(doc.has_value());
  // Starts at 7 so that a read which left the field alone would not pass for a zero.
  int64_t n = 7;
  EXPECT_OK(JsonReader(*doc).Get("n", n).Err());
  EXPECT_EQ(n, 0);
}

TEST(JsonMarshal, BinaryIsBase64AsGoWritesBytes) {
  // The lengths 0 to 3 go through the padding cases: none for empty input, "==" for one byte, "="
  // for two, none for three. The last value needs "/", which separates the standard alphabet from
  // the URL one: ff fe fd gives "//79" and the left-over fc gives "/A==".
  Json arr = Json::array({Json::binary({}), Json::binary({'a'}), Json::binary({'a', 'b'}),
                          Json::binary({'a', 'b', 'c'}), Json::binary({0xff, 0xfe, 0xfd, 0xfc})});
  EXPECT_EQ(Marshal(arr), R"(["","YQ==","YWI=","YWJj","//79/A=="])");
}

// Fixes the boundary from both sides: 10000 levels parse, 10001 are refused. Objects are held to
// the limit as well as lists, and only brackets that open a structure count towards it.
TEST(JsonParse, NestingLimitAsGo) {
  auto nested = [](int depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(ParseJson(nested(10000, '[', ']')).has_value());
  Result<Json> tooDeep = ParseJson(nested(10001, '[', ']'));
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error().Text(), "json: exceeded max nesting depth");

  std::string objects;
  // Opens 10001 objects, one level past the limit. The innermost member then gets the value 1, so
  // the text is well formed and depth is the only reason left to refuse it.
  for (int i = 0; i < 10001; ++i) objects += R"({"a":)";
  objects += "1" + std::string(10001, '}');
  EXPECT_FALSE(ParseJson(objects).has_value());

  // Brackets inside strings are text, not nesting.
  Result<Json> s = ParseJson("\"" + std::string(20000, '[') + "\"");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->get<std::string>().size(), 20000u);

  // The deepest accepted document writes out again.
  Result<Json> deep = ParseJson(nested(10000, '[', ']'));
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(Marshal(*deep), nested(10000, '[', ']'));
}

// Builds the value directly instead of parsing it, since the parser refuses anything this deep.
TEST(JsonMarshal, AnyDepthOfNestingWritesOut) {
  // Builds the chain with a loop, not recursion. Each round after the first level adds an object
  // and a list inside it, so nest(3) has three lists and two objects.
  auto nest = [](int depth) {
    Json root = Json::array();
    // Points into the tree under construction. It stays valid because a list or object receives
    // one child and is not touched again once the pointer has moved into that child.
    Json* cur = &root;
    for (int i = 1; i < depth; ++i) {
      cur->push_back(Json::object());
      cur = &(*cur)[0];
      (*cur)["k"] = Json::array();
      cur = &(*cur)["k"];
    }
    return root;
  };
  const int kDeep = 100000;  // far beyond what a recursive writer survives
  std::string compact = Marshal(nest(kDeep));
  EXPECT_TRUE(compact.starts_with(R"([{"k":[{"k":[)"));
  EXPECT_TRUE(compact.ends_with("]}]}]"));
  // The outermost list gives the two brackets, written as the two ones. Each further round adds
  // the 8 characters of {"k":[]}, so 100000 levels make 2 + 99999 * 8 = 799994 characters.
  EXPECT_EQ(compact.size(), 1 + (kDeep - 1) * std::string(R"({"k":[]})").size() + 1);

  // A shallow tree is enough to show the layout, including that an empty list stays "[]" on one
  // line.
  std::string indented = MarshalIndent(nest(3));
  EXPECT_EQ(indented, R"([
  {
    "k": [
      {
        "k": []
      }
    ]
  }
]
)");
}

TEST(JsonParse, KeepsIntegersExact) {
  // The largest uint64, the smallest int64 and 2^53 + 1. Had the parser stored any of them as a
  // double, the first and last would come back changed.
  Result<Json> doc = ParseJson("[18446744073709551615,-9223372036854775808,9007199254740993]");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)[0].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ((*doc)[1].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ((*doc)[2].get<int64_t>(), 9007199254740993);
}

TEST(JsonParse, ErrorTextsAreClear) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Lines and columns count from 1: in "{} x" the stray x is character 4. Offsets count from 0,
  // and for an overflow the offset is the position just after the number, so "1e400" reports 5.
  // The NUL case passes its length explicitly, since the literal would otherwise end at the NUL.
  const Case cases[] = {
      {"", "json: parse error at line 1, column 1: syntax error while parsing value"},
      {"{} x", "json: parse error at line 1, column 4: syntax error while parsing value"},
      {"1e400", "json: number overflow at offset 5"},
      {"\xEF\xBB\xBF{}", "json: invalid byte order mark at the start of the input"},
      {std::string("1\0", 2), "json: invalid NUL byte at offset 1"},
      {"[1,\xff]",
       "json: parse error at line 1, column 4: syntax error while parsing value - "
       "invalid literal"},
  };
  for (const Case& c : cases) {
    Result<Json> r = ParseJson(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Only the start is compared, because the parser may add detail after it.
    EXPECT_THAT(r.error().Text(), StartsWith(c.want));
  }
}

// An answer cut inside its token must not put the token into the error text
// (and from there into the log): the error names where and why, not what.
TEST(JsonParse, ErrorTextsHoldNoInput) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"token":"s3cr3tTOKEN)",
       "json: parse error at line 1, column 22: syntax error while parsing value - invalid "
       "string: missing closing quote"},
      {"{\"token\":\"s3cr3tTOKEN\n\"}",
       "json: parse error at line 2, column 0: syntax error while parsing value - invalid "
       "string: control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {R"({"token":"s3cr3tTOKEN\q"})",
       "json: parse error at line 1, column 23: syntax error while parsing value - invalid "
       "string: forbidden character after backslash"},
      {R"({"token":s3cr3tTOKEN})",
       "json: parse error at line 1, column 10: syntax error while parsing value - invalid "
       "literal"},
      {R"({"pin":123456789e999999})", "json: number overflow at offset 23"},
      {R"({"pin":-s3cr3tTOKEN})",
       "json: parse error at line 1, column 9: syntax error while parsing value - invalid "
       "number; expected digit after '-'"},
  };
  for (const Case& c : cases) {
    Result<Json> r = ParseJson(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Compares the whole text, not just its start, so nothing can be appended to it unnoticed. The
    // two checks below name the leaked part directly if it does happen.
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_THAT(r.error().Text(), Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(r.error().Text(), Not(HasSubstr("123456789")));
  }
}

// JsonReader -----------------------------------------------------------------

struct Record {
  // The defaults are all different from the zero value of their type, so a field reset to zero
  // shows up as a change.
  std::string name = "keep";
  bool flag = true;
  int64_t size = -7;
  int count = 3;
  uint64_t big = 9;
  double ratio = 0.25;
  std::vector<std::string> tags = {"old"};
};

// Reads one field of each basic type in a fixed order. The reader stops at the first problem, so
// on error the fields before it may already be set and those after it keep their old values.
Error ReadRecord(const Json& v, Record& r, std::string_view what = "") {
  JsonReader reader(v, what);
  reader.Get("name", r.name)
      .Get("flag", r.flag)
      .Get("size", r.size)
      .Get("count", r.count)
      .Get("big", r.big)
      .Get("ratio", r.ratio)
      .Get("tags", r.tags);
  return reader.Err();
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. On bad text the
// test is marked failed and null is returned, which JsonReader accepts as an empty object, so the
// caller goes on. A caller that builds a reader itself must first store the result in a variable,
// as the reader refuses temporaries.
Json Doc(std::string_view text) {
  Result<Json> doc = ParseJson(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return doc.value_or(Json());
}

TEST(JsonReader, ReadsFieldsAndIgnoresUnknownMembers) {
  // The numbers sit at the limits of their types, and the ratio is given as the integer 2, which a
  // double field accepts. The null inside the tags becomes an empty string and keeps its place, so
  // the positions of the others do not shift.
  Record r;
  Error err = ReadRecord(Doc(R"({"name":"a","flag":false,"size":-9223372036854775808,
      "count":2147483647,"big":18446744073709551615,"ratio":2,"tags":["x",null,"z"],
      "extra":{"deep":[1,2]},"other":"ignored"})"),
                         r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.name, "a");
  EXPECT_FALSE(r.flag);
  EXPECT_EQ(r.size, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.count, 2147483647);
  EXPECT_EQ(r.big, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.ratio, 2.0);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"x", "", "z"}));
}

TEST(JsonReader, MissingAndNullLeaveFieldsAsTheyAre) {
  // A whole document that is null behaves like an object without members, so it takes the same
  // path as "{}".
  for (const char* text : {"{}", "null",
                           R"({"name":null,"flag":null,"size":null,"count":null,"big":null,
                               "ratio":null,"tags":null})"}) {
    Record r;
    ASSERT_FALSE(ReadRecord(Doc(text), r)) << text;
    Record fresh;
    EXPECT_EQ(r.name, fresh.name);
    EXPECT_EQ(r.flag, fresh.flag);
    EXPECT_EQ(r.size, fresh.size);
    EXPECT_EQ(r.count, fresh.count);
    EXPECT_EQ(r.big, fresh.big);
    EXPECT_EQ(r.ratio, fresh.ratio);
    EXPECT_EQ(r.tags, fresh.tags);
  }
}

// An empty list is a value and clears the field, unlike a missing or null one, which would have
// left "old" in place.
TEST(JsonReader, AnEmptyListReplacesTheOldOne) {
  Record r;
  ASSERT_FALSE(ReadRecord(Doc(R"({"tags":[]})"), r));
  EXPECT_TRUE(r.tags.empty());
}

TEST(JsonReader, WrongTypesAndInexactNumbersFail) {
  struct Case {
    const char* doc;
    const char* what;
    const char* want;
  };
  // Integer fields go by how the number was written, so 1e3 and 2.0 are refused although their
  // values are whole. An integer that fits neither int64 nor uint64 is parsed as a double, which
  // is why -9223372036854775809 is reported as a rounded number with a fraction or exponent.
  // 9223372036854775808 still fits uint64, so it gets the out of range text instead.
  const Case cases[] = {
      {R"({"size":"12"})", "", R"(json: field "size": want number, got string)"},
      {R"({"size":"12"})", "item", R"(json: item: field "size": want number, got string)"},
      {R"({"name":5})", "", R"(json: field "name": want string, got number)"},
      {R"({"flag":"true"})", "", R"(json: field "flag": want bool, got string)"},
      {R"({"flag":0})", "", R"(json: field "flag": want bool, got number)"},
      {R"({"ratio":"0.5"})", "", R"(json: field "ratio": want number, got string)"},
      {R"({"tags":"a"})", "", R"(json: field "tags": want array, got string)"},
      {R"({"tags":["a",1]})", "", R"(json: field "tags[1]": want string, got number)"},
      {R"({"tags":{}})", "", R"(json: field "tags": want array, got object)"},
      {R"({"size":1.5})", "", R"(json: field "size": want integer, got number 1.5)"},
      {R"({"size":1e3})", "",
       R"(json: field "size": want integer, got number 1000 written with a fraction or exponent)"},
      {R"({"size":2.0})", "",
       R"(json: field "size": want integer, got number 2 written with a fraction or exponent)"},
      {R"({"size":9223372036854775808})", "",
       R"(json: field "size": number 9223372036854775808 out of range for int64)"},
      {R"({"size":-9223372036854775809})", "",
       R"(json: field "size": want integer, got number -9223372036854776000 written with a fraction or exponent)"},
      {R"({"count":2147483648})", "",
       R"(json: field "count": number 2147483648 out of range for int)"},
      {R"({"count":-2147483649})", "",
       R"(json: field "count": number -2147483649 out of range for int)"},
      {R"({"count":true})", "", R"(json: field "count": want number, got bool)"},
      {R"({"big":-1})", "", R"(json: field "big": number -1 out of range for uint64)"},
      {R"({"big":18446744073709551616})", "",
       R"(json: field "big": want integer, got number 18446744073709552000 written with a fraction or exponent)"},
      {R"([1,2])", "", R"(json: want object, got array)"},
      {R"("x")", "item", R"(json: item: want object, got string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    Record r;
    Error err = ReadRecord(Doc(c.doc), r, c.what);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
  }
}

// Both name and size have the wrong type, but only name, which is read first, is reported. The
// order of the Get calls decides this, not the order of the members.
TEST(JsonReader, KeepsTheFirstProblemAndStopsReading) {
  Record r;
  Error err = ReadRecord(Doc(R"({"name":1,"size":"x","ratio":9})"), r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), R"(json: field "name": want string, got number)");
  EXPECT_EQ(r.ratio, 0.25);  // read after the failure: untouched
}

TEST(JsonReader, MatchesNamesButForCaseLikeGo) {
  Record r;
  // "NAME" serves the field name since no exact spelling exists. "size" matches exactly and also
  // comes last, so 6 wins over 5. The null under "Flag" counts as missing and leaves the default
  // true.
  ASSERT_FALSE(ReadRecord(Doc(R"({"NAME":"upper","Size":5,"size":6,"Flag":null})"), r));
  EXPECT_EQ(r.name, "upper");
  EXPECT_EQ(r.size, 6);  // the last matching member wins
  EXPECT_TRUE(r.flag);
  const Json doc = Doc(R"({"Name":"x","id":1,"ID":2,"Id":null})");
  JsonReader reader(doc);
  EXPECT_TRUE(reader.Has("name"));
  EXPECT_FALSE(reader.Has("nam"));
  // Keys that differ only in case stay apart when both are named exactly.
  int64_t lower = 0, upper = 0, mixed = 0;
  // No member is spelled "iD", so the last non-null one that differs only in case is taken. "Id"
  // comes last but is null, which leaves "ID" with the value 2.
  reader.Get("id", lower).Get("ID", upper).Get("iD", mixed);
  ASSERT_FALSE(reader.Err());
  EXPECT_EQ(lower, 1);
  EXPECT_EQ(upper, 2);
  EXPECT_EQ(mixed, 2);
}

struct Plan {
  std::string name;
  int64_t quota = 0;
};

// The name given to this reader does not show up in errors seen through an outer reader: a bad
// quota is reported as "plan.quota", with the outer key as the path.
Error DecodePlan(const Json& v, Plan& p) {
  JsonReader r(v, "plan");
  r.Get("name", p.name).Get("quota", p.quota);
  return r.Err();
}

struct Account {
  Plan plan;
  std::vector<Plan> history;
  std::vector<int64_t> ids;
  std::vector<std::string> labels;
};

// Uses the decoder forms of the reader: one nested record, a list of records, and lists of plain
// values through the ready-made decoders. An error from any of them stops the chain.
Error DecodeAccount(const Json& v, Account& a) {
  JsonReader r(v);
  r.Get("plan", a.plan, DecodePlan)
      .GetList("history", a.history, DecodePlan)
      .GetList("ids", a.ids, DecodeInt64)
      .GetList("labels", a.labels, DecodeString);
  return r.Err();
}

TEST(JsonReader, NestedRecordsAndLists) {
  Account a;
  a.plan.name = "kept";
  Error err = DecodeAccount(Doc(R"({"plan":{"name":"pro","quota":5},
      "history":[{"name":"free"},null,{"quota":1}],"ids":[1,-2],"labels":["a"]})"),
                            a);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(a.plan.name, "pro");
  EXPECT_EQ(a.plan.quota, 5);
  ASSERT_EQ(a.history.size(), 3u);
  EXPECT_EQ(a.history[0].name, "free");
  EXPECT_EQ(a.history[1].name, "");  // null element: zero value
  EXPECT_EQ(a.history[2].quota, 1);
  EXPECT_EQ(a.ids, (std::vector<int64_t>{1, -2}));
  EXPECT_EQ(a.labels, (std::vector<std::string>{"a"}));

  // With a null plan the decoder is never called, so the name set beforehand survives.
  Account untouched;
  untouched.plan.name = "kept";
  ASSERT_FALSE(DecodeAccount(Doc(R"({"plan":null})"), untouched));
  EXPECT_EQ(untouched.plan.name, "kept");
}

TEST(JsonReader, NestedProblemsNameTheirPath) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // A list read through an element decoder names only the list, giving "history.name" and "ids"
  // without an index. The built-in reader for string lists does add one, as in "tags[1]".
  const Case cases[] = {
      {R"({"plan":{"quota":"x"}})", R"(json: field "plan.quota": want number, got string)"},
      {R"({"plan":[]})", R"(json: field "plan": want object, got array)"},
      {R"({"history":{}})", R"(json: field "history": want array, got object)"},
      {R"({"history":[{"name":false}]})", R"(json: field "history.name": want string, got bool)"},
      {R"({"ids":[1,2.5]})", R"(json: field "ids": want integer, got number 2.5)"},
      {R"({"labels":[true]})", R"(json: field "labels": want string, got bool)"},
  };
  for (const Case& c : cases) {
    Account a;
    Error err = DecodeAccount(Doc(c.doc), a);
    ASSERT_TRUE(err) << c.doc;
    EXPECT_EQ(err.Text(), c.want);
  }
}

TEST(JsonReader, ACustomDecoderErrorStaysRecognisable) {
  // Is must still find this error after two layers have been put around it: the Wrap in the
  // decoder and the field name added by the reader.
  const Error sentinel = New("plan unknown");
  Plan p;
  const Json doc = Doc(R"({"plan":"gold"})");
  JsonReader r(doc);
  r.Get("plan", p, [&](const Json&, Plan&) { return Wrap(sentinel, "check"); });
  ASSERT_TRUE(r.Err());
  EXPECT_EQ(r.Err().Text(), R"(json: field "plan": check: plan unknown)");
  EXPECT_TRUE(Is(r.Err(), sentinel));
}

TEST(JsonReader, ReadsTimesAsRFC3339) {
  struct Times {
    Time modified;
    // Two distinct non-zero times, so the null member and the missing one can each be seen to
    // leave their own field alone.
    Time created = Time::Unix(5, 0);
    Time missing = Time::Unix(6, 0);
  } t;
  const Json doc = Doc(R"({"modified":"2024-03-01T10:20:30.123456789+02:00","created":null})");
  JsonReader r(doc);
  r.Get("modified", t.modified).Get("created", t.created).Get("missing", t.missing);
  ASSERT_FALSE(r.Err()) << r.Err().Text();
  EXPECT_EQ(t.modified, Time::Date(2024, 3, 1, 10, 20, 30, 123456789, 7200));
  // 7200 seconds is the +02:00 of the text: the offset is kept, not converted to UTC.
  EXPECT_EQ(t.modified.Offset(), 7200);
  EXPECT_EQ(t.created, Time::Unix(5, 0));
  EXPECT_EQ(t.missing, Time::Unix(6, 0));

  Time bad;
  const Json wrongDoc = Doc(R"({"modified":1700000000})");
  JsonReader wrongType(wrongDoc);
  wrongType.Get("modified", bad);
  EXPECT_EQ(wrongType.Err().Text(),
            R"(json: field "modified": want string (RFC 3339 time), got number)");

  const Json badDoc = Doc(R"({"modified":"yesterday"})");
  JsonReader badText(badDoc);
  badText.Get("modified", bad);
  ASSERT_TRUE(badText.Err());
  EXPECT_THAT(badText.Err().Text(), StartsWith(R"(json: field "modified": )"));
  // Neither failed read may have written to the field, so it still has its default, the zero time.
  EXPECT_TRUE(bad.IsZero());
}

// Writing helpers --------------------------------------------------------------

TEST(JsonWrite, OmitEmptyDropsZeroValues) {
  // Made an object explicitly: a default value is null and would stay so when every member is
  // dropped, writing "null" instead of "{}".
  Json obj = Json::object();
  SetOmitEmpty(obj, "s", std::string());
  SetOmitEmpty(obj, "n", int64_t{0});
  SetOmitEmpty(obj, "b", false);
  // A literal and a plain int have overloads of their own; through the bool one, "" would count as
  // true because its pointer is not null.
  SetOmitEmpty(obj, "lit", "");
  SetOmitEmpty(obj, "i", 0);
  EXPECT_EQ(Marshal(obj), "{}");
  SetOmitEmpty(obj, "s", std::string("x"));
  SetOmitEmpty(obj, "n", int64_t{-1});
  SetOmitEmpty(obj, "b", true);
  SetOmitEmpty(obj, "lit", "y");
  SetOmitEmpty(obj, "i", 7);
  EXPECT_EQ(Marshal(obj), R"({"s":"x","n":-1,"b":true,"lit":"y","i":7})");
}

TEST(JsonWrite, StringListAndTime) {
  Json obj;
  obj["absent"] = StringList(std::nullopt);
  obj["empty"] = StringList(std::vector<std::string>{});
  obj["some"] = StringList(std::vector<std::string>{"a", "<b>"});
  obj["zero"] = *TimeJson(Time());
  // Half a second is written as ".5" without trailing zeros, and -5 * 3600 seconds as "-05:00".
  obj["at"] = *TimeJson(Time::Date(2024, 3, 1, 10, 20, 30, 500000000, -5 * 3600));
  EXPECT_EQ(Marshal(obj), R"({"absent":null,"empty":[],"some":["a","\u003cb\u003e"],)"
                          R"("zero":"0001-01-01T00:00:00Z","at":"2024-03-01T10:20:30.5-05:00"})");

  // What is written reads back to the same instant and offset.
  Time back;
  JsonReader r(obj);
  r.Get("at", back);
  ASSERT_FALSE(r.Err());
  EXPECT_EQ(back, Time::Date(2024, 3, 1, 10, 20, 30, 500000000, -5 * 3600));
}

// Go's Time.MarshalJSON refuses a time whose text is no RFC 3339 (our reader
// could not read it back); the fixed-layout writer agrees with it.
TEST(JsonWrite, TimeOutsideRFC3339FailsAsGo) {
  constexpr std::string_view kYear = "Time.MarshalJSON: year outside of range [0,9999]";
  constexpr std::string_view kZone = "Time.MarshalJSON: timezone hour outside of range [0,23]";
  struct Case {
    Time t;
    std::string_view err;  // empty: written
    std::string_view text;
  } cases[] = {
      {Time::Date(0, 1, 1, 0, 0, 0, 0), "", R"("0000-01-01T00:00:00Z")"},
      {Time::Date(9999, 12, 31, 23, 59, 59, 999999999), "", R"("9999-12-31T23:59:59.999999999Z")"},
      {Time::Date(-1, 12, 31, 23, 59, 59, 0), kYear, ""},
      {Time::Date(10000, 1, 1, 0, 0, 0, 0), kYear, ""},
      // The year in the time's own offset counts, as Go's text shows it.
      {Time::Date(9999, 12, 31, 23, 0, 0, 0).In(3600), kYear, ""},
      {Time::Date(0, 1, 1, 0, 30, 0, 0).In(-3600), kYear, ""},
      {Time::Date(2024, 1, 1, 0, 0, 0, 0).In(23 * 3600 + 59 * 60), "",
       R"("2024-01-01T23:59:00+23:59")"},
      {Time::Date(2024, 1, 1, 0, 0, 0, 0).In(-24 * 3600), kZone, ""},
      {Time::Date(2024, 1, 1, 0, 0, 0, 0).In(100 * 3600), kZone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatRFC3339Nano(c.t));
    Result<Json> j = TimeJson(c.t);
    // Starts with one character so that the checks can tell appending from overwriting, and can
    // see that a failure leaves the text as it was.
    std::string appended = "[";
    Error err = AppendJsonTime(appended, c.t);
    if (c.err.empty()) {
      ASSERT_TRUE(j) << j.error().Text();
      EXPECT_EQ(Marshal(*j), c.text);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(appended, "[" + std::string(c.text));
      ASSERT_TRUE(ParseRFC3339(j->get<std::string>()));
    } else {
      ASSERT_FALSE(j) << Marshal(*j);
      EXPECT_EQ(j.error().Text(), c.err);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.err);
      EXPECT_EQ(appended, "[");
    }
  }
}

// The defaulted comparison lets whole lists be compared in one step; a new member joins it
// automatically.
struct Listed {
  std::string name;
  int64_t size = 0;
  std::vector<int64_t> parts;
  bool operator==(const Listed&) const = default;
};

Error DecodeListed(const Json& v, Listed& out) {
  JsonReader r(v, "item");
  r.Get("name", out.name).Get("size", out.size);
  r.GetList("parts", out.parts, DecodeInt64);
  return r.Err();
}

TEST(JsonDecodeList, ReadsAsTheTreeWouldWithoutBuildingIt) {
  // Where names differ only in case, an error counts only if its list is the one chosen: the bad
  // "QUEUE" is passed over when a later "Queue" or an exact "queue" wins. No document repeats a
  // name exactly within one object, since there the two ways of reading are documented to differ.
  const std::vector<std::string> docs = {
      R"({"queue":[{"name":"a","size":1,"parts":[1,2]},null,{"name":"b","x":{"y":[[]]}}]})",
      R"({"queue":[]})",
      R"({"other":[[[1]]],"deep":{"queue":[{"name":"no"}]},"queue":[{"name":"yes"}],"n":null})",
      // Of several: the last named exactly, else the last in another case.
      R"({"Queue":[{"name":"folded"}],"queue":[{"name":"exact"}],"QUEUE":[{"name":"late"}]})",
      R"({"QUEUE":[{"size":"bad"}],"Queue":[{"name":"second"}]})",
      R"({"queue":[{"name":"exact"}],"QUEUE":[{"size":"bad"}]})",
      R"({"queue":null})",
      R"({})",
      "null",
      // Refusals.
      R"({"queue":"many"})",
      R"({"queue":{"name":"a"}})",
      R"({"queue":[7]})",
      R"({"queue":[{"size":"big"}]})",
      R"({"queue":[{"parts":[1.5]}]})",
      R"([{"name":"a"}])",
      R"("queue")",
      R"({"queue":[{"name":"a"},)",
      R"({"queue":[{"name":"a"}]} trailing)",
      "",
      "\xEF\xBB\xBF{}",
      std::string("{\"queue\":[{\"name\":\"a\0\"}]}", 24),
      // What the parser needs to be told first: lone surrogates, "-0".
      R"({"queue":[{"name":"\ud800x","size":-0}]})",
      "{\"queue\":[{\"name\":\"\xff\"}]}",
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    // Both lists start with the same marker record, so a missing or null list must leave it in
    // place and an empty list must remove it.
    std::vector<Listed> want = {{"untouched", 0, {}}};
    Error wantErr;
    Result<Json> tree = ParseJson(doc);
    if (!tree) {
      wantErr = tree.error();
    } else {
      JsonReader r(*tree, "queue");
      r.GetList("queue", want, DecodeListed);
      wantErr = r.Err();
    }
    std::vector<Listed> got = {{"untouched", 0, {}}};
    Error gotErr = DecodeList(doc, "queue", "queue", got, DecodeListed);
    EXPECT_EQ(gotErr.Text(), wantErr.Text());
    // After an error the contents may differ. For {"queue":[7]} GetList has already cleared its
    // list when the element fails, while DecodeList replaces its output only on success and still
    // holds the marker.
    if (!wantErr) {
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace davevizida::base
