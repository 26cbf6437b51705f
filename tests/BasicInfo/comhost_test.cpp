// norix-comhost driving the registered library against the testbed, as a script on its
// standard input: create by ProgID, initialise, log in, list organisations and DVSs, listen to
// DVS states and receive the platform's notices as event lines.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "../COM/RegistryFolder.h"
#include "ControlPlatform.h"
#include "MessageProtoBufferUser.pb.h"

namespace {

using namespace ctltest;

// A norix-comhost child: lines in on its standard input, JSON lines out of its standard output.
class HostProcess {
public:
    bool start() {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        m_pid = fork();
        if (m_pid < 0) return false;
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl(NORIX_COMHOST, NORIX_COMHOST, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        return true;
    }
    ~HostProcess() {
        if (m_in >= 0) close(m_in);
        if (m_out >= 0) close(m_out);
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    void send(const std::string& line) {
        std::string l = line + "\n";
        ASSERT_EQ(write(m_in, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // The next output line, or null when none comes in time.
    Json::Value next(int timeoutMs = 30000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t eol = m_buffer.find('\n');
            if (eol != std::string::npos) {
                std::string line = m_buffer.substr(0, eol);
                m_buffer.erase(0, eol + 1);
                return parse(line);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Json::Value();
            pollfd p = {m_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(m_out, chunk, sizeof(chunk));
            if (n <= 0) return Json::Value();
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    // Sends a command and returns its reply line (event lines before it are kept in events).
    Json::Value command(const std::string& line) {
        send(line);
        for (;;) {
            Json::Value v = next();
            if (v.isNull() || v.isMember("op")) return v;
            events.push_back(v);
        }
    }
    // The method result of a call line, parsed.
    Json::Value result(const std::string& line) {
        Json::Value v = command(line);
        EXPECT_EQ(v["hr"].asInt64(), 0) << line << " " << v.toStyledString();
        return parse(v["result"].asString());
    }
    int finish() {
        close(m_in);
        m_in = -1;
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::vector<Json::Value> events;

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    std::string m_buffer;
};

class HostScript : public ControlPlatform {};

TEST_F(HostScript, LogsInListsDevicesAndReceivesDvsStateEvents) {
    RegistryFolder folder;
    ASSERT_EQ(std::system((std::string(NORIX_REGSVR) + " " + NORIX_BASICINFO_LIBRARY + " >/dev/null 2>&1").c_str()), 0);
    HostProcess host;
    ASSERT_TRUE(host.start());
    Json::Value created = host.command("create ctl NORIXACTIVEX_BASEINFOCTRL.NORIXActiveX_BaseInfoCtrlCtrl.1");
    ASSERT_EQ(created["hr"].asInt64(), 0) << created.toStyledString();
    EXPECT_TRUE(created["events"].asBool());
    EXPECT_EQ(host.result("call ctl NORIX_ActiveX_Init")["ErrorState"].asInt(), 0);
    Json::Value login = host.result("call ctl NORIX_ActiveX_Login 127.0.0.1 " + std::to_string(web.port()) +
                                    " alice secret \"网页\" org page key 10");
    ASSERT_EQ(login["ErrorState"].asInt(), 0) << login.toStyledString();
    const std::string s = std::to_string(login["ResultInfo"]["usersessionid"].asUInt());
    EXPECT_EQ(userManager->logins(), 1);

    Json::Value orgs = host.result("call ctl NORIX_ActiveX_GetOrganizationInfo " + s + " 12")["ResultInfo"];
    EXPECT_EQ(orgs["orgnum"].asUInt(), 2u);
    Json::Value devs = host.result("call ctl NORIX_ActiveX_GetDvsList " + s + " 12")["ResultInfo"];
    ASSERT_EQ(devs["devnum"].asUInt(), 2u);
    EXPECT_EQ(devs["devlist"][0]["dvsname"].asString(), "Gate");
    Json::Value cams = host.result("call ctl NORIX_ActiveX_GetDvsCameraInfos " + s + " 12 1001")["ResultInfo"];
    EXPECT_EQ(cams["cameranum"].asUInt(), 2u);

    EXPECT_EQ(host.result("call ctl NORIX_ActiveX_StartListenDvsState " + s)["ErrorState"].asInt(), 0);
    EXPECT_EQ(host.result("call ctl NORIX_ActiveX_ListenDvsStatusOption " + s +
                          " 0 \"[{\\\"CenterCode\\\":12,\\\"DvsCode\\\":1002}]\"")["ErrorState"].asInt(),
              0);
    Ostrel::Kel::Protocol::DeviceStatusNotify n;
    auto* e = n.add_devicestatusinfos();
    e->set_centerid(12);
    e->set_deviceid(1002);
    e->set_online(true);
    ASSERT_TRUE(kit.pushToQueue("NORIX_Status", "Client_KELSDK", "DeviceStatusNotify", n));
    Json::Value waited = host.command("waitevent ctl NORIX_ActiveX_OnDvsStateEvent 30000");
    EXPECT_EQ(waited["hr"].asInt64(), 0) << waited.toStyledString();
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0]["event"].asString(), "NORIX_ActiveX_OnDvsStateEvent");
    Json::Value state = parse(host.events[0]["args"][0].asString())["ResultInfo"];
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(state[0]["dvscode"].asUInt(), 1002u);
    EXPECT_TRUE(state[0]["online"].asBool());

    EXPECT_EQ(host.result("call ctl NORIX_ActiveX_Cleanup")["ErrorState"].asInt(), 0);
    EXPECT_EQ(host.command("release ctl")["hr"].asInt64(), 0);
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
