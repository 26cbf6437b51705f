#pragma once

// The playback control (one recording in a pane, with play control, a frozen picture while
// paused or stepping) and the live-view control (one live camera in a pane).

#include <vector>

#include "PlayerControl.h"

namespace Ostrel {
namespace Controls {

const ControlClass& playBackControlClass();
const ControlClass& playBackPageClass();
const ControlClass& realPlayControlClass();
const ControlClass& realPlayPageClass();

class PlayBackControl : public PlayerControl {
public:
    PlayBackControl();

protected:
    COM::HRESULT callMember(const COM::MemberDesc& member, std::vector<COM::Variant>& args,
                            COM::VARIANT* result) override;
    bool showsFrozen() const override;

    std::string stopStream() override;

private:
    std::string control(int cmd, int64_t param);
    std::string snap(const std::string& path);
};

class RealPlayControl : public PlayerControl {
public:
    RealPlayControl();

protected:
    COM::HRESULT callMember(const COM::MemberDesc& member, std::vector<COM::Variant>& args,
                            COM::VARIANT* result) override;

    std::string stopStream() override;

private:
    int m_index = 0;
};

}  // namespace Controls
}  // namespace Ostrel
