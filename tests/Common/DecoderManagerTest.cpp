// The decoder plug-in manager over real folder trees of real test plug-ins.

#include <gtest/gtest.h>

#include <pthread.h>

#include <mutex>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "Base/Log.h"
#include "Base/XmlStream.h"
#include "Common/DecoderManager.h"
#include "DecoderTree.h"
#include "TestDecoderControl.h"

using namespace Ostrel::Kel::Decoder;
using testsupport::DecoderTree;
namespace fs = std::filesystem;

namespace {

const std::string kScripted = NORIX_TESTSCRIPTED_PATH;
const std::string kRefuse = NORIX_TESTREFUSE_PATH;
const std::string kNoExport = NORIX_TESTNOEXPORT_PATH;

// The log printer is a plain function with no context argument, so captured lines have to live in
// globals. gLog is read and written only while this lock is held, because a line may be logged on
// a thread other than the test's own.
std::mutex gLogLock;
std::vector<std::string> gLog;

void capture(Ostrel::Base::LOG_Level, const char* text) {
    std::lock_guard<std::mutex> lock(gLogLock);
    // A null text is kept as an empty line, since building a std::string from null is undefined;
    // it still counts in lines().
    gLog.push_back(text ? text : "");
}

// Captures the log for its own lifetime. The constructor empties gLog before it registers the
// printer, so lines of an earlier test never count. Two live captures would share gLog, and the
// second would wipe what the first had gathered. Tests declare it ahead of the manager, so it
// outlives the manager and still hears what is logged as that is destroyed.
class LogCapture {
public:
    LogCapture() {
        {
            std::lock_guard<std::mutex> lock(gLogLock);
            gLog.clear();
        }
        Ostrel::Base::setlogprinter(Ostrel::Base::LogPrinter(&capture));
    }
    ~LogCapture() { Ostrel::Base::removelogprinter(Ostrel::Base::LogPrinter(&capture)); }
    bool contains(const std::string& part) const {
        std::lock_guard<std::mutex> lock(gLogLock);
        for (const auto& line : gLog)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    size_t lines() const {
        std::lock_guard<std::mutex> lock(gLogLock);
        return gLog.size();
    }
};

// One decoder folder of a test tree. The order of `codes` is the order of the Support elements in
// Decode.xml, which matters for the cases with 153.
struct Entry {
    std::string group, folder, version;
    std::vector<int> codes;
};

struct ChoiceCase {
    const char* title;
    std::vector<Entry> entries;
    int codec;
    int expected;               // 0 or -8
    std::string chosenFolder;   // group/folder of the chosen component
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// ChoiceCase; without it a failing case is printed as raw bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.title; }

class ChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChoiceTest, ChoosesAsTheTreeSays) {
    const ChoiceCase& c = GetParam();
    DecoderTree tree("choice");
    // Folders are made in the order the case lists them, and all before the lookup. The byte-order
    // case relies on this: Zeta is created before Alpha, yet Alpha must be chosen.
    for (const auto& e : c.entries)
        tree.add(e.group, e.folder, "Scripted", e.version, e.codes, kScripted);
    DecoderManager manager(tree.root().string());
    DecoderComponent* component = nullptr;
    EXPECT_EQ(manager.getDecoder(c.codec, &component), c.expected) << c.title;
    if (c.expected == 0) {
        ASSERT_NE(component, nullptr);
        // folder() is the path under the root as the manager was given it, with a closing slash,
        // so "g/b" is compared as root + "/g/b/".
        EXPECT_EQ(component->folder(), (tree.root() / c.chosenFolder).string() + "/") << c.title;
        EXPECT_TRUE(component->hasCodec(c.codec));
    } else {
        EXPECT_EQ(component, nullptr);
    }
}

// Versions compare as text: "1.9" beats "1.10" because '9' is greater than '1' at the third
// character, and "2.0" loses to "2.0.1" as its prefix. Versions are weighed only inside one group;
// the first group in byte order that serves the codec ends the search, so 1.0 in a_first wins over
// 9.0 in b_second. With codes {1, 153, 2} reading stops after 153, so 153 is found and 2 gives -8.
// Cases are named by index because GoogleTest allows no spaces or punctuation in test names.
INSTANTIATE_TEST_SUITE_P(
    Table, ChoiceTest,
    ::testing::Values(
        ChoiceCase{"1.9 beats 1.10 as text", {{"g", "a", "1.10", {1}}, {"g", "b", "1.9", {1}}}, 1, 0, "g/b"},
        ChoiceCase{"equal versions: later folder wins", {{"g", "a", "2.0", {1}}, {"g", "b", "2.0", {1}}}, 1, 0, "g/b"},
        ChoiceCase{"prefix is smaller", {{"g", "a", "2.0.1", {1}}, {"g", "b", "2.0", {1}}}, 1, 0, "g/a"},
        ChoiceCase{"first matching group hides a higher version later",
                   {{"a_first", "x", "1.0", {1}}, {"b_second", "y", "9.0", {1}}}, 1, 0, "a_first/x"},
        ChoiceCase{"a group without the codec is passed over",
                   {{"a_first", "x", "1.0", {2}}, {"b_second", "y", "1.0", {1}}}, 1, 0, "b_second/y"},
        ChoiceCase{"groups in byte order, not creation order",
                   {{"Zeta", "x", "1.0", {1}}, {"Alpha", "y", "1.0", {1}}}, 1, 0, "Alpha/y"},
        ChoiceCase{"nothing after 153 is read", {{"g", "a", "1.0", {1, 153, 2}}}, 2, -8, ""},
        ChoiceCase{"153 itself is read", {{"g", "a", "1.0", {1, 153, 2}}}, 153, 0, "g/a"},
        ChoiceCase{"no group serves the codec", {{"g", "a", "1.0", {1}}}, 5, -8, ""},
        ChoiceCase{"empty root", {}, 1, -8, ""},
        // A download unpacks into "<folder>.part" and renames it into place; an old folder is
        // renamed "<folder>_<guid>_del" before it is removed. A scan meanwhile takes neither.
        ChoiceCase{"a staging folder is not a component", {{"g", "FFmpeg.part", "9.0", {1}}}, 1, -8, ""},
        ChoiceCase{"a staging folder never beats the installed one",
                   {{"g", "FFmpeg", "1.0", {1}}, {"g", "FFmpeg.part", "9.0", {1}}}, 1, 0, "g/FFmpeg"},
        ChoiceCase{"a folder set aside for removal is not a component",
                   {{"g", "FFmpeg_0f1e2d3c_del", "9.0", {1}}}, 1, -8, ""}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return "Case" + std::to_string(info.index); });

// A root that does not exist answers the same -8 as a tree without a match. Counting lines,
// instead of searching for one text, shows that nothing at all was printed.
TEST(DecoderManager, MissingRootIsMinusEightWithoutLog) {
    LogCapture log;
    DecoderManager manager((fs::path(NORIX_TEST_WORK_DIR) / "no-such-root").string());
    DecoderComponent* component = nullptr;
    EXPECT_EQ(manager.getDecoder(1, &component), -8);
    EXPECT_EQ(component, nullptr);
    EXPECT_EQ(log.lines(), 0u);
}

// Each folder breaks at a different stage: cut-off XML, no Decoder, no VersionInfo, no Support,
// and no Decode.xml at all. Only e_noattributes has the full element structure, so it alone
// becomes a component, though its values are empty.
TEST(DecoderManager, BadDescriptorsAreNeverCandidates) {
    LogCapture log;
    DecoderTree tree("bad");
    tree.addRaw("g", "a_notxml", "<Decoder Name=\"x\" ComponentType=\"Scripted\"><VersionInfo");
    tree.addRaw("g", "b_nodecoder", "<Other/>");
    tree.addRaw("g", "c_noversion", "<Decoder Name=\"x\" ComponentType=\"Scripted\"/>");
    tree.addRaw("g", "d_nosupport",
                "<Decoder Name=\"x\" ComponentType=\"Scripted\"><VersionInfo ComponentVersion=\"1\"/></Decoder>");
    tree.addRaw("g", "e_noattributes", "<Decoder><VersionInfo><Support/></VersionInfo></Decoder>");
    fs::create_directories(tree.root() / "g" / "f_nofile");
    DecoderManager manager(tree.root().string());
    DecoderComponent* component = nullptr;
    // No folder serves codec 1, so this one lookup cannot stop early and has to try them all; that
    // is why the messages checked below can all be expected after a single call.
    EXPECT_EQ(manager.getDecoder(1, &component), -8);
    EXPECT_TRUE(log.contains("ToElement(Decoder) Fail!"));
    EXPECT_TRUE(log.contains("ToElement(VersionInfo) Fail!"));
    EXPECT_TRUE(log.contains("ToElement(Support) Fail!"));
    // A descriptor without attributes reads as empty texts; its Support without CodeId is 0.
    EXPECT_EQ(manager.getDecoder(0, &component), 0);
    ASSERT_NE(component, nullptr);
    EXPECT_EQ(component->componentType(), "");
    IDecoder* decoder = nullptr;
    EXPECT_EQ(component->createDecoder(&decoder), -12);  // an empty library name never loads
    EXPECT_EQ(decoder, nullptr);
}

TEST(DecoderManager, ReadDescriptorKeepsEveryField) {
    DecoderTree tree("fields");
    // The empty plug-in path leaves the folder without a library: reading a descriptor needs only
    // Decode.xml, and here it is done without a manager.
    fs::path dir = tree.add("g", "a", "Scripted", "3.2.1", {1, 2, 3}, "");
    DecoderComponent component;
    ASSERT_TRUE(component.readDescriptor(dir.string() + "/", "Decode.xml"));
    EXPECT_EQ(component.name(), "Test");
    EXPECT_EQ(component.componentType(), "Scripted");
    EXPECT_EQ(component.componentVersion(), "3.2.1");
    EXPECT_EQ(component.dllVersion(), "1.0.0.0");
    EXPECT_EQ(component.publishTime(), "2026-01-02 03:04:05");
    EXPECT_EQ(component.codecs(), (std::vector<int>{1, 2, 3}));
    // A file that cannot be found is answered with false, not with an exception.
    EXPECT_FALSE(component.readDescriptor(dir.string() + "/", "Missing.xml"));
}

TEST(DecoderManager, DescriptorsThatAreNotUtf8AreRefused) {
    // A cut-off multi-byte sequence and other malformed UTF-8 are refused, read under ASan
    // without a byte outside the text.
    const std::string good = "<Decoder Name=\"\xE8\xA7\xA3\" ComponentType=\"Scripted\"><VersionInfo "
                             "ComponentVersion=\"1\"><Support CodeId=\"7\"/></VersionInfo></Decoder>";
    // The bytes E8 A7 A3 form one complete three-byte character. F0 announces four bytes where the
    // text ends, and E8 before a quote lacks its two continuation bytes. C0 AF spells '/' in two
    // bytes although one is enough, and ED A0 80 encodes the surrogate U+D800.
    struct Case {
        const char* title;
        std::string text;
        bool accepted;
    } cases[] = {
        {"well-formed UTF-8 name", good, true},
        {"cut-off lead byte at the end", good + "\xF0", false},
        {"lead byte before the end of an attribute", "<Decoder Name=\"\xE8\"/>", false},
        {"overlong encoding", "<Decoder Name=\"\xC0\xAF\"/>", false},
        {"surrogate", "<Decoder Name=\"\xED\xA0\x80\"/>", false},
    };
    DecoderTree tree("utf8");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Every case reuses the same folder; addRaw truncates Decode.xml, so nothing of the
        // previous case remains.
        fs::path dir = tree.addRaw("g", "one", c.text);
        DecoderComponent component;
        EXPECT_EQ(component.readDescriptor(dir.string() + "/", "Decode.xml"), c.accepted);
    }
}

// Runs `body` on a thread with a 256 KiB stack, as a reader of a descriptor may be.
template <class F>
void onSmallStack(F body) {
    // std::thread offers no way to set the stack size, hence the direct use of pthreads.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    // A lambda without captures converts to the function pointer pthread_create wants. `body`
    // travels as an address, which stays valid because the join below comes before this function
    // returns.
    auto run = [](void* arg) -> void* {
        (*static_cast<F*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
}

TEST(DecoderManager, DescriptorsAreReadOnASmallStackAndDeepNestingIsRefused) {
    const std::string head = "<Decoder Name=\"x\" ComponentType=\"Scripted\"><VersionInfo ComponentVersion=\"1\">"
                             "<Support CodeId=\"7\"/>";
    const std::string tail = "</VersionInfo></Decoder>";
    // The <a> elements sit inside Decoder and VersionInfo, so n levels here make a total depth of
    // n + 2. That is why kXmlMaxDepth - 2 lands exactly on the limit and kXmlMaxDepth - 1 is one
    // too deep. Each level costs seven bytes, three to open and four to close.
    auto nested = [&](size_t levels) {
        std::string text = head;
        for (size_t i = 0; i < levels; ++i) text += "<a>";
        for (size_t i = 0; i < levels; ++i) text += "</a>";
        return text + tail;
    };
    // In the accepted cases, "a&amp;b&#x41;" decodes to "a&bA", as 0x41 is 'A'. In the last case
    // the VersionInfo under Other is not a direct child of Decoder and is passed over. Of the
    // codes, 4 is nested in another Support, 5 sits under Other and 8 belongs to a second
    // VersionInfo, so only 3 and "6x" remain, the latter read as 6 from its leading digits.
    struct Case {
        const char* title;
        std::string text;
        bool accepted;
        std::string name, version;
        std::vector<int> codecs;
    } cases[] = {
        // A downloaded descriptor of 100,000 levels (700 KB, under the size cap).
        {"100,000 levels", nested(100000), false, "", "", {}},
        {"one level past the limit", nested(Ostrel::Base::kXmlMaxDepth - 1), false, "", "", {}},
        {"nested to the limit", nested(Ostrel::Base::kXmlMaxDepth - 2), true, "x", "1", {7}},
        {"declaration, comment and entities",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- built -->\n<Decoder Name=\"a&amp;b&#x41;\" "
         "ComponentType=\"Scripted\">\n <VersionInfo ComponentVersion=\"2\">\n  <Support CodeId=\"12\"/>\n"
         " </VersionInfo>\n</Decoder>\n",
         true, "a&bA", "2", {12}},
        {"nothing read after the GPU decoder's id",
         head + "<Support CodeId=\"153\"/><Support CodeId=\"9\"/>" + tail, true, "x", "1", {7, 153}},
        {"the first VersionInfo's own Support children only",
         "<Decoder Name=\"x\"><Other><VersionInfo ComponentVersion=\"0\"/></Other><VersionInfo ComponentVersion=\"1\">"
         "<Support CodeId=\"3\"><Support CodeId=\"4\"/></Support><Other><Support CodeId=\"5\"/></Other>"
         "<Support CodeId=\"6x\"/></VersionInfo><VersionInfo ComponentVersion=\"2\"><Support CodeId=\"8\"/>"
         "</VersionInfo></Decoder>",
         true, "x", "1", {3, 6}},
    };
    DecoderTree tree("stack");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        fs::path dir = tree.addRaw("g", "one", c.text);
        // A fresh capture for each case, so that the refusal logged for one cannot satisfy the
        // check of the next.
        LogCapture log;
        // Starts as the opposite of the expected answer. An ASSERT that fails in onSmallStack
        // leaves only that helper, and the comparison below then fails too instead of passing on a
        // value never set.
        bool accepted = !c.accepted;
        DecoderComponent component;
        // A parser that recursed once per level would overflow this stack at 100,000 levels and
        // crash the test, so merely returning false is part of the result.
        onSmallStack([&] { accepted = component.readDescriptor(dir.string() + "/", "Decode.xml"); });
        ASSERT_EQ(accepted, c.accepted);
        if (!c.accepted) {
            EXPECT_TRUE(log.contains("nests deeper than")) << "the refusal is logged";
            continue;
        }
        EXPECT_EQ(component.name(), c.name);
        EXPECT_EQ(component.componentVersion(), c.version);
        EXPECT_EQ(component.codecs(), c.codecs);
    }
}

// `plugin` is copied into the folder under the name componentType + suffix; an empty `plugin`
// leaves the folder without a library.
struct LoadCase {
    const char* title;
    std::string plugin;
    std::string componentType;
    std::string suffix;
    int expected;
    const char* logPart;  // nullptr: no log line expected
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.title; }

class LoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, CreateDecoderAnswers) {
    const LoadCase& c = GetParam();
    LogCapture log;
    DecoderTree tree("load");
    tree.add("g", "a", c.componentType, "1.0", {7}, c.plugin, c.suffix);
    DecoderManager manager(tree.root().string());
    DecoderComponent* component = nullptr;
    // The lookup must succeed in every case, even with a missing or unusable library: the choice
    // rests on the descriptor alone, and trouble with the library shows only in createDecoder.
    ASSERT_EQ(manager.getDecoder(7, &component), 0);
    IDecoder* decoder = nullptr;
    EXPECT_EQ(component->createDecoder(&decoder), c.expected) << c.title;
    if (c.expected == 0) {
        ASSERT_NE(decoder, nullptr);
        EXPECT_STREQ(decoder->name(), "Scripted");
        // The caller owns the decoder. Its code lives in the plug-in, so it is deleted while the
        // manager that loaded the library still exists.
        delete decoder;
    } else {
        EXPECT_EQ(decoder, nullptr);
    }
    // The log is examined only when the case names a text; otherwise the return code and the
    // pointer decide.
    if (c.logPart) {
        EXPECT_TRUE(log.contains(c.logPart)) << c.title;
    }
}

// The codes follow the stages of loading: -12 when no library could be opened, -13 when it opened
// but lacks getDecoderObj, -14 when that function was there but gave no decoder. The _Debug file
// is found although no plain Scripted.so lies beside it.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadTest,
    ::testing::Values(
        LoadCase{"plain library", kScripted, "Scripted", ".so", 0, nullptr},
        LoadCase{"only the _Debug variant", kScripted, "Scripted", "_Debug.so", 0, nullptr},
        LoadCase{"no library at all", "", "Scripted", ".so", -12, "LoadLibraryEx Fail!"},
        LoadCase{"a Windows component", kScripted, "Scripted", ".dll", -12, "Windows component"},
        LoadCase{"not a library", NORIX_TEST_WORK_DIR "/CTestTestfile.cmake", "Scripted", ".so", -12, "LoadLibraryEx Fail!"},
        LoadCase{"no getDecoderObj", kNoExport, "NoExport", ".so", -13, "GetProcAddress Fail!"},
        LoadCase{"getDecoderObj refuses", kRefuse, "Refuse", ".so", -14, nullptr}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return "Case" + std::to_string(info.index); });

