/*
 * Draws ImGui's output with fixed-function OpenGL, through entry points looked up at run time.
 * Load fills the function table, and the other methods call through it, so Load must have returned
 * true and a GL context must be current before they run. Render takes each draw command's texture
 * id as a GL texture name, the same value CreateTexture returns. ReadPixels copies a drawn frame
 * back to memory with the top row first.
 */
#include "internal/toolkit/gl2.h"

#include <imgui.h>

#include <memory>

namespace davevizida::toolkit {

namespace {

using GLenum = unsigned;
using GLint = int;
using GLuint = unsigned;
using GLsizei = int;
using GLbitfield = unsigned;
using GLfloat = float;
using GLdouble = double;

// Values from the GL headers, spelled out here so that the file needs no GL header.
constexpr GLenum kBlend = 0x0BE2, kSrcAlpha = 0x0302, kOneMinusSrcAlpha = 0x0303,
                 kCullFace = 0x0B44, kDepthTest = 0x0B71, kStencilTest = 0x0B90, kLighting = 0x0B50,
                 kColorMaterial = 0x0B57, kScissorTest = 0x0C11, kVertexArray = 0x8074,
                 kTexCoordArray = 0x8078, kColorArray = 0x8076, kNormalArray = 0x8075,
                 kTexture2D = 0x0DE1, kFrontAndBack = 0x0408, kFill = 0x1B02, kSmooth = 0x1D01,
                 kTextureEnv = 0x2300, kTextureEnvMode = 0x2200, kModulate = 0x2100,
                 kProjection = 0x1701, kModelview = 0x1700, kFloat = 0x1406, kUnsignedByte = 0x1401,
                 kUnsignedShort = 0x1403, kUnsignedInt = 0x1405, kTriangles = 0x0004,
                 kMinFilter = 0x2801, kMagFilter = 0x2800, kLinear = 0x2601, kRGBA = 0x1908,
                 kUnpackRowLength = 0x0CF2, kUnpackAlignment = 0x0CF5, kPackAlignment = 0x0D05,
                 kBack = 0x0405;
// Attribute groups for PushAttrib; kColorBufferBit is also the mask that Clear takes.
constexpr GLbitfield kEnableBit = 0x2000, kColorBufferBit = 0x4000, kTransformBit = 0x1000;

}  // namespace

// One slot per GL function used here. The slots have no initial values, so a table is only usable
// once Load has filled it.
struct GL2::Table {
  void (*PushAttrib)(GLbitfield);
  void (*PopAttrib)();
  void (*Enable)(GLenum);
  void (*Disable)(GLenum);
  void (*BlendFunc)(GLenum, GLenum);
  void (*EnableClientState)(GLenum);
  void (*DisableClientState)(GLenum);
  void (*PolygonMode)(GLenum, GLenum);
  void (*ShadeModel)(GLenum);
  void (*TexEnvi)(GLenum, GLenum, GLint);
  void (*Viewport)(GLint, GLint, GLsizei, GLsizei);
  void (*MatrixMode)(GLenum);
  void (*PushMatrix)();
  void (*PopMatrix)();
  void (*LoadIdentity)();
  void (*Ortho)(GLdouble, GLdouble, GLdouble, GLdouble, GLdouble, GLdouble);
  void (*VertexPointer)(GLint, GLenum, GLsizei, const void*);
  void (*TexCoordPointer)(GLint, GLenum, GLsizei, const void*);
  void (*ColorPointer)(GLint, GLenum, GLsizei, const void*);
  void (*Scissor)(GLint, GLint, GLsizei, GLsizei);
  void (*BindTexture)(GLenum, GLuint);
  void (*DrawElements)(GLenum, GLsizei, GLenum, const void*);
  void (*GenTextures)(GLsizei, GLuint*);
  void (*DeleteTextures)(GLsizei, const GLuint*);
  void (*TexParameteri)(GLenum, GLenum, GLint);
  void (*PixelStorei)(GLenum, GLint);
  void (*TexImage2D)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*);
  void (*ClearColor)(GLfloat, GLfloat, GLfloat, GLfloat);
  void (*Clear)(GLbitfield);
  void (*ReadBuffer)(GLenum);
  void (*ReadPixels)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*);
};

