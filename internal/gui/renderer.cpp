/*
 * Decides which OpenGL library this process will use and keeps the verdict. The choice runs in a
 * fixed order: a libGL already in the process ends it at once, then a child process reports the
 * system's version, and the software renderer is loaded when that report falls short or the
 * environment asks for it. The child runs GLProbeChild, whose printed lines parseProbe turns back
 * into a glInfo on the parent's side of the pipe. setupGraphics stores the first result, so a
 * later change of the environment has no effect on it.
 */
#include "internal/gui/renderer.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/base/text.h"
#include "internal/platform/process_lifetime.h"

extern char** environ;

namespace davevizida::gui {

namespace {

// The name the toolkit (GLFW) loads OpenGL by, and so the name the software
// renderer must answer to.
constexpr const char* kGLName = "libGL.so.1";

// dlerror clears the pending error as it returns it, so this is called once, directly after the
// failing call; a second call would give the fallback text.
std::string dlError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown dynamic loader error";
}

base::Result<std::string> programPath() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::Fail(base::PathErrorFromErrno("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// A flag attribute stands alone and a sized one is followed by its value. The default descriptor
// has the low bit of Flags 0x25 set and a depth of 24, which gives 4, 5, 12, 24, 0; a size of zero
// adds no pair.
std::vector<int> visualAttributes(const pfd& format) {
  constexpr int kRGBA = 4, kDoubleBuffer = 5, kDepthSize = 12, kStencilSize = 13;
  std::vector<int> attrs;
  if (format.PixelType == 0) attrs.push_back(kRGBA);
  if (format.Flags & 0x1) attrs.push_back(kDoubleBuffer);
  if (format.DepthBits > 0) attrs.insert(attrs.end(), {kDepthSize, format.DepthBits});
  if (format.StencilBits > 0) attrs.insert(attrs.end(), {kStencilSize, format.StencilBits});
  attrs.push_back(0);
  return attrs;
}

// Empty fields are dropped, so "2..1" and " 2 . 1 " both give 2 and 1. Just the first two fields
// count: "4.5 Mesa 22.3.6" is judged by 4 and 5, and a lone "3" is refused for want of a second
// number.
bool glAtLeast21(std::string_view version) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  // The index runs one past the last character so that the final field, which no separator
  // follows, is closed too.
  for (size_t i = 0; i <= version.size(); i++) {
    if (i == version.size() || version[i] == '.' || version[i] == ' ') {
      if (i > start) fields.push_back(version.substr(start, i - start));
      start = i + 1;
    }
  }
  if (fields.size() < 2) return false;
  auto major = base::Atoi(fields[0]);
  auto minor = base::Atoi(fields[1]);
  if (!major || !minor) return false;
  return *major >= 3 || (*major == 2 && *minor >= 1);
}

// The last line with a given key wins, and lines with other keys, such as ERROR, are passed over.
// The ok flag is worked out from the version text; the child's exit code plays no part in it.
glInfo parseProbe(std::string_view output) {
  // Lines as a line scanner with a 64 KiB buffer reads them: a longer line
  // ends the reading.
  constexpr size_t kMaxLine = 64 * 1024;
  glInfo info;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    size_t next = end == std::string_view::npos ? output.size() : end + 1;
    std::string_view line =
        output.substr(pos, (end == std::string_view::npos ? output.size() : end) - pos);
    if (line.size() > kMaxLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = next;
    // The key ends at the first '=', so "GL_RENDERER=a=b" gives the value "a=b".
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string value(base::TrimSpace(line.substr(eq + 1)));
    if (key == "GL_VERSION") {
      info.version = std::move(value);
    } else if (key == "GL_RENDERER") {
      info.renderer = std::move(value);
    }
  }
  info.ok = glAtLeast21(info.version);
  return info;
}

void* moduleHandle(const std::string& name) {
  // RTLD_NOLOAD makes dlopen answer only for a library already present, so asking cannot itself
  // bring libGL in.
  void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  // RTLD_NOLOAD took a reference of its own; the module stays loaded by
  // whoever loaded it first.
  ::dlclose(handle);
  return handle;
}

base::Result<std::string> swglDir() {
  auto exe = programPath();
  if (!exe) return base::Fail(exe.error());
  std::string path = *exe;
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    path = resolved;
    std::free(resolved);
  }
  size_t slash = path.rfind('/');
  // For "/app" the slash at 0 is kept as the folder "/", and the result is "/swgl" without a
  // doubled slash; "/opt/x/app" gives "/opt/x/swgl".
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  return dir + (dir == "/" ? "" : "/") + "swgl";
}

base::Result<void*> loadMesaFrom(const std::string& dir) {
  std::string path = dir + "/" + kGLName;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(base::Wrap(base::PathErrorFromErrno("stat", path, errno),
                                 "software renderer not installed"));
  }
  // Set before the load so that the library finds it. A value already present is kept, even an
  // empty one.
  if (std::getenv("GALLIUM_DRIVER") == nullptr) ::setenv("GALLIUM_DRIVER", "llvmpipe", 0);
  // By full path, so that the library's own dependencies beside it are found
  // through its RUNPATH; global, so that the toolkit's later load by name
  // resolves to it.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) return base::Fail(base::Newf("load {}: {}", path, dlError()));
  // The loader matches a bare name against what the library calls itself, so a file with another
  // soname would load here and still not answer the toolkit.
  if (moduleHandle(kGLName) != handle) {
    return base::Fail(base::Newf("opengl32.dll resolves to another module than {}", path));
  }
  return handle;
}

