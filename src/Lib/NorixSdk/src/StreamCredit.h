#pragma once

#include <cstdint>
#include <mutex>

namespace Ostrel {
namespace NorixSdk {

// The credit window of a playback collection that feeds a player channel: the source sends
// what it was granted, and is granted more while the player has room. Thread safe (one lock,
// never held while the player is asked: a slow worker holds up no received()).
class StreamCredit {
public:
    static constexpr uint64_t kCredit = 0x100000;      // 1 MiB
    static constexpr uint64_t kCreditLow = 0x33333;    // ask again below this much left
    static constexpr uint32_t kPlayerRoom = 0x400000;  // player space needed for more

    // Counts the bytes of a package the source sent; true when a window was granted and
    // little of it is left (time to ask for more).
    bool received(uint64_t bytes);
    // The credit to ask the source for now, 0 for none: a fresh window on a reset when forced
    // or nothing was granted yet; otherwise, once a window was granted and when topUp allows,
    // another one when little of it is left and the player has kPlayerRoom free. The player
    // is asked by one caller at a time; the others meanwhile get 0.
    uint64_t next(bool reset, bool force, bool topUp, int playerChannel);

private:
    std::mutex m_lock;
    uint64_t m_received = 0;
    uint64_t m_granted = 0;
    bool m_started = false;
    bool m_asking = false;  // a caller asks the player now
};

}  // namespace NorixSdk
}  // namespace Ostrel
