// Texts as the Go-shaped formats of the system expect them: quoting, URL
// escapes, Unicode-aware trimming and folding, numbers from outside input.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace davevizida::base {

// Go's strconv.Quote ("%q"): double quotes; \a \b \f \n \r \t \v \\ \";
// \xNN for each invalid UTF-8 byte; \uNNNN / \UNNNNNNNN for non-printable
// runes (printable: Unicode categories L, M, N, P, S and the ASCII space).
std::string Quote(std::string_view s);
// strconv.QuoteRune ("%q" of one character): single quotes, the escapes of
// Quote with \' in place of \"; a value that is no Unicode character (a
// surrogate, beyond U+10FFFF) is quoted as U+FFFD.
std::string QuoteRune(char32_t r);
// strconv.Unquote of a double-quoted or back-quoted text.
Result<std::string> Unquote(std::string_view s);
// Whether r is printable in Go's sense (strconv.IsPrint).
bool IsPrint(char32_t r);

// url.PathEscape: one path segment ("/" "," ";" escaped; "$&+:=@" kept).
std::string PathEscape(std::string_view s);
// url.QueryEscape: query component (" " becomes "+", "/" becomes "%2F").
std::string QueryEscape(std::string_view s);
// The escape of a whole path as url.URL.EscapedPath gives it ("/" kept).
std::string EscapePath(std::string_view path);
// url.PathUnescape / url.QueryUnescape ("+" is a blank only in the latter).
Result<std::string> PathUnescape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

// url.Values: keys sorted, each with its values in order.
using Values = std::map<std::string, std::vector<std::string>>;
// Values.Encode: "a=1&b=x+y", keys sorted, values QueryEscape'd.
std::string EncodeQuery(const Values& values);
// url.ParseQuery.
Result<Values> ParseQuery(std::string_view query);

// UTF-8 -----------------------------------------------------------------

bool ValidUTF8(std::string_view s);
// The length of the valid UTF-8 sequence at s[i] (s[i] >= 0x80), or 0 when
// the byte starts no valid sequence. Overlong forms, surrogates and values
// above U+10FFFF are invalid, as in Go's utf8.DecodeRune.
size_t ValidSequenceLength(std::string_view s, size_t i);
// Each run of invalid bytes replaced by replacement (strings.ToValidUTF8).
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");
// utf8.RuneCountInString: an invalid byte counts as one.
size_t RuneCount(std::string_view s);
// Decodes one rune at s[i]; on an invalid byte gives U+FFFD and width 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t* width);
void AppendRune(std::string& out, char32_t r);
// strings.TrimSpace: leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
bool IsSpace(char32_t r);
// unicode.ToLower / ToUpper / SimpleFold of one rune.
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
// The next rune after r in r's case folding class, wrapping around to the
// smallest ("A" gives "a", "a" gives "A", "k" gives U+212A KELVIN SIGN).
char32_t SimpleFold(char32_t r);
// strings.ToLower / ToUpper (Unicode simple case mapping; invalid bytes kept).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Equal when A-Z are taken as a-z; other bytes compared as they are.
bool AsciiEqualFold(std::string_view a, std::string_view b);
// strings.EqualFold: equal under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// strings.Fields: split around runs of Unicode white space.
std::vector<std::string> Fields(std::string_view s);
// strings.Split (an empty separator splits into runes).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// Numbers -------------------------------------------------------------------

// The error of a number that does not parse; Is(err, ErrSyntax) or ErrRange.
inline const Error ErrSyntax = New("invalid syntax");
inline const Error ErrRange = New("value out of range");

// strconv.ParseInt / ParseUint (base 0 takes the 0x / 0o / 0b prefixes and
// "_"; a leading "+" or "-" as Go takes it). Text of a failure:
// `strconv.ParseInt: parsing "x": invalid syntax`.
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bitSize = 64);
Result<uint64_t> ParseUint(std::string_view s, int base = 10, int bitSize = 64);
// strconv.Atoi.
Result<int> Atoi(std::string_view s);
// strconv.ParseFloat (64 bits).
Result<double> ParseFloat(std::string_view s);
// strconv.FormatFloat(f, 'g', -1, 64) as %v prints a float64.
std::string FormatFloat(double f);

// Lower-case hexadecimal of bytes.
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view hex);

}  // namespace davevizida::base
