/*
 * Downloads decoder components and shares each running download between all callers in the process
 * that need it. download() looks a component up in a map by its key and either joins the entry
 * found there or starts a new Download, which takes part in an election between processes: the
 * winner gets the socket role, the others wait. The role reports its outcome once through
 * onResult(), which calls the listeners, and a timer tick later removes the finished entry. Two
 * levels of locks are in play, one for the map and one inside each Download; status callbacks run
 * with neither held, so they may call back in.
 */
#include "MediaDock/DecoderDownloader.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Base/File.h"
#include "Base/Log.h"
#include "Base/NamedMutex.h"
#include "Base/Singleton.h"
#include "Base/Timer.h"
#include "IPCDownload.h"
#include "MediaDock/HttpClient.h"
#include "MediaDock/ZipInstall.h"

namespace Ostrel {
namespace MediaDock {

namespace {

typedef CmdResponse::ErrorInfo ErrorInfo;
typedef DecoderDownloader::StatusCallback StatusCallback;

// The name must be longer than the suffix: "1.2.part" is a staging name, ".part" alone is not.
bool isStagingName(const std::string& name) {
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0;
}

// A version name that the tree itself uses for waste ("_del") or staging (".part") would be
// taken for one by the first-time scan.
bool isUsableVersion(const std::string& version) {
    return ZipInstall::isSafeName(version) && version.find("_del") == std::string::npos && !isStagingName(version);
}

// Uses lstat, so a symbolic link to a folder does not count and the scan neither enters nor
// removes anything through it.
bool isRealFolder(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An exception must not escape: it would skip the remaining listeners and leave this one marked as
// running, and removeListener() would then wait on it forever.
void callSafely(const StatusCallback& cb, unsigned codec, const ErrorInfo& result) {
    try {
        cb(codec, result);
    } catch (const std::exception& e) {
        Base::logerror("DecoderDownloader: a status callback threw: %s", e.what());
    } catch (...) {
        Base::logerror("DecoderDownloader: a status callback threw");
    }
}

// A call to make once no lock is held.
struct PendingCall {
    StatusCallback callback;
    unsigned codec;
    ErrorInfo result;
};

// One component download, shared by every caller of this process that needs the component.
class Download {
public:
    // The target folder is built from type and version, for example "/dec/h/1.2" for folder
    // "/dec", type "h" and version "1.2". Both names must have been checked before, as they become
    // path parts.
    Download(const std::string& decoderFolder, const ComponentInfo& info)
        : m_info(info), m_folder(decoderFolder + "/" + info.type + "/" + info.version) {}

    ~Download() {
        // The role goes first: its threads are joined and report nothing more.
        m_role.reset();
        m_election.reset();  // leaves the election if this process held it
    }

    // Elects this process's role and starts it.
    ErrorInfo start(const DownloadSettings& settings) {
        // The named mutex decides between processes. Whoever enters it keeps it in m_election for
        // as long as this Download lives, which also stops the scan of another process from
        // deleting the staging folder.
        auto election = std::make_unique<Base::NamedMutex>(m_info.mutexName());
        if (election->tryEnter()) {
            m_election = std::move(election);
            m_role.reset(new IPCDownloadSocket());
        } else {
            election.reset();
            m_role.reset(new IPCDownloadWaiter());
        }
        // The role keeps a callback holding this object's bare pointer, so the role must be gone
        // before the other members are; the destructor sees to that.
        ErrorInfo r = m_role->start(m_info, m_folder, [this](const ErrorInfo& e) { onResult(e); }, settings);
        if (!r.ok()) m_role.reset();
        return r;
    }

    // Lists the listener, or, when the download has ended already, hands back the call to
    // make at once (outside every lock).
    bool addListener(DecoderQuery* user, unsigned codec, const StatusCallback& cb, PendingCall& now) {
        // The state and the list are checked under one lock, the same one onResult() holds when it
        // sets the state and copies the list. A listener is therefore either in that copy or gets
        // the stored result here, and none falls in between.
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& l : m_listeners) {
            // The same user and callback are listed once, even when asked for under another codec;
            // the call then reports the codec given first.
            if (l->user == user && l->callback == cb) return false;
        }
        if (m_state != 0) {
            now = PendingCall{cb, codec, m_last};
            return true;
        }
        auto l = std::make_shared<Listener>();
        l->user = user;
        l->codec = codec;
        l->callback = cb;
        m_listeners.push_back(l);
        return false;
    }

    // Removes the listeners of `user` (and `cb`, unless null) and waits until none of their
    // calls is running on another thread.
    void removeListener(DecoderQuery* user, const StatusCallback* cb) {
        std::unique_lock<std::mutex> lock(m_lock);
        std::vector<std::shared_ptr<Listener>> gone;
        for (auto it = m_listeners.begin(); it != m_listeners.end();) {
            if ((*it)->user == user && (cb == nullptr || (*it)->callback == *cb)) {
                (*it)->removed = true;
                // onResult() may still hold this listener in its own copy of the list, so the
                // removed flag, not the erase, is what keeps it from being called.
                gone.push_back(*it);
                it = m_listeners.erase(it);
            } else {
                ++it;
            }
        }
        const auto self = std::this_thread::get_id();
        // A callback may remove itself. It then runs on this very thread, and waiting for it to
        // finish would never end, so calls of the own thread are left out of the wait.
        m_idle.wait(lock, [&] {
            for (const auto& l : gone) {
                if (l->running && l->runner != self) return false;
            }
            return true;
        });
    }

    // The role's report. Only the first one counts.
    void onResult(const ErrorInfo& result) {
        std::vector<std::shared_ptr<Listener>> listeners;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_state != 0) return;
            m_last = result;
            m_state = result.ok() ? 1 : -1;
            listeners.assign(m_listeners.begin(), m_listeners.end());
        }
        Base::loginfo("DecoderDownloader: component %u (%s %s) ended: %d %s", m_info.id, m_info.type.c_str(),
                      m_info.version.c_str(), result.signedCode(), result.text.c_str());
        const auto self = std::this_thread::get_id();
        for (const auto& l : listeners) {
            {
                // Checked under the lock right before each call: once removeListener() has
                // returned, no further call to that listener can begin.
                std::lock_guard<std::mutex> lock(m_lock);
                if (l->removed) continue;
                l->running = true;
                l->runner = self;
            }
            callSafely(l->callback, l->codec, result);
            {
                std::lock_guard<std::mutex> lock(m_lock);
                l->running = false;
            }
            // Wakes a removeListener() that waits for this call to end.
            m_idle.notify_all();
        }
        // Set last, after all the calls, because the next tick may take a finished download out of
        // the map and destroy it.
        m_done = true;
    }

