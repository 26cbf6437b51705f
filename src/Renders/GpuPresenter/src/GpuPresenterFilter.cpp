/*
 * Feeds packages from an input pin to a GpuPresenter and writes snapshots of them to files.
 * setPlayHwnd must supply a window before anything is drawn; receive() then draws each accepted
 * package and keeps the last one, which zoom and PTZ calls redraw and snapCurrent copies.
 * filterLock guards the presenter reference and the held package. Some forwarding calls take a
 * shared reference under that lock and run without it, so a long operation there does not stall
 * receive(). Snapshot requests have locks of their own, because one thread waits while the
 * receiving thread writes the file.
 */
#include "GpuPresenter/GpuPresenterFilter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Base/MediaPackage.h"
#include "Base/Mutex.h"
#include "D3D/ImageFiles.h"

namespace Ostrel {
namespace Kel {
namespace Render {

using Base::AutoLocker;
using Base::MediaPackage;
using Decoder::tagFilterState;

namespace {
std::atomic<unsigned> g_snapshotWaitMs{1000};

// Translates the image writer's results into this module's codes: 0 for success, -24 when writing
// failed, -1 for the rest.
int imageResult(int r) {
    return r == D3DLayer::IMAGE_OK ? 0 : r == D3DLayer::IMAGE_WRITE_FAILED ? -24 : -1;
}
}  // namespace

// The presenter is shared: a forwarder that runs without the filter lock holds a reference, so a
// stop() beside it drops the filter's reference and the last holder releases and deletes it.
std::shared_ptr<GpuPresenter> ownPresenter(GpuPresenter* p) {
    // The explicit release frees the back end and device before deletion. The destructor calls
    // release() again, which then finds nothing left to free.
    return std::shared_ptr<GpuPresenter>(p, [](GpuPresenter* q) {
        q->release();
        delete q;
    });
}

struct GpuPresenterFilter::Impl {
    std::shared_ptr<GpuPresenter> presenter;
    // The last picture received. Drawn pictures are shown from the record's own memory, so a
    // record goes only after the presenter has been told (drop), under filterLock.
    MediaPackage* held = nullptr;

    // Tells the presenter to forget the buffer before the memory goes, since a drawn picture may
    // still be shown from it. Without a presenter the package is simply deleted.
    void drop(MediaPackage* package) {
        if (!package) return;
        if (presenter) presenter->forgetFrame(package->getFrameBuffer());
        delete package;
    }
    Decoder::InputPin* pin = nullptr;
    Base::Mutex filterLock;

    // The snapshot request, shared between snap(path, type) and the receiving thread.
    std::mutex snapLock;
    std::condition_variable snapDone;
    // Taken before snapLock and kept for the whole wait, whereas snapLock is let go during the
    // wait so that the receiving thread can answer.
    std::mutex snapRequestLock;  // one waiting snap(path, type) at a time
    std::string snapPath;
    int snapType = 0;
    bool snapPending = false;
    int snapResult = 0;  // what writing the pending request's frame gave

    // The copied frame (receiving thread, or the caller of snap(frame, ...)).
    std::mutex frameLock;
    int snapHeight = 0, snapWidth = 0, snapFormat = 0;
    char* snapBuffer = nullptr;
    size_t snapCapacity = 0;
    size_t snapLength = 0;

