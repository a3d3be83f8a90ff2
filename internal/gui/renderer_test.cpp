/*
 * Checks the renderer choice from its text parsing up to whole runs of the program on a test
 * desktop. The decision table runs on scripted pieces that record their calls, while the probe's
 * limits are tried with small shell scripts and a fake clock. Tests that load a library or settle
 * the process-wide choice do so in a child process, because neither can be undone, and they report
 * back through the bool their lambda returns. The display tests take glxinfo as the independent
 * witness of what the probe should print.
 */
#include "internal/gui/renderer.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/process_lifetime.h"
#include "internal/testkit/child_processes.h"
#include "internal/testkit/desktop/desktop.h"
#include "internal/testkit/fake_clock.h"
#include "internal/testkit/matchers.h"
#include "internal/testkit/scoped_env.h"
#include "internal/testkit/temp_dir.h"

namespace davevizida::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testkit::desktop::Desktop;

// Runs a program to its end with the desktop's environment changed by
// extra ("NAME=value", "NAME=" for empty); its output and how it ended.
struct Ran {
  // Standard output as read up to the end; left empty when the program could not be started.
  std::string out;
  // Empty after a successful run, else the text of how the program ended or why it could not be
  // found or started.
  std::string err;
};
Ran RunProgram(const Desktop& desk, const std::string& tool, const std::vector<std::string>& args,
               const std::vector<std::string>& extra) {
  std::vector<std::string> env = desk.Environment();
  for (const auto& e : extra) {
    // The name keeps its '=', so "DISPLAY=" replaces that variable alone and not one whose name
    // merely begins the same. Each entry must therefore contain an '='.
    std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& v) { return v.starts_with(name); });
    env.push_back(e);
  }
  auto path = platform::LookPath(tool);
  if (!path) return {"", path.error().Text()};
  auto child =
      platform::StartChild({.Path = *path, .Args = args, .Env = env, .CaptureStdout = true});
  if (!child) return {"", child.error().Text()};
  std::string out;
  char buf[4096];
  // The output is drained before Wait, because a child that fills the pipe would block on its
  // write and not end.
  for (ssize_t n; (n = ::read((*child)->StdoutFd(), buf, sizeof buf)) > 0;) out.append(buf, n);
  base::Error err = (*child)->Wait();
  return {out, err ? err.Text() : ""};
}

