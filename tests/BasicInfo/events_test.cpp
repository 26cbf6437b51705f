// DVS state events end to end: the testbed pushes the platform's status notices on the status
// queue, the SDK hands them to the control's registry on its own thread, and the control fires
// NORIX_ActiveX_OnDvsStateEvent on the thread that created it, for listed DVSs whose state
// changed. Then a control destroyed while notices stream in: no event reaches it, nothing
// leaks (the sanitizer runs check that).

#include <atomic>
#include <set>

#include "ControlPlatform.h"
#include "MessageProtoBufferUser.pb.h"

namespace {

using namespace ctltest;
namespace P = Ostrel::Kel::Protocol;

struct State {
    uint32_t centre, dvs;
    bool online;
};

class DvsStateEvents : public ControlPlatform {
protected:
    bool push(const std::vector<State>& states) {
        P::DeviceStatusNotify n;
        for (const State& s : states) {
            auto* e = n.add_devicestatusinfos();
            e->set_centerid(s.centre);
            e->set_deviceid(s.dvs);
            e->set_online(s.online);
        }
        return kit.pushToQueue("NORIX_Status", "Client_KELSDK", "DeviceStatusNotify", n);
    }

    // The (dvs, online) lists of the events that came, waiting until there are `count`.
    std::vector<std::vector<std::pair<uint32_t, bool>>> waitEvents(Sink& sink, size_t count) {
        Apartment::current().pumpUntil([&] { return sink.events.size() >= count; }, 20000);
        std::vector<std::vector<std::pair<uint32_t, bool>>> out;
        for (const auto& e : sink.events) {
            EXPECT_EQ(e.first, 1);
            Json::Value v = parse(e.second);
            EXPECT_EQ(v["ErrorState"].asInt(), 0);
            std::vector<std::pair<uint32_t, bool>> list;
            for (const Json::Value& r : v["ResultInfo"]) {
                EXPECT_EQ(r["centercode"].asUInt(), 12u);
                list.push_back({r["dvscode"].asUInt(), r["online"].asBool()});
            }
            out.push_back(list);
        }
        sink.events.clear();
        return out;
    }

