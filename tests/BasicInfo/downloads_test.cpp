// Record downloads through the basic-information control against the testbed: the folder by
// saveFlag (a scripted chooser in place of the dialog), the file name, the probe of the folder
// that never touches an existing file, a real download with its status events and progress,
// and reports that race the control's destruction.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "ControlPlatform.h"
#include "Downloads.h"

namespace {

using namespace ctltest;
using namespace Ostrel::Controls;
namespace fs = std::filesystem;

const char* kDownloadUrl = "VDR://12/dvsid=1001/Cameras=2?starttime=20160615T080000Z&stoptime=20160615T081000Z";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Downloads : public ControlPlatform {
protected:
    void adjustWorld(testbed::World& w) override {
        testbed::World::Camera camera;
        camera.id = 3;
        camera.dvs = 1001;
        camera.name = "Gate 3";
        camera.url = "VDR://12/dvsid=1001/Cameras=2";
        w.cameras.push_back(camera);
        testbed::World::Record record;
        record.camera = 3;
        record.start = "20160615T080000Z";
        record.stop = "20160615T081000Z";
        record.frames = 50;
        w.records.push_back(record);
    }

    void SetUp() override {
        ControlPlatform::SetUp();
        if (HasFatalFailure()) return;
        char pattern[] = "/tmp/norix-downloads-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        root = pattern;
        // The chooser: counts its runs, prints the folder in "answer" or, without one, cancels.
        chooserScript = root + "/chooser.sh";
        std::ofstream script(chooserScript);
        script << "#!/bin/sh\necho run >> '" << root << "/runs'\n"
               << "[ -f '" << root << "/answer' ] || exit 1\ncat '" << root << "/answer'\n";
        script.close();
        ::chmod(chooserScript.c_str(), 0755);
        setFolderChooserForTests({chooserScript});
    }
    void TearDown() override {
        setFolderChooserForTests({});
        ControlPlatform::TearDown();
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }

    std::string folder(const std::string& name) {
        const std::string p = root + "/" + name;
        fs::create_directories(p);
        return p;
    }
    void answer(const std::string& folderPath) { std::ofstream(root + "/answer") << folderPath << "\n"; }
    void cancelChooser() { fs::remove(root + "/answer"); }
    int chooserRuns() {
        std::ifstream in(root + "/runs");
        int n = 0;
        std::string line;
        while (std::getline(in, line)) ++n;
        return n;
    }

    uint32_t ready(IDispatch* c) {
        EXPECT_EQ(0, json(c, "NORIX_ActiveX_Init")["ErrorState"].asInt());
        return login(c);
    }
    Json::Value start(IDispatch* c, uint32_t session, int flag, const std::string& path,
                      const std::string& url = kDownloadUrl) {
        return json(c, "NORIX_ActiveX_StartDownload", {I(int32_t(session)), T(url), I(flag), T(path)});
    }
    void stop(IDispatch* c, const Json::Value& started) {
        if (started["ErrorState"].asInt() == 0)
            json(c, "NORIX_ActiveX_StopDownload", {I(0), I(started["ResultInfo"]["DownloadHandle"].asInt())});
    }

    std::string root;
    std::string chooserScript;
};

TEST_F(Downloads, TheFolderBySaveFlag) {
    IDispatch* c = newControl();
    const uint32_t s = ready(c);
    const std::string a = folder("a"), b = folder("b");
    struct Step {
        const char* what;
        int flag;
        std::string path;
        std::string chooserAnswer;  // "" cancels
        int code;
        std::string savePath;       // when code is 0
        int runsAfter;              // chooser runs so far
    };
    const std::vector<Step> steps = {
        {"2 on a fresh control asks once", 2, "", b, 0, b, 1},
        {"2 again reuses the choice", 2, "", "", 0, b, 1},
        {"0 remembers its path", 0, a, "", 0, a, 1},
        {"2 then uses it", 2, "", "", 0, a, 1},
        {"1 asks every time", 1, "", b, 0, b, 2},
        {"1 cancelled: no folder", 1, "", "", -301, "", 3},
        {"3 is no flag", 3, a, b, -301, "", 3},
        {"0 with an empty path", 0, "", b, -301, "", 3},
        {"2 after that empty 0 asks again", 2, "", a, 0, a, 4},
    };
    for (const Step& k : steps) {
        SCOPED_TRACE(k.what);
        if (k.chooserAnswer.empty()) {
            cancelChooser();
        } else {
            answer(k.chooserAnswer);
        }
        LastErrorCode() = 77;
        Json::Value r = start(c, s, k.flag, k.path);
        EXPECT_EQ(k.code, r["ErrorState"].asInt()) << r.toStyledString();
        EXPECT_EQ(k.runsAfter, chooserRuns());
        if (k.code != 0) {
            // No folder: the result alone says so.
            EXPECT_EQ(77, LastErrorCode());
            EXPECT_EQ("表示无有效路径", r["ErrorMessage"].asString());
            continue;
        }
        EXPECT_EQ(k.savePath, r["ResultInfo"]["SavePath"].asString());
        const std::string file = r["ResultInfo"]["FileName"].asString();
        const std::string prefix = k.savePath + "/12_1001_2_";
        ASSERT_EQ(0u, file.rfind(prefix, 0)) << file;
        const std::string ms = file.substr(prefix.size(), file.size() - prefix.size() - 3);
        EXPECT_EQ(".md", file.substr(file.size() - 3));
        EXPECT_FALSE(ms.empty());
        EXPECT_EQ(std::string::npos, ms.find_first_not_of("0123456789")) << ms;
        EXPECT_GE(r["ResultInfo"]["DownloadHandle"].asInt(), 1);
        stop(c, r);
    }
    EXPECT_EQ("{\n   \"ErrorMessage\" : \"表示无有效路径\",\n   \"ErrorState\" : -301\n}\n",
              invoke(c, "NORIX_ActiveX_StartDownload", {I(int32_t(s)), T(kDownloadUrl), I(3), T(a)}).text);
}

TEST_F(Downloads, RefusalsOfUrlFolderAndProbe) {
    IDispatch* c = newControl();
    const uint32_t s = ready(c);
    const std::string a = folder("a");
    struct Case {
        const char* what;
        std::string url;
        std::string path;
        int code;
    };
    const std::vector<Case> cases = {
        {"no Cameras", "VDR://12/dvsid=1001/camera=1?starttime=20160615T080000Z", a, -301},
        {"no dvsid", "VDR://12/Cameras=2", a, -301},
        {"not a URL", "VDR://12/dvsid=1001/Cameras=2/=", a, -301},
        {"no such folder", kDownloadUrl, root + "/missing", -11},
        {"unknown record", "VDR://12/dvsid=1001/Cameras=2?starttime=20200101T000000Z&stoptime=20200101T001000Z", a,
         -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        LastErrorCode() = 0;
        Json::Value r = start(c, s, 0, k.path, k.url);
        if (k.code == -1) {  // the platform's refusal, whatever its code
            EXPECT_NE(0, r["ErrorState"].asInt());
            EXPECT_EQ(r["ErrorState"].asInt(), LastErrorCode());
        } else {
            EXPECT_EQ(k.code, r["ErrorState"].asInt()) << r.toStyledString();
            EXPECT_EQ(k.code, LastErrorCode());
        }
    }
    // Nothing was left behind by the probes.
    EXPECT_TRUE(fs::is_empty(a));

    // A file with the probe's name is never truncated or removed: the names of the next
    // seconds are all taken, and each keeps its bytes.
    // Names are written until they run 2 s ahead of the clock, however slowly the machine
    // writes them, so the start's name is taken whenever it reads the clock.
    auto wallMs = [] {
        return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
    };
    size_t written = 0;
    for (uint64_t ms = wallMs(); ms < wallMs() + 2000; ++ms, ++written)
        std::ofstream(a + "/12_1001_2_" + std::to_string(ms) + ".md") << "keep";
    Json::Value r = start(c, s, 0, a);
    EXPECT_EQ(-302, r["ErrorState"].asInt()) << r.toStyledString();
    EXPECT_EQ(-302, LastErrorCode());
    size_t kept = 0;
    for (const auto& e : fs::directory_iterator(a)) kept += slurp(e.path().string()) == "keep";
    EXPECT_EQ(written, kept);

    // Stop and progress pass the SDK's answers on (a stop takes any handle).
    EXPECT_EQ(0, json(c, "NORIX_ActiveX_StopDownload", {I(0), I(123456)})["ErrorState"].asInt());
    EXPECT_EQ(-202, json(c, "NORIX_ActiveX_GetDownloadProgress", {I(0), I(123456)})["ErrorState"].asInt());
    EXPECT_EQ(-202, LastErrorCode());
}

TEST_F(Downloads, ARealDownloadReportsUntilItsEndAndReaches100) {
    IDispatch* c = newControl();
    Sink sink;
    sink.connect(c, basicInfoIds().typeLib.events.guid);
    const uint32_t s = ready(c);
    Json::Value r = start(c, s, 0, folder("a"));
    ASSERT_EQ(0, r["ErrorState"].asInt()) << r.toStyledString();
    const int handle = r["ResultInfo"]["DownloadHandle"].asInt();
    auto states = [&] {
        std::vector<int> out;
        for (const auto& e : sink.events) {
            if (e.first != kBasicOnStreamStatusNotify) continue;
            Json::Value info = parse(e.second)["ResultInfo"];
            EXPECT_EQ("download", info["Type"].asString());
            EXPECT_EQ(1024, info["EvtType"].asInt());
            EXPECT_EQ(handle, info["Handle"].asInt());
            out.push_back(info["State"].asInt());
        }
        return out;
    };
    ASSERT_TRUE(Apartment::current().pumpUntil([&] { return !states().empty() && states().back() == 12; }, 30000));
    Json::Value progress = json(c, "NORIX_ActiveX_GetDownloadProgress", {I(0), I(handle)});
    EXPECT_EQ(100, progress["ResultInfo"]["Progress"].asInt()) << progress.toStyledString();
    EXPECT_EQ(0, json(c, "NORIX_ActiveX_StopDownload", {I(0), I(handle)})["ErrorState"].asInt());
    const std::string file = r["ResultInfo"]["FileName"].asString();
    EXPECT_GT(fs::file_size(file), 1000u);
    EXPECT_TRUE(fs::exists(file + ".index"));
    sink.disconnect();
}

// A download that outlives its control reports to nobody; reports racing the control's
// destruction reach it while it lives and never after (ASan and TSan watch the rest).
TEST_F(Downloads, ReportsForAControlThatIsGone) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        IDispatch* c = newControl();
        Sink sink;
        sink.connect(c, basicInfoIds().typeLib.events.guid);
        const int target = static_cast<BasicInfoControl*>(c)->messageTarget();
        std::atomic<bool> done{false};
        std::atomic<int> sent{0};
        std::thread reporter([&] {
            while (!done.load()) {
                onSdkDownloadStatus(9, 3, nullptr, "", reinterpret_cast<void*>(intptr_t(target)));
                sent.fetch_add(1);
            }
        });
        ASSERT_TRUE(Apartment::current().pumpUntil([&] { return !sink.events.empty(); }, 10000));
        EXPECT_EQ(downloadStatusText(9, 3), sink.events.front().second);
        sink.disconnect();
        release(c);
        EXPECT_FALSE(isTarget(target));
        const int after = sent.load();
        while (sent.load() < after + 100) std::this_thread::yield();
        done = true;
        reporter.join();
        Apartment::current().pump();
    }
    // A real download whose control went (the session is another control's, so it stays):
    // the SDK goes on reporting to nobody, and the page still holds the handle.
    IDispatch* owner = newControl();
    const uint32_t s = ready(owner);
    IDispatch* c = newControl();
    Json::Value r = start(c, s, 0, folder("a"));
    ASSERT_EQ(0, r["ErrorState"].asInt());
    const int handle = r["ResultInfo"]["DownloadHandle"].asInt();
    release(c);
    ASSERT_TRUE(Apartment::current().pumpUntil(
        [&] { return json(owner, "NORIX_ActiveX_GetDownloadProgress", {I(0), I(handle)})["ResultInfo"]["Progress"] == 100; },
        30000));
    EXPECT_EQ(0, json(owner, "NORIX_ActiveX_StopDownload", {I(0), I(handle)})["ErrorState"].asInt());
}

}  // namespace
