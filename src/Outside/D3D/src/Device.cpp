// The software device: surfaces, textures, vertex buffers, StretchRect on libswscale, the one
// textured-quad primitive, the back buffer's record and Present.

extern "C" {
#include <libswscale/swscale.h>
}

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <map>
#include <vector>

#include "D3D/d3d9.h"
#include "WindowTarget.h"

namespace {

std::atomic<bool> g_noDynamicTextures{false};
std::atomic<bool> g_creationFails{false};
std::atomic<int> g_failLocks{0};

bool lockFaultFires() {
    int n = g_failLocks.load();
    while (n > 0)
        if (g_failLocks.compare_exchange_weak(n, n - 1)) return true;
    return false;
}

// libswscale's vector code may write a little past the last pixel of a row: every surface has
// kSlack spare bytes after its last row, and rectangles narrower than their surface are scaled
// into a scratch buffer first.
using D3DLayer::detail::kSlack;

bool is32Bit(D3DFORMAT f) { return f == D3DFMT_A8R8G8B8 || f == D3DFMT_X8R8G8B8; }

bool validRect(const RECT& r, UINT width, UINT height) {
    return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom &&
           r.right <= LONG(width) && r.bottom <= LONG(height);
}

// A few scaling contexts per device: the render thread and several display regions use
// different sizes in turn, and a context is costly to make.
class SwsCache {
public:
    ~SwsCache() {
        for (auto& e : entries_) sws_freeContext(e.context);
    }
    SwsContext* get(int sw, int sh, AVPixelFormat sf, int dw, int dh, AVPixelFormat df) {
        for (size_t i = 0; i < entries_.size(); ++i) {
            Entry& e = entries_[i];
            if (e.sw == sw && e.sh == sh && e.sf == sf && e.dw == dw && e.dh == dh && e.df == df) {
                if (i != 0) std::swap(entries_[0], entries_[i]);
                return entries_[0].context;
            }
        }
        SwsContext* c = sws_getContext(sw, sh, sf, dw, dh, df, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!c) return nullptr;
        if (entries_.size() >= 8) {
            sws_freeContext(entries_.back().context);
            entries_.pop_back();
        }
        entries_.insert(entries_.begin(), Entry{sw, sh, sf, dw, dh, df, c});
        return c;
    }

private:
    struct Entry {
        int sw, sh;
        AVPixelFormat sf;
        int dw, dh;
        AVPixelFormat df;
        SwsContext* context;
    };
    std::vector<Entry> entries_;
};

struct Vertex {
    float x, y, z, rhw;
    uint32_t diffuse;
    float u, v;
};
static_assert(sizeof(Vertex) == 28, "vertex layout");

// A textured quad with the render states it was drawn under.
struct Quad {
    Vertex vx[4];
    bool test;
    DWORD ref, func;
    bool blend;
    uint32_t diffuseAlpha;
};

// One step of the back buffer's record, in back-buffer coordinates.
struct Op {
    enum Kind : uint8_t { Stretch, Fill, DrawQuad } kind;
    IDirect3DSurface9* source;  // Stretch: the picture; DrawQuad: the texture's level (one reference each)
    RECT from, to;
    D3DCOLOR colour;
    Quad quad;
};

// Draws the quad into a destination of dw x dh pixels that shows the back buffer scaled by
// (dw / bw, dh / bh): pixels whose centre, in back-buffer coordinates, lies inside the quad are
// drawn, sampled at that centre from the nearest texel.
void drawQuad(const Quad& q, const IDirect3DSurface9& tex, const uint8_t* texBits, uint8_t* dst, int pitch, int dw,
              int dh, float sx, float sy) {
    const Vertex* vx = q.vx;
    const float x0 = std::min(vx[0].x, vx[2].x), x1 = std::max(vx[0].x, vx[2].x);
    const float y0 = std::min(vx[0].y, vx[2].y), y1 = std::max(vx[0].y, vx[2].y);
    if (x1 - x0 <= 0 || y1 - y0 <= 0) return;
    const int px0 = std::max(0, int(std::ceil(x0 / sx - 0.5f))), px1 = std::min(dw, int(std::ceil(x1 / sx - 0.5f)));
    const int py0 = std::max(0, int(std::ceil(y0 / sy - 0.5f))), py1 = std::min(dh, int(std::ceil(y1 / sy - 0.5f)));
    const int tw = int(tex.width()), th = int(tex.height());
    const float du = (vx[2].u - vx[0].u) / (vx[2].x - vx[0].x);
    const float dv = (vx[2].v - vx[0].v) / (vx[2].y - vx[0].y);
    for (int py = py0; py < py1; ++py) {
        const float v = vx[0].v + ((py + 0.5f) * sy - vx[0].y) * dv;
        const int ty = std::clamp(int(std::floor(v * th)), 0, th - 1);
        const auto* texRow = reinterpret_cast<const uint32_t*>(texBits + size_t(ty) * tex.pitch());
        auto* dstRow = reinterpret_cast<uint32_t*>(dst + size_t(py) * pitch);
        for (int px = px0; px < px1; ++px) {
            const float u = vx[0].u + ((px + 0.5f) * sx - vx[0].x) * du;
            const int tx = std::clamp(int(std::floor(u * tw)), 0, tw - 1);
            uint32_t texel = texRow[tx];
            uint32_t a = (texel >> 24) * q.diffuseAlpha / 255;
            if (q.test && q.func == D3DCMP_GREATEREQUAL && a < q.ref) continue;
            if (!q.blend) {
                dstRow[px] = texel;
                continue;
            }
            const uint32_t d = dstRow[px];
            uint32_t out = 0xFF000000u;
            for (int shift = 0; shift < 24; shift += 8) {
                uint32_t sc = (texel >> shift) & 0xFF, dc = (d >> shift) & 0xFF;
                out |= ((sc * a + dc * (255 - a) + 127) / 255) << shift;
            }
            dstRow[px] = out;
        }
    }
}

// A YV12 picture shrunk by whole factors before libswscale sees it. libswscale's filter taps
// grow with the downscale ratio (seven a side for 3:1 bilinear, over sixteen for 8:1) and it
// runs its horizontal filter over every source row: a 1080p picture into a small window cost
// more than converting it at full size. Averaging whole kx x ky cells first (area averaging)
// reads each source byte once and leaves libswscale a ratio under 2:1, or none.
//
// Each output row is two steps: the column sums of its source rows (sums[x]), then the means
// of kx sums each. Where the processor has AVX2 the column sums are kept in registers over all
// the rows of a cell row and stored once, and the means of the common factors (2, 3, 4 and 8)
// are taken eight at a time; the results are the same bytes as the portable code's.
class BoxReducer {
public:
    // The largest factor: a column's sum over a cell's rows stays within 16 bits.
    static constexpr int kMaxFactor = 16;