    void tick() {
        if (m_role) m_role->tick();
    }

    bool done() const { return m_done.load(); }

private:
    // Shared between the list and the copy made by onResult(), so it outlives its removal from the
    // list. The flags and the runner are guarded by m_lock.
    struct Listener {
        DecoderQuery* user = nullptr;
        unsigned codec = 0;
        StatusCallback callback;
        bool removed = false;
        bool running = false;
        std::thread::id runner;
    };

    ComponentInfo m_info;
    std::string m_folder;
    std::mutex m_lock;
    std::condition_variable m_idle;
    std::list<std::shared_ptr<Listener>> m_listeners;
    int m_state = 0;  // 0 running, 1 succeeded, -1 failed
    ErrorInfo m_last;
    std::atomic<bool> m_done{false};
    std::unique_ptr<IPCDownloadInternal> m_role;
    // Declared after m_role, it would by default be destroyed first and give up the election while
    // the role still ran. The destructor therefore resets both by hand in the opposite order.
    std::unique_ptr<Base::NamedMutex> m_election;
};

}  // namespace

struct DecoderDownloader::Internal {
    mutable std::mutex lock;  // guards downloads and the settings below
    std::map<std::string, std::shared_ptr<Download>> downloads;
    std::string folder;
    std::string host;
    uint16_t port = 0;
    bool scanned = false;
    Timing timing;
    std::unique_ptr<Base::Timer> timer;

