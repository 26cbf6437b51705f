// The file-based class registry.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "COM/Registry.h"
#include "COM/Runtime.h"
#include "RegistryFolder.h"

using namespace Ostrel::COM;

namespace {

// The two ids differ only in their last byte, so a lookup that compares less than the whole id
// would mix them up.
const CLSID kClass = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const CLSID kOther = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// The library path is absolute, as registration demands, but names no real file: registering only
// records it. Threading is left unset, so the round trip below sees the default, "Apartment".
ClassEntry entry(const CLSID& clsid, const std::string& progId) {
    ClassEntry e;
    e.clsid = clsid;
    e.progId = progId;
    e.name = "Test 控件";
    e.library = "/nonexistent/libtest.so";
    e.miscStatus = 0x20191;
    return e;
}

TEST(Registry, ClassAndProgIdRoundTripAndUnregister) {
    RegistryFolder folder;
    // Shows that the fixture has redirected the registry before the test writes to it.
    EXPECT_EQ(registryFolder(), folder.path());
    ASSERT_EQ(registerClass(entry(kClass, "Test.Ctl.1")), S_OK);
    ClassEntry found;
    ASSERT_EQ(findClass(kClass, found), S_OK);
    EXPECT_EQ(found.progId, "Test.Ctl.1");
    EXPECT_EQ(found.name, "Test 控件");
    EXPECT_EQ(found.miscStatus, 0x20191u);
    EXPECT_EQ(found.threading, "Apartment");
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID("Test.Ctl.1", clsid), S_OK);
    EXPECT_EQ(clsid, kClass);
    // kOther is not registered at this point: text in GUID form is parsed directly, with no
    // lookup.
    ASSERT_EQ(CLSIDFromText(guidToString(kOther), clsid), S_OK);
    EXPECT_EQ(clsid, kOther);
    // Files were renamed into place: no temporary file is left beside them.
    EXPECT_EQ(folder.fileCount("clsid"), 1u);
    EXPECT_EQ(folder.fileCount("progid"), 1u);

    // Unregistering another class that claims the ProgID leaves the ProgID alone.
    EXPECT_EQ(unregisterClass(kOther, "Test.Ctl.1"), S_OK);
    EXPECT_EQ(CLSIDFromProgID("Test.Ctl.1", clsid), S_OK);
    EXPECT_EQ(unregisterClass(kClass, "Test.Ctl.1"), S_OK);
    EXPECT_EQ(findClass(kClass, found), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CLSIDFromProgID("Test.Ctl.1", clsid), CO_E_CLASSSTRING);
}

