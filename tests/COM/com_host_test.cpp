// The programs: norix-regsvr registers the test control into a fresh registry folder, and
// norix-comhost runs a script against it, printing results and events as JSON lines; its help,
// values kept from one result for later calls, and output that stays valid UTF-8 whatever
// bytes come in.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <json/json.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "../Base/RunCommand.h"
#include "RegistryFolder.h"

namespace {

// Holds one program run: its exit code and its output lines parsed in order. Tests index lines by
// command, so each command must stay matched to its line.
struct Outcome {
    int status;
    std::vector<Json::Value> lines;
};

// Runs a command line (the registry folder reaches it through the environment) and reads
// each line of its standard output as JSON.
Outcome run(const std::string& command, bool jsonLines = true) {
    const testrun::CommandResult ran = testrun::runCommand(command);
    Outcome result{ran.exitCode(), {}};
    std::istringstream lines(ran.output);
    std::string line;
    // With jsonLines false the loop body never runs and lines stays empty. The norix-regsvr and
    // help runs use this, since only their exit code matters here.
    while (jsonLines && std::getline(lines, line)) {
        Json::Value v;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        // EXPECT is needed because ASSERT works only in functions returning void. A line that
        // fails to parse is still pushed below, so the indexes of later lines do not shift.
        EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &v, &errors)) << line;
        result.lines.push_back(v);
    }
    return result;
}

// Each call overwrites the same script.txt under the folder's root. The stream is a temporary, so
// it is flushed and closed at the end of that statement, before the host opens the path.
std::string writeScript(const RegistryFolder& folder, const std::string& text) {
    std::string path = folder.root() + "/script.txt";
    std::ofstream(path) << text;
    return path;
}

// The result member is a string that itself holds JSON text, so it needs a second parse before
// ResultInfo can be read.
Json::Value resultInfo(const Json::Value& line) {
    Json::Value v;
    Json::Reader().parse(line["result"].asString(), v);
    return v["ResultInfo"];
}

TEST(Host, RegisterCreateByProgIdCallAndReceiveEvents) {
    RegistryFolder folder;
    Outcome reg = run(std::string(NORIX_REGSVR) + " " + NORIX_TEST_CONTROL + " 2>&1", false);
    ASSERT_EQ(reg.status, 0);

    // Ten commands follow a comment line that produces no output. Member names are deliberately
    // written in differing case, and the quoted "40" is text that has to be coerced to a number.
    // Inside the quoted echo text, \" stands for a quote character.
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
    // Event lines carry no op member and may arrive between command results. Splitting them keeps
    // results[i] equal to the i-th command of the script wherever the events landed.
    for (const Json::Value& l : host.lines) (l.isMember("op") ? results : events).push_back(l);
    ASSERT_EQ(results.size(), 10u);
    EXPECT_EQ(results[0]["op"], "create");
    EXPECT_EQ(results[0]["hr"], 0);
    EXPECT_EQ(results[0]["events"], true);
    // The text "40" was coerced, so 40 + 2 gives 42; joined as text it would have been 402.
    EXPECT_EQ(resultInfo(results[1])["sum"], 42);
    EXPECT_EQ(resultInfo(results[2])["text"], "引号 \" 与 空格");
    EXPECT_EQ(results[3]["hr"], 0);
    EXPECT_EQ(results[4]["result"], "hello");
    EXPECT_EQ(results[5]["hr"], 0);
    EXPECT_EQ(results[6]["received"], true);
    EXPECT_EQ(results[7]["error"], "DISP_E_TYPEMISMATCH");
    // The index counts from the left: x is the first of the two arguments and cannot become a
    // number, while the 1 after it can.
    EXPECT_EQ(results[7]["argerror"], 0);
    EXPECT_EQ(results[8]["error"], "DISP_E_UNKNOWNNAME");
    EXPECT_EQ(results[9]["op"], "release");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event"], "NORIX_ActiveX_OnTestEvent");
    EXPECT_EQ(events[0]["object"], "ctl");
    // An event argument is JSON text inside a string, like a call result. FireLater was asked for
    // 2 events, and their texts are numbered from 0, so the first one is "ev 0".
    Json::Value first;
    Json::Reader().parse(events[0]["args"][0].asString(), first);
    EXPECT_EQ(first["ResultInfo"]["text"], "ev 0");

    // Unregistered, the class is gone for the host as well.
    ASSERT_EQ(run(std::string(NORIX_REGSVR) + " -u " + NORIX_TEST_CONTROL + " 2>&1", false).status, 0);
    // Without -f the host reads its script from standard input. The ProgID no longer resolves, so
    // the error concerns the class name and not a missing object.
    Outcome after = run("echo 'create ctl NORIXTESTCTL.NORIXTestCtlCtrl.1' | " + std::string(NORIX_COMHOST));
    EXPECT_EQ(after.status, 1);
    ASSERT_EQ(after.lines.size(), 1u);
    EXPECT_EQ(after.lines[0]["error"], "CO_E_CLASSSTRING");
}

