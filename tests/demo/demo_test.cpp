// The end-to-end demo and the installed package, run as a user would: scripts/demo installs this
// build into a temporary prefix, builds the example against it, runs it against the real testbed
// program (headless, and under xvfb-run with a window), and the installed package is consumed
// by a CMake project and by a pkg-config compile after its prefix was moved.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../Base/RunCommand.h"
#include "testbed/MediaRecord.h"

namespace fs = std::filesystem;

namespace {

const std::string kSource = NORIX_SOURCE_DIR;
const std::string kBuild = NORIX_BUILD_DIR;

struct Outcome {
    int status = -1;  // exit code, or -1 when the command did not end normally
    std::string output;
};

// Runs a shell command with its standard error folded into the output.
Outcome run(const std::string& command) {
    const testrun::CommandResult ran = testrun::runCommand("(" + command + ") 2>&1");
    return Outcome{ran.exitCode(), ran.output};
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/norix-demo-test-XXXXXX";
        if (::mkdtemp(tmpl)) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The number after "summary: <what> " in the demo's output, or -1.
long summaryNumber(const std::string& output, const std::string& what) {
    std::smatch m;
    if (!std::regex_search(output, m, std::regex("summary: " + what + " ([0-9]+)"))) return -1;
    return std::stol(m[1]);
}

// A binary PPM picture.
struct Picture {
    int width = 0, height = 0;
    std::string pixels;
};

bool readPpm(const fs::path& path, Picture& p) {
    const std::string data = readFile(path);
    std::istringstream in(data);
    std::string magic;
    int maxval = 0;
    if (!(in >> magic >> p.width >> p.height >> maxval) || magic != "P6" || maxval != 255) return false;
    const size_t start = static_cast<size_t>(in.tellg()) + 1;  // one white-space byte ends the header
    p.pixels = data.substr(std::min(start, data.size()));
    return p.pixels.size() == size_t(p.width) * p.height * 3;
}

// How many distinct colours the picture holds (a uniform picture has one).
size_t colours(const Picture& p) {
    std::set<uint32_t> seen;
    for (size_t i = 0; i + 2 < p.pixels.size() && seen.size() < 1000; i += 3)
        seen.insert(uint8_t(p.pixels[i]) << 16 | uint8_t(p.pixels[i + 1]) << 8 | uint8_t(p.pixels[i + 2]));
    return seen.size();
}

// Runs scripts/demo from this build into a fresh prefix; `prefix` is the command's prefix
// (xvfb-run ...), `extra` its further arguments.
Outcome runDemo(const TempDir& dir, const std::string& prefix, const std::string& extra) {
    return run(prefix + " bash " + quote(kSource + "/scripts/demo") + " --build-dir " + quote(kBuild) + " --prefix " +
               quote((dir.path() / "prefix").string()) + " --out " + quote((dir.path() / "out").string()) + " " +
               extra);
}

// The demo world's first record: 150 s at 2 frames a second.
constexpr uint64_t kRecordFrames = 300;

uint64_t u64At(const std::string& s, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | uint8_t(s[at + i]);
    return v;
}

// The downloaded ZRMD pair: a data file of the record's frames behind its header, and an index
// file of one entry per key frame. The header is brought up to date at each key frame, so its
// frame count is that of the frames up to the last key frame.
void expectDownloadedRecord(const fs::path& path) {
    const std::string data = readFile(path);
    ASSERT_GT(data.size(), 72u);
    EXPECT_EQ(data.compare(0, 5, "FZRMD"), 0);
    testbed::RecordReader reader;
    reader.feed(data.data() + 72, data.size() - 72);
    testbed::MediaRecord rec;
    uint64_t frames = 0, keys = 0, throughLastKey = 0;
    while (reader.next(rec)) {
        frames += rec.frameType <= testbed::record::kBFrame;
        keys += rec.frameType == testbed::record::kKeyFrame;
        if (rec.frameType == testbed::record::kKeyFrame) throughLastKey = frames;
    }
    EXPECT_EQ(u64At(data, 36), throughLastKey);  // the header's frame count
    EXPECT_EQ(reader.skippedBytes(), 0u);
    EXPECT_EQ(reader.pending(), 0u);
    EXPECT_EQ(frames, kRecordFrames);
    EXPECT_GT(keys, 0u);
    const std::string index = readFile(path.string() + ".index");
    EXPECT_EQ(index.compare(0, 6, "IZRMDF"), 0);
    EXPECT_EQ(index.size(), 24 + 16 * keys);  // one entry per key frame
}

// What every run of the demo shows: its steps done, the times measured, the testbed gone.
void expectCompleteRun(const Outcome& r, const TempDir& dir) {
    EXPECT_NE(r.output.find("summary: done in"), std::string::npos);
    EXPECT_NE(r.output.find("2 organisations, 3 DVSs, 5 cameras, 7 alarm inputs"), std::string::npos);
    EXPECT_NE(r.output.find("record \"entrance-0800.rec\""), std::string::npos);
    EXPECT_NE(r.output.find("playing at"), std::string::npos);
    EXPECT_GE(summaryNumber(r.output, "login time"), 0);
    EXPECT_GE(summaryNumber(r.output, "time to first picture"), 0);
    EXPECT_GT(summaryNumber(r.output, "download rate"), 0);
    EXPECT_NE(r.output.find("download: 100%"), std::string::npos);
    expectDownloadedRecord(dir.path() / "out" / "record.zrmd");
    // The testbed wrote its ports and was stopped at the end.
    const std::string log = readFile(dir.path() / "out" / "testbed.log");
    EXPECT_NE(log.find("testbed: ready"), std::string::npos) << log;
    EXPECT_NE(log.find("testbed: stopping"), std::string::npos) << log;
}

TEST(Demo, HeadlessRunWritesPicturesAndTheRecordAndItsExampleFailsCleanly) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const Outcome r = runDemo(dir, "env -u DISPLAY", "--headless");
    ASSERT_EQ(r.status, 0) << r.output;
    expectCompleteRun(r, dir);
    EXPECT_NE(r.output.find("pictures: decoded-frame callback"), std::string::npos);
    // The camera's frame size (the testbed streams 320x240), and a real picture, not one colour.
    for (const char* name : {"record.zrmd", "record.zrmd.index"})
        EXPECT_NE(r.output.find("summary: file " + (dir.path() / "out" / name).string()), std::string::npos);
    for (const char* name : {"live.ppm", "playback.ppm"}) {
        SCOPED_TRACE(name);
        const fs::path path = dir.path() / "out" / name;
        EXPECT_NE(r.output.find("summary: file " + path.string()), std::string::npos) << r.output;
        Picture p;
        ASSERT_TRUE(readPpm(path, p));
        EXPECT_EQ(p.width, 320);
        EXPECT_EQ(p.height, 240);
        EXPECT_GT(colours(p), 16u);
    }

    // The example built by the run, against no platform at all (the web server's port is
    // closed): it ends at once, naming the call and the SDK's error, and shows no password.
    const std::string demo = quote((dir.path() / "out" / "example-build" / "norix_demo").string());
    const Outcome f = run("NORIX_DEMO_PASSWORD=wrong " + demo + " 127.0.0.1 1 demo --headless");
    EXPECT_EQ(f.status, 1) << f.output;
    EXPECT_NE(f.output.find("FAILED: NORIX_SDK_Login returned -601"), std::string::npos) << f.output;
    EXPECT_EQ(f.output.find("wrong"), std::string::npos) << f.output;
    // Without a password it says how to give one.
    const Outcome u = run("env -u NORIX_DEMO_PASSWORD " + demo + " 127.0.0.1 1 demo");
    EXPECT_EQ(u.status, 2);
    EXPECT_NE(u.output.find("NORIX_DEMO_PASSWORD"), std::string::npos) << u.output;
}

TEST(Demo, UnderXvfbThePicturesGoToAWindow) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // A display number of its own start, so parallel runs rarely meet; -a moves on when taken.
    const std::string xvfb = "xvfb-run -a -n " + std::to_string(200 + ::getpid() % 500) +
                             " -s '-screen 0 1024x768x24 -nolisten tcp'";
    const Outcome r = runDemo(dir, xvfb, "");
    ASSERT_EQ(r.status, 0) << r.output;
    expectCompleteRun(r, dir);
    EXPECT_NE(r.output.find("pictures: X window"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("live view: stream state 3"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "live.ppm"));
}

// The libraries a program or library loads, as ldd resolves them: name -> path ("not found").
std::vector<std::pair<std::string, std::string>> resolved(const fs::path& file) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(run("ldd " + quote(file.string())).output);
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, std::regex("^\\s*(\\S+) => (.*?)( \\(0x[0-9a-f]+\\))?$")))
            out.emplace_back(m[1], fs::exists(std::string(m[2])) ? fs::canonical(std::string(m[2])).string()
                                                                 : std::string(m[2]));
    return out;
}