    void onTick(unsigned long) {
        // The entries are copied so that the ticks run without the map lock; the shared pointers
        // keep them alive meanwhile.
        std::vector<std::shared_ptr<Download>> all;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (auto& d : downloads) all.push_back(d.second);
        }
        for (auto& d : all) d->tick();
        std::vector<std::shared_ptr<Download>> dropped;
        {
            std::lock_guard<std::mutex> guard(lock);
            for (auto it = downloads.begin(); it != downloads.end();) {
                // Once it is dropped, the next request for the same component starts a new
                // download instead of getting the old result.
                if (it->second->done()) {
                    dropped.push_back(it->second);
                    it = downloads.erase(it);
                } else {
                    ++it;
                }
            }
        }
        all.clear();
        // The copies in the first list are released before this, so the last reference normally
        // goes here. Destroying a Download joins its role's threads, which would hold up every
        // other caller if done under the lock.
        dropped.clear();  // destroyed here, outside the lock
    }

    void scan(DecoderQuery* user, const std::string& root);
};

// Cleans up the component tree, laid out as type/version. Folders marked "_del" go at once. A
// folder counts as installed when it holds an archive of its own name, as "h/1.2/1.2.zip" does for
// version 1.2, and its digest is then compared with the platform's. Folders that match none of the
// cases are left alone.
void DecoderDownloader::Internal::scan(DecoderQuery* user, const std::string& root) {
    struct Local {
        std::string path;
        std::string digest;
    };
    std::map<std::string, Local> installed;
    for (const auto& typeEntry : Base::FileBrowser::list(root.c_str())) {
        const std::string typeFolder = root + "/" + typeEntry.name;
        if (!isRealFolder(typeFolder)) continue;
        for (const auto& versionEntry : Base::FileBrowser::list(typeFolder.c_str())) {
            const std::string& name = versionEntry.name;
            const std::string path = typeFolder + "/" + name;
            if (!isRealFolder(path)) continue;
            if (name.find("_del") != std::string::npos) {
                Base::File::removeDirectory(path.c_str());
                continue;
            }
            const std::string archive = path + "/" + name + ".zip";
            if (Base::FileFind::findFile(archive.c_str())) {
                installed[typeEntry.name + "/" + name] = Local{path, ZipInstall::sha1Hex(archive)};
            } else if (isStagingName(name)) {
                // A staging folder is waste unless its download is running somewhere.
                ComponentInfo owner;
                owner.type = typeEntry.name;
                owner.version = name.substr(0, name.size() - 5);
                // For "1.2.part" the election of version 1.2 is tried. Entering it proves that no
                // process is downloading that version, and holding it until the end of the block
                // keeps one from starting during the removal.
                Base::NamedMutex election(owner.mutexName());
                if (election.tryEnter()) Base::File::removeDirectory(path.c_str());
            }
        }
    }
    if (user == nullptr || installed.empty()) return;
    Kel::Protocol::QueryDecoderInfoResponse all;
    ErrorInfo r = user->queryDecoderInfo(0, all);
    // Without the platform's list nothing can be compared, so the installed folders all stay.
    if (!r.ok()) return;
    for (const auto& info : all.infos()) {
        auto it = installed.find(info.decodetype() + "/" + info.decodeversion());
        // Works from the platform's list, so an installed version that the platform does not name
        // is never removed here.
        if (it == installed.end()) continue;
        if (!ZipInstall::sameDigest(it->second.digest, info.sha1())) {
            Base::logwarn("DecoderDownloader: removing %s: its archive does not match the platform's SHA-1",
                          it->second.path.c_str());
            Base::File::removeDirectory(it->second.path.c_str());
        }
        // Each folder is judged once, by the first matching entry; a repeated entry finds nothing.
        installed.erase(it);
    }
}

