// The methods of the basic-information control that need no platform: the record-query URL,
// the version, error descriptions, the listen option's list text, and the folder window.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <json/json.h>

#include "../Base/WaitFor.h"
#include "Base/Time.h"
#include "Base/URI.h"
#include "BasicInfoControl.h"
#include "ControlFrame/Result.h"

namespace {

using namespace Ostrel::Controls;
using Ostrel::Base::URI;

// A text that does not parse fails the test through EXPECT but does not stop it: the caller goes
// on with whatever value it gets, so one bad answer can show up as several failed checks.
Json::Value parse(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
    return v;
}

TEST(Methods, BuildQueryRecFileUrl) {
    struct Case {
        const char* start;
        const char* stop;
        int recSource;
        bool ok;
        int lastError;
    };
    // Either date separator is accepted for start and stop alike, and text after the seconds is
    // ignored. Dots, a day-first date and an empty text give -10; record source 1 gives -9
    // although both times are good.
    const Case cases[] = {
        {"2016/06/15 08:00:00", "2016-06-15 09:00:00", 0, true, 0},
        {"2016-06-15 08:00:00 and more", "2016/06/15 09:00:00", 0, true, 0},
        {"2016.06.15 08:00:00", "2016-06-15 09:00:00", 0, false, -10},
        {"2016-06-15 08:00:00", "15/06/2016", 0, false, -10},
        {"", "2016-06-15 09:00:00", 0, false, -10},
        {"2016-06-15 08:00:00", "2016-06-15 09:00:00", 1, false, -9},
    };
    for (const Case& c : cases) {
        // The last error outlives a call, so it is zeroed for each row; otherwise a row expecting
        // 0 would depend on the rows before it.
        LastErrorCode() = 0;
        const std::string url = buildQueryRecFileUrl(12, 1001, 2, c.start, c.stop, 3, c.recSource);
        EXPECT_EQ(!url.empty(), c.ok) << c.start << " " << url;
        EXPECT_EQ(LastErrorCode(), c.lastError) << c.start;
        if (!c.ok) continue;
        URI uri;
        ASSERT_TRUE(uri.parse(url)) << url;
        EXPECT_EQ(uri.getScheme(), "VDR");
        EXPECT_EQ(uri.getCenterId(), 12u);
        EXPECT_EQ(uri.getIdentifier("dvsid").readInt(), 1001);
        EXPECT_EQ(uri.getIdentifier("Storages").readString(), "ALL");
        EXPECT_EQ(uri.getParameter("Camera").readInt(), 2);
        EXPECT_EQ(uri.getParameter("TriggerType").readInt(), 3);
        EXPECT_EQ(uri.getParameter("LimitCount").readInt(), 50);
        Ostrel::Base::Time start, stop;
        ASSERT_TRUE(start.parseNORIXTimeString(uri.getParameter("starttime").readString()));
        ASSERT_TRUE(stop.parseNORIXTimeString(uri.getParameter("stoptime").readString()));
        // makeTime counts milliseconds, so 08:00 to 09:00 is 3600 * 1000. The difference alone
        // would miss a shift applied to both times; the hour check below catches that.
        EXPECT_EQ(stop.makeTime() - start.makeTime(), 3600u * 1000u);
        EXPECT_EQ(start.hour, 8);
    }
}

TEST(Methods, VersionAndErrorDescriptions) {
    EXPECT_EQ(parse(versionMethod())["ResultInfo"]["Version"].asString(), "2.3.2.9311");
    struct Case {
        int code;
        const char* text;
    };
    // Codes -6 and -505 have an empty description, yet the answer still carries the code itself
    // and the method does not fail.
    for (const Case& c : {Case{0, "成功"}, Case{-6, ""}, Case{-505, ""}, Case{-103, "参数错误"}, Case{-802, "无授权"}}) {
        Json::Value info = parse(errorDescriptionMethod(c.code))["ResultInfo"];
        EXPECT_EQ(info["errorcode"].asInt(), c.code);
        EXPECT_EQ(info["errordescription"].asString(), c.text);
    }
    // The value is planted directly to show that the method reports the stored code. It is zeroed
    // afterwards because it would otherwise be carried into later tests.
    LastErrorCode() = -201;
    EXPECT_EQ(parse(lastErrorMethod())["ResultInfo"]["errorcode"].asInt(), -201);
    LastErrorCode() = 0;
}

TEST(Methods, ListenOptionListTexts) {
    struct Case {
        const char* text;
        bool parsed;
        std::vector<std::pair<uint32_t, uint32_t>> keys;
    };
    // The root must be an array, and an empty one is valid. Inside it a bad entry is dropped
    // without failing the list: text, an array, -1 and 4294967296 do not fit an unsigned 32-bit
    // code, while 4294967295 just does. A missing code counts as 0, 1.9 is cut to 1 and true is 1.
    const Case cases[] = {
        {R"([{"CenterCode":1,"DvsCode":1001},{"CenterCode":1,"DvsCode":1002}])", true, {{1, 1001}, {1, 1002}}},
        {"abc", false, {}},
        {"", false, {}},
        {R"({"CenterCode":1,"DvsCode":1})", false, {}},
        {"5", false, {}},
        {"[]", true, {}},
        {R"([{"CenterCode":"x","DvsCode":5},{"DvsCode":7}])", true, {{0, 7}}},
        {R"([{"CenterCode":-1,"DvsCode":1},{"CenterCode":4294967296,"DvsCode":1},{"CenterCode":4294967295,"DvsCode":2}])",
         true, {{4294967295u, 2}}},
        {R"([{"CenterCode":1.9,"DvsCode":true},{"CenterCode":[1],"DvsCode":1},7,null])", true, {{1, 1}}},
    };
    for (const Case& c : cases) {
        DvsKeyList keys;
        EXPECT_EQ(parseDvsKeyList(c.text, keys), c.parsed) << c.text;
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (const DvsKey& k : keys) got.push_back({k.centerCode, k.dvsCode});
        EXPECT_EQ(got, c.keys) << c.text;
    }

    DvsStatusRegistry r(nullptr);
    SessionLogin l;
    l.server = "h";
    // Session 5 is the one the registry knows; the row with session 6 below relies on it not being
    // added.
    r.addSession(l, 5, 1);
    struct Opt {
        uint32_t session;
        int nOpt;
        const char* text;
        int code;
    };
    // Options 0 and 1 read the list, so text that is no array gives -103. Option 2 succeeds even
    // with "abc". Option 3 and the unknown session 6 both give -1, with a valid list in each case.
    for (const Opt& o : {Opt{5, 0, "abc", -103}, Opt{5, 1, "{}", -103}, Opt{5, 2, "abc", 0}, Opt{5, 0, "[]", 0},
                         Opt{5, 3, "[]", -1}, Opt{6, 0, "[]", -1}}) {
        LastErrorCode() = 0;
        Json::Value v = parse(listenOptionMethod(r, o.session, o.nOpt, o.text));
        EXPECT_EQ(v["ErrorState"].asInt(), o.code) << o.nOpt << " " << o.text;
        EXPECT_EQ(LastErrorCode(), o.code);
    }
    LastErrorCode() = 0;
}

// The opener runs apart from the call that starts it, so its log is polled for up to 20 seconds. A
// file that exists but has no first line yet does not count as written.
bool waitForFile(const std::string& path) {
    return testwait::waitFor(
        [&] {
            std::ifstream in(path);
            std::string line;
            return in && std::getline(in, line) && !line.empty();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(5));
}

TEST(Methods, OpenDirectoryWindowOpensExistingLocalFoldersOnly) {
    namespace fs = std::filesystem;
    // mkdtemp writes the real name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/norix-open-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string root = tmpl;
    // Quotes, a command substitution and a semicolon are legal in a folder name. If the path went
    // through a shell unquoted, the opener would log something other than this exact text.
    const std::string folder = root + "/a \"quoted\" $(folder); rm -rf x";
    fs::create_directories(folder);
    std::ofstream(folder + "/clip.md") << "x";
    // The opener records its arguments, one a line, then an end line.
    const std::string log = root + "/opened.txt";
    const std::string opener = root + "/opener.sh";
    // The log is written under another name and then moved into place, so a reader that sees it
    // sees it complete.
    std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << log << ".part\"\nmv \""
                          << log << ".part\" \"" << log << "\"\n";
    fs::permissions(opener, fs::perms::owner_all);
    setDirectoryOpenerForTests(opener);

    // The paths that must open nothing come first: an opener they started by mistake would
    // write its own argument where the later cases read the folder.
    struct Case {
        std::string path;
        bool opens;
    };
    const Case cases[] = {
        {root + "/missing/clip.md", false},
        {"", false},
        {"http://127.0.0.1/x", false},
        {folder + "/clip.md", true},  // a file: its folder
        {folder, true},
    };
    for (const Case& c : cases) {
        // The two opening rows log the same folder, so a log left by the first would satisfy the
        // wait of the second even if nothing had been opened.
        fs::remove(log);
        // The answer is 0 even for paths that open nothing, so the log is what tells the rows
        // apart.
        EXPECT_EQ(parse(openDirectoryMethod(c.path))["ErrorState"].asInt(), 0) << c.path;
        if (!c.opens) continue;
        ASSERT_TRUE(waitForFile(log)) << c.path;
        std::ifstream in(log);
        std::stringstream all;
        all << in.rdbuf();
        // Comparing the whole log also proves that the opener got exactly one argument: a second
        // one would add a line.
        EXPECT_EQ(all.str(), folder + "\n") << c.path;
    }
    setDirectoryOpenerForTests("");
    fs::remove_all(root);
}

}  // namespace