TEST(Demo, TheInstalledPackageWorksAfterItsPrefixMoved) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path first = dir.path() / "first", moved = dir.path() / "moved";
    ASSERT_EQ(run("cmake --install " + quote(kBuild) + " --prefix " + quote(first.string()) + " >/dev/null").status, 0);
    fs::rename(first, moved);

    // Only the SDK and the decoder function library are exposed.
    std::set<std::string> headers;
    for (const auto& e : fs::recursive_directory_iterator(moved / "include"))
        if (e.is_regular_file()) headers.insert(fs::relative(e.path(), moved / "include").string());
    EXPECT_EQ(headers, (std::set<std::string>{"norix/norix_sdk.h", "norix/ZRDecoder.h"}));
    for (const char* file : {"lib/zrq_queue.xml", "bin/PlayWorker", "bin/testbed",
                             "lib/Decoders/General/FFmpeg/FFmpegDecoder.so", "lib/Decoders/General/FFmpeg/Decode.xml"})
        EXPECT_TRUE(fs::exists(moved / file)) << file;

    // Every library of ours that the programs, the SDK and the plug-in load comes from the moved
    // prefix: their run paths are relative, and nothing points back at the build tree.
    for (const char* file : {"bin/PlayWorker", "bin/testbed", "lib/libNorixSdk.so", "lib/libCodecKit.so",
                             "lib/Decoders/General/FFmpeg/FFmpegDecoder.so"}) {
        SCOPED_TRACE(file);
        const auto libs = resolved(moved / file);
        EXPECT_FALSE(libs.empty());
        for (const auto& lib : libs) {
            EXPECT_NE(lib.second, "not found") << lib.first;
            if (fs::exists(moved / "lib" / lib.first)) {
                EXPECT_EQ(lib.second, (moved / "lib" / lib.first).string());
            }
        }
    }

    // A program that prints the SDK's version and where its SDK library was loaded from.
    const std::string program = R"(#define _GNU_SOURCE