    // The factor for one axis: the whole part of the ratio, 1 to kMaxFactor.
    static int factor(int source, int target) { return std::clamp(source / std::max(1, target), 1, kMaxFactor); }

    // Reduces the 4:2:0 planes of a sw x sh picture by (kx, ky) to (sw / kx) x (sh / ky); the
    // last cell of a row or column also takes the pixels left over, so that every pixel counts
    // and every cell averages at least kx x ky of them. The result's planes are in `planes`
    // and `strides`, valid until the next call.
    void reduce(const uint8_t* const in[3], const int inStrides[3], int sw, int sh, int kx, int ky,
                const uint8_t* planes[4], int strides[4]) {
        const int rw = sw / kx, rh = sh / ky, cw = (rw + 1) / 2, ch = (rh + 1) / 2;
        const int lumaStride = (rw + 63) & ~63, chromaStride = (cw + 63) & ~63;
        const size_t lumaBytes = size_t(lumaStride) * rh, chromaBytes = size_t(chromaStride) * ch;
        const size_t need = lumaBytes + 2 * chromaBytes + kSlack;
        if (out_.size() < need) out_.resize(need);
        if (sums_.size() < size_t(sw) + kSumsSlack) sums_.resize(size_t(sw) + kSumsSlack);
        uint8_t* y = out_.data();
        uint8_t* u = y + lumaBytes;
        uint8_t* v = u + chromaBytes;
        const int scw = (sw + 1) / 2, sch = (sh + 1) / 2;
        const bool wide = vectorWide();
        plane(in[0], inStrides[0], sw, sh, rw, rh, kx, ky, y, lumaStride, wide);
        plane(in[1], inStrides[1], scw, sch, cw, ch, kx, ky, u, chromaStride, wide);
        plane(in[2], inStrides[2], scw, sch, cw, ch, kx, ky, v, chromaStride, wide);
        planes[0] = y;
        planes[1] = u;
        planes[2] = v;
        strides[0] = lumaStride;
        strides[1] = strides[2] = chromaStride;
    }

    // The AVX2 steps are used when the processor has them, unless a test asked for the portable
    // ones.
    static std::atomic<bool> portableOnly;

private:
    // The vector steps read up to 64 sums past the last whole cell.
    static constexpr size_t kSumsSlack = 64;

    static bool vectorWide() {
#if defined(__x86_64__)
        static const bool avx2 = __builtin_cpu_supports("avx2");
        return avx2 && !portableOnly.load(std::memory_order_relaxed);
#else
        return false;
#endif
    }

    // Rounded mean of a sum over n pixels: a multiply by 2^32 / n instead of a divide.
    static uint64_t reciprocal(uint64_t n) { return ((uint64_t(1) << 32) + n / 2) / n; }
    static uint8_t mean(uint32_t sum, uint64_t reciprocal) {
        return uint8_t((sum * reciprocal + (uint64_t(1) << 31)) >> 32);
    }

    // sums[x] = row[x] (first) or sums[x] += row[x], for x < w; sixteen at a time where SSE2 is.
    static void addRow(uint16_t* __restrict sums, const uint8_t* __restrict row, int w, bool first) {
        int x = 0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        for (; x + 16 <= w; x += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
            __m128i lo = _mm_unpacklo_epi8(bytes, zero), hi = _mm_unpackhi_epi8(bytes, zero);
            auto* at = reinterpret_cast<__m128i*>(sums + x);
            if (!first) {
                lo = _mm_add_epi16(lo, _mm_loadu_si128(at));
                hi = _mm_add_epi16(hi, _mm_loadu_si128(at + 1));
            }
            _mm_storeu_si128(at, lo);
            _mm_storeu_si128(at + 1, hi);
        }
#endif
        for (; x < w; ++x) sums[x] = first ? row[x] : uint16_t(sums[x] + row[x]);
    }

