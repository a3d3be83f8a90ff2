// A libGL for the tests whose glXChooseVisual hands out a visual the X
// server does not know, so that the probe's next request draws an X
// protocol error.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

extern "C" {

XVisualInfo* glXChooseVisual(Display* dpy, int screen, int*) {
  static Visual bogus;
  bogus = *DefaultVisual(dpy, screen);
  bogus.visualid = 0x7ffffff0;
  // The probe frees it with XFree, which is free().
  auto* info = static_cast<XVisualInfo*>(std::calloc(1, sizeof(XVisualInfo)));
  info->visual = &bogus;
  info->visualid = bogus.visualid;
  info->screen = screen;
  info->depth = 24;
  return info;
}

void* glXCreateContext(void*, void*, void*, int) {
  return nullptr;
}
int glXMakeCurrent(void*, unsigned long, void*) {
  return 0;
}
void glXDestroyContext(void*, void*) {}
const unsigned char* glGetString(unsigned) {
  return nullptr;
}

}  // extern "C"
