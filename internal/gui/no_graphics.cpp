#include <X11/Xlib.h>

#include <cstdio>

#include "internal/gui/renderer.h"
#include "internal/platform/process_lifetime.h"

extern char** environ;

namespace davevizida::gui {

void showNoGraphicsMessage(const std::string& caption, const std::string& text) {
  // The box needs a display; without one the text goes where a user who
  // started the program from a terminal sees it.
  if (Display* dpy = XOpenDisplay(nullptr)) {
    XCloseDisplay(dpy);
    platform::ChildSpec spec;
    spec.Path = "/usr/bin/xmessage";
    spec.Args = {"-center", "-title", caption, "-buttons", "OK", text};
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) spec.Env.emplace_back(*e);
    if (auto child = platform::StartChild(spec)) {
      base::Ignore((*child)->Wait());  // closing the box is the only answer
      return;
    }
  }
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace davevizida::gui