    // Means of `count` cells of k column sums each; K, when not 0, is k known when compiled (the
    // common factors), so that a cell's sum needs no loop.
    template <int K>
    static void cells(const uint16_t* sums, int count, int k, uint64_t reciprocal, uint8_t* out) {
        const int n = K ? K : k;
        for (int c = 0; c < count; ++c, sums += n) {
            uint32_t sum = 0;
            for (int i = 0; i < n; ++i) sum += sums[i];
            out[c] = mean(sum, reciprocal);
        }
    }

#if defined(__x86_64__)
    // The column sums of `rows` rows of w bytes, accumulated in registers. The pictures come from
    // memory (a decoded picture is long out of the caches when it is drawn), and the rows are
    // read side by side, a few lines of each before the next cell row's rows start, too briefly
    // for the processor's own prefetching to follow: the same columns of the `nextRows` rows
    // after these (the next cell row) are asked for ahead, a line at a time, which halves the
    // time of a cold 1080p picture.
    __attribute__((target("avx2"))) static void sumRowsWide(uint16_t* __restrict sums, const uint8_t* src,
                                                            int stride, int w, int rows, int nextRows) {
        int x = 0;
        for (; x + 32 <= w; x += 32) {
            const uint8_t* s = src + x;
            if (x % 64 == 0)
                for (int r = 0; r < nextRows; ++r)
                    _mm_prefetch(reinterpret_cast<const char*>(s + ptrdiff_t(rows + r) * stride), _MM_HINT_T0);
            __m256i lo = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
            __m256i hi = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16)));
            for (int r = 1; r < rows; ++r) {
                s += stride;
                lo = _mm256_add_epi16(lo, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))));
                hi = _mm256_add_epi16(hi,
                                      _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16))));
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x), lo);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x + 16), hi);
        }
        for (; x < w; ++x) {
            const uint8_t* s = src + x;
            uint16_t sum = *s;
            for (int r = 1; r < rows; ++r) sum = uint16_t(sum + *(s += stride));
            sums[x] = sum;
        }
    }

    // The rounded means of eight cell sums (four in each of lo and hi, 32 bits each), as eight
    // bytes at out: the portable mean(), lane by lane.
    __attribute__((target("avx2"))) static void storeMeans(__m128i lo, __m128i hi, uint64_t reciprocal,
                                                           uint8_t* out) {
        const __m128i r = _mm_set1_epi64x(int64_t(reciprocal));
        const __m128i half = _mm_set1_epi64x(int64_t(1) << 31);
        const __m128i high = _mm_set1_epi64x(int64_t(0xFFFFFFFF00000000ull));
        auto means = [&](__m128i s) {
            const __m128i even = _mm_add_epi64(_mm_mul_epu32(s, r), half);
            const __m128i odd = _mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(s, 32), r), half);
            return _mm_or_si128(_mm_srli_epi64(even, 32), _mm_and_si128(odd, high));
        };
        const __m128i words = _mm_packs_epi32(means(lo), means(hi));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(words, words));
    }

    // Means of `count` cells of K sums each, eight at a time; the cells left over are done by
    // the portable loop. K is 2, 3, 4 or 8.
    template <int K>
    __attribute__((target("avx2"))) static void cellsWide(const uint16_t* sums, int count, uint64_t reciprocal,
                                                          uint8_t* out) {
        int c = 0;
        const __m128i ones = _mm_set1_epi16(1);
        auto at = [&](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + i)); };
        for (; c + 8 <= count; c += 8, sums += 8 * K, out += 8) {
            __m128i lo, hi;
            if (K == 2) {
                lo = _mm_madd_epi16(at(0), ones);
                hi = _mm_madd_epi16(at(8), ones);
            } else if (K == 4) {
                lo = _mm_hadd_epi32(_mm_madd_epi16(at(0), ones), _mm_madd_epi16(at(8), ones));
                hi = _mm_hadd_epi32(_mm_madd_epi16(at(16), ones), _mm_madd_epi16(at(24), ones));
            } else if (K == 8) {
                const __m128i q0 = _mm_hadd_epi32(_mm_madd_epi16(at(0), ones), _mm_madd_epi16(at(8), ones));
                const __m128i q1 = _mm_hadd_epi32(_mm_madd_epi16(at(16), ones), _mm_madd_epi16(at(24), ones));
                const __m128i q2 = _mm_hadd_epi32(_mm_madd_epi16(at(32), ones), _mm_madd_epi16(at(40), ones));
                const __m128i q3 = _mm_hadd_epi32(_mm_madd_epi16(at(48), ones), _mm_madd_epi16(at(56), ones));
                lo = _mm_hadd_epi32(q0, q1);
                hi = _mm_hadd_epi32(q2, q3);
            } else {
                // Sum j of cell c is sums[3c + j]: gathered from the three vectors of 24 sums.
                const __m128i a = at(0), b = at(8), d = at(16);
                __m128i total = _mm_setzero_si128();
                for (int j = 0; j < 3; ++j)
                    total = _mm_add_epi16(total, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, kGather3[j][0]),
                                                                           _mm_shuffle_epi8(b, kGather3[j][1])),
                                                              _mm_shuffle_epi8(d, kGather3[j][2])));
                const __m128i zero = _mm_setzero_si128();
                lo = _mm_unpacklo_epi16(total, zero);
                hi = _mm_unpackhi_epi16(total, zero);
            }
            storeMeans(lo, hi, reciprocal, out);
        }
        cells<K>(sums, count - c, K, reciprocal, out);
    }

    // Byte shuffles that put sums[3c + j] (held in vector v of three, 8 sums each) into lane c.
    static const __m128i kGather3[3][3];
#endif

    // One w x h plane into ow x oh cells of kx x ky (the last ones wider or taller).
    void plane(const uint8_t* src, int stride, int w, int h, int ow, int oh, int kx, int ky, uint8_t* dst,
               int dstStride, bool wide) {
        uint16_t* sums = sums_.data();
        const int lastWidth = w - (ow - 1) * kx;
        for (int row = 0; row < oh; ++row) {
            const int top = row * ky, rows = row == oh - 1 ? h - top : ky;
            const uint8_t* s = src + size_t(top) * stride;
            uint8_t* d = dst + size_t(row) * dstStride;
            const uint64_t full = reciprocal(uint64_t(kx) * rows);
#if defined(__x86_64__)
            if (wide) {
                const int nextTop = top + rows;
                const int nextRows = row + 1 == oh - 1 ? h - nextTop : row + 1 < oh ? ky : 0;
                sumRowsWide(sums, s, stride, w, rows, nextRows);
                switch (kx) {
                case 2: cellsWide<2>(sums, ow - 1, full, d); break;
                case 3: cellsWide<3>(sums, ow - 1, full, d); break;
                case 4: cellsWide<4>(sums, ow - 1, full, d); break;
                case 8: cellsWide<8>(sums, ow - 1, full, d); break;
                case 1: cells<1>(sums, ow - 1, 1, full, d); break;
                default: cells<0>(sums, ow - 1, kx, full, d); break;
                }
                cells<0>(sums + size_t(ow - 1) * kx, 1, lastWidth, reciprocal(uint64_t(lastWidth) * rows),
                         d + ow - 1);
                continue;
            }
#else
            (void)wide;
#endif
            addRow(sums, s, w, true);
            for (int r = 1; r < rows; ++r) addRow(sums, s += stride, w, false);
            switch (kx) {
            case 1: cells<1>(sums, ow - 1, 1, full, d); break;
            case 2: cells<2>(sums, ow - 1, 2, full, d); break;
            case 3: cells<3>(sums, ow - 1, 3, full, d); break;
            case 4: cells<4>(sums, ow - 1, 4, full, d); break;
            case 8: cells<8>(sums, ow - 1, 8, full, d); break;
            default: cells<0>(sums, ow - 1, kx, full, d); break;
            }
            cells<0>(sums + size_t(ow - 1) * kx, 1, lastWidth, reciprocal(uint64_t(lastWidth) * rows), d + ow - 1);
        }
    }

    std::vector<uint8_t> out_;
    std::vector<uint16_t> sums_;
};

std::atomic<bool> BoxReducer::portableOnly{false};

