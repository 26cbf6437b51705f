#include "DownloadFile.h"

#include "Base/Log.h"

namespace Ostrel {
namespace NorixSdk {

void DownloadFile::close() {
    Base::LockGuard lk(m_lock);
    m_writer.closeFile();
}

bool DownloadFile::create() {
    const CmdResponse::ErrorInfo e = m_writer.createDownloadFile(m_path);
    if (!e.ok()) Base::logerror("download %s: %s\n", m_path.c_str(), e.text.c_str());
    return e.ok();
}

void DownloadFile::detail(uint64_t* sequence, uint64_t* time) {
    Base::LockGuard lk(m_lock);
    *sequence = m_writer.lastKeySequence();
    *time = m_writer.lastKeyTime();
}

DownloadFile::End DownloadFile::endOf(const SDKWriteZRMDFile& writer) {
    // The media server never sent the key frame the download was to go on behind: nothing
    // was appended, and a finished download would be a lie.
    if (writer.resumePending()) return {2, kBreakNotFoundCode, "断点续传，未在源文件中找到断点续传点"};
    if (writer.duration() != 0 || writer.frameBytes() != 0) return {12, 0, "视频流结束"};
    return {2, kNoVideoCode, "无有效视频数据"};
}

bool DownloadFile::pastEnd(const Extent& extent) {
    // Frames run a little past the listed stop (whole seconds); twice the range is far past it.
    if (extent.rangeMs != 0) return m_writer.duration() > 2 * (extent.rangeMs / 1000);
    return extent.fileSize != 0 && m_writer.frameBytes() > 2 * extent.fileSize;
}

bool DownloadFile::finish(End* end) {
    Base::LockGuard lk(m_lock);
    if (m_failed.load()) return false;  // reported when the write failed
    *end = endOf(m_writer);
    if (!m_writer.resumePending()) m_progress.store(100);
    return true;
}

}  // namespace NorixSdk
}  // namespace Ostrel
