// The desktop app.
#pragma once

namespace davevizida::cli {
class Runtime;
}

namespace davevizida::gui {

// The tray app, the program's role without arguments or with
// "--autostart" (autostart true): one instance per configuration folder (a
// second start shows the first one's window and gives 0), the window, the
// tray, the control API and the agent, until the user quits. Gives the exit
// code once everything it started has ended.
int Run(cli::Runtime& rt, bool autostart);

// The OpenGL probe child, run by the program entry when its only argument
// is "--gl-probe": prints "GL_VERSION=" and "GL_RENDERER=" lines, or one
// "ERROR=" line, and gives the exit code (0 for OpenGL 2.1 or later).
int GLProbeChild();

}  // namespace davevizida::gui