// DecoderQuery ------------------------------------------------------------------------------

DecoderQuery::~DecoderQuery() {}

CmdResponse::ErrorInfo DecoderQuery::queryDecoderInfo(uint32_t, Kel::Protocol::QueryDecoderInfoResponse&) {
    return downloadError(-1);
}

// DecoderDownloader -------------------------------------------------------------------------

DecoderDownloader* DecoderDownloader::instance() {
    return Base::SingleHolder<DecoderDownloader>::instance(10, 5);
}

DecoderDownloader::DecoderDownloader() : m_internal(new Internal) {
    m_internal->timer.reset(new Base::Timer("DecoderDownloader"));
    m_internal->timer->start(Base::Timer::Callback(&Internal::onTick, m_internal), 0, m_internal->timing.tickMs, 0,
                             60000);
}

DecoderDownloader::~DecoderDownloader() {
    // No tick runs any more once the timer is gone; then every download stops and goes.
    m_internal->timer->stopAndWait();
    m_internal->timer.reset();
    std::map<std::string, std::shared_ptr<Download>> downloads;
    {
        std::lock_guard<std::mutex> guard(m_internal->lock);
        // The map is emptied under the lock but its downloads are destroyed after it, since that
        // joins their threads.
        downloads.swap(m_internal->downloads);
    }
    downloads.clear();
    delete m_internal;
}

CmdResponse::ErrorInfo DecoderDownloader::init(DecoderQuery* user, const std::string& folder,
                                               const std::string& host, uint16_t port) {
    try {
        if (!host.empty() && !HttpClient::isSafeHost(host)) return downloadError(-104);
        // Trailing slashes are cut, so "/dec//" becomes "/dec", while "/" itself stays.
        std::string root = folder;
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        bool first = false;
        {
            std::lock_guard<std::mutex> guard(m_internal->lock);
            // The scan is claimed under the lock, so two calls at once cannot both run it. A call
            // with an empty folder does not use it up.
            first = !m_internal->scanned && !root.empty();
            if (first) m_internal->scanned = true;
        }
        // Runs without the lock, because it hashes files and waits for the platform.
        if (first) m_internal->scan(user, root);
        std::lock_guard<std::mutex> guard(m_internal->lock);
        // Stored only after the scan, so until the first call is through, download() finds no
        // folder and refuses with -301. Running downloads keep the settings they were started
        // with.
        m_internal->folder = root;
        m_internal->host = host;
        m_internal->port = port;
        return downloadError(0);
    } catch (const std::exception& e) {
        Base::logerror("DecoderDownloader::init: %s", e.what());
        return downloadError(-1);
    }
}

CmdResponse::ErrorInfo DecoderDownloader::queryAndDownload(DecoderQuery* user, const StatusCallback& callback,
                                                           unsigned codec) {
    if (user == nullptr) return downloadError(-103);
    try {
        Kel::Protocol::QueryDecoderInfoResponse components;
        // The query may block, so it is made before download() takes the lock.
        ErrorInfo r = user->queryDecoderInfo(codec, components);
        if (!r.ok()) return r;
        return download(user, callback, codec, components);
    } catch (const std::exception& e) {
        Base::logerror("DecoderDownloader::queryAndDownload: %s", e.what());
        return downloadError(-1);
    }
}