TEST(DecoderManager, ComponentTypeCannotLeaveTheDecoderFolder) {
    LogCapture log;
    DecoderTree tree("escape");
    // The library sits one level up; a descriptor pointing there must not reach it.
    fs::copy_file(kScripted, tree.root() / "Escaped.so");
    // Seen from root/g/a, "../../Escaped" with ".so" added is root/Escaped.so, a real plug-in that
    // would load. The -12 therefore cannot come from a missing file, and the log text confirms
    // which check refused it.
    tree.add("g", "a", "../../Escaped", "1.0", {7}, "");
    DecoderManager manager(tree.root().string());
    DecoderComponent* component = nullptr;
    ASSERT_EQ(manager.getDecoder(7, &component), 0);
    IDecoder* decoder = nullptr;
    EXPECT_EQ(component->createDecoder(&decoder), -12);
    EXPECT_TRUE(log.contains("bad component type"));
}

TEST(DecoderManager, LibraryLinkedFromOutsideTheRootIsNotLoaded) {
    LogCapture log;
    DecoderTree outside("outside-lib");
    fs::copy_file(kScripted, outside.root() / "Elsewhere.so");
    DecoderTree tree("lib-link");
    fs::path dir = tree.add("g", "a", "Scripted", "1.0", {7}, "");
    // The component type and file name are ordinary here; only following the link shows that the
    // library lies under another root.
    fs::create_symlink(outside.root() / "Elsewhere.so", dir / "Scripted.so");
    DecoderManager manager(tree.root().string());
    DecoderComponent* component = nullptr;
    ASSERT_EQ(manager.getDecoder(7, &component), 0);
    IDecoder* decoder = nullptr;
    EXPECT_EQ(component->createDecoder(&decoder), -12);
    EXPECT_TRUE(log.contains("leads outside the decoder folder"));
}

