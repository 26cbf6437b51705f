// Bordered text on FreeType with its stroker; faces found by fontconfig.

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_OUTLINE_H
#include FT_STROKER_H

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "D3D/Text.h"

namespace {

// The FreeType library and the faces loaded so far, used under one lock.
struct Fonts {
    // Held by measureText and drawBorderedText from the face lookup to the last glyph, because the
    // size and the glyph slot belong to the shared face and another thread would overwrite them.
    std::mutex lock;
    FT_Library library = nullptr;
    // Set before the first attempt, so a FreeType that failed to start is not started again.
    bool tried = false;
    std::map<std::string, FT_Face> faces;  // by family name; null: none could be loaded

    // The caller must hold the lock. The returned face stays owned by the cache and must not be
    // freed.
    FT_Face face(const char* family) {
        if (!tried) {
            tried = true;
            if (FT_Init_FreeType(&library) != 0) library = nullptr;
        }
        if (!library) return nullptr;
        // A null family and an empty one share a cache entry, and both leave the family out of the
        // fontconfig pattern.
        std::string key = family ? family : "";
        auto it = faces.find(key);
        // A stored null is returned as well, so a family that failed is not looked up again for
        // each text.
        if (it != faces.end()) return it->second;
        FT_Face f = nullptr;
        // The texts are Chinese as often as not: a face covering simplified Chinese is
        // preferred when the family itself is not installed.
        FcPattern* pattern = FcPatternCreate();
        if (pattern) {
            if (!key.empty()) FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(key.c_str()));
            FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>("zh-cn"));
            FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_BOLD);
            // Both substitutions have to run before FcFontMatch, which expects a completed
            // pattern.
            FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
            FcDefaultSubstitute(pattern);
            FcResult result;
            FcPattern* match = FcFontMatch(nullptr, pattern, &result);
            FcChar8* file = nullptr;
            int index = 0;
            if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
                // One font file may hold several faces; the index picks the matched one and stays
                // 0 if the pattern has none.
                FcPatternGetInteger(match, FC_INDEX, 0, &index);
                if (FT_New_Face(library, reinterpret_cast<const char*>(file), index, &f) != 0) f = nullptr;
            }
            // The file name belongs to the match, so this must come after FT_New_Face has used it.
            if (match) FcPatternDestroy(match);
            FcPatternDestroy(pattern);
        }
        faces[key] = f;
        return f;
    }
};

Fonts& fonts() {
    static Fonts* f = new Fonts;  // left to process exit: texts are drawn by timers until then
    return *f;
}

// UTF-8 to code points; a malformed byte becomes U+FFFD.
std::vector<char32_t> decode(const char* text) {
    std::vector<char32_t> out;
    const auto* p = reinterpret_cast<const unsigned char*>(text ? text : "");
    while (*p) {
        char32_t c = *p;
        // The lead byte's top bits give the number of bytes that follow. A stray continuation byte
        // gets -1 and is replaced on its own.
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (extra < 0) {
            out.push_back(0xFFFD);
            ++p;
            continue;
        }
        // Keeps the lead byte's payload. For E4 B8 AD two bytes follow, the mask is 0x0F and c
        // starts at 4; the loop then makes it 0x138 and 0x4E2D.
        c &= extra == 0 ? 0x7F : (0x3F >> extra);
        int i = 1;
        for (; i <= extra; ++i) {
            // The terminating zero is no continuation byte either, so a sequence cut off by the
            // end of the text stops here without reading past it.
            if ((p[i] & 0xC0) != 0x80) break;
            c = (c << 6) | (p[i] & 0x3F);
        }
        if (i <= extra) {
            out.push_back(0xFFFD);
            // Skips the lead and the continuation bytes accepted so far but not the offending one:
            // E4 B8 41 gives one U+FFFD and then an A.
            p += i;
            continue;
        }
        out.push_back(c);
        p += extra + 1;
    }
    return out;
}

// Bold as GDI makes it for a face without a bold style: the outline grown a little.
void embolden(FT_Face face, FT_Outline* outline) {
    if (face->style_flags & FT_STYLE_FLAG_BOLD) return;
    // The strength is a 24th of the em height in 1/64 pixel: an em of 48 pixels is 3072 units, so
    // 128, or 2 pixels.
    FT_Outline_Embolden(outline, FT_MulFix(face->units_per_EM, face->size->metrics.y_scale) / 24);
}

// Blends a coverage bitmap in the colour (A, R, G, B) onto the pixels at (left, top).
void blend(uint32_t* pixels, int width, int height, int pitch, const FT_Bitmap& bitmap, int left,
           int top, uint32_t argb) {
    const uint32_t ca = argb >> 24;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
        const int y = top + int(row);
        // Glyphs may hang over any edge of the target; the parts outside are clipped pixel by
        // pixel.
        if (y < 0 || y >= height) continue;
        auto* line = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(pixels) + size_t(y) * pitch);
        const unsigned char* cover = bitmap.buffer + long(row) * bitmap.pitch;
        for (unsigned col = 0; col < bitmap.width; ++col) {
            const int x = left + int(col);
            if (x < 0 || x >= width || cover[col] == 0) continue;
            const uint32_t sa = ca * cover[col] / 255;
            const uint32_t d = line[x];
            const uint32_t da = d >> 24;
            // Source-over with straight alpha: half coverage, sa = 128, over an opaque pixel gives
            // 128 + 127 = 255, so opaque pixels stay opaque.
            const uint32_t oa = sa + da * (255 - sa) / 255;
            if (oa == 0) continue;
            uint32_t out = oa << 24;
            for (int shift = 0; shift < 24; shift += 8) {
                const uint32_t sc = (argb >> shift) & 0xFF, dc = (d >> shift) & 0xFF;
                // Both colours are weighted by their alpha, so the sum is divided by the result's
                // alpha to store a straight colour again.
                const uint32_t c = (sc * sa + dc * da * (255 - sa) / 255) / oa;
                // Truncation in oa can push the quotient over 255: with both alphas 1 and both
                // channels 255, oa is 1 and c is 509. Unclamped, it would spill into the next
                // channel.
                out |= std::min<uint32_t>(255, c) << shift;
            }
            line[x] = out;
        }
    }
}

}  // namespace