#if defined(__x86_64__)
namespace {
// The shuffle of vector v (sums 8v .. 8v + 7) for part j of every cell: lane c takes sums[3c + j]
// when it lies in v, zero otherwise.
__m128i gather3(int j, int v) {
    alignas(16) int8_t bytes[16];
    for (int c = 0; c < 8; ++c) {
        const int i = 3 * c + j;
        const bool here = i / 8 == v;
        bytes[2 * c] = here ? int8_t(2 * (i % 8)) : int8_t(-128);
        bytes[2 * c + 1] = here ? int8_t(2 * (i % 8) + 1) : int8_t(-128);
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
}
}  // namespace
const __m128i BoxReducer::kGather3[3][3] = {{gather3(0, 0), gather3(0, 1), gather3(0, 2)},
                                            {gather3(1, 0), gather3(1, 1), gather3(1, 2)},
                                            {gather3(2, 0), gather3(2, 1), gather3(2, 2)}};
#endif

void fillRect(uint8_t* dst, int pitch, const RECT& r, D3DCOLOR colour) {
    for (LONG y = r.top; y < r.bottom; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(dst + size_t(y) * pitch);
        std::fill(row + r.left, row + r.right, colour);
    }
}

}  // namespace

struct D3DDeviceState : std::enable_shared_from_this<D3DDeviceState> {
    std::recursive_mutex lock;
    HWND window = 0;
    D3DPRESENT_PARAMETERS parameters{};
    IDirect3DSurface9* backBuffer = nullptr;
    std::map<uint32_t, DWORD> renderStates;
    DWORD alphaOp = D3DTOP_MODULATE;
    IDirect3DVertexBuffer9* stream = nullptr;
    UINT streamOffset = 0, streamStride = 0;
    DWORD fvf = 0;
    IDirect3DTexture9* texture = nullptr;
    bool inScene = false;
    std::atomic<HRESULT> cooperative{D3D_OK};
    D3DLayer::detail::WindowTarget target;
    SwsCache sws;
    BoxReducer reducer;
    std::vector<uint8_t> scratch;
    // The back buffer's record: while recording, the back buffer's contents are `ops` (the first
    // covers all of it) and its memory is stale.
    bool recording = false;
    std::vector<Op> ops;

    explicit D3DDeviceState(HWND w) : window(w), target(w) { ops.reserve(16); }
    DWORD state(uint32_t s, DWORD fallback) const {
        auto it = renderStates.find(s);
        return it == renderStates.end() ? fallback : it->second;
    }

    // All below under `lock`.

    // Scales the source rectangle of a YV12 or 32-bit surface (its memory, or the planes it
    // shows) onto rectangle t of a 32-bit destination of dstWidth pixels a row (kSlack spare
    // bytes after its last row).
    HRESULT stretch(const IDirect3DSurface9* source, const RECT& s, uint8_t* dstBase, int dstPitch, int dstWidth,
                    const RECT& t);
    // Draws the record into a destination that shows the back buffer at dw x dh.
    void replay(uint8_t* dst, int pitch, int dw, int dh);
    // Replays the record into the back buffer's memory and stops recording.
    void materialize();
    // Drops the record: its sources are released and no longer read by this device.
    void dropRecord();
    // Marks `s` as read by the record; false when another device's record reads it.
    bool link(IDirect3DSurface9* s);
    // Before `s` is written: the record of whichever device reads it is replayed.
    static void settle(IDirect3DSurface9* s) { s->settle(); }
    // Starts a new record when `whole` (the step covers the back buffer); true when the step is
    // to be recorded, false when it goes into the memory at once.
    bool startOrContinue(bool whole) {
        if (whole) {
            dropRecord();
            recording = true;
        }
        return recording;
    }
    RECT toDestination(const RECT& r, int dw, int dh) const {
        const long bw = long(backBuffer->width()), bh = long(backBuffer->height());
        auto mx = [&](long v) { return LONG((v * dw * 2 + bw) / (2 * bw)); };
        auto my = [&](long v) { return LONG((v * dh * 2 + bh) / (2 * bh)); };
        return RECT{mx(r.left), my(r.top), mx(r.right), my(r.bottom)};
    }
};

HRESULT D3DDeviceState::stretch(const IDirect3DSurface9* source, const RECT& s, uint8_t* dstBase, int dstPitch,
                                int dstWidth, const RECT& t) {
    int sw = s.right - s.left, sh = s.bottom - s.top;
    const int tw = t.right - t.left, th = t.bottom - t.top;
    uint8_t* dst = dstBase + size_t(t.top) * dstPitch + size_t(t.left) * 4;
    // Shown planes stay valid while they are read: keepPlanes waits for this.
    std::lock_guard<std::mutex> shownGuard(source->planesLock_);
    const IDirect3DSurface9::Shown& shown = source->shown_;
    const uint8_t* srcBits = shown.y ? nullptr : source->memory();
    if (is32Bit(source->format()) && sw == tw && sh == th) {
        for (int y = 0; y < th; ++y)
            std::memmove(dst + size_t(y) * dstPitch,
                         srcBits + size_t(s.top + y) * source->pitch() + size_t(s.left) * 4, size_t(tw) * 4);
        return D3D_OK;
    }
    const uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    int strides[4] = {0, 0, 0, 0};
    AVPixelFormat format;
    if (source->format() == D3DFMT_YV12) {
        // Chroma starts at the even sample at or before the rectangle's corner.
        int pitch = shown.yPitch, cpitch = shown.chromaPitch;
        const uint8_t *y = shown.y, *u = shown.u, *v = shown.v;
        if (!y) {
            pitch = source->pitch();
            cpitch = pitch / 2;
            y = srcBits;
            v = y + size_t(pitch) * source->height();
            u = v + size_t(cpitch) * ((source->height() + 1) / 2);
        }
        planes[0] = y + size_t(s.top) * pitch + s.left;
        planes[1] = u + size_t(s.top / 2) * cpitch + s.left / 2;
        planes[2] = v + size_t(s.top / 2) * cpitch + s.left / 2;
        strides[0] = pitch;
        strides[1] = strides[2] = cpitch;
        format = AV_PIX_FMT_YUV420P;
        const int kx = BoxReducer::factor(sw, tw), ky = BoxReducer::factor(sh, th);
        if (kx > 1 || ky > 1) {
            const uint8_t* in[3] = {planes[0], planes[1], planes[2]};
            const int inStrides[3] = {strides[0], strides[1], strides[2]};
            reducer.reduce(in, inStrides, sw, sh, kx, ky, planes, strides);
            sw /= kx;
            sh /= ky;
        }
    } else {
        planes[0] = srcBits + size_t(s.top) * source->pitch() + size_t(s.left) * 4;
        strides[0] = source->pitch();
        format = AV_PIX_FMT_BGRA;
    }
    SwsContext* c = sws.get(sw, sh, format, tw, th, AV_PIX_FMT_BGRA);
    if (!c) return E_OUTOFMEMORY;
    const bool wholeRows = t.left == 0 && t.right == LONG(dstWidth);
    uint8_t* out[4] = {dst, nullptr, nullptr, nullptr};
    int outStrides[4] = {dstPitch, 0, 0, 0};
    if (!wholeRows) {
        const size_t need = size_t(tw) * 4 * th + kSlack;
        if (scratch.size() < need) scratch.resize(need);
        out[0] = scratch.data();
        outStrides[0] = tw * 4;
    }
    sws_scale(c, planes, strides, 0, sh, out, outStrides);
    if (!wholeRows)
        for (int y = 0; y < th; ++y)
            std::memcpy(dst + size_t(y) * dstPitch, scratch.data() + size_t(y) * tw * 4, size_t(tw) * 4);
    return D3D_OK;
}

