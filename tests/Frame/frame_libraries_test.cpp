// The three control libraries' identities: every GUID distinct, ProgIDs of the registry's
// form, and the dispatch interfaces pages call by name.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ControlFrame/ControlLibraries.h"

using namespace Ostrel::COM;
using namespace Ostrel::Controls;

namespace {

// The guids and progIds sets live outside the loop, so a value shared by two libraries fails just
// as one repeated within a library does. By the last pass guids has taken 15 insertions, five from
// each of three libraries.
TEST(ControlLibraries, GuidsDistinctAndInterfacesComplete) {
    struct Lib {
        const ControlLibraryIds* ids;
        // BaseInfo has dispids 1 to 33, of which 24 is a property, so 32 methods and AboutBox make
        // 33. Each player has 13 methods and AboutBox, 14.
        size_t methods;  // dispatch methods with AboutBox, properties not counted
        size_t events;
    } libs[] = {{&basicInfoIds(), 33, 2}, {&playBackIds(), 14, 2}, {&realPlayIds(), 14, 2}};
    std::set<std::string> guids, progIds;
    for (const Lib& l : libs) {
        SCOPED_TRACE(l.ids->libraryName);
        const TypeLibDesc& lib = l.ids->typeLib;
        for (const GUID& g : {lib.guid, lib.dispatch.guid, lib.events.guid, lib.coclass.guid, l.ids->pageClsid})
            EXPECT_TRUE(guids.insert(guidToString(g)).second) << guidToString(g);
        EXPECT_TRUE(progIds.insert(l.ids->progId).second);
        // The ending "Ctrl.1" holds one dot, so the count of two below leaves exactly one dot
        // before it.
        EXPECT_EQ(l.ids->progId.substr(l.ids->progId.size() - 6), "Ctrl.1");
        EXPECT_EQ(std::count(l.ids->progId.begin(), l.ids->progId.end(), '.'), 2);
        EXPECT_EQ(lib.major, 1);
        EXPECT_EQ(lib.minor, 0);
        EXPECT_EQ(lib.lcid, 0x409u);
        EXPECT_EQ(l.ids->typeName, lib.coclass.name + " Control");
        EXPECT_EQ(l.ids->pageTypeName, lib.coclass.name + " Property Page");
        size_t methods = 0;
        // The key is dispid and kind together because a property's get and put share one dispid.
        // With the dispid alone, the second accessor of DvsStateInfo would count as a duplicate.
        std::set<std::pair<DISPID, int>> ids;
        std::set<std::string> names;
        for (const MemberDesc& m : lib.dispatch.members) {
            EXPECT_TRUE(ids.insert({m.dispid, static_cast<int>(m.kind)}).second) << m.name;
            if (m.kind == MemberKind::Method) {
                ++methods;
                // Names are held unique among methods only, since both accessors of a property
                // carry the same name.
                EXPECT_TRUE(names.insert(m.name).second) << m.name;
                EXPECT_EQ(m.returns, m.dispid == DISPID_ABOUTBOX ? VT_VOID : VT_BSTR) << m.name;
            }
            EXPECT_EQ(lib.dispatch.idOfName(m.name), m.dispid);
        }
        EXPECT_EQ(methods, l.methods);
        EXPECT_EQ(lib.events.members.size(), l.events);
        for (const MemberDesc& e : lib.events.members) {
            EXPECT_EQ(e.returns, VT_VOID);
            // This has to be an ASSERT because the next line reads params[0], which an empty list
            // does not have.
            ASSERT_EQ(e.params.size(), 1u);
            EXPECT_EQ(e.params[0].vt, VT_BSTR);
        }
        ControlClass control = controlClassOf(*l.ids, nullptr);
        EXPECT_EQ(control.miscStatus, 0x20191u);
        EXPECT_EQ(control.clsid, lib.coclass.guid);
        EXPECT_EQ(pageClassOf(*l.ids, nullptr).progId, "");
    }
    // The names the type libraries carry.
    EXPECT_EQ(basicInfoIds().typeLib.name, "NORIXActiveX_BaseInfoCtrlLib");
    EXPECT_EQ(basicInfoIds().typeLib.dispatch.name, "_DNORIXActiveX_BaseInfoCtrl");
    EXPECT_EQ(basicInfoIds().typeLib.events.name, "_DNORIXActiveX_BaseInfoCtrlEvents");
    EXPECT_EQ(basicInfoIds().typeName, "NORIXActiveX_BaseInfoCtrl Control");
    EXPECT_EQ(playBackIds().typeLib.events.name, "_DNORIXActiveX_PlayBackEvents");
    EXPECT_EQ(realPlayIds().typeLib.dispatch.name, "_DNORIXActiveX_RealPlay");
    EXPECT_EQ(realPlayIds().pageTypeName, "NORIXActiveX_RealPlay Property Page");
    // Pages call the misspelt names as they are.
    const InterfaceDesc& basic = basicInfoIds().typeLib.dispatch;
    // The misspelt name must resolve, the lower-case one below shows that case is ignored, and the
    // well-spelt form must stay unknown.
    EXPECT_EQ(basic.idOfName("NORIX_ActvieX_StopListenDvsState"), kBasicStopListenDvsState);
    EXPECT_EQ(basic.idOfName("norix_activex_opendirenctorywindow"), kBasicOpenDirenctoryWindow);
    EXPECT_EQ(basic.idOfName("NORIX_ActiveX_StopListenDvsState"), DISPID_UNKNOWN);
    // Positions count from 0, so at(2) is the third parameter. A shorter list makes at() throw and
    // fails the test instead of reading past the end.
    EXPECT_EQ(basic.byId(kBasicLogin)->params.at(2).name, "usreAccount");
    EXPECT_EQ(basic.byId(kBasicBuildQueryRecFileURL)->params.at(5).name, "trigerMode");
    EXPECT_EQ(basic.byId(kBasicLogin)->params.size(), 9u);
    // Get and put share this dispid, so the lookup also takes the kind of access to tell them
    // apart.
    ASSERT_NE(basic.find(kBasicDvsStateInfo, DISPATCH_PROPERTYPUT), nullptr);
    EXPECT_EQ(playBackIds().typeLib.dispatch.byId(kPlayFilePlayBackControl)->params.at(1).vt, VT_I8);
}

}  // namespace