// Looks up every name even after a miss, but installs the table only when all were found. A failed
// call therefore leaves gl_ as it was and never exposes a table with null slots.
bool GL2::Load(const std::function<void*(const char*)>& getProc) {
  auto t = std::make_shared<Table>();
  bool ok = true;
  auto get = [&](auto& slot, const char* name) {
    void* p = getProc(name);
    if (p == nullptr) ok = false;
    // decltype(slot) is a reference type, and the reference has to be stripped to get the function
    // pointer type for the cast.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p);
  };
  get(t->PushAttrib, "glPushAttrib");
  get(t->PopAttrib, "glPopAttrib");
  get(t->Enable, "glEnable");
  get(t->Disable, "glDisable");
  get(t->BlendFunc, "glBlendFunc");
  get(t->EnableClientState, "glEnableClientState");
  get(t->DisableClientState, "glDisableClientState");
  get(t->PolygonMode, "glPolygonMode");
  get(t->ShadeModel, "glShadeModel");
  get(t->TexEnvi, "glTexEnvi");
  get(t->Viewport, "glViewport");
  get(t->MatrixMode, "glMatrixMode");
  get(t->PushMatrix, "glPushMatrix");
  get(t->PopMatrix, "glPopMatrix");
  get(t->LoadIdentity, "glLoadIdentity");
  get(t->Ortho, "glOrtho");
  get(t->VertexPointer, "glVertexPointer");
  get(t->TexCoordPointer, "glTexCoordPointer");
  get(t->ColorPointer, "glColorPointer");
  get(t->Scissor, "glScissor");
  get(t->BindTexture, "glBindTexture");
  get(t->DrawElements, "glDrawElements");
  get(t->GenTextures, "glGenTextures");
  get(t->DeleteTextures, "glDeleteTextures");
  get(t->TexParameteri, "glTexParameteri");
  get(t->PixelStorei, "glPixelStorei");
  get(t->TexImage2D, "glTexImage2D");
  get(t->ClearColor, "glClearColor");
  get(t->Clear, "glClear");
  get(t->ReadBuffer, "glReadBuffer");
  get(t->ReadPixels, "glReadPixels");
  if (ok) gl_ = std::move(t);
  return ok;
}

void GL2::Clear(float r, float g, float b) {
  gl_->ClearColor(r, g, b, 1);
  gl_->Clear(kColorBufferBit);
}

// Expects tightly packed rows of four bytes per pixel, width * height * 4 in total. The new
// texture is left bound.
uintptr_t GL2::CreateTexture(const uint8_t* rgba, int width, int height) {
  GLuint tex = 0;
  gl_->GenTextures(1, &tex);
  gl_->BindTexture(kTexture2D, tex);
  // GL's default minifying filter reads mipmaps. Only level 0 is uploaded, so without this the
  // texture would be incomplete and not sample properly.
  gl_->TexParameteri(kTexture2D, kMinFilter, kLinear);
  gl_->TexParameteri(kTexture2D, kMagFilter, kLinear);
  // Unpack settings persist in the context, so values left by other code could skew the upload.
  // Zero means each row is exactly width pixels long.
  gl_->PixelStorei(kUnpackRowLength, 0);
  gl_->PixelStorei(kUnpackAlignment, 1);
  gl_->TexImage2D(kTexture2D, 0, kRGBA, width, height, 0, kRGBA, kUnsignedByte, rgba);
  return tex;
}

void GL2::DeleteTexture(uintptr_t texture) {
  auto tex = static_cast<GLuint>(texture);
  gl_->DeleteTextures(1, &tex);
}

