#pragma once

// Text overlays as textures: a bordered text (dark rim around filled letters) drawn into a
// square A8R8G8B8 texture with a screen-space quad to show it. A text with %key:sub% fields is a
// template filled from the presenter's live values each time it is drawn again (once a second by
// its device's "FontTimer").
//
// Threads: each text's lock serialises its drawing (command thread or timer) with its use by
// the device's DrawTextures (render thread or frame thread). The template's map has its own lock.

#include <map>
#include <string>

#include "Base/Mutex.h"
#include "D3D/d3d9.h"
#include "ID3DInterface.h"

namespace Ostrel {
namespace Kel {
namespace Render {

class OsdTextTemplate {
public:
    explicit OsdTextTemplate(const std::string& text, char open = '%', char close = '%', char escape = '\\');
    // Scans the text for fields; true when it has any.
    bool parse();
    // The field keys, in key order.
    std::map<std::string, std::string> fields();
    // The text with every field replaced by its value (an empty value removes the field).
    std::string render(const std::map<std::string, std::string>& values);

private:
    char open_, close_, escape_;
    std::string text_;
    Base::Mutex lock_;
    std::map<std::string, std::string> map_;
};

class CTextureDrawBorderFont {
public:
    CTextureDrawBorderFont(IDirect3DDevice9Ex* device, const char* fontName, IOsdValueSource* owner);
    ~CTextureDrawBorderFont();
    CTextureDrawBorderFont(const CTextureDrawBorderFont&) = delete;
    CTextureDrawBorderFont& operator=(const CTextureDrawBorderFont&) = delete;

    // 0 drawn or nothing to do, 1 the text could not be set (the texture keeps its content),
    // a negative Direct3D error when the texture cannot be made.
    int draw(const char* text, int size, unsigned long colour, const int* position);
    // Draws the stored text again (the timer's call).
    int redraw();
    std::string format();
    bool isTemplate();
    void setPresentRate(int fps);

    // For DrawTextures: under lock(), the texture and quad (null before the first drawing).
    Base::Mutex& lock() { return lock_; }
    IDirect3DTexture9* texture() { return texture_; }
    IDirect3DVertexBuffer9* vertexBuffer() { return vertexBuffer_; }
    int side() const { return side_; }

private:
    std::string fieldValue(const std::string& key);

    IDirect3DDevice9Ex* device_;
    IDirect3DTexture9* texture_ = nullptr;
    IDirect3DVertexBuffer9* vertexBuffer_ = nullptr;
    int side_ = 0;
    int textHeight_ = 0;
    bool template_ = true;
    bool hasText_ = false;
    std::string text_;
    int size_ = 0;
    unsigned long colour_ = 0;
    int position_[2] = {0, 0};
    Base::Mutex lock_;
    std::string fontName_;
    IOsdValueSource* owner_;
    OsdTextTemplate* template_object_ = nullptr;
    std::atomic<int> presentRate_{0};
};

}  // namespace Render
}  // namespace Kel
}  // namespace Ostrel