void D3DDeviceState::replay(uint8_t* dst, int pitch, int dw, int dh) {
    const float sx = float(backBuffer->width()) / float(dw), sy = float(backBuffer->height()) / float(dh);
    for (const Op& op : ops) {
        if (op.kind == Op::DrawQuad) {
            drawQuad(op.quad, *op.source, op.source->raw(), dst, pitch, dw, dh, sx, sy);
            continue;
        }
        const RECT t = toDestination(op.to, dw, dh);
        if (t.left >= t.right || t.top >= t.bottom) continue;
        if (op.kind == Op::Fill)
            fillRect(dst, pitch, t, op.colour);
        else
            stretch(op.source, op.from, dst, pitch, dw, t);
    }
}

void D3DDeviceState::materialize() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!recording) return;
    replay(backBuffer->raw(), backBuffer->pitch(), int(backBuffer->width()), int(backBuffer->height()));
    dropRecord();
    recording = false;
}

void D3DDeviceState::dropRecord() {
    for (Op& op : ops) {
        if (!op.source) continue;
        {
            std::lock_guard<std::mutex> guard(op.source->linkLock_);
            op.source->link_.reset();
        }
        op.source->Release();
    }
    ops.clear();
}

bool D3DDeviceState::link(IDirect3DSurface9* s) {
    std::lock_guard<std::mutex> guard(s->linkLock_);
    std::shared_ptr<D3DDeviceState> reader = s->link_.lock();
    if (reader && reader.get() != this) return false;
    if (!reader) s->link_ = weak_from_this();
    s->AddRef();
    return true;
}

// ---- reference counting ------------------------------------------------------------------

D3DUnknown::~D3DUnknown() {}

unsigned long D3DUnknown::AddRef() { return static_cast<unsigned long>(++refs_); }

unsigned long D3DUnknown::Release() {
    long left = --refs_;
    if (left == 0) delete this;
    return left < 0 ? 0 : static_cast<unsigned long>(left);
}

// ---- surfaces and textures ---------------------------------------------------------------

IDirect3DSurface9::IDirect3DSurface9(UINT width, UINT height, D3DFORMAT format, DWORD usage,
                                     D3DPOOL pool, IDirect3DTexture9* owner)
    : width_(width), height_(height), format_(format), usage_(usage), pool_(pool), owner_(owner) {
    if (format == D3DFMT_YV12) {
        pitch_ = int((width + 31) & ~31u);
        const size_t chromaRows = (height + 1) / 2;
        bytes_ = size_t(pitch_) * height + 2 * size_t(pitch_ / 2) * chromaRows + kSlack;
    } else {
        pitch_ = int(width) * 4;
        bytes_ = size_t(pitch_) * height + kSlack;
    }
}

namespace {
// From this size on a surface's memory is a private anonymous mapping: its pages are the
// kernel's shared zero page until written, so only what is drawn costs memory (and nothing is
// zeroed ahead). Smaller surfaces come from the heap, zeroed.
constexpr size_t kMappedSurfaceBytes = size_t(256) << 10;
}  // namespace

IDirect3DSurface9::~IDirect3DSurface9() {
    if (!memory_) return;
    if (mapped_)
        munmap(memory_, bytes_);
    else
        std::free(memory_);
}

void IDirect3DSurface9::settle() const {
    std::shared_ptr<D3DDeviceState> device;
    {
        std::lock_guard<std::mutex> guard(linkLock_);
        device = link_.lock();
    }
    if (device) device->materialize();
}

uint8_t* IDirect3DSurface9::memory() const {
    std::call_once(made_, [this] {
        if (bytes_ >= kMappedSurfaceBytes) {
            void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p != MAP_FAILED) {
                memory_ = static_cast<uint8_t*>(p);
                mapped_ = true;
                return;
            }
        }
        memory_ = static_cast<uint8_t*>(std::calloc(1, bytes_));
        if (!memory_) throw std::bad_alloc();
    });
    return memory_;
}

uint8_t* IDirect3DSurface9::bits() {
    if (backBuffer_) settle();
    keepPlanes();
    return memory();
}

const uint8_t* IDirect3DSurface9::bits() const {
    if (backBuffer_) settle();
    std::lock_guard<std::mutex> guard(planesLock_);
    keepPlanesLocked();
    return memory();
}

HRESULT IDirect3DSurface9::showPlanes(const uint8_t* y, int yPitch, const uint8_t* u, const uint8_t* v,
                                      int chromaPitch) {
    const int cw = int((width_ + 1) / 2);
    if (format_ != D3DFMT_YV12 || !y || !u || !v || yPitch < int(width_) || chromaPitch < cw)
        return D3DERR_INVALIDCALL;
    if (lockFaultFires()) return D3DERR_WASSTILLDRAWING;
    // What a record still has to draw from this surface is the picture shown until now.
    settle();
    std::lock_guard<std::mutex> guard(planesLock_);
    shown_ = Shown{y, u, v, yPitch, chromaPitch};
    return D3D_OK;
}

