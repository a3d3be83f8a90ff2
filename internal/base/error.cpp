/*
 * Builds error values as shared, immutable nodes and searches the trees they form. New, Errorf and
 * FromDetail each allocate a fresh node, whose address is the error's identity; Wrap and Join go
 * through Errorf. Is walks both the causes stored in a node and those its typed detail unwraps.
 * Errno and PathError are the details for system calls, and Errno maps numbers to the sentinel
 * conditions.
 */
#include "internal/base/error.h"

#include <cerrno>
#include <cstring>

namespace davevizida::base {

// The factories fill either text and causes or detail. Once a handle holds the node it is const,
// so copies can share it.
struct Error::Rep {
  std::string text;
  std::vector<Error> causes;
  std::shared_ptr<const ErrorDetail> detail;
};

bool ErrorDetail::Is(const Error&) const {
  return false;
}
std::vector<Error> ErrorDetail::Unwrap() const {
  return {};
}

std::string Error::Text() const {
  if (!rep_) return {};
  // A detail makes its text on request, and that text takes precedence over the stored one.
  if (rep_->detail) return rep_->detail->Text();
  return rep_->text;
}

std::vector<Error> Error::Causes() const {
  if (!rep_) return {};
  return rep_->causes;
}

const ErrorDetail* Error::Detail() const {
  return rep_ ? rep_->detail.get() : nullptr;
}

Error New(std::string text) {
  auto rep = std::make_shared<Error::Rep>();
  rep->text = std::move(text);
  return Error(std::move(rep));
}

Error Errorf(std::vector<Error> causes, std::string text) {
  auto rep = std::make_shared<Error::Rep>();
  rep->text = std::move(text);
  // Empty causes are left out, so Causes() of a node built here has no empty handles.
  for (auto& c : causes)
    if (c) rep->causes.push_back(std::move(c));
  return Error(std::move(rep));
}

Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return Error();
  std::string text(context);
  text += ": ";
  text += cause.Text();
  return Errorf({cause}, std::move(text));
}

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs)
    if (e) kept.push_back(std::move(e));
  if (kept.empty()) return Error();
  std::string text;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) text += '\n';
    text += kept[i].Text();
  }
  // The text must be complete before this move, which empties kept. A single remaining error is
  // still wrapped in a new node, so Is finds it but SameAs does not.
  return Errorf(std::move(kept), std::move(text));
}

Error FromDetail(std::shared_ptr<const ErrorDetail> detail) {
  if (!detail) return Error();
  auto rep = std::make_shared<Error::Rep>();
  rep->detail = std::move(detail);
  return Error(std::move(rep));
}

bool Is(const Error& err, const Error& target) {
  // An empty error matches only another empty one.
  if (!err || !target) return !err && !target;
  if (err.SameAs(target)) return true;
  if (const ErrorDetail* d = err.Detail()) {
    // The detail is asked at every level, so a match by condition works under any number of wraps.
    if (d->Is(target)) return true;
    for (const Error& c : d->Unwrap())
      if (Is(c, target)) return true;
  }
  for (const Error& c : err.Causes())
    if (Is(c, target)) return true;
  return false;
}

std::string Errno::Text() const {
  char buf[256];
  // GNU strerror_r returns the text, which may not live in buf.
  const char* s = strerror_r(Number, buf, sizeof buf);
  // The copy lets the first letter change without writing to storage owned by strerror_r. A text
  // starting with two capitals is left as it is.
  std::string text(s);
  // Go prints errno texts starting in lower case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool Errno::Is(const Error& target) const {
  if (target.SameAs(ErrNotExist)) return Number == ENOENT;
  // A directory that is not empty counts as existing, so ENOTEMPTY matches here as well.
  if (target.SameAs(ErrExist)) return Number == EEXIST || Number == ENOTEMPTY;
  if (target.SameAs(ErrPermission)) return Number == EACCES || Number == EPERM;
  return false;
}

Error ErrnoError(int number) {
  return MakeError<Errno>(number);
}

std::string PathError::Text() const {
  return Op + " " + Path + ": " + Cause.Text();
}

Error PathErrorFromErrno(std::string op, std::string path, int number) {
  // The number becomes an Errno in Cause, which PathError unwraps; that is how Is reaches the
  // condition.
  return MakeError<PathError>(std::move(op), std::move(path), ErrnoError(number));
}

}  // namespace davevizida::base