namespace D3DLayer {

bool measureText(const char* family, int pixelHeight, const char* text, int* cx, int* cy) {
    Fonts& f = fonts();
    std::lock_guard<std::mutex> guard(f.lock);
    FT_Face face = f.face(family);
    if (!face || pixelHeight <= 0) return false;
    if (FT_Set_Pixel_Sizes(face, 0, FT_UInt(pixelHeight)) != 0) return false;
    long advance = 0;
    for (char32_t c : decode(text)) {
        // A character that cannot be loaded adds no width, just as drawBorderedText skips it
        // without moving the pen.
        if (FT_Load_Char(face, c, FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING) != 0) continue;
        embolden(face, &face->glyph->outline);
        advance += face->glyph->advance.x + FT_MulFix(face->units_per_EM, face->size->metrics.y_scale) / 24;
    }
    // Advances are in 1/64 pixel and round up, so a sum of 65 reports 2 pixels.
    if (cx) *cx = int((advance + 63) / 64);
    // The descender is negative, so subtracting it adds the part below the baseline. The height
    // comes from the face alone and is the same for every text.
    if (cy) *cy = int((face->size->metrics.ascender - face->size->metrics.descender + 63) / 64);
    return true;
}

bool drawBorderedText(uint32_t* pixels, int width, int height, int pitch, const char* family,
                      float emPixels, uint32_t argb, const char* text) {
    if (!pixels || width <= 0 || height <= 0 || emPixels <= 0) return false;
    Fonts& f = fonts();
    std::lock_guard<std::mutex> guard(f.lock);
    FT_Face face = f.face(family);
    if (!face) return false;
    // At 72 dpi a point is one pixel, so the em size goes in directly as 26.6 fixed point and may
    // be fractional.
    if (FT_Set_Char_Size(face, 0, FT_F26Dot6(emPixels * 64), 72, 72) != 0) return false;
    FT_Stroker stroker = nullptr;
    if (FT_Stroker_New(f.library, &stroker) != 0) return false;
    // The pen is emPixels / 10 wide and centred on the outline: a radius of half that.
    FT_Stroker_Set(stroker, FT_Fixed(emPixels / 20.0f * 64.0f), FT_STROKER_LINECAP_ROUND,
                   FT_STROKER_LINEJOIN_ROUND, 0);
    const uint32_t border = argb & 0xFF000000u;  // black with the colour's alpha
    const long ascender = face->size->metrics.ascender;
    // FreeType's y axis points up. Starting the baseline at -ascender puts the text's top at row
    // 0: with an ascender of 20 pixels, a glyph rising 15 gets a top of -5 and is drawn from row
    // 5.
    FT_Vector pen{0, -ascender};
    for (char32_t c : decode(text)) {
        if (FT_Load_Char(face, c, FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING) != 0) continue;
        embolden(face, &face->glyph->outline);
        const long advance = face->glyph->advance.x + FT_MulFix(face->units_per_EM, face->size->metrics.y_scale) / 24;
        FT_Glyph glyph = nullptr;
        if (FT_Get_Glyph(face->glyph, &glyph) == 0 && glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
            FT_Glyph stroked = nullptr;
            // Stroking and rendering replace the glyph they are given, so the border works on a
            // copy and the original outline remains for the fill.
            if (FT_Glyph_Copy(glyph, &stroked) == 0) {
                // The border goes first: the pen covers both sides of the outline, and the fill
                // drawn afterwards covers its inner half.
                if (FT_Glyph_Stroke(&stroked, stroker, 1) == 0 &&
                    FT_Glyph_To_Bitmap(&stroked, FT_RENDER_MODE_NORMAL, &pen, 1) == 0) {
                    auto* b = reinterpret_cast<FT_BitmapGlyph>(stroked);
                    blend(pixels, width, height, pitch, b->bitmap, b->left, -b->top, border);
                }
                FT_Done_Glyph(stroked);
            }
            if (FT_Glyph_To_Bitmap(&glyph, FT_RENDER_MODE_NORMAL, &pen, 1) == 0) {
                auto* b = reinterpret_cast<FT_BitmapGlyph>(glyph);
                blend(pixels, width, height, pitch, b->bitmap, b->left, -b->top, argb);
            }
        }
        // After a successful conversion this handle is the bitmap, the outline having been freed
        // by it; after a failed one it is still the outline. One release fits both.
        if (glyph) FT_Done_Glyph(glyph);
        pen.x += advance;
    }
    FT_Stroker_Done(stroker);
    return true;
}

}  // namespace D3DLayer