TEST(DecoderManager, LinkedFolderOutsideTheRootIsIgnored) {
    DecoderTree outside("outside");
    // The linked folder is complete, with descriptor, codec 7 and library, so the -8 below can
    // only be due to where it lies.
    fs::path target = outside.add("g", "evil", "Scripted", "1.0", {7}, kScripted);
    DecoderTree tree("links");
    fs::create_directories(tree.root() / "g");
    fs::create_directory_symlink(target, tree.root() / "g" / "evil");
    DecoderManager manager(tree.root().string());
    DecoderComponent* component = nullptr;
    EXPECT_EQ(manager.getDecoder(7, &component), -8);
    // A link that stays inside the root is an ordinary folder.
    fs::path inside = tree.add("h", "real", "Scripted", "1.0", {7}, kScripted);
    fs::create_directories(tree.root() / "a");
    fs::create_directory_symlink(inside, tree.root() / "a" / "alias");
    // The same manager that answered -8 now succeeds, so a failed lookup is not remembered. Group
    // "a" comes before "h", so the alias wins over the real folder, and folder() keeps the path of
    // the link instead of its target.
    ASSERT_EQ(manager.getDecoder(7, &component), 0);
    EXPECT_EQ(component->folder(), (tree.root() / "a" / "alias").string() + "/");
}

