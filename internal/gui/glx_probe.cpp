// The in-process probe of a loaded libGL: a GLX context on a never-mapped
// 1×1 window, made current long enough to read GL_VERSION and GL_RENDERER.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "internal/gui/renderer.h"

namespace davevizida::gui {

namespace {

using GLXContext = void*;
using ChooseVisualFn = XVisualInfo* (*)(Display*, int, int*);
using CreateContextFn = GLXContext (*)(Display*, XVisualInfo*, GLXContext, Bool);
using MakeCurrentFn = Bool (*)(Display*, ::Window, GLXContext);
using DestroyContextFn = void (*)(Display*, GLXContext);
using GetStringFn = const unsigned char* (*)(unsigned);

constexpr unsigned kGLVersion = 0x1F02;
constexpr unsigned kGLRenderer = 0x1F01;

// Xlib's default handlers end the process on a protocol error (a visual
// without GLX) or a lost connection; during the probe both only mark it
// failed. The handlers are process-wide, so one probe runs at a time.
std::mutex probeMu;
std::atomic<bool> xFailed{false};

int onXError(Display*, XErrorEvent*) {
  xFailed = true;
  return 0;
}

int onXIOError(Display*) {
  xFailed = true;
  return 0;
}

void onXIOExit(Display*, void*) {
  // Returning, instead of exiting, leaves the connection marked dead: every
  // later call on it fails at once.
}

std::string text(const unsigned char* s) {
  return s != nullptr ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

// Runs the clean-ups in reverse order when the probe ends, however it ends.
class Cleanups {
 public:
  ~Cleanups() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace

glInfo probeModule(void* module) {
  if (module == nullptr) return {};
  auto chooseVisual = reinterpret_cast<ChooseVisualFn>(::dlsym(module, "glXChooseVisual"));
  auto createContext = reinterpret_cast<CreateContextFn>(::dlsym(module, "glXCreateContext"));
  auto makeCurrent = reinterpret_cast<MakeCurrentFn>(::dlsym(module, "glXMakeCurrent"));
  auto destroyContext = reinterpret_cast<DestroyContextFn>(::dlsym(module, "glXDestroyContext"));
  auto getString = reinterpret_cast<GetStringFn>(::dlsym(module, "glGetString"));
  if (!chooseVisual || !createContext || !makeCurrent || !destroyContext || !getString) return {};

  std::lock_guard<std::mutex> lock(probeMu);
  xFailed = false;
  XErrorHandler oldError = XSetErrorHandler(onXError);
  XIOErrorHandler oldIOError = XSetIOErrorHandler(onXIOError);
  glInfo info = [&]() -> glInfo {
    Cleanups cleanups;
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) return {};
    XSetIOErrorExitHandler(dpy, onXIOExit, nullptr);
    cleanups.Add([&] {
      // A dead connection stays open: closing it would fail once more.
      if (!xFailed) XCloseDisplay(dpy);
    });

    int screen = DefaultScreen(dpy);
    std::vector<int> attrs = visualAttributes(pfd{});
    XVisualInfo* visual = chooseVisual(dpy, screen, attrs.data());
    if (visual == nullptr || xFailed) {
      if (visual != nullptr) XFree(visual);
      return {};
    }
    cleanups.Add([visual] { XFree(visual); });

    ::Window root = RootWindow(dpy, screen);
    Colormap colormap = XCreateColormap(dpy, root, visual->visual, AllocNone);
    cleanups.Add([&, colormap] {
      if (!xFailed) XFreeColormap(dpy, colormap);
    });
    XSetWindowAttributes wa{};
    wa.colormap = colormap;
    wa.border_pixel = 0;
    ::Window win = XCreateWindow(dpy, root, 0, 0, 1, 1, 0, visual->depth, InputOutput,
                                 visual->visual, CWColormap | CWBorderPixel, &wa);
    XSync(dpy, False);
    if (win == 0 || xFailed) return {};
    cleanups.Add([&, win] {
      if (!xFailed) XDestroyWindow(dpy, win);
    });

    GLXContext context = createContext(dpy, visual, nullptr, True);
    XSync(dpy, False);
    if (context == nullptr || xFailed) return {};
    cleanups.Add([&, context] {
      if (!xFailed) destroyContext(dpy, context);
    });
    if (!makeCurrent(dpy, win, context) || xFailed) return {};
    cleanups.Add([&] {
      if (!xFailed) makeCurrent(dpy, 0, nullptr);
    });

    glInfo got;
    got.version = text(getString(kGLVersion));
    got.renderer = text(getString(kGLRenderer));
    XSync(dpy, False);
    got.ok = glAtLeast21(got.version);
    return got;
  }();
  XSetErrorHandler(oldError);
  XSetIOErrorHandler(oldIOError);
  if (xFailed) return {};
  return info;
}

}  // namespace davevizida::gui
