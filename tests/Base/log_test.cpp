// Logging: printers, the console form, the length cut and printer recursion.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Base/Log.h"

using namespace Ostrel::Base;

namespace {

// Captures what is written to standard output while it lives.
class StdoutCapture {
public:
    StdoutCapture() {
        // Text still buffered from before must go to the real standard output; without this flush
        // it would land in the capture file.
        std::fflush(stdout);
        char path[] = "/tmp/norix_log_captureXXXXXX";
        m_fd = mkstemp(path);
        m_path = path;
        // The duplicate keeps the real standard output reachable after dup2 replaces it, so that
        // finish() can put it back.
        m_saved = dup(STDOUT_FILENO);
        dup2(m_fd, STDOUT_FILENO);
    }
    ~StdoutCapture() {
        finish();
        std::remove(m_path.c_str());
    }
    // Restores standard output and returns the captured text. m_saved doubles as the "still
    // capturing" flag: the first call sets it to -1, so later calls, including the one from the
    // destructor, only return the stored text.
    std::string finish() {
        if (m_saved >= 0) {
            // Must run before the descriptor is switched back, or the buffered end of the output
            // would miss the file.
            std::fflush(stdout);
            dup2(m_saved, STDOUT_FILENO);
            close(m_saved);
            close(m_fd);
            m_saved = -1;
            std::ifstream in(m_path, std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            m_text = ss.str();
        }
        return m_text;
    }

private:
    int m_fd = -1;
    int m_saved = -1;
    std::string m_path;
    std::string m_text;
};

struct Received {
    LOG_Level level;
    std::string text;
};

class LogTest : public ::testing::Test {
protected:
    // Level, colour and printers outlive a single test, so each is reset here. The printers matter
    // most: their lambdas refer to locals of the test body, which are gone by now.
    void TearDown() override {
        for (auto& p : installed) removelogprinter(p);
        setloglevel(6);
        setlogcolour(false);
    }
    // Keeps a copy because removelogprinter needs the printer again in TearDown.
    void install(const LogPrinter& p) {
        installed.push_back(p);
        setlogprinter(p);
    }
    std::vector<LogPrinter> installed;
};

}  // namespace

TEST_F(LogTest, ConsoleFormWithoutPrinters) {
    setlogcolour(false);
    StdoutCapture cap;
    // The result counts the message alone: "disk 3 failed" is 13 characters, without time, level
    // or line ending.
    EXPECT_EQ(logerror("disk %d failed", 3), 13);
    logwarn("ends in newline\n");
    // A message that is only a newline still gets "\r\n" after it, unlike the longer text above,
    // which ends in its own newline.
    loginfo("\n");
    logdebug("%s", "");
    std::string out = cap.finish();
    // regex_match must cover the whole output, so a stray extra byte fails the test too.
    const std::regex expected(
        "\\d\\d:\\d\\d:\\d\\d\\|error disk 3 failed\r\n"
        "\\d\\d:\\d\\d:\\d\\d\\|warn ends in newline\n"
        "\\d\\d:\\d\\d:\\d\\d\\|info \n\r\n"
        "\\d\\d:\\d\\d:\\d\\d\\|debug \r\n");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
    EXPECT_EQ(out.find('\033'), std::string::npos) << "colours written to a non-terminal";
}

TEST_F(LogTest, ConsoleColoursAreRestoredAfterEachMessage) {
    setlogcolour(true);
    StdoutCapture cap;
    logerror("red");
    loginfo("plain");
    std::string out = cap.finish();
    // rfind with position 0 looks only at the very start, so this is a prefix check.
    EXPECT_EQ(out.rfind("\033[31m", 0), 0u) << out;
    // The colour reset follows the line ending, not the text.
    EXPECT_NE(out.find("red\r\n\033[0m"), std::string::npos) << out;
    EXPECT_NE(out.find("plain\r\n\033[0m"), std::string::npos) << out;
}

TEST_F(LogTest, PrintersReceiveEveryMessageInOrderAndTheConsoleNothing) {
    std::vector<std::pair<int, Received>> got;
    install(LogPrinter([&](LOG_Level l, const char* t) { got.push_back({1, {l, t}}); }));
    install(LogPrinter([&](LOG_Level l, const char* t) { got.push_back({2, {l, t}}); }));
    StdoutCapture cap;
    logerror("boom %s", "now");
    loginfo("fine");
    // One installed printer is enough to keep messages off the console.
    EXPECT_EQ(cap.finish(), "");
    // Two messages times two printers: entries 0 and 1 belong to the first message, 2 and 3 to the
    // second.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].first, 1);
    EXPECT_EQ(got[1].first, 2);
    EXPECT_EQ(got[0].second.level, LOG_ERROR);
    EXPECT_EQ(got[0].second.text, "boom now");  // nothing added for printers
    EXPECT_EQ(got[2].second.level, LOG_INFO);
    EXPECT_EQ(got[3].second.text, "fine");
}

TEST_F(LogTest, LongMessagesAreCutAt8191Bytes) {
    std::vector<std::string> got;
    install(LogPrinter([&](LOG_Level, const char* t) { got.push_back(t); }));
    const std::string big(9000, 'a');
    // A cut message returns -1 rather than a length; the 8191-byte one below just fits and returns
    // its size.
    EXPECT_EQ(logerror("%s", big.c_str()), -1);
    const std::string exact(8191, 'b');
    EXPECT_EQ(logerror("%s", exact.c_str()), 8191);
    // Three-byte characters: the cut falls inside one and steps back before it.
    std::string wide;
    // 3000 characters make 9000 bytes. 8191 is 2730 * 3 + 1, so the limit leaves one byte of the
    // next character, and the cut moves back to 8190.
    for (int i = 0; i < 3000; ++i) wide += "\xe4\xb8\xad";  // 中
    EXPECT_EQ(logerror("%s", wide.c_str()), -1);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], big.substr(0, 8191));
    EXPECT_EQ(got[1], exact);
    EXPECT_EQ(got[2].size(), 8190u);
    EXPECT_EQ(got[2], wide.substr(0, 8190));

    // The console gets the same cut text.
    removelogprinter(installed.back());
    // Already removed above, so TearDown must not remove it again.
    installed.clear();
    StdoutCapture cap;
    logerror("%s", big.c_str());
    std::string out = cap.finish();
    // The time before the bar varies, so the comparison starts at the bar.
    const std::size_t bar = out.find('|');
    ASSERT_NE(bar, std::string::npos);
    EXPECT_EQ(out.substr(bar), "|error " + big.substr(0, 8191) + "\r\n");
}