TEST(DecoderManager, ListedComponentIsKeptAndLibraryLoadedOnce) {
    DecoderTree tree("cache");
    fs::path first = tree.add("g", "a", "Scripted", "1.0", {7}, kScripted);
    DecoderManager manager(tree.root().string());
    DecoderComponent* component = nullptr;
    ASSERT_EQ(manager.getDecoder(7, &component), 0);
    // A newer plug-in copied in later is not seen for that codec.
    tree.add("g", "b", "Scripted", "9.0", {7}, kScripted);
    DecoderComponent* again = nullptr;
    // A new scan would pick 9.0 over 1.0, so getting the same pointer back shows that the answer
    // came from the components already listed.
    ASSERT_EQ(manager.getDecoder(7, &again), 0);
    EXPECT_EQ(again, component);
    EXPECT_EQ(manager.loadedComponents().size(), 1u);

    IDecoder* one = nullptr;
    IDecoder* two = nullptr;
    ASSERT_EQ(component->createDecoder(&one), 0);
    ASSERT_EQ(component->createDecoder(&two), 0);
    EXPECT_NE(one, two);
    // loadedControl opens the file with RTLD_NOLOAD and returns null unless it is already loaded,
    // so this has to follow createDecoder. A non-null result also proves that the library came
    // from the first folder.
    auto* control = testsupport::loadedControl<TestDecoderControl>(first / "Scripted.so");
    ASSERT_NE(control, nullptr);
    {
        std::lock_guard<std::mutex> lock(control->mutex);
        EXPECT_EQ(control->created, 2);  // two objects of one loaded library
    }
    delete one;
    delete two;
}

