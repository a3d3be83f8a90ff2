// The desktop app.
#pragma once

namespace davevizida::gui {

// The OpenGL probe child, run by the program entry when its only argument
// is "--gl-probe": prints "GL_VERSION=" and "GL_RENDERER=" lines, or one
// "ERROR=" line, and gives the exit code (0 for OpenGL 2.1 or later).
int GLProbeChild();

}  // namespace davevizida::gui
