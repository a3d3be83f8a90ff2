// A stand-in of the software renderer for the tests: a library that answers
// to "libGL.so.1" and passes the probe's calls on to the system's GLX.
#include <dlfcn.h>

namespace {

void* glx() {
  static void* module = dlopen("libGLX.so.0", RTLD_NOW | RTLD_LOCAL);
  return module;
}

template <class Fn>
Fn lookup(const char* name) {
  return glx() != nullptr ? reinterpret_cast<Fn>(dlsym(glx(), name)) : nullptr;
}

}  // namespace

extern "C" {

void* glXChooseVisual(void* dpy, int screen, int* attrs) {
  auto fn = lookup<void* (*)(void*, int, int*)>("glXChooseVisual");
  return fn != nullptr ? fn(dpy, screen, attrs) : nullptr;
}

void* glXCreateContext(void* dpy, void* visual, void* share, int direct) {
  auto fn = lookup<void* (*)(void*, void*, void*, int)>("glXCreateContext");
  return fn != nullptr ? fn(dpy, visual, share, direct) : nullptr;
}

int glXMakeCurrent(void* dpy, unsigned long drawable, void* context) {
  auto fn = lookup<int (*)(void*, unsigned long, void*)>("glXMakeCurrent");
  return fn != nullptr ? fn(dpy, drawable, context) : 0;
}

void glXDestroyContext(void* dpy, void* context) {
  if (auto fn = lookup<void (*)(void*, void*)>("glXDestroyContext")) fn(dpy, context);
}

const unsigned char* glGetString(unsigned name) {
  auto getProc = lookup<void* (*)(const unsigned char*)>("glXGetProcAddressARB");
  if (getProc == nullptr) return nullptr;
  auto fn = reinterpret_cast<const unsigned char* (*)(unsigned)>(
      getProc(reinterpret_cast<const unsigned char*>("glGetString")));
  return fn != nullptr ? fn(name) : nullptr;
}

}  // extern "C"