// A macro and not a function, since ASSERT_TRUE returns from the function it stands in and has to
// leave the test itself. The started result owns the desktop, and the reference is valid as long
// as that variable is in scope.
#define START_DESKTOP(var, ...)                               \
  DZ_REQUIRE_DESKTOP_TOOLS("Xvfb", "glxinfo");                \
  auto var##_started = Desktop::Start(__VA_ARGS__);           \
  ASSERT_TRUE(var##_started) << var##_started.error().Text(); \
  const Desktop& var = **var##_started

// The records without their time, "level=INFO msg=... k=v".
std::vector<std::string> Records(const logging::Capture& capture) {
  std::vector<std::string> out;
  // Cuts through the first space, which ends the time. A line without a space is kept whole, since
  // npos + 1 wraps to 0.
  for (const std::string& line : capture.Lines()) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

// The rows cover the splitting as well as the comparison. "2.x" fails on its second field, "+3.0"
// shows that a sign is accepted, and the twenty-digit number does not fit an integer, so it is
// refused and not taken as a very high version.
TEST(GLAtLeast21, ReadsTheFirstTwoNumbers) {
  struct Case {
    const char* version;
    bool want;
  } cases[] = {
      {"3", false},
      {"2", false},
      {"2.1", true},
      {"10.0 word", true},
      {"2.1.0 Vendor", true},
      {"4.6.0 Vendor", true},
      {"1.1.0", false},
      {".", false},
      {"2..1", true},
      {"2.0", false},
      {"", false},
      {"2.x", false},
      {"3.0 Mesa 22.3.6", true},
      {" 2 . 1 ", true},
      {"+3.0", true},
      {"99999999999999999999.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glAtLeast21(c.version), c.want) << '"' << c.version << '"';
}

// The whole glInfo is compared, so each row also checks that source stays empty. A repeated key
// takes its last value even when that is empty: 3.0 followed by an empty GL_VERSION is not ok.
// Bytes that are not valid UTF-8 pass through unchanged.
TEST(ParseProbe, ReadsTheChildsLines) {
  struct Case {
    std::string output;
    glInfo want;
  } cases[] = {
      {"GL_VERSION=4.5 Mesa 22.3.6\nGL_RENDERER=llvmpipe (LLVM 15.0.6, 256 bits)\n",
       {true, "4.5 Mesa 22.3.6", "llvmpipe (LLVM 15.0.6, 256 bits)", ""}},
      {"GL_VERSION=2.1\r\nGL_RENDERER=soft\r\n", {true, "2.1", "soft", ""}},
      {"GL_VERSION=  2.1 x \nGL_RENDERER", {true, "2.1 x", "", ""}},
      {"GL_VERSION=1.1\nGL_VERSION=3.0\n", {true, "3.0", "", ""}},
      {"GL_VERSION=3.0\nGL_VERSION=\n", {false, "", "", ""}},
      {"ERROR=libGL.so.1: cannot open shared object file\n", {false, "", "", ""}},
      {"no equals sign\nGL_RENDERER=a=b\n", {false, "", "a=b", ""}},
      {"GL_VERSION=2.0 Mesa 22.3.6\nGL_RENDERER=llvmpipe",
       {false, "2.0 Mesa 22.3.6", "llvmpipe", ""}},
      {"GL_RENDERER=\xff\xfe bad\n", {false, "", "\xff\xfe bad", ""}},
      {"", {false, "", "", ""}},
      // A line beyond the reader's 64 KiB ends the reading.
      {"GL_VERSION=2.1\n" + std::string(2 << 20, 'x') + "\nGL_VERSION=1.0\n",
       {true, "2.1", "", ""}},
  };
  for (const auto& c : cases) {
    // The message is cut to 80 characters because one row holds a line of 2097152 bytes.
    EXPECT_EQ(parseProbe(c.output), c.want) << c.output.substr(0, 80);
  }
}

TEST(VisualAttributes, AskForRGBADoubleBufferedWithDepth24) {
  // GLX_RGBA, GLX_DOUBLEBUFFER, GLX_DEPTH_SIZE 24.
  EXPECT_THAT(visualAttributes(pfd{}), ElementsAre(4, 5, 12, 24, 0));
}

// The pieces of the choice as a test scripts them, with a record of which
// ran.
struct FakeDeps {
  void* loaded = nullptr;  // the system's libGL already in the process
  // What the scripted child reports, a verdict and an error side by side, since the choice has to
  // handle both being set.
  base::WithError<glInfo> probe;
  // Fails unless a test replaces it, so a row has to say so when the software renderer is to load.
  base::Result<void*> mesa = base::Fail(base::New("software renderer not installed: missing"));
  glInfo mesaInfo;
  glInfo loadedInfo;
  // The names of the pieces in the order they ran; comparing it exactly catches a step that ran
  // needlessly as well as one left out.
  std::vector<std::string> calls;

  // The functions hold a pointer to this object, so it must outlive the rendererDeps and stay
  // where it is.
  rendererDeps Deps() {
    return rendererDeps{
        .moduleHandle =
            [this](const std::string& name) {
              calls.push_back("moduleHandle " + name);
              return loaded;
            },
        .probeChild =
            [this] {
              calls.push_back("probeChild");
              return probe;
            },
        .loadMesa =
            [this] {
              calls.push_back("loadMesa");
              return mesa;
            },
        .probeModule =
            [this](void* module) {
              calls.push_back("probeModule");
              // The address decides whose answer is given. When nothing was loaded at the start,
              // loaded is null and the module from loadMesa gets mesaInfo.
              return module == loaded ? loadedInfo : mesaInfo;
            },
    };
  }
};

int mesaModule;  // an address that stands for the loaded software renderer
// Only its address is used; it must differ from that of mesaModule, or the fake probe could not
// tell the two apart.
int systemModule;

// Each row fixes the result, the calls and the log records together. That way a forced software
// renderer that still started the child, or a forced system that still loaded Mesa, would fail
// although the result looked right.
TEST(ChooseRenderer, FollowsTheDecisionTable) {
  const glInfo good{true, "4.5 Mesa 22.3.6", "llvmpipe", ""};
  const glInfo old{false, "1.1.0", "GDI Generic", ""};
  const glInfo mesa{true, "4.5 Mesa 22.3.6", "llvmpipe", ""};
  struct Case {
    std::string name;
    // No value means the variable is unset, which is a different start from the empty string; both
    // should lead to the probe.
    std::optional<std::string> env;
    bool loaded;
    base::WithError<glInfo> probe;
    // When false, the fake keeps its default error, and mesaInfo is not asked for.
    bool mesaLoads;
    glInfo mesaInfo;
    // The source is part of the expected result: "system" can come with ok false, while "mesa"
    // comes only with ok true.
    glInfo want;
    std::vector<std::string> calls;
    std::vector<std::string> records;
  } cases[] = {
      {"already loaded wins over the variable",
       " Software ",
       true,
       {},
       true,
       mesa,
       {false, "1.1.0", "GDI Generic", "system"},
       {"moduleHandle libGL.so.1", "probeModule"},
       {"level=WARN msg=\"graphics: opengl32.dll was loaded at start-up; the software renderer "
        "cannot be used\" gl_version=1.1.0 renderer=\"GDI Generic\" ok=false"}},
      {"software, trimmed and lower-cased, skips the child",
       " Software ",
       false,
       {},
       true,
       mesa,
       {true, "4.5 Mesa 22.3.6", "llvmpipe", "mesa"},
       {"moduleHandle libGL.so.1", "loadMesa", "probeModule"},
       {"level=INFO msg=\"graphics: using the software renderer (Mesa)\" gl_version=\"4.5 Mesa "
        "22.3.6\" renderer=llvmpipe system_gl_version=\"\" system_renderer=\"\" forced=true"}},
      {"system with a good probe",
       "SYSTEM",
       false,
       {good, {}},
       true,
       mesa,
       {true, "4.5 Mesa 22.3.6", "llvmpipe", "system"},
       {"moduleHandle libGL.so.1", "probeChild"},
       {"level=INFO msg=\"graphics: using the system OpenGL\" gl_version=\"4.5 Mesa 22.3.6\" "
        "renderer=llvmpipe ok=true"}},
      {"system forced with an old one loads no software renderer",
       "system",
       false,
       {old, {}},
       true,
       mesa,
       {false, "1.1.0", "GDI Generic", "system"},
       {"moduleHandle libGL.so.1", "probeChild"},
       {"level=INFO msg=\"graphics: using the system OpenGL\" gl_version=1.1.0 renderer=\"GDI "
        "Generic\" ok=false"}},
      {"system forced with a failed probe",
       "system",
       false,
       {{}, base::New("davevizida --gl-probe: signal: killed")},
       true,
       mesa,
       {false, "", "", "system"},
       {"moduleHandle libGL.so.1", "probeChild"},
       {"level=WARN msg=\"graphics: OpenGL probe failed\" err=\"davevizida --gl-probe: signal: "
        "killed\"",
        "level=INFO msg=\"graphics: using the system OpenGL\" gl_version=\"\" renderer=\"\" "
        "ok=false"}},
      {"unset with a good probe",
       std::nullopt,
       false,
       {good, {}},
       true,
       mesa,
       {true, "4.5 Mesa 22.3.6", "llvmpipe", "system"},
       {"moduleHandle libGL.so.1", "probeChild"},
       {"level=INFO msg=\"graphics: using the system OpenGL\" gl_version=\"4.5 Mesa 22.3.6\" "
        "renderer=llvmpipe ok=true"}},
      {"an old system takes the software renderer, no probe warning",
       "soft",
       false,
       {old, {}},
       true,
       mesa,
       {true, "4.5 Mesa 22.3.6", "llvmpipe", "mesa"},
       {"moduleHandle libGL.so.1", "probeChild", "loadMesa", "probeModule"},
       {"level=INFO msg=\"graphics: using the software renderer (Mesa)\" gl_version=\"4.5 Mesa "
        "22.3.6\" renderer=llvmpipe system_gl_version=1.1.0 system_renderer=\"GDI Generic\" "
        "forced=false"}},
      {"a failed probe whose texts said ok is not ok",
       "",
       false,
       {good, base::New("davevizida --gl-probe: exit status 1")},
       false,
       {},
       {false, "4.5 Mesa 22.3.6", "llvmpipe", ""},
       {"moduleHandle libGL.so.1", "probeChild", "loadMesa"},
       {"level=WARN msg=\"graphics: OpenGL probe failed\" err=\"davevizida --gl-probe: exit "
        "status 1\"",
        "level=ERROR msg=\"graphics: no OpenGL 2.1 and the software renderer is unavailable\" "
        "system_gl_version=\"4.5 Mesa 22.3.6\" system_renderer=llvmpipe err=\"software renderer "
        "not installed: missing\""}},
      {"a software renderer without 2.1",
       std::nullopt,
       false,
       {old, {}},
       true,
       {false, "2.0 Mesa", "softpipe", ""},
       {false, "2.0 Mesa", "softpipe", ""},
       {"moduleHandle libGL.so.1", "probeChild", "loadMesa", "probeModule"},
       {"level=ERROR msg=\"graphics: software renderer (Mesa) did not provide OpenGL 2.1\" "
        "gl_version=\"2.0 Mesa\" renderer=softpipe system_gl_version=1.1.0"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv env("DAVEVIZIDA_OPENGL", c.env);
    FakeDeps fake;
    fake.loaded = c.loaded ? &systemModule : nullptr;
    // Set in every row, but returned only where loaded is not null.
    fake.loadedInfo = old;
    fake.probe = c.probe;
    // The cast is needed because the result holds a void*, the type dlopen gives.
    if (c.mesaLoads) fake.mesa = static_cast<void*>(&mesaModule);
    fake.mesaInfo = c.mesaInfo;
    logging::Capture capture;
    EXPECT_EQ(chooseRendererWith(capture.logger(), fake.Deps()), c.want);
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(Records(capture), c.records);
  }
}

// Runs in a child because the once flag cannot be reset: an earlier call in this process would
// have settled the choice before the test began, and this one would settle it for later tests.
TEST(SetupGraphics, ChoosesOncePerProcessAndConcurrentCallersWait) {
  EXPECT_TRUE(testkit::RunInChildren(1, [](int) {
    // Forced software without a display: nothing usable, and no child is
    // run.
    ::setenv("DAVEVIZIDA_OPENGL", "software", 1);
    ::unsetenv("DISPLAY");
    logging::Capture capture;
    std::vector<glInfo> seen(4);
    {
      // The inner block ends the threads' lifetime. Each jthread joins as it is destroyed, so seen
      // is complete before it is read below.
      std::vector<std::jthread> callers;
      for (int i = 0; i < 4; i++) {
        // Each thread writes an element of its own, so the vector needs no lock.
        callers.emplace_back([&, i] { seen[i] = setupGraphics(capture.logger()); });
      }
    }
    ::setenv("DAVEVIZIDA_OPENGL", "system", 1);
    // A fresh choice would now follow "system" and give that source. Equality with the earlier
    // results shows that the stored one was returned.
    glInfo later = setupGraphics(capture.logger());
    int lines = 0;
    // Four callers and one later call must leave a single record between them; a second choice
    // would add another.
    for (const auto& line : capture.Lines()) lines += line.find("graphics:") != std::string::npos;
    bool same = true;
    for (const auto& s : seen) same = same && s == later;
    return same && lines == 1 && !graphicsOK();
  }));
}

// A probe child written as a script.
std::string ProbeScript(const testkit::TempDir& dir, const std::string& body) {
  // The file name shows up in the expected error texts. It is the same for each call, so a new
  // script in the same folder replaces the one before.
  std::string path = dir.file("fakeprobe");
  // The temporary stream closes at the end of the statement. This has to happen before the script
  // is started, since Linux refuses to execute a file that is open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// The second row exits with 1 and expects no error, because its version arrived; the fourth prints
// the key with an empty value, which does not count as a version, so its exit status is reported.
TEST(ProbeChild, TakesAVersionEvenFromAChildThatFailed) {
  testkit::TempDir dir;
  struct Case {
    std::string body;
    glInfo want;
    std::string err;
  } cases[] = {
      {"echo GL_VERSION=4.5 Mesa; echo GL_RENDERER=llvmpipe",
       {true, "4.5 Mesa", "llvmpipe", ""},
       ""},
      {"echo GL_VERSION=2.0 Mesa; echo GL_RENDERER=llvmpipe; exit 1",
       {false, "2.0 Mesa", "llvmpipe", ""},
       ""},
      {"echo ERROR=libGL.so.1: cannot open shared object file; exit 1",
       {},
       "fakeprobe --gl-probe: exit status 1"},
      {"echo GL_VERSION=; echo GL_RENDERER=; exit 1", {}, "fakeprobe --gl-probe: exit status 1"},
      {"kill -SEGV $$", {}, "fakeprobe --gl-probe: signal: segmentation fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    probeRun run;
    run.program = ProbeScript(dir, c.body);
    auto [info, err] = probeChildWith(run);
    EXPECT_EQ(info, c.want);
    EXPECT_EQ(err ? err.Text() : "", c.err);
  }
}

// The fake clock stands in for the 20 s, so the test need not wait for them.
TEST(ProbeChild, KillsAChildThatHangsAtTheLimit) {
  testkit::TempDir dir;
  testkit::FakeClock clock;
  probeRun run;
  // With exec the shell becomes the sleep, so the kill reaches it. A separate sleep would survive
  // the shell and hold the pipe open, and the read would go on waiting.
  run.program = ProbeScript(dir, "exec sleep 1000");
  run.clock = &clock;
  std::jthread advance([&] {
    // Time moved before the limit thread sleeps would not count towards its limit, so the clock
    // waits for that sleeper first.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(19s);
    clock.Advance(1s);
  });
  auto [info, err] = probeChildWith(run);
  EXPECT_EQ(err.Text(), "fakeprobe --gl-probe: signal: killed");
  EXPECT_EQ(info, glInfo{});
  // One sleep of the full limit shows that the default of probeRun reached the clock.
  EXPECT_THAT(clock.Sleeps(), ElementsAre(20s));
}

TEST(ProbeChild, StopsReadingAnEndlessWriterAtItsBound) {
  // The clock never moves, so only the bound can end this child: reading
  // without one would never return.
  testkit::TempDir dir;
  testkit::FakeClock clock;
  probeRun run;
  // The version comes first so that it lies within the kept bytes. Of 1048576 bytes, 15 go to that
  // line, which leaves room for 58253 lines of 18 bytes and 7 bytes of a cut one; that rest has no
  // '=' and is passed over.
  run.program = ProbeScript(dir, "echo GL_VERSION=3.0; exec yes GL_RENDERER=again");
  run.clock = &clock;
  auto [info, err] = probeChildWith(run);
  // The overflow is not reported, since a version was read before the child was killed.
  EXPECT_OK(err);
  EXPECT_EQ(info.version, "3.0");
  EXPECT_TRUE(info.ok);
}

TEST(ProbeChild, ReportsAProgramThatCannotStart) {
  probeRun run;
  run.program = "/nonexistent/davevizida";
  auto [info, err] = probeChildWith(run);
  EXPECT_EQ(info, glInfo{});
  // The prefix is built from the last part of the path and the first argument, and is there even
  // though no child ran.
  EXPECT_THAT(err.Text(), HasSubstr("davevizida --gl-probe: "));
  EXPECT_THAT(err.Text(), HasSubstr("no such file or directory"));
}

TEST(SwglDir, IsBesideTheProgram) {
  auto dir = swglDir();
  ASSERT_OK(dir);
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  std::string exe(buf, static_cast<size_t>(n));
  // Compares paths only, so the folder need not exist for this test.
  EXPECT_EQ(*dir, exe.substr(0, exe.rfind('/')) + "/swgl");
}

TEST(ModuleHandle, SeesOnlyWhatIsLoaded) {
  EXPECT_EQ(moduleHandle("libnothing-here.so.9"), nullptr);
  // libc is in the process already, so this only adds a reference, and the loader gives the same
  // handle for the same library. The dlclose at the end returns that reference.
  void* self = ::dlopen("libc.so.6", RTLD_NOW);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(moduleHandle("libc.so.6"), self);
  ::dlclose(self);
}

TEST(LoadMesa, RefusesWhatIsNotTheSoftwareRenderer) {
  testkit::TempDir dir;
  std::string notLib = dir.file("notlib");
  ::mkdir(notLib.c_str(), 0700);
  // A plain text file passes the stat and fails in dlopen, which separates "load" errors from "not
  // installed" ones.
  std::ofstream(notLib + "/libGL.so.1") << "not a library\n";
  std::string loop = dir.file("loop");
  ::mkdir(loop.c_str(), 0700);
  // A link that points to itself makes stat fail with a reason other than a missing file, and that
  // reason must survive into the message.
  ASSERT_EQ(::symlink((loop + "/libGL.so.1").c_str(), (loop + "/libGL.so.1").c_str()), 0);
  struct Case {
    std::string dir;
    std::string err;
  } cases[] = {
      {dir.file("missing"), "software renderer not installed: stat " + dir.file("missing") +
                                "/libGL.so.1: no such file or directory"},
      {loop, "software renderer not installed: stat " + loop +
                 "/libGL.so.1: too many levels of symbolic links"},
      {notLib, "load " + notLib + "/libGL.so.1: "},
      {DZ_WRONG_SONAME_DIR, "opengl32.dll resolves to another module than " +
                                std::string(DZ_WRONG_SONAME_DIR) + "/libGL.so.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // In a child of its own: a library that loads stays loaded.
    EXPECT_TRUE(testkit::RunInChildren(1, [&](int) {
      auto got = loadMesaFrom(c.dir);
      if (got) return false;
      std::string text = got.error().Text();
      // Compares the beginning only, because the loader's own words follow "load ...: " and are
      // not fixed here.
      if (text.rfind(c.err, 0) != 0) {
        std::fprintf(stderr, "got %s\n", text.c_str());
        return false;
      }
      // After a refusal no library may answer to the name, or the toolkit's later load would pick
      // it up.
      return moduleHandle("libGL.so.1") == nullptr;
    }));
  }
}

// Needs a loadable software renderer in the swgl folder beside the test program. An empty value
// counts as set and must stay empty. Each row has its own child, so neither the variable nor the
// loaded library carries over to the next.
TEST(LoadMesa, SetsGalliumDriverOnlyWhenUnset) {
  auto dir = swglDir();
  ASSERT_OK(dir);
  struct Case {
    std::optional<std::string> before;
    std::string after;
  } cases[] = {{std::nullopt, "llvmpipe"}, {"", ""}, {"softpipe", "softpipe"}};
  for (const auto& c : cases) {
    EXPECT_TRUE(testkit::RunInChildren(1, [&](int) {
      if (c.before) {
        ::setenv("GALLIUM_DRIVER", c.before->c_str(), 1);
      } else {
        ::unsetenv("GALLIUM_DRIVER");
      }
      auto got = loadMesaFrom(*dir);
      const char* now = std::getenv("GALLIUM_DRIVER");
      return got && now != nullptr && now == c.after && moduleHandle("libGL.so.1") == *got;
    }));
  }
}

// Under a display of its own.
class ProbeOnDisplay : public ::testing::Test {
 protected:
  // Runs the real program, so the exit code and the printed lines are those a parent process would
  // see.
  static Ran Probe(const Desktop& desk, const std::vector<std::string>& extra) {
    return RunProgram(desk, DZ_PROGRAM, {"--gl-probe"}, extra);
  }
  // What glxinfo -B says of the display ("OpenGL version string: ...").
  static std::string Glxinfo(const Desktop& desk, const std::vector<std::string>& extra,
                             const std::string& key) {
    Ran got = RunProgram(desk, "glxinfo", {"-B"}, extra);
    std::string prefix = "OpenGL " + key + " string: ";
    size_t at = got.out.find(prefix);
    // A marker and not an empty string, so that a missing line cannot be mistaken for an empty
    // value.
    if (at == std::string::npos) return "<none>";
    size_t end = got.out.find('\n', at);
    return got.out.substr(at + prefix.size(), end - at - prefix.size());
  }
};

TEST_F(ProbeOnDisplay, PrintsWhatGlxinfoShows) {
  START_DESKTOP(desk, {});
  std::vector<std::string> env;
  std::string version = Glxinfo(desk, env, "version"), renderer = Glxinfo(desk, env, "renderer");
  // Without this check a display lacking OpenGL would surface only as a confusing mismatch further
  // down.
  ASSERT_NE(version, "<none>");
  Ran good = Probe(desk, env);
  EXPECT_EQ(good.out, "GL_VERSION=" + version + "\nGL_RENDERER=" + renderer + "\n");
  EXPECT_EQ(good.err, "");

  env.push_back("MESA_GL_VERSION_OVERRIDE=2.0");
  // Makes sure that the override took hold. The space after "2.0" keeps a longer number from
  // matching.
  ASSERT_EQ(Glxinfo(desk, env, "version").rfind("2.0 ", 0), 0u);
  Ran old = Probe(desk, env);
  EXPECT_EQ(old.out,
            "GL_VERSION=" + Glxinfo(desk, env, "version") + "\nGL_RENDERER=" + renderer + "\n");
  // 2.0 is below 2.1, so the child exits with 1 although it printed both texts in full.
  EXPECT_EQ(old.err, "exit status 1");
}

TEST_F(ProbeOnDisplay, GivesEmptyTextsWithoutAUsableDisplay) {
  // The desktop itself has no GLX, which the last row relies on; the first two rows replace
  // DISPLAY and do not reach its server.
  START_DESKTOP(desk, {.glx = false});
  struct Case {
    std::string name;
    std::vector<std::string> env;
  } cases[] = {
      {"no DISPLAY", {"DISPLAY="}},
      {"an unserved display", {"DISPLAY=:65000"}},
      {"a server without GLX", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran got = Probe(desk, c.env);
    // The two lines are printed with empty values and there is no ERROR line: libGL itself loads,
    // and it is the probe after it that fails.
    EXPECT_EQ(got.out, "GL_VERSION=\nGL_RENDERER=\n");
    EXPECT_EQ(got.err, "exit status 1");
  }
}

// In the third row the override also applies to the software renderer, which is Mesa too. It
// therefore reports 2.0 as well, and the choice ends with an empty source although the library was
// loaded.
TEST_F(ProbeOnDisplay, ChoosesInTheProcessAsTheAppDoes) {
  START_DESKTOP(desk, {});
  Desktop::Use use(desk);
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string source;
    bool ok;
    std::string record;
    // Whether this process holds libGL.so.1 afterwards. It must be false where the system was
    // chosen, because the probing was left to the child.
    bool libGLLoaded;
  } cases[] = {
      {"the system's OpenGL, probed in a child",
       {"DAVEVIZIDA_OPENGL="},
       "system",
       true,
       "graphics: using the system OpenGL",
       false},
      {"the system forced though too old",
       {"DAVEVIZIDA_OPENGL=system", "MESA_GL_VERSION_OVERRIDE=2.0"},
       "system",
       false,
       "graphics: using the system OpenGL",
       false},
      {"too old: the software renderer",
       {"DAVEVIZIDA_OPENGL=", "MESA_GL_VERSION_OVERRIDE=2.0", "GALLIUM_DRIVER=llvmpipe"},
       "",
       false,
       "graphics: software renderer (Mesa) did not provide OpenGL 2.1",
       true},
      {"the software renderer forced",
       {"DAVEVIZIDA_OPENGL=software"},
       "mesa",
       true,
       "graphics: using the software renderer (Mesa)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(testkit::RunInChildren(1, [&](int) {
      // putenv keeps the pointer and makes no copy, so the strings must live as long as the
      // environment is used; cases outlasts the lambda.
      for (const auto& e : c.env) ::putenv(const_cast<char*>(e.c_str()));
      logging::Capture capture;
      probeProgram = DZ_PROGRAM;
      glInfo info = chooseRenderer(capture.logger());
      bool loaded = moduleHandle("libGL.so.1") != nullptr;
      bool good = info.source == c.source && info.ok == c.ok && capture.Has(c.record) &&
                  loaded == c.libGLLoaded;
      // The child returns a single bool, so the details of a mismatch are written to standard
      // error here.
      if (!good) {
        std::fprintf(stderr, "got source=%s ok=%d loaded=%d\n", info.source.c_str(), info.ok,
                     loaded);
        for (const auto& l : capture.Lines()) std::fprintf(stderr, "%s\n", l.c_str());
      }
      return good;
    }));
  }
}

TEST_F(ProbeOnDisplay, SurvivesAnXProtocolError) {
  START_DESKTOP(desk, {});
  Desktop::Use use(desk);
  // Xlib's default handler would end the child at the bad visual.
  EXPECT_TRUE(testkit::RunInChildren(1, [](int) {
    void* module = ::dlopen(DZ_BAD_VISUAL_LIB, RTLD_NOW | RTLD_LOCAL);
    // The null check keeps a library that failed to load from passing as a probe that gave the
    // zero result.
    return module != nullptr && probeModule(module) == glInfo{};
  }));
}

// A linked libGL would be in the process from the start, and the choice would then end at its
// first step without the software renderer ever being considered.
TEST(Program, DoesNotLinkOpenGL) {
  DZ_REQUIRE_DESKTOP_TOOLS("readelf");
  // readelf needs no display; the desktop is started without one because RunProgram takes its
  // environment from it.
  auto desk = Desktop::Start({.display = false});
  ASSERT_TRUE(desk) << desk.error().Text();
  Ran got = RunProgram(**desk, "readelf", {"-d", DZ_PROGRAM}, {});
  ASSERT_EQ(got.err, "");
  // Shows that the dependencies were listed at all, without which the two absences below would
  // prove nothing.
  ASSERT_THAT(got.out, HasSubstr("(NEEDED)"));
  EXPECT_THAT(got.out, ::testing::Not(HasSubstr("libGL")));
  EXPECT_THAT(got.out, ::testing::Not(HasSubstr("libOpenGL")));
}

}  // namespace
}  // namespace davevizida::gui