    std::atomic<bool> renderEnabled{true};
    // Set by digitalZoom in window pixels; scaleImage turns it into the crop fields below through
    // checkImageSize.
    ZR_RECT zoomRect{0, 0, 0, 0};
    int cropX = 0, cropY = 0, cropWidth = 0, cropHeight = 0;
    float scaleX = 1.0f, scaleY = 1.0f;
    HWND window = 0;
};

GpuPresenterFilter::GpuPresenterFilter() : FilterBase("GpuPresenterFilter"), impl_(new Impl) {
    impl_->pin = new Decoder::InputPin(Decoder::createGuidString().c_str(), "GpuPresenterFilterInputPin", 0, this);
}

GpuPresenterFilter::~GpuPresenterFilter() {
    {
        AutoLocker guard(impl_->filterLock);
        // The held package must go while the presenter still exists, because drop() has to reach
        // it.
        impl_->drop(impl_->held);
        impl_->held = nullptr;
        delete impl_->pin;
        impl_->pin = nullptr;
        impl_->presenter.reset();
    }
    std::free(impl_->snapBuffer);
    delete impl_;
}

bool GpuPresenterFilter::run() {
    if (!impl_->pin) return false;
    core().toRunning();
    return true;
}

void GpuPresenterFilter::stop() {
    AutoLocker guard(impl_->filterLock);
    // A second stop() finds the state already stopped and changes nothing.
    if (getState() == Decoder::FILTER_STOPPED) return;
    // A forwarder may still hold the presenter: it must not show the held picture from memory
    // that a later picture frees.
    if (impl_->presenter && impl_->held) impl_->presenter->forgetFrame(impl_->held->getFrameBuffer());
    impl_->presenter.reset();
    core().toStopped();
}

void GpuPresenterFilter::pause() { core().toPaused(); }

void GpuPresenterFilter::resume() { core().toResumed(); }

void GpuPresenterFilter::clean() {}
void GpuPresenterFilter::flush() {}
void GpuPresenterFilter::normal() {}
void GpuPresenterFilter::endOfStream() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

Decoder::IInputPin* GpuPresenterFilter::getInputPin() { return impl_->pin; }
Decoder::IOutputPin* GpuPresenterFilter::getOutputPin() { return nullptr; }

namespace {
// The package's FrameData, copied out (custom data is only 4-byte aligned) and pointed at the
// package's own payload; false without custom data kFrameDataCustomId.
bool frameOf(MediaPackage* package, Decoder::FrameData& frame) {
    uint16_t size = 0;
    const char* custom = package->getCustomData(Decoder::kFrameDataCustomId, size);
    // A block shorter than the structure is refused, as the copy below would read past its end.
    if (!custom || size < sizeof(Decoder::FrameData)) return false;
    std::memcpy(&frame, custom, sizeof frame);
    frame.data = package->getFrameBuffer();
    frame.length = package->getFrameSize();
    return true;
}
}  // namespace

// Takes ownership of the package: it is deleted when refused or when rendering is off, and
// otherwise becomes the held picture. A return of 0 means it was accepted; the result of drawing
// is not passed on.
int GpuPresenterFilter::receive(MediaPackage* package, char* pinId) {
    AutoLocker guard(impl_->filterLock);
    // The previous picture goes once the new one is drawn: until then its present is pending
    // and may read it.
    MediaPackage* previous = impl_->held;
    // Cleared up front so that a refused package leaves no held picture pointing at memory that is
    // about to be deleted.
    impl_->held = nullptr;
    // Runs on each return below. The lock guard was declared earlier and is therefore destroyed
    // later, so the drop still happens under filterLock.
    struct DropPrevious {
        Impl* impl;
        MediaPackage* package;
        ~DropPrevious() { impl->drop(package); }
    } dropPrevious{impl_, previous};
    if (!impl_->pin || pinId != impl_->pin->getId()) {
        delete package;
        return Decoder::FILTER_REFUSED;
    }
    if (!package) return Decoder::FILTER_REFUSED;
    if (!impl_->renderEnabled.load()) {
        // Consumed without drawing: no picture is held, so zoom, PTZ and snapshots find none
        // rather than one that was never shown.
        delete package;
        return 0;
    }
    Decoder::FrameData frameData;
    if (!frameOf(package, frameData)) {
        delete package;
        return Decoder::FILTER_REFUSED;
    }
    Decoder::FrameData* frame = &frameData;
    // The record stays held (and is dropped through the presenter), so it may be shown from its
    // own memory.
    if (impl_->presenter) impl_->presenter->drawKeptImage(frame);
    // The flag is read in a scope of its own because snap(frame) locks snapLock again, and a
    // std::mutex must not be locked twice by one thread.
    bool pending;
    {
        std::lock_guard<std::mutex> snapGuard(impl_->snapLock);
        pending = impl_->snapPending;
    }
    // The file is written here on the receiving thread with filterLock held, so other calls that
    // need this lock wait until it is done.
    if (pending) snap(frame);
    impl_->held = package;
    return 0;
}

void GpuPresenterFilter::setPlayHwnd(HWND window) {
    AutoLocker guard(impl_->filterLock);
    // The first window wins: while a presenter exists, further calls are ignored. After stop() has
    // dropped it, a new window can be set.
    if (!IsWindow(window) || impl_->presenter) return;
    auto* p = new GpuPresenter();
    p->setPlayMode(GpuPresenter::PlayWindow);
    p->create(window);
    impl_->presenter = ownPresenter(p);
    impl_->window = window;
}

void GpuPresenterFilter::setPlayHwnd(HWND window, const RECT& rect, int zOrder) {
    AutoLocker guard(impl_->filterLock);
    if (!IsWindow(window)) return;
    // Later calls keep the presenter and its window and only move the region or change its order.
    if (!impl_->presenter) {
        auto* p = new GpuPresenter();
        p->setPlayMode(GpuPresenter::PlayRegion);
        p->create(window);
        impl_->presenter = ownPresenter(p);
        impl_->window = window;
    }
    impl_->presenter->setPlayWndRect(rect, zOrder);
}

int GpuPresenterFilter::addPlayWnd(HWND) { return 0; }
int GpuPresenterFilter::removePlayWnd(HWND) { return 0; }

// Returns a bare pointer without a reference. It must not be used once stop() or the destructor
// may have run; heldPresenter() is the form that keeps the object alive.
GpuPresenter* GpuPresenterFilter::presenter() {
    AutoLocker guard(impl_->filterLock);
    return impl_->presenter.get();
}

std::shared_ptr<GpuPresenter> GpuPresenterFilter::heldPresenter() {
    AutoLocker guard(impl_->filterLock);
    return impl_->presenter;
}

// The forwarders without the filter lock rely on the presenter's own locks; the presenter lives
// until stop() or the destructor, which the caller does not run beside them.
int GpuPresenterFilter::setRenderMode(GpuPresenter::RenderMode mode) {
    std::shared_ptr<GpuPresenter> p = heldPresenter();
    return p ? p->setRenderMode(mode) : -1;
}

int GpuPresenterFilter::setColor(int b, int c, int s, int h) {
    std::shared_ptr<GpuPresenter> p = heldPresenter();
    return p ? p->setColor(b, c, s, h) : -1;
}

int GpuPresenterFilter::getColor(int* b, int* c, int* s, int* h) {
    std::shared_ptr<GpuPresenter> p = heldPresenter();
    return p ? p->getColor(b, c, s, h) : -1;
}

int GpuPresenterFilter::setShowMode(int mode, unsigned long value) {
    std::shared_ptr<GpuPresenter> p = heldPresenter();
    return p ? p->setShowMode(mode, value) : -1;
}

int GpuPresenterFilter::drawText(HWND, int* id, const char* text, int x, int y, int size, unsigned long colour) {
    std::shared_ptr<GpuPresenter> p = heldPresenter();
    return p ? p->drawText(id, text, x, y, size, colour) : -1;
}

int GpuPresenterFilter::removeOsdInfo(HWND, int id, bool all) {
    std::shared_ptr<GpuPresenter> p = heldPresenter();
    return p ? p->removeOsdInfo(id, all) : -1;
}

int GpuPresenterFilter::prepareDevice() {
    std::shared_ptr<GpuPresenter> p = heldPresenter();
    return p ? p->prepareDevice() : -1;
}

int GpuPresenterFilter::enableRender(bool on) {
    // Stored even without a presenter, in which case -1 is returned, so receive() follows the
    // setting as soon as packages arrive.
    impl_->renderEnabled = on;
    std::shared_ptr<GpuPresenter> p = heldPresenter();
    return p ? p->enableRender(on) : -1;
}

// Under the filter lock.
int GpuPresenterFilter::redrawHeld() {
    // Callers must have checked the presenter, which is used below without a test. The result says
    // whether a picture was there to redraw, not whether drawing it worked.
    if (!impl_->held) return -1;
    Decoder::FrameData frame;
    if (!frameOf(impl_->held, frame)) {
        impl_->drop(impl_->held);
        impl_->held = nullptr;
        return Decoder::FILTER_REFUSED;
    }
    impl_->presenter->redrawImage(&frame);
    return 0;
}

int GpuPresenterFilter::setZoomRate(HWND, float rate) {
    AutoLocker guard(impl_->filterLock);
    if (!impl_->presenter || !impl_->held) return -1;
    // Negated so that NaN is refused as well. The new rate is shown through the held picture at
    // once, without waiting for the next package.
    if (!(rate >= 0.1f && rate <= 1.0f)) return -16;
    int r = impl_->presenter->setZoomRate(rate);
    if (r != 0) return r;
    return redrawHeld();
}

int GpuPresenterFilter::getZoomRate(HWND, float* rate) {
    AutoLocker guard(impl_->filterLock);
    if (!impl_->presenter) return -1;
    return impl_->presenter->getZoomRate(rate);
}

int GpuPresenterFilter::setDigitalPTZOrigin(HWND, int x, int y) {
    AutoLocker guard(impl_->filterLock);
    if (!impl_->presenter) return -1;
    int r = impl_->presenter->setDigitalPTZOrigin(x, y);
    if (r != 0) return r;
    // Unlike setZoomRate, this does not ask for a held picture first: without one the new origin
    // is kept, and -1 comes back from redrawHeld().
    return redrawHeld();
}

int GpuPresenterFilter::resetDigitalPTZ(HWND) {
    AutoLocker guard(impl_->filterLock);
    if (!impl_->presenter || !impl_->held) return -1;
    int r = impl_->presenter->resetDigitalPTZ();
    if (r != 0) return r;
    return redrawHeld();
}

int GpuPresenterFilter::getDigitalPTZOrigin(HWND, int* x, int* y) {
    AutoLocker guard(impl_->filterLock);
    if (!impl_->presenter) return -1;
    return impl_->presenter->getDigitalPTZOrigin(x, y);
}

int GpuPresenterFilter::digitalZoom(HWND, const ZR_RECT& rect) {
    AutoLocker guard(impl_->filterLock);
    impl_->zoomRect = rect;
    return 0;
}

void GpuPresenterFilter::fast() {
    std::shared_ptr<GpuPresenter> p = heldPresenter();
    if (p) p->fast();
}

void GpuPresenterFilter::slow() {
    std::shared_ptr<GpuPresenter> p = heldPresenter();
    if (p) p->slow();
}

int GpuPresenterFilter::drawGPUFlag(bool on) {
    AutoLocker guard(impl_->filterLock);
    if (!impl_->presenter) return -1;
    // Separates a presenter whose core could not be allocated, -9, from having no presenter at
    // all, -1.
    if (!impl_->presenter->hasCore()) return -9;
    return impl_->presenter->drawGPUFlag(on);
}

int GpuPresenterFilter::drawFpsFlag(bool on) {
    AutoLocker guard(impl_->filterLock);
    if (!impl_->presenter) return -1;
    if (!impl_->presenter->hasCore()) return -9;
    return impl_->presenter->drawFpsFlag(on);
}

bool GpuPresenterFilter::drawDefalutText(int key) {
    AutoLocker guard(impl_->filterLock);
    return impl_->presenter ? impl_->presenter->drawDefalutText(key) : false;
}

bool GpuPresenterFilter::setStreamName(const std::string& video, const std::string& audio) {
    AutoLocker guard(impl_->filterLock);
    return impl_->presenter ? impl_->presenter->setStreamName(video, audio) : false;
}

bool GpuPresenterFilter::setStreamRate(unsigned kbps) {
    AutoLocker guard(impl_->filterLock);
    return impl_->presenter ? impl_->presenter->setStreamRate(kbps) : false;
}

int GpuPresenterFilter::textureSnap(const char* path, int type) {
    std::shared_ptr<GpuPresenter> p = heldPresenter();
    return p ? p->textureSnap(const_cast<char*>(path), type) : -1;
}

void GpuPresenterFilter::setSnapshotWaitForTests(unsigned milliseconds) { g_snapshotWaitMs = milliseconds; }

// Leaves a request for the receiving thread and waits. receive() notices it after drawing and
// calls snap(frame), which writes the file and signals snapDone. The caller must not hold
// filterLock, or receive() could never get that far. If no frame is written within the wait, 1000
// ms by default, the result is -1.
int GpuPresenterFilter::snap(const char* path, int type) {
    // One waiting request at a time: each waits for a frame written to its own path.
    std::lock_guard<std::mutex> request(impl_->snapRequestLock);
    std::unique_lock<std::mutex> guard(impl_->snapLock);
    impl_->snapPath = path ? path : "";
    impl_->snapType = type;
    impl_->snapPending = true;
    // The predicate keeps a spurious wake-up from ending the wait. snapLock is held again on
    // return, so snapResult is read under the same lock it was written under.
    const bool done = impl_->snapDone.wait_for(guard, std::chrono::milliseconds(g_snapshotWaitMs.load()),
                                               [&] { return !impl_->snapPending; });
    return done ? impl_->snapResult : -1;
}

namespace {

// A picture of the frame described by (data, length, width, height, format) in `path`: its own
// copy, path and type travel through the call, so snapshots running at once on other threads
// never mix their frames or files.
int writePicture(const uint8_t* y, size_t length, int w, int h, int format, const std::string& path, int type) {
    if (!y) return 0;
    if (w <= 0 || h <= 0) return -1;
    // Only planar 4:2:0 frames carry their pictures; GPU surfaces are saved through textureSnap.
    if (format != Decoder::ZR_FRAME_I420 && format != Decoder::ZR_FRAME_YV12) return -1;
    const size_t luma = size_t(w) * h;
    // Chroma planes have half the size, rounded up. A 5x3 frame has 15 luma bytes and two planes
    // of 3x2, so it needs at least 15 + 2 * 6 = 27 bytes; a shorter buffer is refused before any
    // pixel is read.
    const size_t chromaStride = size_t(w + 1) / 2, chromaSize = chromaStride * ((size_t(h) + 1) / 2);
    if (length < luma + 2 * chromaSize) return -1;
    std::vector<uint8_t> topDown, bottomUp;
    // A large picture may not fit in memory; the exception is turned into -9 here so that it does
    // not leave the call.
    try {
        topDown.resize(luma * 3);
        bottomUp.resize(luma * 3);
    } catch (const std::bad_alloc&) {
        return -9;
    }
    const uint8_t* first = y + luma;
    const uint8_t* second = first + chromaSize;
    const bool yv12 = format == Decoder::ZR_FRAME_YV12;
    // I420 stores U before V and YV12 stores V before U, so the same two planes just trade places.
    const uint8_t* u = yv12 ? second : first;
    const uint8_t* v = yv12 ? first : second;
    // The sums can leave the byte range: Y 200 with V 200 gives 200 + 1.4075 * 72 = 301.34 for
    // red, which is held at 255 instead of wrapping to 45.
    auto clamp = [](double value) { return uint8_t(std::clamp(int(value), 0, 255)); };
    for (int i = 0; i < h; ++i) {
        for (int j = 0; j < w; ++j) {
            const double Y = y[size_t(i) * w + j];
            // Each chroma sample covers a 2x2 block, so the pixel at row 3, column 5 uses chroma
            // row 1, column 2.
            const size_t c = chromaStride * size_t(i / 2) + size_t(j / 2);
            const double U = double(u[c]) - 128, V = double(v[c]) - 128;
            uint8_t* px = &topDown[(size_t(i) * w + j) * 3];
            // The bytes are stored as blue, green, red. The BMP path uses this order as it is, and
            // the JPEG path swaps it below.
            px[0] = clamp(Y + 1.779 * U);
            px[1] = clamp(Y - 0.3455 * U - 0.7169 * V);
            px[2] = clamp(Y + 1.4075 * V);
        }
    }
    const size_t row = size_t(w) * 3;
    // The BMP path gets its rows from the bottom up, so the last picture row is copied to the
    // front.
    for (int i = 0; i < h; ++i) std::memcpy(&bottomUp[size_t(h - 1 - i) * row], &topDown[size_t(i) * row], row);
    // Type 0 writes a JPEG of quality 75 and type 1 a BMP. Another type writes no file and still
    // returns 0.
    if (type == 0) {
        GpuPresenterFilter::BGRFromRGB(topDown.data(), unsigned(w), unsigned(h));
        return GpuPresenterFilter::RGBToJpegFile(path.c_str(), topDown.data(), unsigned(w), unsigned(h), true, 75);
    }
    if (type == 1)
        return GpuPresenterFilter::RGBToBmpFile(path.c_str(), bottomUp.data(), luma * 3, unsigned(w), unsigned(h));
    return 0;
}

}  // namespace

int GpuPresenterFilter::snap(Decoder::FrameData* frame, const char* path, int type) {
    if (!frame || !frame->data) return -1;
    // The caller's frame stays its own for the call: it is read here and nowhere else.
    return writePicture(reinterpret_cast<const uint8_t*>(frame->data), frame->length, frame->info.width,
                        frame->info.height, frame->info.format, path ? path : "", type);
}

// Saves the held picture at once instead of waiting for the next one. none tells a caller that
// there was no usable picture, which the -1 alone would not distinguish from a failed conversion
// or write.
int GpuPresenterFilter::snapCurrent(const char* path, int type, bool* none) {
    if (none) *none = false;
    // The picture is copied under the lock and written outside it, so the drawing thread waits
    // for one copy, not for the encoding of the file.
    std::vector<uint8_t> pixels;
    Decoder::FrameData frame;
    {
        AutoLocker guard(impl_->filterLock);
        if (!impl_->held || !frameOf(impl_->held, frame) || !frame.data) {
            if (none) *none = true;
            return -1;
        }
        try {
            pixels.assign(reinterpret_cast<const uint8_t*>(frame.data),
                          reinterpret_cast<const uint8_t*>(frame.data) + frame.length);
        } catch (const std::bad_alloc&) {
            return -9;
        }
    }
    // frame.data may already be freed by a later receive() at this point, so only the copy and the
    // plain size and format values are used.
    return writePicture(pixels.data(), pixels.size(), frame.info.width, frame.info.height,
                        frame.info.format, path ? path : "", type);
}

// Answers a waiting request, and keeps a copy of the frame so that savePic() can write the same
// picture again later. The file itself is made from the caller's frame, outside both locks.
int GpuPresenterFilter::snap(Decoder::FrameData* frame) {
    if (!frame || !frame->data) return -1;
    {
        std::lock_guard<std::mutex> guard(impl_->frameLock);
        impl_->snapHeight = frame->info.height;
        impl_->snapWidth = frame->info.width;
        impl_->snapFormat = frame->info.format;
        // The buffer grows when a frame does not fit and is otherwise reused, so frames of one
        // size cost a single allocation. Capacity is reset with the pointer so the two still agree
        // if malloc fails.
        if (impl_->snapBuffer && impl_->snapCapacity < frame->length) {
            std::free(impl_->snapBuffer);
            impl_->snapBuffer = nullptr;
            impl_->snapCapacity = 0;
        }
        if (!impl_->snapBuffer) {
            impl_->snapBuffer = static_cast<char*>(std::malloc(std::max<size_t>(1, frame->length)));
            if (!impl_->snapBuffer) return -9;
            impl_->snapCapacity = frame->length;
        }
        std::memcpy(impl_->snapBuffer, frame->data, frame->length);
        impl_->snapLength = frame->length;
    }
    std::string path;
    int type;
    {
        // Path and type are copied out because writing the file takes time and snapLock should not
        // be held for it.
        std::lock_guard<std::mutex> guard(impl_->snapLock);
        path = impl_->snapPath;
        type = impl_->snapType;
    }
    const int result = writePicture(reinterpret_cast<const uint8_t*>(frame->data), frame->length,
                                    frame->info.width, frame->info.height, frame->info.format, path, type);
    {
        std::lock_guard<std::mutex> guard(impl_->snapLock);
        // Flag and result change under one lock, so a waiter that sees the request finished also
        // sees its result.
        impl_->snapPending = false;
        impl_->snapResult = result;
    }
    impl_->snapDone.notify_all();
    return result;
}

// Writes the last copied frame to the last requested path. frameLock stays held during the write,
// because a new snap(frame) could otherwise overwrite or free the buffer while it is being read.
int GpuPresenterFilter::savePic() {
    std::string path;
    int type;
    {
        std::lock_guard<std::mutex> guard(impl_->snapLock);
        path = impl_->snapPath;
        type = impl_->snapType;
    }
    std::lock_guard<std::mutex> guard(impl_->frameLock);
    return writePicture(reinterpret_cast<const uint8_t*>(impl_->snapBuffer), impl_->snapLength, impl_->snapWidth,
                        impl_->snapHeight, impl_->snapFormat, path, type);
}

int GpuPresenterFilter::RGBToBmpFile(const char* path, unsigned char* bgr, unsigned long bytes, unsigned long width,
                                     unsigned long height) {
    // The byte count must cover three bytes for each pixel, with no padding between rows; a 10x4
    // picture needs 120.
    if (!bgr || width == 0 || height == 0 || bytes < width * height * 3) return -1;
    return imageResult(D3DLayer::writeBmp24(path, bgr, uint32_t(width), uint32_t(height)));
}

int GpuPresenterFilter::RGBToJpegFile(const char* path, unsigned char* rgb, unsigned long width, unsigned long height,
                                      bool colour, int quality) {
    if (!rgb || width == 0 || height == 0) return -1;
    return imageResult(D3DLayer::writeJpeg(path, rgb, uint32_t(width), uint32_t(height), colour, quality));
}

// Swaps the first and third byte of each pixel in place, so it converts in either direction;
// writePicture uses it to go from BGR to RGB. The buffer must hold width * height * 3 bytes.
int GpuPresenterFilter::BGRFromRGB(unsigned char* pixels, unsigned width, unsigned height) {
    if (!pixels) return -1;
    const size_t n = size_t(width) * height;
    for (size_t i = 0; i < n; ++i) std::swap(pixels[i * 3], pixels[i * 3 + 2]);
    return 0;
}

// Converts a rectangle in window pixels to picture pixels and leaves the result in the crop
// fields. The scale uses the whole window rectangle, borders included, not the client area.
bool GpuPresenterFilter::checkImageSize(ZR_RECT* rect, Decoder::FrameData* frame) {
    if (!rect || !frame) return false;
    RECT window;
    if (!GetWindowRect(impl_->window, &window)) return false;
    const int ww = window.right - window.left, wh = window.bottom - window.top;
    if (ww <= 0 || wh <= 0 || frame->info.width <= 0 || frame->info.height <= 0) return false;
    impl_->scaleX = float(frame->info.width) / float(ww);
    impl_->scaleY = float(frame->info.height) / float(wh);
    impl_->cropX = int(float(rect->x) * impl_->scaleX);
    impl_->cropY = int(float(rect->y) * impl_->scaleY);
    // Width is rounded up to a multiple of 8 and height to a multiple of 2: 101 becomes 104 and 51
    // becomes 52. Rounding up can pass the picture's edge, so scaleImage limits both again.
    impl_->cropWidth = (int(float(rect->width) * impl_->scaleX) + 7) / 8 * 8;
    impl_->cropHeight = (int(float(rect->height) * impl_->scaleY) + 1) / 2 * 2;
    return true;
}

// Cuts the zoomRect part out of a planar 4:2:0 picture without resampling it. The target is filled
// in only on success, and its data then comes from malloc, so whoever receives it has to free it.
bool GpuPresenterFilter::scaleImage(Decoder::FrameData* source, Decoder::FrameData* target) {
    if (!source || !target || !source->data) return false;
    if (source->info.format != Decoder::ZR_FRAME_I420 && source->info.format != Decoder::ZR_FRAME_YV12) return false;
    ZR_RECT rect = impl_->zoomRect;
    if (!checkImageSize(&rect, source)) return false;
    const int sw = source->info.width, sh = source->info.height;
    // The crop, kept inside the picture on even coordinates.
    int x = std::clamp(impl_->cropX & ~1, 0, sw), y = std::clamp(impl_->cropY & ~1, 0, sh);
    // Both sides of each min are even, so w and h are even and the chroma planes come out at
    // exactly half size. A crop that starts at or past the edge leaves nothing and is refused
    // below.
    int w = std::min(impl_->cropWidth, (sw - x) & ~1), h = std::min(impl_->cropHeight, (sh - y) & ~1);
    if (w <= 0 || h <= 0) return false;
    const size_t luma = size_t(sw) * sh, cs = size_t(sw + 1) / 2, chroma = cs * ((size_t(sh) + 1) / 2);
    if (source->length < luma + 2 * chroma) return false;
    // With even sides, luma plus two quarter-size planes is exactly one and a half times the area:
    // 104x52 gives 5408 + 2 * 1352 = 8112 bytes.
    const size_t outLength = size_t(w) * h * 3 / 2;
    auto* out = static_cast<char*>(std::malloc(outLength));
    if (!out) return false;
    const bool yv12 = source->info.format == Decoder::ZR_FRAME_YV12;
    // The plane offsets depend on the source order, while the output is written U first, so a YV12
    // source leaves here as I420.
    const char* su = source->data + luma + (yv12 ? chroma : 0);
    const char* sv = source->data + luma + (yv12 ? 0 : chroma);
    char* du = out + size_t(w) * h;
    char* dv = du + size_t(w / 2) * (h / 2);
    // Rows are copied one by one because the source rows are sw apart and the output rows only w.
    for (int r = 0; r < h; ++r) std::memcpy(out + size_t(r) * w, source->data + size_t(y + r) * sw + x, size_t(w));
    // Chroma has half the rows and half the offsets. As x and y are even, x / 2 and y / 2 hit the
    // samples that belong to the first luma pixel, and the colours stay aligned.
    for (int r = 0; r < h / 2; ++r) {
        std::memcpy(du + size_t(r) * (w / 2), su + size_t(y / 2 + r) * cs + x / 2, size_t(w / 2));
        std::memcpy(dv + size_t(r) * (w / 2), sv + size_t(y / 2 + r) * cs + x / 2, size_t(w / 2));
    }
    target->data = out;
    target->length = uint32_t(outLength);
    // Copies the remaining frame details first; format and size are then replaced, since these no
    // longer match the source.
    target->info = source->info;
    target->info.format = Decoder::ZR_FRAME_I420;
    target->info.width = w;
    target->info.height = h;
    return true;
}

}  // namespace Render
}  // namespace Kel
}  // namespace Ostrel