CmdResponse::ErrorInfo DecoderDownloader::download(DecoderQuery* user, const StatusCallback& callback, unsigned codec,
                                                   const Kel::Protocol::QueryDecoderInfoResponse& components) {
    if (components.infos_size() == 0) return downloadError(-202, "未找对对应的解码器");
    // Collects the calls for downloads that have already ended; they are made at the end, when the
    // lock is free.
    std::vector<PendingCall> calls;
    ErrorInfo result = downloadError(0);
    try {
        std::lock_guard<std::mutex> guard(m_internal->lock);
        if (m_internal->folder.empty()) return downloadError(-301);
        for (const auto& d : components.infos()) {
            ComponentInfo info;
            info.id = d.id();
            info.type = d.decodetype();
            info.version = d.decodeversion();
            info.sha1 = d.sha1();
            // Both become path parts and named-object names: one safe name each.
            if (!ZipInstall::isSafeName(info.type) || !isUsableVersion(info.version)) {
                Base::logwarn("DecoderDownloader: component %u has an unusable type or version name", info.id);
                // Ends the loop with an error, but components handled earlier in the list stay
                // started or joined.
                result = downloadError(-301);
                break;
            }
            const std::string key = info.key();
            auto it = m_internal->downloads.find(key);
            PendingCall now;
            if (it == m_internal->downloads.end()) {
                // Used only as a check that host and port give a usable address. Joining an entry
                // already in the map does not need it.
                if (HttpClient::makeUrl(m_internal->host, m_internal->port, "/").empty()) {
                    result = downloadError(-104);
                    break;
                }
                DownloadSettings settings;
                settings.host = m_internal->host;
                settings.port = m_internal->port;
                settings.timing = m_internal->timing;
                auto download = std::make_shared<Download>(m_internal->folder, info);
                // Listed before the role starts, so that even an instant outcome reaches the
                // caller on the role's thread and never inside this call.
                download->addListener(user, codec, callback, now);
                ErrorInfo started = download->start(settings);
                if (!started.ok()) {
                    // Never entered in the map, so this Download and its listener are gone when
                    // the loop is left, and the return value carries the failure.
                    result = started;
                    break;
                }
                m_internal->downloads[key] = download;
            } else {
                // True means that the download has ended but no tick has removed it yet, so the
                // stored result is passed on after the loop.
                if (it->second->addListener(user, codec, callback, now)) calls.push_back(now);
                // For a single codec the first component already in the map ends the loop: with A
                // in the map and B after it, only A is joined. Codec 0 goes through the whole
                // list.
                if (codec != 0) break;
            }
        }
    } catch (const std::exception& e) {
        Base::logerror("DecoderDownloader::download: %s", e.what());
        result = downloadError(-1);
    }
    for (const auto& c : calls) callSafely(c.callback, c.codec, c.result);
    return result;
}

CmdResponse::ErrorInfo DecoderDownloader::removeListener(DecoderQuery* user, const StatusCallback& callback) {
    std::vector<std::shared_ptr<Download>> all;
    {
        // The list is copied and the lock released first, because the removal below waits for
        // running callbacks, and a callback that needs this lock would otherwise block both sides.
        std::lock_guard<std::mutex> guard(m_internal->lock);
        for (auto& d : m_internal->downloads) all.push_back(d.second);
    }
    for (auto& d : all) d->removeListener(user, &callback);
    return downloadError(0);
}

CmdResponse::ErrorInfo DecoderDownloader::removeUser(DecoderQuery* user) {
    std::vector<std::shared_ptr<Download>> all;
    {
        std::lock_guard<std::mutex> guard(m_internal->lock);
        for (auto& d : m_internal->downloads) all.push_back(d.second);
    }
    // A null callback matches every listener of this user, whatever callback it was added with.
    for (auto& d : all) d->removeListener(user, nullptr);
    return downloadError(0);
}

size_t DecoderDownloader::downloadCount() const {
    std::lock_guard<std::mutex> guard(m_internal->lock);
    // Includes downloads that have ended but that the next tick has yet to remove.
    return m_internal->downloads.size();
}

void DecoderDownloader::setTiming(const Timing& timing) {
    {
        std::lock_guard<std::mutex> guard(m_internal->lock);
        // Reaches only downloads started from now on; each running one holds its own copy.
        m_internal->timing = timing;
    }
    m_internal->timer->start(Base::Timer::Callback(&Internal::onTick, m_internal), timing.tickMs,
                             timing.tickMs, 0, 60000);
}

}  // namespace MediaDock
}  // namespace Ostrel
