// What a widget's Draw works with: the frame's ImGui state and the
// renderer's textures. Inside a frame on the UI thread only.
#pragma once

#ifndef DZ_PACKAGE_TOOLKIT
#error "internal/toolkit/painter.h is private to the toolkit package"
#endif

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/toolkit/theme.h"
#include "internal/toolkit/widget.h"

namespace davevizida::toolkit {

class Image;

// The textures of images that went or changed, to be deleted by the window
// that made them at its next frame (an image may go on any thread).
struct TextureBin {
  void Release(uintptr_t texture) EXCLUDES(mu) {
    base::MutexLock lock(mu);
    dead.push_back(texture);
  }
  std::vector<uintptr_t> Take() EXCLUDES(mu) {
    base::MutexLock lock(mu);
    return std::exchange(dead, {});
  }
  base::Mutex mu;
  std::vector<uintptr_t> dead GUARDED_BY(mu);
};

class Painter {
 public:
  // Creates (once) the texture of an image's pixels.
  std::function<uintptr_t(const std::vector<uint8_t>& rgba, int width, int height)> makeTexture;
  // Where the window's textures go when their images no longer need them.
  std::shared_ptr<TextureBin> textures;
  // Asks for another frame soon (an endless progress bar moves).
  bool animating = false;

  // The widget's rectangle on the window, published for the test face.
  static Rect Place(Widget& w, Position origin);
  static ImU32 Col(Color c, float alpha = 1);
  uintptr_t TextureOf(Image& image);
};

}  // namespace davevizida::toolkit