TEST(Host, BadInputIsReportedNotFatal) {
    RegistryFolder folder;
    ASSERT_EQ(run(std::string(NORIX_REGSVR) + " " + NORIX_TEST_CONTROL + " >/dev/null 2>&1", false).status, 0);
    // The doubled backslashes reach the shell as \n, which printf turns into line feeds. The
    // single quotes keep the shell from touching the unclosed double quote. The final command has
    // no line feed after it.
    Outcome host = run("printf 'create a {6A1F2C13-3B4D-4E5F-8192-A3B4C5D6E704}\\ncall a NORIX_ActiveX_Echo \"open\\n"
                   "frobnicate\\ncall b X\\nwait x\\ncreate a NORIXTESTCTL.NORIXTestCtlCtrl.1\\n"
                   "call a NORIX_ActiveX_Echo 1.5' | " +
                   std::string(NORIX_COMHOST));
    EXPECT_EQ(host.status, 1);
    // Seven commands give seven lines: a command that fails still answers, and the ones after it
    // still run.
    ASSERT_EQ(host.lines.size(), 7u);
    EXPECT_EQ(host.lines[0]["hr"], 0);                       // created by CLSID
    EXPECT_EQ(host.lines[1]["error"], "unterminated quoted text");
    EXPECT_EQ(host.lines[2]["op"], "frobnicate");
    EXPECT_EQ(host.lines[3]["error"], "no object named b");
    EXPECT_EQ(host.lines[4]["op"], "wait");
    // The name a still belongs to the object created by CLSID in the first command. The refused
    // create must leave that object in place, because the next call uses it.
    EXPECT_EQ(host.lines[5]["error"], "the name is in use");
    EXPECT_EQ(resultInfo(host.lines[6])["text"], "1.5");      // last line without a line feed
}

TEST(Host, RegsvrReportsFailures) {
    RegistryFolder folder;
    folder.makeUnwritable();
    Outcome reg = run(std::string(NORIX_REGSVR) + " " + NORIX_TEST_CONTROL + " 2>&1", false);
    EXPECT_EQ(reg.status, 1);
    // Status 1 means the work failed, here because the library does not exist or, above, because
    // the registry could not be written. Status 2 is kept for a command line without a library.
    EXPECT_EQ(run(std::string(NORIX_REGSVR) + " /nonexistent.so 2>/dev/null", false).status, 1);
    EXPECT_EQ(run(std::string(NORIX_REGSVR) + " 2>/dev/null", false).status, 2);
}

// Whether text is valid UTF-8 (shortest forms, no surrogates, nothing above U+10FFFF).
bool validUtf8(const std::string& text) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t i = 0, n = text.size();
    while (i < n) {
        unsigned c = s[i];
        size_t extra;
        uint32_t cp, minimum;
        // The lead byte fixes how many bytes follow and the smallest code point that length may
        // carry. 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong
        // forms, and 0xF5 and up would exceed U+10FFFF, so they all fall through to the refusal.
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, cp = c & 0x1F, minimum = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, cp = c & 0x0F, minimum = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, cp = c & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        // i + extra is the index of the last byte of the sequence. For E4 B8 at the end of the
        // text, 0 + 2 >= 2 refuses it, so the loop below never reads past the end.
        if (i + extra >= n) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits. For E5 BC 95 cp goes 0x5, 0x17C, 0x5F15.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // The lead byte alone cannot rule these out: E0 80 AF decodes to 0x2F, below the minimum
        // 0x800; ED A0 80 to the surrogate 0xD800; F4 90 80 80 to 0x110000.
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Runs the host on raw input bytes; every output line must be valid UTF-8 and one JSON text.
Outcome runBytes(const RegistryFolder& folder, const std::string& input) {
    const std::string path = folder.root() + "/input.bin";
    std::ofstream(path, std::ios::binary) << input;
    const testrun::CommandResult ran = testrun::runCommand(std::string(NORIX_COMHOST) + " < " + path);
    Outcome out{ran.exitCode(), {}};
    std::istringstream lines(ran.output);
    std::string line;
    while (std::getline(lines, line)) {
        // The raw bytes are checked before parsing, because a JSON parser may accept malformed
        // UTF-8 inside a string.
        EXPECT_TRUE(validUtf8(line)) << line;
        Json::Value v;
        Json::CharReaderBuilder builder;
        // The settings must be changed before newCharReader, which builds the reader from them.
        // Strict mode refuses extensions such as comments that the default reader in run() lets
        // pass.
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &v, &errors)) << line << errors;
        out.lines.push_back(v);
    }
    return out;
}