base::Result<void*> loadMesa() {
  auto dir = swglDir();
  if (!dir) return base::Fail(dir.error());
  return loadMesaFrom(*dir);
}

// A version in the output outweighs the way the child ended: a system with OpenGL 2.0 makes it
// exit with 1, and that is a verdict, not an error.
base::WithError<glInfo> probeChildWith(const probeRun& run) {
  platform::ChildSpec spec;
  spec.Path = run.program;
  spec.Args = run.args;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) spec.Env.emplace_back(*e);
  spec.CaptureStdout = true;
  std::string name = baseName(run.program) + " " + (run.args.empty() ? "" : run.args[0]);

  auto started = platform::StartChild(spec);
  if (!started) return {glInfo{}, base::Wrapf(started.error(), "{}: {}", name, started.error())};
  auto& child = *started;

  base::Clock& clock = run.clock != nullptr ? *run.clock : base::SystemClock();
  auto [limitCtx, stopLimit] = base::WithCancel(base::Context::Background());
  // Kills when the sleep has run its full length, not when stopLimit cancels it.
  std::jthread limit([&child, &clock, ctx = limitCtx, d = run.limit] {
    if (!clock.Sleep(ctx, d)) child->Kill();
  });

  // The output is bounded: a child that writes without end is not a probe,
  // and its output would fill memory before the limit ends it.
  std::string output;
  char buf[16 * 1024];
  bool overflow = false;
  for (;;) {
    ssize_t n = ::read(child->StdoutFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // With 1040000 of 1048576 bytes held, a read of 16384 adds 8576 and counts as overflow.
    size_t room = run.maxOutput - output.size();
    output.append(buf, std::min(room, static_cast<size_t>(n)));
    if (static_cast<size_t>(n) > room) {
      overflow = true;
      child->Kill();
      break;
    }
  }
  // The limit stays armed during Wait, so a child that closes its output but runs on is still
  // ended. Joining before stopLimit would sit out the whole limit.
  base::Error err = child->Wait();
  stopLimit();
  limit.join();
  if (overflow) err = base::Newf("output exceeds {} bytes", run.maxOutput);

  glInfo info = parseProbe(output);
  if (!err || !info.version.empty()) return {info, {}};
  return {info, base::Wrapf(err, "{}: {}", name, err)};
}

