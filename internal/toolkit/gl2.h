// Our OpenGL 2 renderer of Dear ImGui's draw lists. Its GL entry points come
// from the current context (glfwGetProcAddress) once one exists, so that the
// program never links libGL: the renderer choice must be free to load the
// software renderer under that name first.
#pragma once

#ifndef DZ_PACKAGE_TOOLKIT
#error "internal/toolkit/gl2.h is private to the toolkit package"
#endif

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct ImDrawData;

namespace davevizida::toolkit {

class GL2 {
 public:
  // Looks every entry point up with getProc; false when one is missing.
  bool Load(const std::function<void*(const char*)>& getProc);
  void Clear(float r, float g, float b);
  void Render(ImDrawData* data, int framebufferWidth, int framebufferHeight);
  uintptr_t CreateTexture(const uint8_t* rgba, int width, int height);
  void DeleteTexture(uintptr_t texture);
  // The back buffer as RGBA rows, top row first.
  std::vector<uint8_t> ReadPixels(int width, int height);

 private:
  struct Table;
  std::shared_ptr<Table> gl_;
};

}  // namespace davevizida::toolkit