TEST_F(LogTest, APrinterThatLogsDoesNotRecurse) {
    int calls = 0;
    // If the nested logwarn came back to this printer, it would call itself without end; calls ==
    // 1 shows that it does not.
    install(LogPrinter([&](LOG_Level, const char* t) {
        ++calls;
        logwarn("printer saw: %s", t);  // goes to the console only
    }));
    StdoutCapture cap;
    loginfo("outer");
    std::string out = cap.finish();
    EXPECT_EQ(calls, 1);
    EXPECT_NE(out.find("|warn printer saw: outer\r\n"), std::string::npos) << out;
}

TEST_F(LogTest, APrinterThatThrowsNeitherEscapesNorStopsTheOthers) {
    std::vector<std::string> got;
    // The throwing printer is installed first, so the second one receives text only if delivery
    // goes on after the exception.
    install(LogPrinter([](LOG_Level, const char*) { throw std::runtime_error("printer broke"); }));
    install(LogPrinter([&](LOG_Level, const char* t) { got.push_back(t); }));
    int result = 0;
    EXPECT_NO_THROW(result = logerror("after %d", 1));
    EXPECT_EQ(result, 7);
    EXPECT_NO_THROW(loginfo("again"));
    EXPECT_EQ(got, (std::vector<std::string>{"after 1", "again"}));
}

TEST_F(LogTest, LevelFilter) {
    std::vector<std::string> got;
    install(LogPrinter([&](LOG_Level, const char* t) { got.push_back(t); }));
    // Levels count up from fatal = 0, and those below the limit pass: warn (2) does, info (3) does
    // not. A filtered message returns 0, and 6 lets debug (5) through again.
    setloglevel(3);  // fatal, error and warn only
    EXPECT_EQ(loginfo("hidden"), 0);
    EXPECT_EQ(logdebug("hidden"), 0);
    EXPECT_EQ(logwarn("shown"), 5);
    setloglevel(6);
    EXPECT_EQ(logdebug("debug"), 5);
    EXPECT_EQ(got, (std::vector<std::string>{"shown", "debug"}));
}

TEST_F(LogTest, LevelNames) {
    const char* names[] = {"fatal", "error", "warn", "info", "trace", "debug"};
    for (int i = 0; i < 6; ++i) EXPECT_STREQ(logLevelName(static_cast<LOG_Level>(i)), names[i]);
    EXPECT_STREQ(logLevelName(static_cast<LOG_Level>(9)), "unknown");
}