base::WithError<glInfo> probeChild() {
  probeRun run;
  if (probeProgram.empty()) {
    auto exe = programPath();
    if (!exe) return {glInfo{}, exe.error()};
    run.program = *exe;
  } else {
    run.program = probeProgram;
  }
  return probeChildWith(run);
}

int GLProbeChild() {
  // By its name only, so that the dynamic loader's search (never a folder
  // of the program's) decides which system library answers.
  void* module = ::dlopen(kGLName, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::printf("ERROR=%s\n", dlError().c_str());
    std::fflush(stdout);
    return 1;
  }
  glInfo info = probeModule(module);
  std::printf("GL_VERSION=%s\nGL_RENDERER=%s\n", info.version.c_str(), info.renderer.c_str());
  std::fflush(stdout);
  return info.ok ? 0 : 1;
}

rendererDeps defaultRendererDeps() {
  return rendererDeps{
      .moduleHandle = moduleHandle,
      .probeChild = [] { return probeChild(); },
      .loadMesa = [] { return loadMesa(); },
      .probeModule = probeModule,
  };
}

glInfo chooseRenderer(const logging::Logger& log) {
  return chooseRendererWith(log, defaultRendererDeps());
}

glInfo chooseRendererWith(const logging::Logger& log, const rendererDeps& deps) {
  const char* raw = std::getenv("DAVEVIZIDA_OPENGL");
  std::string want = base::ToLower(base::TrimSpace(raw != nullptr ? raw : ""));

  if (void* loaded = deps.moduleHandle(kGLName)) {
    glInfo info = deps.probeModule(loaded);
    info.source = "system";
    log.Warn("graphics: opengl32.dll was loaded at start-up; the software renderer cannot be used",
             {{"gl_version", info.version}, {"renderer", info.renderer}, {"ok", info.ok}});
    return info;
  }

  glInfo system;
  if (want != "software") {
    auto [probed, err] = deps.probeChild();
    system = probed;
    if (err) {
      log.Warn("graphics: OpenGL probe failed", {{"err", err}});
      // A failed probe may still carry a good version text; clearing ok sends the choice on to the
      // software renderer.
      system.ok = false;
    }
    // A forced system library is taken even when too old or unprobed, with ok left false for the
    // caller.
    if (system.ok || want == "system") {
      system.source = "system";
      log.Info("graphics: using the system OpenGL",
               {{"gl_version", system.version}, {"renderer", system.renderer}, {"ok", system.ok}});
      return system;
    }
  }

  auto mesa = deps.loadMesa();
  if (!mesa) {
    log.Error("graphics: no OpenGL 2.1 and the software renderer is unavailable",
              {{"system_gl_version", system.version},
               {"system_renderer", system.renderer},
               {"err", mesa.error()}});
    return glInfo{false, system.version, system.renderer, ""};
  }
  // The library is in the process by now, so its answer is final even when it is not ok.
  glInfo soft = deps.probeModule(*mesa);
  soft.source.clear();
  if (soft.ok) {
    soft.source = "mesa";
    log.Info("graphics: using the software renderer (Mesa)", {{"gl_version", soft.version},
                                                              {"renderer", soft.renderer},
                                                              {"system_gl_version", system.version},
                                                              {"system_renderer", system.renderer},
                                                              {"forced", want == "software"}});
  } else {
    log.Error("graphics: software renderer (Mesa) did not provide OpenGL 2.1",
              {{"gl_version", soft.version},
               {"renderer", soft.renderer},
               {"system_gl_version", system.version}});
  }
  return soft;
}

namespace {

// graphicsChoice is written inside call_once and read after it, so it needs no lock of its own.
std::once_flag graphicsOnce;
glInfo graphicsChoice;

}  // namespace

glInfo setupGraphics(const logging::Logger& log) {
  std::call_once(graphicsOnce, [&] { graphicsChoice = chooseRenderer(log); });
  return graphicsChoice;
}

bool graphicsOK() {
  return setupGraphics().ok;
}

}  // namespace davevizida::gui
