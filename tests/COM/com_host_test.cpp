// The programs: norix-regsvr registers the test control into a fresh registry folder, and
// norix-comhost runs a script against it, printing results and events as JSON lines.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <json/json.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "RegistryFolder.h"

namespace {

struct Outcome {
    int status;
    std::vector<Json::Value> lines;
};

// Runs a command line (the registry folder reaches it through the environment) and reads
// each line of its standard output as JSON.
Outcome run(const std::string& command, bool jsonLines = true) {
    Outcome result{-1, {}};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(out);
    std::string line;
    while (jsonLines && std::getline(lines, line)) {
        Json::Value v;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &v, &errors)) << line;
        result.lines.push_back(v);
    }
    return result;
}

std::string writeScript(const RegistryFolder& folder, const std::string& text) {
    std::string path = folder.root() + "/script.txt";
    std::ofstream(path) << text;
    return path;
}

Json::Value resultInfo(const Json::Value& line) {
    Json::Value v;
    Json::Reader().parse(line["result"].asString(), v);
    return v["ResultInfo"];
}

TEST(Host, RegisterCreateByProgIdCallAndReceiveEvents) {
    RegistryFolder folder;
    Outcome reg = run(std::string(NORIX_REGSVR) + " " + NORIX_TEST_CONTROL + " 2>&1", false);
    ASSERT_EQ(reg.status, 0);

    std::string script = writeScript(folder,
                                     "# a comment line\n"
                                     "create ctl NORIXTESTCTL.NORIXTestCtlCtrl.1\n"
                                     "call ctl norix_activex_sum \"40\" 2\n"
                                     "call ctl NORIX_ActiveX_Echo \"引号 \\\" 与 空格\"\n"
                                     "put ctl Label hello\n"
                                     "get ctl label\n"
                                     "call ctl NORIX_ActvieX_FireLater ev 2\n"
                                     "waitevent ctl NORIX_ActiveX_OnTestEvent 10000\n"
                                     "call ctl NORIX_ActiveX_Sum x 1\n"
                                     "call ctl NoSuchMethod\n"
                                     "release ctl\n");
    Outcome host = run(std::string(NORIX_COMHOST) + " -f " + script);
    EXPECT_EQ(host.status, 1);  // two calls failed on purpose
    std::vector<Json::Value> results, events;
    for (const Json::Value& l : host.lines) (l.isMember("op") ? results : events).push_back(l);
    ASSERT_EQ(results.size(), 10u);
    EXPECT_EQ(results[0]["op"], "create");
    EXPECT_EQ(results[0]["hr"], 0);
    EXPECT_EQ(results[0]["events"], true);
    EXPECT_EQ(resultInfo(results[1])["sum"], 42);
    EXPECT_EQ(resultInfo(results[2])["text"], "引号 \" 与 空格");
    EXPECT_EQ(results[3]["hr"], 0);
    EXPECT_EQ(results[4]["result"], "hello");
    EXPECT_EQ(results[5]["hr"], 0);
    EXPECT_EQ(results[6]["received"], true);
    EXPECT_EQ(results[7]["error"], "DISP_E_TYPEMISMATCH");
    EXPECT_EQ(results[7]["argerror"], 0);
    EXPECT_EQ(results[8]["error"], "DISP_E_UNKNOWNNAME");
    EXPECT_EQ(results[9]["op"], "release");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "NORIX_ActiveX_OnTestEvent");
    EXPECT_EQ(events[0]["object"], "ctl");
    Json::Value first;
    Json::Reader().parse(events[0]["args"][0].asString(), first);
    EXPECT_EQ(first["ResultInfo"]["text"], "ev 0");

    // Unregistered, the class is gone for the host as well.
    ASSERT_EQ(run(std::string(NORIX_REGSVR) + " -u " + NORIX_TEST_CONTROL + " 2>&1", false).status, 0);
    Outcome after = run("echo 'create ctl NORIXTESTCTL.NORIXTestCtlCtrl.1' | " + std::string(NORIX_COMHOST));
    EXPECT_EQ(after.status, 1);
    ASSERT_EQ(after.lines.size(), 1u);
    EXPECT_EQ(after.lines[0]["error"], "CO_E_CLASSSTRING");
}

TEST(Host, BadInputIsReportedNotFatal) {
    RegistryFolder folder;
    ASSERT_EQ(run(std::string(NORIX_REGSVR) + " " + NORIX_TEST_CONTROL + " >/dev/null 2>&1", false).status, 0);
    Outcome host = run("printf 'create a {6A1F2C13-3B4D-4E5F-8192-A3B4C5D6E704}\\ncall a NORIX_ActiveX_Echo \"open\\n"
                   "frobnicate\\ncall b X\\nwait x\\ncreate a NORIXTESTCTL.NORIXTestCtlCtrl.1\\n"
                   "call a NORIX_ActiveX_Echo 1.5' | " +
                   std::string(NORIX_COMHOST));
    EXPECT_EQ(host.status, 1);
    ASSERT_EQ(host.lines.size(), 7u);
    EXPECT_EQ(host.lines[0]["hr"], 0);                       // created by CLSID
    EXPECT_EQ(host.lines[1]["error"], "unterminated quoted text");
    EXPECT_EQ(host.lines[2]["op"], "frobnicate");
    EXPECT_EQ(host.lines[3]["error"], "no object named b");
    EXPECT_EQ(host.lines[4]["op"], "wait");
    EXPECT_EQ(host.lines[5]["error"], "the name is in use");
    EXPECT_EQ(resultInfo(host.lines[6])["text"], "1.5");      // last line without a line feed
}

TEST(Host, RegsvrReportsFailures) {
    RegistryFolder folder;
    folder.makeUnwritable();
    Outcome reg = run(std::string(NORIX_REGSVR) + " " + NORIX_TEST_CONTROL + " 2>&1", false);
    EXPECT_EQ(reg.status, 1);
    EXPECT_EQ(run(std::string(NORIX_REGSVR) + " /nonexistent.so 2>/dev/null", false).status, 1);
    EXPECT_EQ(run(std::string(NORIX_REGSVR) + " 2>/dev/null", false).status, 2);
}

}  // namespace
