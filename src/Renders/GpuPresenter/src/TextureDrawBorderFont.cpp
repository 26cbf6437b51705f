/*
 * Turns overlay text into a square texture and the quad that places it on screen. The first draw
 * stores the text, format() parses it once and fills its fields through fieldValue, and the result
 * is measured, drawn into memory and then copied to the texture. redraw runs the same path with
 * the stored arguments, so that changed values become visible. lock_ is held for the whole
 * drawing, and redraw enters draw while already holding it, so the mutex must let its holder lock
 * it again.
 */
#include "TextureDrawBorderFont.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Base/Time.h"
#include "D3D/Text.h"
#include "RenderLog.h"

namespace Ostrel {
namespace Kel {
namespace Render {

namespace {
const char* const kFontSource = "Src\\Renders\\GpuPresenter\\TextureDrawBorderFont";

struct QuadVertex {
    float x, y, z, rhw;
    uint32_t diffuse;
    float u, v;
};
// The layout has to match the vertex format given to CreateVertexBuffer: four position floats, the
// colour, then one texture coordinate pair, 16 + 4 + 8 bytes.
static_assert(sizeof(QuadVertex) == 28, "28-byte vertices");
}  // namespace

// ---- OsdTextTemplate -----------------------------------------------------------------------

OsdTextTemplate::OsdTextTemplate(const std::string& text, char open, char close, char escape)
    : open_(open), close_(close), escape_(escape), text_(text) {}

// Collects each distinct key with an empty value: "%FPS:r% %TIME%" gives "FPS:r" and "TIME", and a
// repeated field shares one entry. An opening mark without a closing one ends the scan.
bool OsdTextTemplate::parse() {
    size_t from = 0;
    for (;;) {
        size_t o = text_.find(open_, from);
        if (o == std::string::npos) break;
        if (o > 0 && text_[o - 1] == escape_) {
            from = o + 1;
            continue;
        }
        size_t c = text_.find(close_, o + 1);
        if (c == std::string::npos) break;
        // An escaped closing mark gives up the field begun at o; the scan goes on behind it.
        if (text_[c - 1] == escape_) {
            from = c + 1;
            continue;
        }
        Base::AutoLocker guard(lock_);
        map_.emplace(text_.substr(o + 1, c - o - 1), std::string());
        from = c + 1;
    }
    Base::AutoLocker guard(lock_);
    return !map_.empty();
}

std::map<std::string, std::string> OsdTextTemplate::fields() {
    Base::AutoLocker guard(lock_);
    return map_;
}

// Values for keys that parse did not find are ignored, and a key missing from values keeps what
// the previous call gave it.
std::string OsdTextTemplate::render(const std::map<std::string, std::string>& values) {
    Base::AutoLocker guard(lock_);
    for (const auto& kv : values) {
        auto it = map_.find(kv.first);
        if (it != map_.end()) it->second = kv.second;
    }
    std::string out = text_;
    for (const auto& kv : map_) {
        const std::string field = std::string(1, open_) + kv.first + std::string(1, close_);
        size_t at = 0;
        while ((at = out.find(field, at)) != std::string::npos) {
            out.replace(at, field.size(), kv.second);
            // Stepping over the inserted value keeps a value that contains its own field from
            // being replaced again without end.
            at += kv.second.size();
        }
    }
    return out;
}

// ---- CTextureDrawBorderFont ------------------------------------------------------------------

CTextureDrawBorderFont::CTextureDrawBorderFont(IDirect3DDevice9Ex* device, const char* fontName,
                                               IOsdValueSource* owner)
    : device_(device), fontName_(fontName ? fontName : ""), owner_(owner) {}

CTextureDrawBorderFont::~CTextureDrawBorderFont() {
    Base::AutoLocker guard(lock_);
    if (texture_) texture_->Release();
    if (vertexBuffer_) vertexBuffer_->Release();
    delete template_object_;
}

// The answer is known only after parsing, so format() is called here for that side effect. Before
// any text is set the initial true is returned.
bool CTextureDrawBorderFont::isTemplate() {
    Base::AutoLocker guard(lock_);
    if (!template_object_ && hasText_) format();
    return template_;
}

// The rate is atomic, so it can be set without waiting for a drawing that holds lock_.
void CTextureDrawBorderFont::setPresentRate(int fps) { presentRate_ = fps; }

// The key splits at its first colon only, so a time pattern may contain colons itself. An unknown
// name or sub-key is logged and yields an empty string, which makes render remove the field.
std::string CTextureDrawBorderFont::fieldValue(const std::string& key) {
    const size_t colon = key.find(':');
    const std::string name = key.substr(0, colon);
    const std::string sub = colon == std::string::npos ? std::string() : key.substr(colon + 1);
    auto number = [&](unsigned type) {
        int v = 0;
        if (owner_) owner_->osdValue(type, &v);
        return v;
    };
    char buffer[64];
    if (name == "FPS") {
        if (sub == "r") {
            int rate = presentRate_.load();
            // A rate below 1 counts as not set, and the owner's value is used instead.
            if (rate < 1) rate = number(OSD_PRESENT_FPS);
            return std::to_string(rate);
        }
        if (sub == "v") return std::to_string(number(OSD_STREAM_FPS));
        if (sub == "d") {
            std::snprintf(buffer, sizeof buffer, "%d", number(OSD_MEASURED_FPS));
            return buffer;
        }
        RENDER_LOG("不可识别的FPS格式!\r\n");
        return {};
    }
    if (name == "TIME") {
        return Base::Time(Base::Time::getSystemMilliSecond()).format(sub.empty() ? Base::Time::kDefaultPattern : sub.c_str());
    }
    if (name == "BR") {
        if (sub == "Kbps") {
            std::snprintf(buffer, sizeof buffer, "%dKbps", number(OSD_STREAM_RATE));
            return buffer;
        }
        if (sub == "Mbps") {
            // The rate is in kilobits and is divided by 1024: 2560 is shown as 2.50Mbps.
            std::snprintf(buffer, sizeof buffer, "%.2fMbps", number(OSD_STREAM_RATE) / 1024.0);
            return buffer;
        }
        RENDER_LOG("不可识别的码率格式!\r\n");
        return {};
    }
    if (name == "NAME") {
        if (sub == "v" || sub == "a") {
            std::string text;
            if (owner_) owner_->osdValue(sub == "v" ? OSD_VIDEO_NAME : OSD_AUDIO_NAME, &text);
            return text;
        }
        RENDER_LOG("不可识别的名称格式!\r\n");
        return {};
    }
    RENDER_LOG("不可识别的解析格式!\r\n");
    return {};
}

// Under lock_.
std::string CTextureDrawBorderFont::format() {
    // Parsing happens once, which is enough because draw never replaces text_ after its first
    // call. template_ can only go from true to false here.
    if (!template_object_) {
        template_object_ = new OsdTextTemplate(text_);
        if (!template_object_->parse()) template_ = false;
    }
    if (!template_) return text_;
    // Working on a copy leaves the template's own lock free while the owner is asked. lock_ is
    // still held, so osdValue must not wait for a thread that needs this text.
    std::map<std::string, std::string> values = template_object_->fields();
    for (auto& kv : values) kv.second = fieldValue(kv.first);
    return template_object_->render(values);
}

int CTextureDrawBorderFont::redraw() {
    Base::AutoLocker guard(lock_);
    if (!hasText_) return 0;
    return draw(text_.c_str(), size_, colour_, position_);
}

int CTextureDrawBorderFont::draw(const char* text, int size, unsigned long colour, const int* position) {
    Base::AutoLocker guard(lock_);
    // Only the first call sets the text; the argument of later calls is ignored.
    if (!hasText_) {
        text_ = text ? text : "";
        hasText_ = true;
    }
    const std::string filled = format();
    // Text without fields is finished once it has a texture, so a later size, colour or position
    // has no effect on it. After a failed CreateTexture the pointer is null and the drawing is
    // tried again.
    if (texture_ && !template_) return 0;
    size_ = size;
    colour_ = colour;
    if (position) {
        position_[0] = position[0];
        position_[1] = position[1];
    }
    // A size comes from the caller (through the worker's link): one taller than the screen cannot
    // be drawn, and is drawn at the screen's height instead of overflowing the conversion below.
    const int tallest = std::max(1, GetSystemMetrics(SM_CYVIRTUALSCREEN) * 72 / 96);
    // size_ keeps the unlimited value, so a redraw applies the limit afresh. With a 1080-pixel
    // virtual screen tallest is 810, and (810 * 96 + 36) / 72 gives 1080 pixels; the 36 is half
    // the divisor, for rounding.
    if (size > tallest) size = tallest;
    // Measured as GDI does: a character height of size points at 96 dpi.
    const int pixelHeight = (size * 96 + 36) / 72;
    int cx = 0, cy = 0;
    if (size <= 0 || !D3DLayer::measureText(fontName_.c_str(), pixelHeight, filled.c_str(), &cx, &cy))
        return 1;
    // The width moves in steps of 15 for every 16 measured pixels (100 gives 105), so small
    // changes in a filled value often keep the same side and the same texture.
    const int width = std::min(15 * (cx / 16 + 1), GetSystemMetrics(SM_CXVIRTUALSCREEN));
    const int height = std::min(cy, GetSystemMetrics(SM_CYVIRTUALSCREEN));
    const int side = std::max(width, height);
    if (side <= 0) return 1;
    if (side != side_ && texture_) {
        texture_->Release();
        texture_ = nullptr;
    }
    side_ = side;
    textHeight_ = cy;
    // Zero is fully transparent in this format. Drawing into memory first means the texture is
    // locked only once the complete image exists.
    std::vector<uint32_t> bitmap(size_t(side) * side, 0);
    if (!D3DLayer::drawBorderedText(bitmap.data(), side, side, side * 4, fontName_.c_str(), float(size),
                                    uint32_t(colour), filled.c_str()))
        return 1;
    if (!texture_) {
        // A default-pool texture can be locked only when it is created as dynamic.
        HRESULT hr = device_->CreateTexture(UINT(side), UINT(side), 1, D3DUSAGE_DYNAMIC, D3DFMT_A8R8G8B8,
                                            D3DPOOL_DEFAULT, &texture_, nullptr);
        if (FAILED(hr)) {
            texture_ = nullptr;
            RENDER_LOG("CreateTexture() fail! err:0x%x file:%s line:%d\r\n", unsigned(hr), kFontSource, __LINE__);
            return hr;
        }
    }
    if (!vertexBuffer_) {
        HRESULT hr = device_->CreateVertexBuffer(4 * sizeof(QuadVertex), D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY,
                                                 D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1, D3DPOOL_DEFAULT,
                                                 &vertexBuffer_, nullptr);
        // Without a vertex buffer the drawing still goes on, and vertexBuffer() stays null for the
        // user to check.
        if (FAILED(hr)) {
            vertexBuffer_ = nullptr;
            RENDER_LOG("CreateVertexBuffer() fail! error:0x%x file:%s line:%d\r\n", unsigned(hr), kFontSource, __LINE__);
        }
    }
    if (vertexBuffer_) {
        void* data = nullptr;
        if (SUCCEEDED(vertexBuffer_->Lock(0, 0, &data, D3DLOCK_DISCARD)) && data) {
            const float x = float(position_[0]), y = float(position_[1]), s = float(side);
            // The corners run clockwise from the top left, as a triangle fan needs them. At
            // position (10, 20) with side 105 the last corner is (115, 125), one texel per pixel;
            // white leaves the texture's colours unchanged when multiplied.
            const QuadVertex quad[4] = {{x, y, 0, 1, 0xFFFFFFFFu, 0, 0},
                                        {x + s, y, 0, 1, 0xFFFFFFFFu, 1, 0},
                                        {x + s, y + s, 0, 1, 0xFFFFFFFFu, 1, 1},
                                        {x, y + s, 0, 1, 0xFFFFFFFFu, 0, 1}};
            std::memcpy(data, quad, sizeof quad);
            vertexBuffer_->Unlock();
        }
    }
    D3DLOCKED_RECT locked;
    if (SUCCEEDED(texture_->LockRect(0, &locked, nullptr, D3DLOCK_DISCARD))) {
        // Rows are copied singly because the driver's Pitch may be larger than side * 4.
        for (int row = 0; row < side; ++row)
            std::memcpy(static_cast<uint8_t*>(locked.pBits) + size_t(row) * locked.Pitch,
                        bitmap.data() + size_t(row) * side, size_t(side) * 4);
        texture_->UnlockRect(0);
    }
    return 0;
}

}  // namespace Render
}  // namespace Kel
}  // namespace Ostrel