void GL2::Render(ImDrawData* data, int fbWidth, int fbHeight) {
  // A framebuffer without area, as with a minimised window, has nothing to draw.
  if (fbWidth <= 0 || fbHeight <= 0 || data == nullptr) return;
  Table& gl = *gl_;
  // Saves the enable flags, the blend function and the matrix mode, which the PopAttrib at the end
  // brings back.
  gl.PushAttrib(kEnableBit | kColorBufferBit | kTransformBit);
  gl.Enable(kBlend);
  // Straight alpha: a source alpha of 0.25 gives a quarter of the new colour and three quarters of
  // what is already there.
  gl.BlendFunc(kSrcAlpha, kOneMinusSrcAlpha);
  gl.Disable(kCullFace);
  gl.Disable(kDepthTest);
  gl.Disable(kStencilTest);
  gl.Disable(kLighting);
  gl.Disable(kColorMaterial);
  gl.Enable(kScissorTest);
  gl.EnableClientState(kVertexArray);
  gl.EnableClientState(kTexCoordArray);
  gl.EnableClientState(kColorArray);
  gl.DisableClientState(kNormalArray);
  gl.Enable(kTexture2D);
  gl.PolygonMode(kFrontAndBack, kFill);
  gl.ShadeModel(kSmooth);
  // Multiplies the texture's colour by the vertex colour, which is how ImGui tints glyphs and
  // images.
  gl.TexEnvi(kTextureEnv, kTextureEnvMode, kModulate);

  gl.Viewport(0, 0, fbWidth, fbHeight);
  gl.MatrixMode(kProjection);
  gl.PushMatrix();
  gl.LoadIdentity();
  // Bottom and top are passed swapped so that y grows downwards as in ImGui. With a display 600
  // high at position 0, y = 0 lands on the top edge and y = 600 on the bottom one.
  gl.Ortho(data->DisplayPos.x, data->DisplayPos.x + data->DisplaySize.x,
           data->DisplayPos.y + data->DisplaySize.y, data->DisplayPos.y, -1, 1);
  gl.MatrixMode(kModelview);
  gl.PushMatrix();
  gl.LoadIdentity();

  ImVec2 off = data->DisplayPos;
  ImVec2 scale = data->FramebufferScale;
  for (int n = 0; n < data->CmdListsCount; n++) {
    const ImDrawList* list = data->CmdLists[n];
    const ImDrawVert* vtx = list->VtxBuffer.Data;
    const ImDrawIdx* idx = list->IdxBuffer.Data;
    // Position, texture coordinate and colour are interleaved in one vertex struct, so all three
    // arrays share its size as stride. They point straight into the list's buffer, which must stay
    // valid until its draws are issued.
    gl.VertexPointer(2, kFloat, sizeof(ImDrawVert), &vtx->pos);
    gl.TexCoordPointer(2, kFloat, sizeof(ImDrawVert), &vtx->uv);
    gl.ColorPointer(4, kUnsignedByte, sizeof(ImDrawVert), &vtx->col);
    for (int i = 0; i < list->CmdBuffer.Size; i++) {
      const ImDrawCmd& cmd = list->CmdBuffer[i];
      if (cmd.UserCallback != nullptr) {
        // The reset value is a marker and not a real function, so it must not be called.
        if (cmd.UserCallback != ImDrawCallback_ResetRenderState) cmd.UserCallback(list, &cmd);
        continue;
      }
      // Clip rectangles come in display coordinates and are moved to the origin, then scaled to
      // framebuffer pixels. At scale 2 and position 0, the clip from (10, 20) to (110, 70) becomes
      // (20, 40) to (220, 140).
      ImVec2 lo((cmd.ClipRect.x - off.x) * scale.x, (cmd.ClipRect.y - off.y) * scale.y);
      ImVec2 hi((cmd.ClipRect.z - off.x) * scale.x, (cmd.ClipRect.w - off.y) * scale.y);
      if (hi.x <= lo.x || hi.y <= lo.y) continue;
      // Scissor counts y from the bottom, hence the flip. The rectangle above in a framebuffer 600
      // high starts at y = 600 - 140 = 460 and measures 200 by 100.
      gl.Scissor(static_cast<int>(lo.x), static_cast<int>(fbHeight - hi.y),
                 static_cast<int>(hi.x - lo.x), static_cast<int>(hi.y - lo.y));
      gl.BindTexture(kTexture2D, static_cast<GLuint>(reinterpret_cast<intptr_t>(cmd.GetTexID())));
      // ImDrawIdx may be built as 16 or 32 bits, so the index type follows its size.
      gl.DrawElements(kTriangles, static_cast<GLsizei>(cmd.ElemCount),
                      sizeof(ImDrawIdx) == 2 ? kUnsignedShort : kUnsignedInt, idx + cmd.IdxOffset);
    }
  }

  // Client array switches are not covered by PushAttrib, so they are turned off by hand.
  gl.DisableClientState(kColorArray);
  gl.DisableClientState(kTexCoordArray);
  gl.DisableClientState(kVertexArray);
  // Each matrix mode has its own stack, so the mode is selected before its pop. PopAttrib comes
  // last because it restores the matrix mode changed here.
  gl.MatrixMode(kModelview);
  gl.PopMatrix();
  gl.MatrixMode(kProjection);
  gl.PopMatrix();
  gl.PopAttrib();
}

// Returns four bytes per pixel, or an empty vector when either dimension is zero.
std::vector<uint8_t> GL2::ReadPixels(int width, int height) {
  std::vector<uint8_t> rows(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  if (rows.empty()) return rows;
  // Stops GL from padding rows in the output, so they match the stride used below.
  gl_->PixelStorei(kPackAlignment, 1);
  // Reads the back buffer, so call this after drawing and before the buffers are swapped, which
  // leaves its contents undefined.
  gl_->ReadBuffer(kBack);
  gl_->ReadPixels(0, 0, width, height, kRGBA, kUnsignedByte, rows.data());
  // GL's first row is the bottom one.
  std::vector<uint8_t> flipped(rows.size());
  size_t stride = static_cast<size_t>(width) * 4;
  for (int y = 0; y < height; y++) {
    // Copies whole rows in reverse order: with height 3, output rows 0, 1 and 2 come from rows 2,
    // 1 and 0.
    std::copy_n(rows.data() + static_cast<size_t>(height - 1 - y) * stride, stride,
                flipped.data() + static_cast<size_t>(y) * stride);
  }
  return flipped;
}

}  // namespace davevizida::toolkit