TEST(Host, HelpDescribesTheLanguageAndBadOptionsExitTwo) {
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        Outcome help = run(std::string(NORIX_COMHOST) + " " + option + " 2>/dev/null", false);
        EXPECT_EQ(help.status, 0);
    }
    // The text itself: on standard output for --help, on standard error for a bad option.
    const testrun::CommandResult helpRun = testrun::runCommand(std::string(NORIX_COMHOST) + " --help 2>/dev/null");
    ASSERT_TRUE(helpRun.started);
    const std::string& text = helpRun.output;
    // These are fragments the help must contain: the commands, the value forms, the output members
    // and the environment variables. Rewording the help means keeping them or changing this list.
    for (const char* word : {"create NAME", "call NAME", "get NAME", "put NAME", "keep VAR", "release NAME",
                             "wait MS", "waitevent NAME", "quit", "$VAR", "\"text\"", "hyper", "empty",
                             "\"hr\"", "\"event\"", "Exit status", "NORIX_COM_REGISTRY", "DISPLAY", "-204"})
        EXPECT_NE(text.find(word), std::string::npos) << word;

    for (const char* bad : {"--frobnicate", "-f", "-x y", "a b c"}) {
        SCOPED_TRACE(bad);
        // The order of redirections matters: standard error is first joined to the captured
        // output, then standard output alone is dropped. Reversed, both would be lost. The empty
        // input keeps a host that wrongly accepts the option from waiting for commands.
        const testrun::CommandResult r =
            testrun::runCommand(std::string(NORIX_COMHOST) + " " + bad + " 2>&1 >/dev/null </dev/null");
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.exitCode(), 2);
        EXPECT_NE(r.output.find("keep VAR"), std::string::npos) << r.output;
    }
}

TEST(Host, KeptValuesFeedLaterCalls) {
    RegistryFolder folder;
    ASSERT_EQ(run(std::string(NORIX_REGSVR) + " " + NORIX_TEST_CONTROL + " >/dev/null 2>&1", false).status, 0);
    // Sixteen commands, one output line each, so host.lines[i] is the i-th command counted from 0.
    // Several keep commands in a row all read the result of the latest call; a keep, even a failed
    // one, does not replace that result.
    std::string script = writeScript(folder,
                                     "create ctl NORIXTESTCTL.NORIXTestCtlCtrl.1\n"
                                     "call ctl NORIX_ActiveX_Sum 40 2\n"
                                     "keep s ResultInfo.sum\n"                      // 42, a number
                                     "call ctl NORIX_ActiveX_Sum $s 1\n"            // 43
                                     "call ctl NORIX_ActiveX_Echo \"007 x\"\n"
                                     "keep t \"ResultInfo\".\"text\"\n"             // a text
                                     "call ctl NORIX_ActiveX_Echo $t\n"             // stays "007 x"
                                     "keep whole\n"                                 // the result text
                                     "keep s ResultInfo.nope\n"                     // missing member
                                     "keep s ResultInfo.text.0\n"                   // not an object
                                     "call ctl NORIX_ActiveX_Sum $unknown 1\n"      // nothing kept
                                     "call ctl NORIX_ActiveX_Echo \"$t\"\n"         // quoted: plain text
                                     "call ctl NoSuchMethod\n"
                                     "keep u ResultInfo\n"                          // after a failed call
                                     "call ctl NORIX_ActiveX_Echo \"a\".\"b\"\n"      // one word, no text
                                     "release ctl\n");
    Outcome host = run(std::string(NORIX_COMHOST) + " -f " + script);
    EXPECT_EQ(host.status, 1);
    ASSERT_EQ(host.lines.size(), 16u);
    EXPECT_EQ(host.lines[2]["op"], "keep");
    // The kept value is a JSON number, not the text "42", and $s in the next call makes 42 + 1 =
    // 43.
    EXPECT_EQ(host.lines[2]["value"], 42);
    EXPECT_EQ(resultInfo(host.lines[3])["sum"], 43);
    EXPECT_EQ(host.lines[5]["value"], "007 x");
    // The value holds a space and looks like a number at its start, yet it is passed on as one
    // unchanged text argument.
    EXPECT_EQ(resultInfo(host.lines[6])["text"], "007 x");
    // Without a path, keep takes the whole result text of the last call, which is the echo two
    // lines up in this block.
    EXPECT_EQ(host.lines[7]["value"], host.lines[6]["result"]);
    const std::string missing = host.lines[8]["error"].asString();
    EXPECT_NE(missing.find("no member \"nope\" in ResultInfo"), std::string::npos) << missing;
    EXPECT_NE(missing.find("text"), std::string::npos) << missing;  // names what there is
    // ResultInfo.text is a string, so the further step 0 has nothing to enter.
    EXPECT_NE(host.lines[9]["error"].asString().find("not an object or array"), std::string::npos);
    EXPECT_EQ(host.lines[10]["error"], "nothing kept as $unknown");
    EXPECT_EQ(resultInfo(host.lines[11])["text"], "$t");
    EXPECT_EQ(host.lines[12]["error"], "DISP_E_UNKNOWNNAME");
    // A failed call leaves no result to keep; the earlier successful result must not be used in
    // its place.
    EXPECT_NE(host.lines[13]["error"].asString().find("did not answer"), std::string::npos);
    EXPECT_FALSE(host.lines[13].isMember("value"));
    EXPECT_EQ(host.lines[14]["error"], "bad argument \"a\".\"b\"");
}