#include <limits.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <norix/norix_sdk.h>
static int show(struct dl_phdr_info* info, size_t size, void* data) {
    char path[PATH_MAX];
    (void)size; (void)data;
    if (strstr(info->dlpi_name, "libNorixSdk.so") && realpath(info->dlpi_name, path)) printf("loaded %s\n", path);
    return 0;
}
int main(void) {
    NORIX_SDK_Version v;
    if (NORIX_SDK_GetSDKVersion(&v) != 0) return 1;
    printf("version %u.%u.%u.%u\n", v.major, v.minor, v.build, v.revision);
    dl_iterate_phdr(show, NULL);
    return 0;
}
)";
    const fs::path project = dir.path() / "project";
    fs::create_directories(project);
    writeFile(project / "version.c", program);
    writeFile(project / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.16)\nproject(version C)\n"
                                          "find_package(NorixSdk 2.3 REQUIRED)\n"
                                          "message(STATUS \"package version ${NorixSdk_VERSION}\")\n"
                                          "add_executable(version version.c)\n"
                                          "target_link_libraries(version PRIVATE NorixSdk::NorixSdk NorixSdk::CodecKit)\n");
    const std::string expected = "version " NORIX_SDK_VERSION_TEXT "\nloaded " + (moved / "lib/libNorixSdk.so").string();

    const std::string build = (dir.path() / "build").string();
    const Outcome c = run("cmake -S " + quote(project.string()) + " -B " + quote(build) + " -DCMAKE_PREFIX_PATH=" +
                      quote(moved.string()) + " && cmake --build " + quote(build));
    ASSERT_EQ(c.status, 0) << c.output;
    EXPECT_NE(c.output.find("package version " NORIX_SDK_VERSION_TEXT), std::string::npos) << c.output;
    const Outcome cr = run(quote(build + "/version"));
    EXPECT_EQ(cr.status, 0);
    EXPECT_NE(cr.output.find(expected), std::string::npos) << cr.output;
    // A version the package does not satisfy is refused.
    writeFile(project / "CMakeLists.txt", "cmake_minimum_required(VERSION 3.16)\nproject(version C)\n"
                                          "find_package(NorixSdk 3 REQUIRED)\n");
    EXPECT_NE(run("cmake -S " + quote(project.string()) + " -B " + quote(build + "-3") + " -DCMAKE_PREFIX_PATH=" +
                  quote(moved.string()))
                  .status,
              0);

    // The same program with one pkg-config compile.
    const std::string pc = "export PKG_CONFIG_PATH=" + quote((moved / "lib/pkgconfig").string()) + ";";
    const Outcome v = run(pc + " pkg-config --modversion norix-sdk");
    EXPECT_EQ(v.output, NORIX_SDK_VERSION_TEXT "\n");
    const std::string binary = (dir.path() / "version-pc").string();
    const Outcome p = run(pc + " cc -o " + quote(binary) + " " + quote((project / "version.c").string()) +
                      " $(pkg-config --cflags --libs norix-sdk)");
    ASSERT_EQ(p.status, 0) << p.output;
    const Outcome pr = run(quote(binary));
    EXPECT_EQ(pr.status, 0);
    EXPECT_NE(pr.output.find(expected), std::string::npos) << pr.output;
}

}  // namespace
