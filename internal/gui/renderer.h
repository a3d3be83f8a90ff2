// The renderer choice: the system's OpenGL when it gives 2.1, else a Mesa
// software renderer from "swgl" beside the program, loaded before the
// toolkit loads OpenGL, so that the toolkit's later load of "libGL.so.1" by
// name finds it. The system's library is tested in a child process (the
// program with "--gl-probe"): once it is loaded into this process the
// software renderer can no longer take its place, and a probe that hangs is
// ended after 20 s.
#pragma once

#ifndef DZ_PACKAGE_GUI
#error "internal/gui/renderer.h is private to the gui package"
#endif

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/logging/logger.h"

namespace davevizida::gui {

// What the renderer choice found.
struct glInfo {
  bool ok = false;       // OpenGL 2.1 or later is usable
  std::string version;   // GL_VERSION, may be empty
  std::string renderer;  // GL_RENDERER, may be empty
  std::string source;    // "system", "mesa", or empty when nothing usable was found

  bool operator==(const glInfo&) const = default;
};

// The pixel format the probe asks for, laid out as the Windows descriptor
// the choice was first written against; glXChooseVisual reads it through
// visualAttributes.
struct pfd {
  uint16_t Size = 40;
  uint16_t Version = 1;
  uint32_t Flags = 0x25;  // draw to window 0x4, OpenGL 0x20, double buffer 0x1
  uint8_t PixelType = 0;  // RGBA
  uint8_t ColorBits = 32;
  uint8_t RedBits = 0, RedShift = 0, GreenBits = 0, GreenShift = 0, BlueBits = 0, BlueShift = 0;
  uint8_t AlphaBits = 0, AlphaShift = 0;
  uint8_t AccumBits = 0, AccumRedBits = 0, AccumGreenBits = 0, AccumBlueBits = 0,
          AccumAlphaBits = 0;
  uint8_t DepthBits = 24;
  uint8_t StencilBits = 0;
  uint8_t AuxBuffers = 0;
  uint8_t LayerType = 0;  // the main plane
  uint8_t Reserved = 0;
  uint32_t LayerMask = 0, VisibleMask = 0, DamageMask = 0;
};
static_assert(sizeof(pfd) == 40);

// The GLX visual attributes (terminated by 0) that ask for the descriptor.
std::vector<int> visualAttributes(const pfd& format);

// The cached choice; the first call in the process chooses (with log, or a
// logger that discards), concurrent first callers wait for it. The first
// call must come before any other thread runs: the software renderer's load
// sets GALLIUM_DRIVER, and setenv races every getenv.
glInfo setupGraphics(const logging::Logger& log = {});
// Whether the cached choice gives OpenGL 2.1.
bool graphicsOK();

// The pieces of the choice, replaceable by tests.
struct rendererDeps {
  std::function<void*(const std::string& name)> moduleHandle;
  std::function<base::WithError<glInfo>()> probeChild;
  std::function<base::Result<void*>()> loadMesa;
  std::function<glInfo(void* module)> probeModule;
};
rendererDeps defaultRendererDeps();

glInfo chooseRenderer(const logging::Logger& log);
glInfo chooseRendererWith(const logging::Logger& log, const rendererDeps& deps);

// The probe child's body: prints "GL_VERSION=" and "GL_RENDERER=" lines (or
// one "ERROR=" line) and gives the exit code, 0 for OpenGL 2.1.
int GLProbeChild();

// Runs the program with "--gl-probe" and reads its verdict.
base::WithError<glInfo> probeChild();
// The program probeChild runs; empty: this one. Tests whose process is not
// the program point it at the program.
inline std::string probeProgram;

// How the probe child is run: the program, its arguments, the clock of the
// 20 s limit and the output bound.
struct probeRun {
  std::string program;
  std::vector<std::string> args{"--gl-probe"};
  base::Clock* clock = nullptr;  // nullptr: the system clock
  base::Duration limit = std::chrono::seconds(20);
  size_t maxOutput = 1 << 20;
};
base::WithError<glInfo> probeChildWith(const probeRun& run);

// The child's verdict from its output (source left empty).
glInfo parseProbe(std::string_view output);

// Probes a loaded libGL in this process on a never-mapped 1×1 window of the
// default display; any failure, an X protocol error included, gives the
// zero result.
glInfo probeModule(void* module);

bool glAtLeast21(std::string_view version);

// The folder "swgl" beside the program (symbolic links resolved).
base::Result<std::string> swglDir();
// Loads the software renderer from swglDir (it stays loaded).
base::Result<void*> loadMesa();
base::Result<void*> loadMesaFrom(const std::string& dir);

// The handle of a library already loaded in the process, else nullptr; its
// reference count is left as it was.
void* moduleHandle(const std::string& name);

// Shows a warning box and returns when the user closes it: xmessage on the
// display when one opens, else the text on standard error. Replaceable by
// tests.
inline std::function<void(const std::string& caption, const std::string& text)> noGraphicsMessage;
void showNoGraphicsMessage(const std::string& caption, const std::string& text);

}  // namespace davevizida::gui
