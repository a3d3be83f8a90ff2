// Parts shared by the account pages: the message line with its dashboard
// link, the check of a link's address, and the tasks that post one result.
#pragma once

#ifndef DZ_PACKAGE_GUI
#error "internal/gui/account_pages.h is private to the gui package"
#endif

#include <memory>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/gui/ui.h"
#include "internal/logging/logger.h"
#include "internal/toolkit/toolkit.h"

namespace davevizida::gui {

// The message line of an account page: progress notes and errors, with
// the dashboard's page for the same action when the service can't be
// reached.
struct errorArea {
  std::shared_ptr<toolkit::Label> label;
  std::shared_ptr<toolkit::Hyperlink> fallback;
  std::shared_ptr<toolkit::Container> box;

  // A note in the normal colour; an empty text clears the line.
  void info(const std::string& text) const;
  // An error in the danger colour: the fixed sentence and the dashboard
  // link for an unreachable service, else friendly's text.
  void set(const base::Error& err) const;
};

// The link opens through the app's openURL.
errorArea newErrorArea(ui& u);

// The address for a link, or empty (a link that opens nothing) when it is
// not a web address with a host; that is logged, since the service is
// expected to send valid ones.
std::string mustURL(const logging::Logger& log, const std::string& address);

// A link that opens the address through the app's openURL; an empty one
// opens nothing.
std::shared_ptr<toolkit::Hyperlink> newLink(ui& u, std::string text, const std::string& address);
// Points a link at the address, opened the same way.
void pointLink(ui& u, toolkit::Hyperlink& link, const std::string& address);

// A bold, centred heading.
std::shared_ptr<toolkit::Label> newHeading(const std::string& text);
// A label that wraps at word boundaries.
std::shared_ptr<toolkit::Label> newWrapped(const std::string& text);

// Runs work(ctx) in a task of the app's, within the limit taken from the
// app's context, and hands its one result to done on the UI thread.
template <class Result, class Work, class Done>
void inTask(ui& u, base::Duration limit, Work work, Done done) {
  u.spawn([&u, limit, work = std::move(work), done = std::move(done)]() mutable {
    base::CancelableContext c = base::WithTimeout(u.ctx, limit);
    auto result = std::make_shared<Result>(work(c.ctx));
    c.cancel();
    u.post([done, result] { done(*result); });
  });
}

}  // namespace davevizida::gui
