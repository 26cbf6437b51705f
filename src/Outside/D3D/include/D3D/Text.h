#pragma once

// Text as the GDI and GDI+ calls of the render filter draw it, on FreeType: a face matched by
// fontconfig from a family name (the render filter asks for "楷体"; any face that fontconfig
// offers for it is used), at 96 dots per inch. Texts are UTF-8.
//
// May be called from any thread (the FreeType library is used under one lock of this layer).

#include <cstdint>

#include "D3D/D3DExport.h"

namespace D3DLayer {

// The size of the text set in a bold face whose character height is `pixelHeight` pixels:
// cx the advance of the whole text, cy the line height. False when no face can be loaded.
D3D_API bool measureText(const char* family, int pixelHeight, const char* text, int* cx, int* cy);

// Draws `text` as a bordered outline into a 32-bit A, R, G, B bitmap (top row first, `pitch`
// bytes per row) at (0, 0), em size `emPixels`: the outline of the letters is stroked with round
// joins by a pen of width emPixels / 10, black with the colour's alpha, then filled with the
// colour. Pixels outside the letters keep their value. False when no face can be loaded.
D3D_API bool drawBorderedText(uint32_t* pixels, int width, int height, int pitch,
                              const char* family, float emPixels, uint32_t argb, const char* text);

}  // namespace D3DLayer
