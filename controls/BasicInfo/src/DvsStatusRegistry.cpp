/*
 * Keeps a table of logged-in sessions and turns the SDK's status reports into messages to the
 * control that listens. A login first asks findSession for a session to share, and addSession
 * enters a new one and hands the SDK onSdkStatus with this registry as user value. Reports then
 * pass from onSdkStatus to onStatus, which compares them with the states kept in the entry's
 * filter and posts the differences. One mutex guards the entries, and it is released before calls
 * to the SDK's setter and before posting.
 */
#include "DvsStatusRegistry.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <memory>

#include "COM/Apartment.h"
#include "ControlFrame/ControlLibraries.h"

namespace Ostrel {
namespace Controls {

namespace {

// The key is made on the first call; C++ runs a static's initialiser once even when threads race.
// It is never stored, so hashes from different processes cannot be compared.
const std::string& processKey() {
    static const std::string key = [] {
        std::string k(32, '\0');
        unsigned char* p = reinterpret_cast<unsigned char*>(&k[0]);
        if (RAND_bytes(p, static_cast<int>(k.size())) != 1) {
            // The system's generator; it blocks only until the pool is first seeded.
            size_t got = 0;
            while (got < k.size()) {
                // getrandom may return fewer bytes than asked, or -1 when a signal interrupts it.
                // Only positive counts advance got, so the loop goes on until 32 bytes are filled.
                ssize_t n = getrandom(p + got, k.size() - got, 0);
                if (n > 0) got += static_cast<size_t>(n);
            }
        }
        return k;
    }();
    return key;
}

// The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both buffers. Its
// running time does not depend on where the bytes differ.
bool sameHash(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The cast must come before the shift, since shifting a 32-bit value by 32 is undefined. Centre 1
// and DVS 2 give 0x100000002, so no two pairs share a key.
uint64_t keyOf(uint32_t centre, uint32_t dvs) { return static_cast<uint64_t>(centre) << 32 | dvs; }

// Must stay the counterpart of the new in onStatus: the payload travels as an integer and gets its
// type back only here.
void freeBlock(intptr_t payload) { delete reinterpret_cast<DvsStatusBlock*>(payload); }

}  // namespace

std::string secretHash(const std::string& secret) {
    const std::string& key = processKey();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest, &length))
        return std::string();
    return std::string(reinterpret_cast<const char*>(digest), length);
}

DvsStatusRegistry& DvsStatusRegistry::instance() {
    // Never destroyed: the library is never unloaded, and at process exit the SDK's threads
    // may still report to it while the SDK's own objects are being taken down, so neither
    // side may go first. Sessions that the SDK's cleanup ends leave it with clearAll().
    static DvsStatusRegistry* registry = new DvsStatusRegistry(&NORIX_SDK_RegisterDVSStatusNotifyHandler);
    return *registry;
}

DvsStatusRegistry::DvsStatusRegistry(DvsStatusHandlerSetter setter) : m_setter(setter) {}

DvsStatusRegistry::~DvsStatusRegistry() { clearAll(); }

// The caller must hold m_lock, and may use the returned pointer only while holding it, because
// another thread could erase the entry.
DvsStatusRegistry::Entry* DvsStatusRegistry::find(uint32_t session) {
    for (Entry& e : m_entries)
        if (e.session == session) return &e;
    return nullptr;
}

// The plain fields are compared first, so the secret is hashed only for an entry that agrees in
// everything else. A login by token never matches one by password.
bool DvsStatusRegistry::matches(const Entry& e, const SessionLogin& l) const {
    if (e.byToken != l.byToken || e.server != l.server || e.port != l.port) return false;
    if (l.byToken) return e.tokenMode == l.tokenMode && sameHash(e.tokenHash, secretHash(l.token));
    return e.account == l.account && e.userName == l.userName && sameHash(e.passwordHash, secretHash(l.password));
}

// Lookup and adding the owner happen under one lock, so the session cannot be removed in between.
// Owners form a set: a control that logs in twice is still one owner.
uint32_t DvsStatusRegistry::findSession(const SessionLogin& login, int owner) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (Entry& e : m_entries) {
        if (matches(e, login)) {
            e.owners.insert(owner);
            return e.session;
        }
    }
    return 0;
}

void DvsStatusRegistry::addSession(const SessionLogin& login, uint32_t session, int owner) {
    Entry e;
    e.server = login.server;
    e.port = login.port;
    e.byToken = login.byToken;
    if (login.byToken) {
        e.tokenHash = secretHash(login.token);
        e.tokenMode = login.tokenMode;
    } else {
        e.account = login.account;
        e.userName = login.userName;
        e.passwordHash = secretHash(login.password);
    }
    e.session = session;
    e.owners.insert(owner);
    // Registered before the entry exists and outside the lock: a report that comes at once
    // finds no entry and is dropped, as one for a session nobody listens to.
    if (m_setter) m_setter(session, &DvsStatusRegistry::onSdkStatus, this);
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.push_back(std::move(e));
}