void IDirect3DSurface9::keepPlanes() {
    std::lock_guard<std::mutex> guard(planesLock_);
    keepPlanesLocked();
}

void IDirect3DSurface9::keepPlanesLocked() const {
    if (!shown_.y) return;
    // Into the YV12 layout of the memory: Y, then V, then U, chroma rows of pitch / 2.
    uint8_t* dy = memory();
    const int cpitch = pitch_ / 2;
    const size_t cw = (width_ + 1) / 2, ch = (height_ + 1) / 2;
    uint8_t* dv = dy + size_t(pitch_) * height_;
    uint8_t* du = dv + size_t(cpitch) * ch;
    for (UINT r = 0; r < height_; ++r)
        std::memcpy(dy + size_t(r) * pitch_, shown_.y + size_t(r) * shown_.yPitch, width_);
    for (size_t r = 0; r < ch; ++r) {
        std::memcpy(du + r * cpitch, shown_.u + r * shown_.chromaPitch, cw);
        std::memcpy(dv + r * cpitch, shown_.v + r * shown_.chromaPitch, cw);
    }
    shown_ = Shown{};
}

bool IDirect3DSurface9::showsPlanes(const void* y) const {
    std::lock_guard<std::mutex> guard(planesLock_);
    return y && shown_.y == y;
}

HRESULT IDirect3DSurface9::LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD) {
    if (!locked) return D3DERR_INVALIDCALL;
    if (lockFaultFires()) return D3DERR_WASSTILLDRAWING;
    if (locked_.exchange(true)) return D3DERR_INVALIDCALL;
    // The caller may write: a record that reads this surface (or composes into it) is drawn first,
    // and planes it shows become its own.
    settle();
    keepPlanes();
    uint8_t* p = memory();
    if (rect) {
        if (!validRect(*rect, width_, height_) || format_ == D3DFMT_YV12) {
            locked_ = false;
            return D3DERR_INVALIDCALL;
        }
        p += size_t(rect->top) * pitch_ + size_t(rect->left) * 4;
    }
    locked->pBits = p;
    locked->Pitch = pitch_;
    return D3D_OK;
}

HRESULT IDirect3DSurface9::UnlockRect() {
    return locked_.exchange(false) ? D3D_OK : D3DERR_INVALIDCALL;
}

HRESULT IDirect3DSurface9::GetDesc(D3DSURFACE_DESC* desc) {
    if (!desc) return D3DERR_INVALIDCALL;
    *desc = D3DSURFACE_DESC{format_, usage_, pool_, width_, height_};
    return D3D_OK;
}

IDirect3DTexture9::IDirect3DTexture9(UINT width, UINT height, D3DFORMAT format, DWORD usage,
                                     D3DPOOL pool)
    : surface_(new IDirect3DSurface9(width, height, format, usage, pool, this)) {}

IDirect3DTexture9::~IDirect3DTexture9() { surface_->Release(); }

HRESULT IDirect3DTexture9::GetSurfaceLevel(UINT level, IDirect3DSurface9** surface) {
    if (level != 0 || !surface) return D3DERR_INVALIDCALL;
    // The surface has its own count: it outlives the texture while a caller holds it.
    surface_->AddRef();
    *surface = surface_;
    return D3D_OK;
}

HRESULT IDirect3DTexture9::LockRect(UINT level, D3DLOCKED_RECT* locked, const RECT* rect,
                                    DWORD flags) {
    if (level != 0) return D3DERR_INVALIDCALL;
    return surface_->LockRect(locked, rect, flags);
}

HRESULT IDirect3DTexture9::UnlockRect(UINT level) {
    return level == 0 ? surface_->UnlockRect() : D3DERR_INVALIDCALL;
}

HRESULT IDirect3DTexture9::GetLevelDesc(UINT level, D3DSURFACE_DESC* desc) {
    return level == 0 ? surface_->GetDesc(desc) : D3DERR_INVALIDCALL;
}

IDirect3DVertexBuffer9::IDirect3DVertexBuffer9(UINT length, DWORD, DWORD fvf)
    : bytes_(length, 0), fvf_(fvf) {}

IDirect3DVertexBuffer9::~IDirect3DVertexBuffer9() {}

HRESULT IDirect3DVertexBuffer9::Lock(UINT offset, UINT size, void** data, DWORD) {
    if (!data || offset > bytes_.size() || size > bytes_.size() - offset) return D3DERR_INVALIDCALL;
    *data = bytes_.data() + offset;
    return D3D_OK;
}

HRESULT IDirect3DVertexBuffer9::Unlock() { return D3D_OK; }

// ---- the device --------------------------------------------------------------------------

IDirect3DDevice9Ex::IDirect3DDevice9Ex(HWND window, const D3DPRESENT_PARAMETERS& parameters)
    : state_(std::make_shared<D3DDeviceState>(window)) {
    state_->parameters = parameters;
    IDirect3DSurface9* bb = new IDirect3DSurface9(parameters.BackBufferWidth, parameters.BackBufferHeight,
                                                  D3DFMT_X8R8G8B8, D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT, nullptr);
    bb->backBuffer_ = true;
    bb->link_ = state_;  // reading the back buffer replays the record first
    state_->backBuffer = bb;
}

IDirect3DDevice9Ex::~IDirect3DDevice9Ex() {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    // A back buffer still held elsewhere shows what was drawn; one that goes with the device is
    // not drawn (its screen-size memory would be made and filled only to be freed).
    if (state_->backBuffer->references() > 1)
        state_->materialize();
    else
        state_->dropRecord();
    state_->recording = false;
    if (state_->stream) state_->stream->Release();
    if (state_->texture) state_->texture->Release();
    state_->stream = nullptr;
    state_->texture = nullptr;
    state_->backBuffer->Release();
}

HWND IDirect3DDevice9Ex::window() const { return state_->window; }

void IDirect3DDevice9Ex::setCooperativeLevelForTests(HRESULT state) { state_->cooperative = state; }

HRESULT IDirect3DDevice9Ex::CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format,
                                                        D3DPOOL pool, IDirect3DSurface9** surface,
                                                        HANDLE*) {
    if (!surface || width == 0 || height == 0) return D3DERR_INVALIDCALL;
    if (format != D3DFMT_YV12 && !is32Bit(format)) return D3DERR_INVALIDCALL;
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    *surface = new IDirect3DSurface9(width, height, format, 0, pool, nullptr);
    return D3D_OK;
}