TEST(DecoderManager, ConcurrentLookupsAgree) {
    DecoderTree tree("threads");
    tree.add("g", "a", "Scripted", "1.0", {7, 8}, kScripted);
    DecoderManager manager(tree.root().string());
    std::vector<std::thread> threads;
    // Sized before the threads start and never grown, with one slot for each thread, so the writes
    // need no lock; the joins make them visible to the checks.
    std::vector<DecoderComponent*> found(8, nullptr);
    std::atomic<bool> go{false};  // the lookups start together
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            DecoderComponent* c = nullptr;
            // Even threads ask for codec 7 and odd ones for 8, both served by the same folder, so
            // lookups for different codecs race to list one component.
            if (manager.getDecoder(7 + (i % 2), &c) == 0) {
                IDecoder* d = nullptr;
                // Creating a decoder here makes the first load of the library part of the race as
                // well.
                if (c->createDecoder(&d) == 0) delete d;
                found[i] = c;
            }
        });
    go = true;
    for (auto& t : threads) t.join();
    // One component, found and loaded once, whichever of its codecs each lookup asked for.
    for (auto* c : found) EXPECT_NE(c, nullptr);
    for (auto* c : found) EXPECT_EQ(c, found[0]);
    EXPECT_EQ(manager.loadedComponents().size(), 1u);
    // Later lookups keep finding the first listed component.
    DecoderComponent* c = nullptr;
    ASSERT_EQ(manager.getDecoder(8, &c), 0);
    EXPECT_EQ(c, manager.loadedComponents().front());
}

}  // namespace
