/*
 * Turns errors, byte sizes and counts into the text people read. Unfinished uploads are summed
 * into one error whose text uses the byte formatter, while the other helpers search an error's
 * chain for a known type.
 */
#include "internal/agent/errors.h"

#include <cmath>

#include <fmt/format.h>

#include "internal/agent/internal.h"
#include "internal/base/text.h"

namespace davevizida::agent {

std::string PendingUploadsError::Text() const {
  return fmt::format("{} file(s) ({}) have not finished uploading to Nimbo", Files,
                     HumanBytes(Bytes));
}

bool isConfigError(const base::Error& err) {
  return base::As<configError>(err) != nullptr;
}

base::Error pendingError(const std::vector<rclone::QueueItem>& items) {
  int64_t bytes = 0;
  for (const rclone::QueueItem& item : items) bytes += item.Size;
  return base::MakeError<PendingUploadsError>(static_cast<int64_t>(items.size()), bytes);
}

// An rclone error found at any depth replaces the whole text, so the context added by wrapping is
// dropped.
std::string userMessage(const base::Error& err) {
  if (const auto* r = base::As<rclone::Error>(err)) return "Nimbo drive error: " + r->Msg;
  std::string text = err.Text();
  constexpr std::string_view kContact = "contact Nimbo: ";
  if (base::HasPrefix(text, kContact)) text.erase(0, kContact.size());
  return text;
}

// Values below 1000, negative ones included, print as plain bytes. 999950 becomes 999.95, rounds
// to 1000.0 and so moves on to "1.0 MB".
std::string HumanBytes(int64_t n) {
  if (n < 1000) return fmt::format("{} B", n);
  double x = static_cast<double>(n) / 1000;
  int unit = 0;
  // A value that would print as 1000.0 of one unit moves to the next.
  while (unit < 5 && std::round(x * 10) / 10 >= 1000) {
    x /= 1000;
    ++unit;
  }
  return fmt::format("{:.1f} {}B", x, "KMGTPE"[unit]);
}

std::string HumanCount(int64_t n) {
  // The digits come from the text, so the smallest value is never negated.
  std::string text = std::to_string(n);
  size_t first = text.front() == '-' ? 1 : 0;
  size_t digits = text.size() - first;
  std::string out(text, 0, first);
  for (size_t i = 0; i < digits; ++i) {
    // With 7 digits, commas go before indexes 1 and 4: 1,234,567.
    if (i > 0 && (digits - i) % 3 == 0) out.push_back(',');
    out.push_back(text[first + i]);
  }
  return out;
}

}  // namespace davevizida::agent
