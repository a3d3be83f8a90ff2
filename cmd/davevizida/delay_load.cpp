// The resolver behind the stubs of the delay-loaded libraries (see
// cmake/delay_load.cmake): on the first call of a function of such a library
// the library is opened by its soname and the function looked up, and its
// slot then leads straight to it.
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

namespace {

// What the generated assembly lays out for each library.
struct delayedLibrary {
  const char* soname;
  const char* const* names;
  void** slots;
  size_t count;
  size_t id;
};

constexpr size_t kMaxLibraries = 64;

struct opened {
  std::once_flag once;
  void* handle = nullptr;
};

// Constant-initialised: nothing runs before main for it.
std::array<opened, kMaxLibraries> libraries;

// Only what is safe wherever the program is: the loader's own text, then
// the end, as the loader ends a program whose library is missing at start.
[[noreturn]] void die(const char* what, const char* name, const char* detail) {
  const char* parts[] = {"davevizida: ", what, " ", name, ": ", detail, "\n"};
  for (const char* s : parts)
    if (s != nullptr && ::write(STDERR_FILENO, s, std::strlen(s)) < 0) break;
  ::_exit(127);
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void* dz_delay_resolve(const delayedLibrary* lib,
                                                                        size_t index) {
  if (lib->id >= kMaxLibraries || index >= lib->count) die("cannot load", lib->soname, "bad stub");
  opened& o = libraries[lib->id];
  // As the loader would have opened it at start: lazily bound, its symbols
  // visible to what is loaded after it.
  std::call_once(o.once, [&] { o.handle = ::dlopen(lib->soname, RTLD_LAZY | RTLD_GLOBAL); });
  if (o.handle == nullptr) {
    const char* err = ::dlerror();
    die("cannot load", lib->soname, err != nullptr ? err : "not found");
  }
  void* fn = ::dlsym(o.handle, lib->names[index]);
  if (fn == nullptr) die("cannot find", lib->names[index], lib->soname);
  __atomic_store_n(&lib->slots[index], fn, __ATOMIC_RELEASE);
  return fn;
}