HRESULT IDirect3DDevice9Ex::CreateTexture(UINT width, UINT height, UINT levels, DWORD usage,
                                          D3DFORMAT format, D3DPOOL pool,
                                          IDirect3DTexture9** texture, HANDLE*) {
    if (!texture || width == 0 || height == 0 || levels > 1 || !is32Bit(format))
        return D3DERR_INVALIDCALL;
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    *texture = new IDirect3DTexture9(width, height, format, usage, pool);
    return D3D_OK;
}

HRESULT IDirect3DDevice9Ex::CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL,
                                               IDirect3DVertexBuffer9** buffer, HANDLE*) {
    if (!buffer || length == 0) return D3DERR_INVALIDCALL;
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    *buffer = new IDirect3DVertexBuffer9(length, usage, fvf);
    return D3D_OK;
}

namespace {
bool covers(const RECT& r, const IDirect3DSurface9* s) {
    return r.left == 0 && r.top == 0 && r.right == LONG(s->width()) && r.bottom == LONG(s->height());
}
}  // namespace

HRESULT IDirect3DDevice9Ex::ColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR colour) {
    if (!surface || !is32Bit(surface->format())) return D3DERR_INVALIDCALL;
    RECT r = rect ? *rect : RECT{0, 0, LONG(surface->width()), LONG(surface->height())};
    if (!validRect(r, surface->width(), surface->height())) return D3DERR_INVALIDCALL;
    D3DDeviceState& st = *state_;
    std::lock_guard<std::recursive_mutex> guard(st.lock);
    if (surface == st.backBuffer) {
        if (st.startOrContinue(covers(r, surface))) {
            st.ops.push_back(Op{Op::Fill, nullptr, RECT{}, r, colour, Quad{}});
            return D3D_OK;
        }
    } else {
        surface->settle();
    }
    fillRect(surface->raw(), surface->pitch(), r, colour);
    return D3D_OK;
}

HRESULT IDirect3DDevice9Ex::StretchRect(IDirect3DSurface9* source, const RECT* sourceRect,
                                        IDirect3DSurface9* target, const RECT* targetRect,
                                        D3DTEXTUREFILTERTYPE) {
    if (!source || !target || !is32Bit(target->format())) return D3DERR_INVALIDCALL;
    if (source->format() != D3DFMT_YV12 && !is32Bit(source->format())) return D3DERR_INVALIDCALL;
    RECT s = sourceRect ? *sourceRect : RECT{0, 0, LONG(source->width()), LONG(source->height())};
    RECT t = targetRect ? *targetRect : RECT{0, 0, LONG(target->width()), LONG(target->height())};
    if (!validRect(s, source->width(), source->height()) || !validRect(t, target->width(), target->height()))
        return D3DERR_INVALIDCALL;
    D3DDeviceState& st = *state_;
    std::lock_guard<std::recursive_mutex> guard(st.lock);
    // Reading the back buffer needs its memory; writing into a surface that a record reads needs
    // that record drawn first.
    if (source->backBuffer_) source->settle();
    if (target == st.backBuffer && source != st.backBuffer) {
        if (st.startOrContinue(covers(t, target))) {
            if (st.link(source)) {
                st.ops.push_back(Op{Op::Stretch, source, s, t, 0, Quad{}});
                return D3D_OK;
            }
            st.materialize();  // the source is another device's: draw now
        }
    } else if (target != st.backBuffer) {
        target->settle();
    }
    return st.stretch(source, s, target->raw(), target->pitch(), int(target->width()), t);
}

HRESULT IDirect3DDevice9Ex::SetRenderState(D3DRENDERSTATETYPE state, DWORD value) {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    state_->renderStates[state] = value;
    return D3D_OK;
}

HRESULT IDirect3DDevice9Ex::GetRenderState(D3DRENDERSTATETYPE state, DWORD* value) {
    if (!value) return D3DERR_INVALIDCALL;
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    *value = state_->state(state, 0);
    return D3D_OK;
}

HRESULT IDirect3DDevice9Ex::SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value) {
    if (stage != 0) return D3DERR_INVALIDCALL;
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    if (type == D3DTSS_ALPHAOP) state_->alphaOp = value;
    return D3D_OK;
}

HRESULT IDirect3DDevice9Ex::SetStreamSource(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset,
                                            UINT stride) {
    if (stream != 0) return D3DERR_INVALIDCALL;
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    if (buffer) buffer->AddRef();
    if (state_->stream) state_->stream->Release();
    state_->stream = buffer;
    state_->streamOffset = offset;
    state_->streamStride = stride;
    return D3D_OK;
}

HRESULT IDirect3DDevice9Ex::SetFVF(DWORD fvf) {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    state_->fvf = fvf;
    return D3D_OK;
}

HRESULT IDirect3DDevice9Ex::SetTexture(DWORD stage, IDirect3DTexture9* texture) {
    if (stage != 0) return D3DERR_INVALIDCALL;
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    if (texture) texture->AddRef();
    if (state_->texture) state_->texture->Release();
    state_->texture = texture;
    return D3D_OK;
}

HRESULT IDirect3DDevice9Ex::DrawPrimitive(D3DPRIMITIVETYPE type, UINT start, UINT count) {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    D3DDeviceState& st = *state_;
    const DWORD wanted = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;
    if (type != D3DPT_TRIANGLEFAN || count != 2 || st.fvf != wanted || st.streamStride != 28 ||
        !st.stream || !st.texture)
        return D3DERR_INVALIDCALL;
    const size_t first = st.streamOffset + size_t(start) * 28;
    if (first + 4 * 28 > st.stream->size()) return D3DERR_INVALIDCALL;
    Quad q;
    std::memcpy(q.vx, st.stream->bytes() + first, sizeof q.vx);
    if (!st.inScene) return D3DERR_INVALIDCALL;
    q.test = st.state(D3DRS_ALPHATESTENABLE, 0) != 0;
    q.ref = st.state(D3DRS_ALPHAREF, 0) & 0xFF;
    q.func = st.state(D3DRS_ALPHAFUNC, D3DCMP_ALWAYS);
    q.blend = st.state(D3DRS_ALPHABLENDENABLE, 0) != 0 && st.state(D3DRS_SRCBLEND, 0) == D3DBLEND_SRCALPHA &&
              st.state(D3DRS_DESTBLEND, 0) == D3DBLEND_INVSRCALPHA;
    q.diffuseAlpha = st.alphaOp == D3DTOP_MODULATE ? q.vx[0].diffuse >> 24 : 255;
    IDirect3DSurface9* tex = st.texture->level0();
    if (st.recording) {
        if (st.link(tex)) {
            st.ops.push_back(Op{Op::DrawQuad, tex, RECT{}, RECT{}, 0, q});
            return D3D_OK;
        }
        st.materialize();
    }
    IDirect3DSurface9* rt = st.backBuffer;
    drawQuad(q, *tex, tex->raw(), rt->raw(), rt->pitch(), int(rt->width()), int(rt->height()), 1.0f, 1.0f);
    return D3D_OK;
}

