// A stand-in of the software renderer for the tests: a library that answers
// to "libGL.so.1" and takes its GLX from the system's libGLX, which it
// needs; glGetString, which libGLX does not carry, goes through GLX's
// lookup of GL functions.
extern "C" {

void* glXGetProcAddressARB(const unsigned char* name);

const unsigned char* glGetString(unsigned name) {
  auto fn = reinterpret_cast<const unsigned char* (*)(unsigned)>(
      glXGetProcAddressARB(reinterpret_cast<const unsigned char*>("glGetString")));
  return fn != nullptr ? fn(name) : nullptr;
}

}  // extern "C"
