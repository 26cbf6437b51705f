/*
 * Plays one live stream and can record it at the same time. Each package goes first to the
 * raw-data callback and the player, then, while recording is on, into the writer. The first stream
 * header is kept as a copy, so that a recording started in mid-stream still begins with a header.
 */
#include "StreamCollectionRealplay.h"

namespace Ostrel {
namespace NorixSdk {

using Base::MediaPackage;

StreamCollectionRealplay::StreamCollectionRealplay(NORIX_HWND window) : SingleStreamCollectionInterface(window, true) {}

StreamCollectionRealplay::~StreamCollectionRealplay() {
    // The stream stops first, so that no package handler is left to write when the writer closes.
    stopStream();
    closeOutputs();
}

void StreamCollectionRealplay::closeOutputs() {
    std::lock_guard<std::mutex> lk(m_recordLock);
    m_recording = false;
    m_writer.closeFile();
}

void StreamCollectionRealplay::streamHandler(const StreamChannel* channel, const MediaPackage* package) {
    IStreamCollectionInterface::streamHandler(channel, package);
    std::lock_guard<std::mutex> lk(m_recordLock);
    if (!m_header && package->getFrameType() == MediaPackage::FrameStreamHeader) m_header.reset(package->clone(nullptr));
    if (m_recording) m_writer.writePackage(package);
}

CmdResponse::ErrorInfo StreamCollectionRealplay::startLocalRecord(const std::string& path) {
    std::lock_guard<std::mutex> lk(m_recordLock);
    m_recording = false;
    const CmdResponse::ErrorInfo e = m_writer.createDownloadFile(path);
    if (!e.ok()) return e;
    if (m_header) m_writer.writePackage(m_header.get());
    m_recording = true;
    return CmdResponse::ErrorInfo();
}

CmdResponse::ErrorInfo StreamCollectionRealplay::stopLocalRecord() {
    std::lock_guard<std::mutex> lk(m_recordLock);
    const bool wasRecording = m_recording;
    m_recording = false;
    // The failure is read before the writer closes; a stop without a running recording reports
    // success.
    const CmdResponse::ErrorInfo failure = wasRecording && m_writer.failed() ? m_writer.writeError() : CmdResponse::ErrorInfo();
    m_writer.closeFile();
    return failure;
}

}  // namespace NorixSdk
}  // namespace Ostrel