TEST(Registry, RefusesBadNamesAndReadsNothingBroken) {
    RegistryFolder folder;
    for (const char* bad : {"../escape", ".hidden", "a/b", "has space", ""}) {
        // The empty name is tried only as a lookup, not as a registration.
        if (*bad) {
            EXPECT_EQ(registerClass(entry(kClass, bad)), E_INVALIDARG) << bad;
        }
        CLSID clsid;
        EXPECT_EQ(CLSIDFromProgID(bad, clsid), CO_E_CLASSSTRING) << bad;
    }
    ClassEntry relative = entry(kClass, "Ok.1");
    relative.library = "libtest.so";
    EXPECT_EQ(registerClass(relative), E_INVALIDARG);
    // None of the refused registrations, for a bad ProgID or a relative library path, left a class
    // file behind.
    EXPECT_EQ(folder.fileCount("clsid"), 0u);

    // A damaged class file reads as "not registered", never as a half entry.
    ASSERT_EQ(registerClass(entry(kClass, "Ok.1")), S_OK);
    // Opening the stream truncates the existing class file, and the new text is JSON cut off in
    // the middle.
    std::ofstream(folder.path() + "/clsid/" + guidToString(kClass) + ".json") << "{\"clsid\": 5";
    ClassEntry found;
    EXPECT_EQ(findClass(kClass, found), REGDB_E_CLASSNOTREG);
    void* object = nullptr;
    // The ProgID file is intact and still resolves, so the error comes from the second step,
    // reading the class. An unknown ProgID, or braces around something that is no GUID, fails in
    // the first step with CO_E_CLASSSTRING.
    EXPECT_EQ(createByName("Ok.1", IID_IDispatch, &object), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(createByName("No.Such.1", IID_IDispatch, &object), CO_E_CLASSSTRING);
    EXPECT_EQ(createByName("{not a guid}", IID_IDispatch, &object), CO_E_CLASSSTRING);
}

TEST(Registry, MissingLibraryAndUnwritableFolder) {
    RegistryFolder folder;
    ASSERT_EQ(registerClass(entry(kClass, "Ok.1")), S_OK);
    void* object = nullptr;
    // Here both the ProgID and the class are found, and only loading the library fails, so the
    // code differs from the "not registered" one.
    EXPECT_EQ(createByName("Ok.1", IID_IDispatch, &object), CO_E_DLLNOTFOUND);
    folder.makeUnwritable();
    EXPECT_EQ(registerClass(entry(kClass, "Ok.1")), REGDB_E_WRITEREGDB);
    TypeLibDesc lib;
    lib.guid = kOther;
    EXPECT_EQ(registerTypeLib(lib, "/x.so"), TYPE_E_REGISTRYACCESS);
}

TEST(Registry, DefaultFolderIsTheUsersOwn) {
    const char* saved[] = {"NORIX_COM_REGISTRY", "XDG_DATA_HOME", "HOME"};
    std::vector<std::pair<std::string, std::string>> restore;
    for (const char* name : saved) {
        // The value is copied into a string before unsetenv, which may invalidate the pointer. A
        // variable that was not set gets no entry and therefore stays unset afterwards.
        if (const char* v = getenv(name)) restore.emplace_back(name, v);
        unsetenv(name);
    }
    setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
    // Both answers are stored and the environment is put back before anything is checked, so a
    // failed expectation cannot leave later tests with changed variables.
    std::string folder = registryFolder();
    setenv("XDG_DATA_HOME", "/srv/data", 1);
    std::string xdg = registryFolder();
    // Needed because the restore loop only sets variables that existed before; otherwise /srv/data
    // would remain.
    unsetenv("XDG_DATA_HOME");
    for (auto& r : restore) setenv(r.first.c_str(), r.second.c_str(), 1);
    // Without HOME the home folder comes from the password entry, never from /tmp.
    EXPECT_EQ(folder.rfind("/", 0), 0u);
    EXPECT_NE(folder.rfind("/tmp", 0), 0u);
    EXPECT_NE(folder.find("/.local/share/norix/com-registry"), std::string::npos);
    EXPECT_EQ(xdg, "/srv/data/norix/com-registry");
}

TEST(Registry, TypeLibraryRoundTrip) {
    RegistryFolder folder;
    TypeLibDesc lib;
    lib.name = "Lib";
    lib.guid = kClass;
    // The getter and the setter of Prop share member id 2 and a name, and only the kind tells them
    // apart. All three members must come back, in order. Version and locale are not set, so the
    // checks below see the defaults 1.0 and 0x409.
    lib.dispatch = {"_DDisp", kOther, {{1, "Do", MemberKind::Method, VT_BSTR, {{"a", VT_I4}, {"b", VT_BSTR}}},
                                        {2, "Prop", MemberKind::PropertyGet, VT_BSTR, {}},
                                        {2, "Prop", MemberKind::PropertyPut, VT_VOID, {{"v", VT_BSTR}}}}};
    lib.events = {"_DEvents", IID_IDispatch, {{1, "OnThing", MemberKind::Method, VT_VOID, {{"info", VT_BSTR}}}}};
    lib.coclass = {"Thing", kOther};
    ASSERT_EQ(registerTypeLib(lib, "/lib/x.so"), S_OK);
    TypeLibDesc back;
    std::string path;
    ASSERT_EQ(loadTypeLib(kClass, back, &path), S_OK);
    EXPECT_EQ(path, "/lib/x.so");
    EXPECT_EQ(back.major, 1);
    EXPECT_EQ(back.minor, 0);
    EXPECT_EQ(back.lcid, 0x409u);
    ASSERT_EQ(back.dispatch.members.size(), 3u);
    EXPECT_EQ(back.dispatch.members[0].params[1].vt, VT_BSTR);
    EXPECT_EQ(back.dispatch.members[2].kind, MemberKind::PropertyPut);
    EXPECT_EQ(back.events.members[0].name, "OnThing");
    EXPECT_EQ(back.coclass.name, "Thing");
    // The version is part of the key: asking to remove 1.1 fails and leaves 1.0 registered, as the
    // next line shows by removing it.
    EXPECT_EQ(unregisterTypeLib(kClass, 1, 1), TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(unregisterTypeLib(kClass, 1, 0), S_OK);
    EXPECT_EQ(loadTypeLib(kClass, back), TYPE_E_LIBNOTREGISTERED);
}

}  // namespace
