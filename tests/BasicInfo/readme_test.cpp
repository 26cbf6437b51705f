// The README's shell session, run as written: the script of its section on driving the controls
// from a shell goes to norix-comhost against the demo world (examples/world.json) on the
// testbed, with the library registered into a fresh folder. Only the web port that the README
// gives the testbed is replaced by the port of this test's testbed.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "../Base/RunCommand.h"
#include "../COM/RegistryFolder.h"
#include "ControlPlatform.h"

namespace {

using namespace ctltest;
namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The section of the README under this heading, up to the next heading.
std::string section(const std::string& readme, const std::string& heading) {
    const size_t start = readme.find("\n## " + heading + "\n");
    if (start == std::string::npos) return std::string();
    const size_t end = readme.find("\n## ", start + 1);
    return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The indented block of the section whose first line starts with `first`, unindented.
std::string block(const std::string& text, const std::string& first) {
    std::istringstream in(text);
    std::string line, out;
    bool inside = false;
    while (std::getline(in, line)) {
        const bool indented = line.compare(0, 4, "    ") == 0;
        if (!inside && indented && line.compare(4, first.size(), first) == 0) inside = true;
        if (inside && !indented) break;
        if (inside) out += line.substr(4) + "\n";
    }
    return out;
}

class ReadmeScript : public ControlPlatform {
protected:
    // The demo world itself, in place of the suites' own.
    void adjustWorld(testbed::World& w) override {
        std::string error;
        ASSERT_TRUE(testbed::World::load(std::string(NORIX_SOURCE_DIR) + "/examples/world.json", w, &error)) << error;
    }
};

TEST_F(ReadmeScript, DownloadsARecordOfTheDemoWorld) {
    const std::string text = section(readFile(std::string(NORIX_SOURCE_DIR) + "/README.md"),
                                     "Driving the controls from a shell");
    ASSERT_FALSE(text.empty());
    const std::string setup = block(text, "export NORIX_COM_REGISTRY");
    std::smatch port;
    ASSERT_TRUE(std::regex_search(setup, port, std::regex("--world examples/world.json .*--web-port ([0-9]+)")))
        << setup;
    std::string script = block(text, "create ");
    ASSERT_FALSE(script.empty());
    script = std::regex_replace(script, std::regex(" " + port[1].str() + " "), " " + std::to_string(web.port()) + " ");

    RegistryFolder folder;
    ASSERT_EQ(std::system((std::string(NORIX_REGSVR) + " " + NORIX_BASICINFO_LIBRARY + " >/dev/null 2>&1").c_str()), 0);
    const fs::path dir = folder.root();
    fs::create_directories(dir / "demo-out");
    std::ofstream(dir / "download.txt") << script;

    const testrun::CommandResult ran =
        testrun::runCommand("cd " + dir.string() + " && " + NORIX_COMHOST + " -f download.txt 2>/dev/null");
    ASSERT_TRUE(ran.started);
    const std::string& output = ran.output;
    ASSERT_TRUE(ran.exited());
    EXPECT_EQ(ran.exitCode(), 0) << output;

    // Command lines in order (events apart), and the events.
    std::vector<Json::Value> commands, events;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        Json::Value v = parse(line);
        (v.isMember("op") ? commands : events).push_back(v);
    }
    auto resultOf = [&](const std::string& member) {
        for (const Json::Value& c : commands)
            if (c["op"] == "call" && c["member"] == member) return parse(c["result"].asString());
        ADD_FAILURE() << "no call of " << member;
        return Json::Value();
    };
    EXPECT_EQ(resultOf("NORIX_ActiveX_Login")["ErrorState"].asInt(), 0);
    EXPECT_EQ(resultOf("NORIX_ActiveX_GetDvsList")["ResultInfo"]["devnum"].asUInt(), 3u);
    const Json::Value records = resultOf("NORIX_ActiveX_QueryRecordFile")["ResultInfo"];
    ASSERT_EQ(records["filecount"].asUInt(), 2u) << output;
    EXPECT_EQ(records["recfilelist"][0]["name"].asString(), "entrance-0800.rec");
    const Json::Value download = resultOf("NORIX_ActiveX_StartDownload");
    ASSERT_EQ(download["ErrorState"].asInt(), 0) << output;

    // The file pair, named by the download rule from the camera URL (centre, DVS, camera).
    const fs::path file = dir / download["ResultInfo"]["FileName"].asString();
    EXPECT_EQ(file.filename().string().rfind("12_1001_1_", 0), 0u) << file;
    ASSERT_EQ(events.size(), 2u) << output;
    std::vector<int> states;
    for (const Json::Value& e : events) states.push_back(parse(e["args"][0].asString())["ResultInfo"]["State"].asInt());
    EXPECT_EQ(states, (std::vector<int>{3, 12}));
    std::error_code ec;
    EXPECT_GT(fs::file_size(file, ec), 100000u) << file;
    EXPECT_GT(fs::file_size(file.string() + ".index", ec), 0u) << file;
}

}  // namespace