HRESULT IDirect3DDevice9Ex::BeginScene() {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    if (state_->inScene) return D3DERR_INVALIDCALL;
    state_->inScene = true;
    return D3D_OK;
}

HRESULT IDirect3DDevice9Ex::EndScene() {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    if (!state_->inScene) return D3DERR_INVALIDCALL;
    state_->inScene = false;
    return D3D_OK;
}

HRESULT IDirect3DDevice9Ex::GetRenderTarget(DWORD index, IDirect3DSurface9** surface) {
    if (index != 0 || !surface) return D3DERR_INVALIDCALL;
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    state_->backBuffer->AddRef();
    *surface = state_->backBuffer;
    return D3D_OK;
}

HRESULT IDirect3DDevice9Ex::Present(const RECT* source, const RECT* target, HWND window,
                                    const RGNDATA* dirty) {
    if (source || target || (window != 0 && window != state_->window)) return D3DERR_INVALIDCALL;
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    HRESULT co = state_->cooperative.load();
    if (co != D3D_OK) return co;
    D3DDeviceState& st = *state_;
    IDirect3DSurface9* bb = st.backBuffer;
    const RECT* rects = nullptr;
    int count = 0;
    if (dirty) {
        if (dirty->rdh.nCount == 0) return D3D_OK;
        rects = reinterpret_cast<const RECT*>(dirty->Buffer);
        count = int(dirty->rdh.nCount);
    }
    const int bw = int(bb->width()), bh = int(bb->height());
    if (!st.recording) {
        if (!st.target.present(bb->raw(), bw, bh, bb->pitch(), rects, count))
            return D3DERR_DEVICELOST;  // the window is gone or cannot be drawn
        return D3D_OK;
    }
    // The record drawn straight at the client size.
    D3DLayer::detail::Canvas canvas;
    if (!st.target.beginFrame(canvas)) return D3DERR_DEVICELOST;
    if (canvas.pixels) st.replay(canvas.pixels, canvas.pitch, canvas.width, canvas.height);
    if (!st.target.endFrame(canvas, rects, count, bw, bh)) return D3DERR_DEVICELOST;
    if (st.parameters.SwapEffect == D3DSWAPEFFECT_DISCARD) {
        st.dropRecord();
        st.recording = false;
    }
    return D3D_OK;
}

HRESULT IDirect3DDevice9Ex::TestCooperativeLevel() { return state_->cooperative.load(); }

// ---- the Direct3D object ------------------------------------------------------------------

IDirect3D9Ex::~IDirect3D9Ex() {}

HRESULT IDirect3D9Ex::GetDeviceCaps(UINT adapter, D3DDEVTYPE type, D3DCAPS9* caps) {
    if (adapter != 0 || type != D3DDEVTYPE_HAL || !caps) return D3DERR_INVALIDCALL;
    *caps = D3DCAPS9{type, adapter, g_noDynamicTextures ? 0u : DWORD(D3DCAPS2_DYNAMICTEXTURES), 0};
    return D3D_OK;
}

HRESULT IDirect3D9Ex::GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* mode) {
    if (adapter != 0 || !mode) return D3DERR_INVALIDCALL;
    *mode = D3DDISPLAYMODE{UINT(GetSystemMetrics(SM_CXSCREEN)), UINT(GetSystemMetrics(SM_CYSCREEN)), 60,
                           D3DFMT_X8R8G8B8};
    return D3D_OK;
}

HRESULT IDirect3D9Ex::CreateDeviceEx(UINT adapter, D3DDEVTYPE type, HWND window, DWORD,
                                     D3DPRESENT_PARAMETERS* parameters, D3DDISPLAYMODEEX*,
                                     IDirect3DDevice9Ex** device) {
    if (adapter != 0 || type != D3DDEVTYPE_HAL || !parameters || !device) return D3DERR_INVALIDCALL;
    if (g_creationFails) return D3DERR_NOTAVAILABLE;
    HWND w = window ? window : parameters->hDeviceWindow;
    RECT client;
    if (!GetClientRect(w, &client)) return D3DERR_INVALIDCALL;
    if (parameters->BackBufferWidth == 0) parameters->BackBufferWidth = UINT(std::max<LONG>(1, client.right));
    if (parameters->BackBufferHeight == 0) parameters->BackBufferHeight = UINT(std::max<LONG>(1, client.bottom));
    if (parameters->BackBufferFormat != D3DFMT_X8R8G8B8 && parameters->BackBufferFormat != D3DFMT_A8R8G8B8)
        return D3DERR_INVALIDCALL;
    parameters->hDeviceWindow = w;
    *device = new IDirect3DDevice9Ex(w, *parameters);
    return D3D_OK;
}

HRESULT Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex** object) {
    if (!object || sdkVersion != D3D_SDK_VERSION) return D3DERR_INVALIDCALL;
    *object = new IDirect3D9Ex();
    return D3D_OK;
}

namespace D3DLayer {

void setNoDynamicTexturesForTests(bool on) { g_noDynamicTextures = on; }
void setDeviceCreationFailsForTests(bool on) { g_creationFails = on; }
void failNextLocksForTests(int count) { g_failLocks = count; }
void setPortableBoxPassForTests(bool on) { BoxReducer::portableOnly = on; }
void resetFaultsForTests() {
    BoxReducer::portableOnly = false;
    g_noDynamicTextures = false;
    g_creationFails = false;
    g_failLocks = 0;
}

}  // namespace D3DLayer