    // A control logged in and listening to DVSs 1001 and 1002 of centre 12.
    uint32_t listening(IDispatch* c, Sink& sink) {
        EXPECT_EQ(json(c, "NORIX_ActiveX_Init")["ErrorState"].asInt(), 0);
        const uint32_t s = login(c);
        EXPECT_NE(s, 0u);
        sink.connect(c, Ostrel::Controls::basicInfoIds().typeLib.events.guid);
        EXPECT_EQ(json(c, "NORIX_ActiveX_StartListenDvsState", {I(static_cast<int32_t>(s))})["ErrorState"], 0);
        EXPECT_EQ(json(c, "NORIX_ActiveX_ListenDvsStatusOption",
                       {I(static_cast<int32_t>(s)), I(0),
                        T(R"([{"CenterCode":12,"DvsCode":1001},{"CenterCode":12,"DvsCode":1002}])")})["ErrorState"],
                  0);
        return s;
    }
};

typedef std::vector<std::pair<uint32_t, bool>> Ev;

TEST_F(DvsStateEvents, ChangesOfListedDvssFireOnTheControlsThread) {
    IDispatch* c = newControl();
    Sink sink;
    const int32_t s = static_cast<int32_t>(listening(c, sink));

    // Each step pushes a notice and then a marker change of DVS 1002, so that a step that must
    // fire nothing is seen to fire nothing: the marker's event comes next, alone.
    bool marker = false;
    struct Step {
        const char* what;
        std::vector<State> notice;
        Ev expected;  // before the marker
    };
    const std::vector<Step> steps = {
        {"0 -> 1 fires", {{12, 1001, true}}, {{1001, true}}},
        {"a repeat is silent", {{12, 1001, true}}, {}},
        {"1 -> 0 fires", {{12, 1001, false}}, {{1001, false}}},
        {"unlisted DVS filtered in a mixed block", {{12, 3000, true}, {12, 1001, true}, {13, 1001, false}},
         {{1001, true}}},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(push(step.notice));
        marker = !marker;
        ASSERT_TRUE(push({{12, 1002, marker}}));
        std::vector<Ev> events = waitEvents(sink, step.expected.empty() ? 1 : 2);
        std::vector<Ev> expected;
        if (!step.expected.empty()) expected.push_back(step.expected);
        expected.push_back({{1002, marker}});
        EXPECT_EQ(events, expected) << step.what;
    }

    // Option 0 again resets a listed DVS to offline: its next online report fires.
    ASSERT_TRUE(push({{12, 1001, true}}));
    EXPECT_EQ(json(c, "NORIX_ActiveX_ListenDvsStatusOption", {I(s), I(0), T(R"([{"CenterCode":12,"DvsCode":1001}])")})
                  ["ErrorState"], 0);
    ASSERT_TRUE(push({{12, 1001, true}}));
    EXPECT_EQ(waitEvents(sink, 1), (std::vector<Ev>{Ev{{1001, true}}}));

    // More than 128 entries: the SDK splits the notice into blocks of 128; one event each.
    std::string list = "[";
    std::vector<State> many;
    for (uint32_t i = 0; i < 200; ++i) {
        list += std::string(i ? "," : "") + "{\"CenterCode\":12,\"DvsCode\":" + std::to_string(5000 + i) + "}";
        many.push_back({12, 5000 + i, true});
    }
    list += "]";
    EXPECT_EQ(json(c, "NORIX_ActiveX_ListenDvsStatusOption", {I(s), I(0), T(list)})["ErrorState"], 0);
    ASSERT_TRUE(push(many));
    std::vector<Ev> split = waitEvents(sink, 2);
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0].size(), 128u);
    EXPECT_EQ(split[1].size(), 72u);
    EXPECT_EQ(split[1].back().first, 5199u);

    // Stopping: a control that is not the listener changes nothing; the listener's stop does.
    IDispatch* other = newControl();
    EXPECT_EQ(json(other, "NORIX_ActvieX_StopListenDvsState", {I(s)})["ErrorState"], 0);
    ASSERT_TRUE(push({{12, 1001, false}}));
    EXPECT_EQ(waitEvents(sink, 1), (std::vector<Ev>{Ev{{1001, false}}}));
    EXPECT_EQ(json(c, "NORIX_ActvieX_StopListenDvsState", {I(s)})["ErrorState"], 0);
    sink.disconnect();
}

TEST_F(DvsStateEvents, ControlDestroyedWhileNoticesStream) {
    IDispatch* c = newControl();
    Sink sink;
    listening(c, sink);
    // Notices alternate the two listed DVSs, so every one is a change and becomes an event.
    std::atomic<bool> stop{false};
    std::atomic<int> pushed{0};
    std::thread pusher([&] {
        bool online = true;
        while (!stop) {
            if (push({{12, 1001, online}, {12, 1002, !online}})) ++pushed;
            online = !online;
        }
    });
    Apartment::current().pumpUntil([&] { return sink.events.size() >= 10; }, 20000);
    EXPECT_GE(sink.events.size(), 10u);
    // Events still queued for the control go with it; the SDK's thread may be posting at the
    // very moment. The sink stays advised (only the host's reference to the connection point
    // goes, which would keep the control alive): any event after this would come from a
    // destroyed control.
    sink.point.reset();
    release(c);
    const size_t seen = sink.events.size();
    const int target = pushed.load();
    Apartment::current().pumpUntil([&] { return pushed.load() > target + 20; }, 20000);
    stop = true;
    pusher.join();
    Apartment::current().pump();
    EXPECT_EQ(sink.events.size(), seen);
    EXPECT_EQ(Ostrel::Controls::DvsStatusRegistry::instance().sessionCount(), 0u);
}

}  // namespace