// Returns false for an unknown session without calling the SDK. The handler is removed after the
// lock is released, because onStatus takes the same non-recursive mutex and a report arriving
// during the setter call could otherwise deadlock.
bool DvsStatusRegistry::removeSession(uint32_t session) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_entries.begin();
        while (it != m_entries.end() && it->session != session) ++it;
        if (it == m_entries.end()) return false;
        m_entries.erase(it);
    }
    unregister({session});
    return true;
}

// Takes one session per call, so a caller that wants to release everything an owner has must
// repeat until 0 comes back. The entry goes even if other controls own it too.
uint32_t DvsStatusRegistry::takeOwnedSession(int owner) {
    uint32_t session = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->owners.count(owner)) {
                session = it->session;
                m_entries.erase(it);
                break;
            }
        }
    }
    if (session) unregister({session});
    return session;
}

// The ids are copied out under the lock, since the entries are gone by the time the handlers are
// removed.
void DvsStatusRegistry::clearAll() {
    std::vector<uint32_t> sessions;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const Entry& e : m_entries) sessions.push_back(e.session);
        m_entries.clear();
    }
    unregister(sessions);
}

// Call without m_lock held. A null handler tells the SDK to drop the registration.
void DvsStatusRegistry::unregister(const std::vector<uint32_t>& sessions) {
    if (!m_setter) return;
    for (uint32_t s : sessions) m_setter(s, nullptr, nullptr);
}

// A session has one listener: a second call replaces the first target, and target 0 leaves none.
bool DvsStatusRegistry::setListener(uint32_t session, int target) {
    std::lock_guard<std::mutex> lock(m_lock);
    Entry* e = find(session);
    if (!e) return false;
    e->listener = target;
    return true;
}

bool DvsStatusRegistry::clearListener(uint32_t session, int target) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (Entry& e : m_entries) {
        // The test for 0 keeps a session without a listener, whose field is also 0, from counting
        // as a match.
        if (e.session == session && e.listener == target && target != 0) {
            e.listener = 0;
            return true;
        }
    }
    return false;
}

void DvsStatusRegistry::clearListenersOf(int target) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (Entry& e : m_entries)
        if (e.listener == target) e.listener = 0;
}

bool DvsStatusRegistry::setFilter(uint32_t session, int nOpt, const DvsKeyList& keys) {
    if (nOpt < 0 || nOpt > 2) return false;
    std::lock_guard<std::mutex> lock(m_lock);
    Entry* e = find(session);
    if (!e) return false;
    switch (nOpt) {
    case 0:
        // After the reset to 0, a report of online 1 counts as a change and is forwarded, while a
        // report of 0 is not.
        for (const DvsKey& k : keys) e->filter[keyOf(k.centerCode, k.dvsCode)] = 0;
        break;
    case 1:
        for (const DvsKey& k : keys) e->filter.erase(keyOf(k.centerCode, k.dvsCode));
        break;
    default:
        e->filter.clear();
        break;
    }
    return true;
}

// Runs on the SDK's thread. Without an entry or with an empty filter it returns before reading the
// block.
void DvsStatusRegistry::onStatus(uint32_t session, const DvsStatusBlock& block) {
    std::unique_ptr<DvsStatusBlock> changes;
    int target = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        Entry* e = find(session);
        if (!e || e->filter.empty()) return;
        const int n = usedEntries(block);
        for (int i = 0; i < n; ++i) {
            const DvsStatusEntry& r = block.infos[i];
            auto it = e->filter.find(keyOf(r.centerCode, r.dvsCode));
            // Compared with the last state, not the first: for a DVS stored as 0, records 1, 1, 0
            // in one block yield two changes, 1 and then 0.
            if (it == e->filter.end() || it->second == r.online) continue;
            it->second = r.online;
            if (!changes) {
                // Allocated at the first change, so a report without news costs no heap block. At
                // most n entries are copied and n is at most 128, so the index stays inside infos.
                changes.reset(new DvsStatusBlock);
                changes->count = 0;
            }
            DvsStatusEntry& out = changes->infos[changes->count++];
            out.centerCode = r.centerCode;
            out.dvsCode = r.dvsCode;
            out.online = r.online;
            out._pad9[0] = out._pad9[1] = out._pad9[2] = 0;
        }
        // Read under the lock, as setListener may change it meanwhile. The stored states above are
        // updated even when nobody listens, so a later listener is not sent those changes.
        target = e->listener;
    }
    if (!changes || target == 0) return;
    // The posted block belongs to the message from here; a failed post frees it.
    COM::postMessage(target, WM_SDK_NOTIFY, 1, reinterpret_cast<intptr_t>(changes.release()), &freeBlock);
}

void DvsStatusRegistry::onSdkStatus(uint32_t session, DvsStatusBlock* block, void* user) {
    if (user && block) static_cast<DvsStatusRegistry*>(user)->onStatus(session, *block);
}

size_t DvsStatusRegistry::sessionCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_entries.size();
}

// Returns a copy, which stays valid after the lock is released.
std::set<int> DvsStatusRegistry::ownersOf(uint32_t session) const {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const Entry& e : m_entries)
        if (e.session == session) return e.owners;
    return {};
}

}  // namespace Controls
}  // namespace Ostrel