// Bytes that are not UTF-8 in a command, an object name, a member and an argument: every line
// that comes out is valid UTF-8 and strict JSON, with U+FFFD where the bad bytes were. Then
// 50 lines of seeded garbage.
TEST(Host, InvalidUtf8InNeverComesOutInvalid) {
    RegistryFolder folder;
    ASSERT_EQ(run(std::string(NORIX_REGSVR) + " " + NORIX_TEST_CONTROL + " >/dev/null 2>&1", false).status, 0);
    const std::string bad = "\xff\xfe\xfd";
    // A \x escape takes in every hex digit after it, so the character following one here must not
    // be 0-9 or a-f; a space, z and q are fine. The object name ends in a lone lead byte, and the
    // later calls must still find the object under it.
    Outcome host = runBytes(folder, bad + "\n"
                                          "create c\xc3 NORIXTESTCTL.NORIXTestCtlCtrl.1\n"
                                          "call c\xc3 NORIX_ActiveX_Echo a\xed\xa0\x80z\n"  // a surrogate
                                          "call c\xc3 NORIX_ActiveX_Echo \"q\xc0\xafq\"\n"  // overlong '/'
                                          "call c\xc3 NORIX_\xe4\xb8 1\n"                   // cut short
                                          "call c\xc3 NORIX_ActiveX_Echo \"\\udc00\"\n"    // escaped lone half
                                          "waitevent c\xc3 \xf8\x88\x80\x80\x80 0\n");
    ASSERT_EQ(host.lines.size(), 7u);
    // Each of the three bytes becomes its own U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(host.lines[0]["op"], "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(host.lines[1]["object"], "c\xef\xbf\xbd");
    EXPECT_EQ(host.lines[1]["hr"], 0);
    // The number of replacements depends on the fault: an encoded surrogate of three bytes gives
    // one U+FFFD, the overlong C0 AF gives two, and the cut E4 B8 gives one.
    EXPECT_EQ(resultInfo(host.lines[2])["text"].asString(), "a\xef\xbf\xbdz");
    EXPECT_EQ(resultInfo(host.lines[3])["text"].asString(), "q\xef\xbf\xbd\xef\xbf\xbdq");
    EXPECT_EQ(host.lines[4]["member"], "NORIX_\xef\xbf\xbd");
    EXPECT_EQ(host.lines[4]["error"], "DISP_E_UNKNOWNNAME");
    EXPECT_EQ(resultInfo(host.lines[5])["text"].asString(), "\xef\xbf\xbd");
    EXPECT_EQ(host.lines[6]["received"], false);

    // Seeded garbage: high bytes, quotes, backslashes and command words mixed.
    std::mt19937 random(27);
    const std::vector<std::string> words = {"create", "call", "get", "put", "keep", "wait", "\"", "\\", "$", "c"};
    std::string garbage;
    for (int line = 0; line < 50; ++line) {
        const int length = 1 + static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i) {
            const unsigned pick = random() % 4;
            if (pick == 0) garbage += words[random() % words.size()] + " ";
            else if (pick == 1) garbage += static_cast<char>(0x80 + random() % 0x80);
            else {
                // Half of the picks land here and give a byte from 1 to 0x7E. A line feed becomes
                // a space so that the garbage stays at exactly 50 lines.
                char c = static_cast<char>(1 + random() % 0x7E);
                garbage += c == '\n' ? ' ' : c;
            }
        }
        garbage += "\n";
    }
    Outcome noise = runBytes(folder, garbage);
    EXPECT_EQ(noise.status, 1);
    // The bound is below 50 because some lines may give no answer, for example one that happens to
    // begin with # and so counts as a comment.
    EXPECT_GE(noise.lines.size(), 40u);
}

}  // namespace
