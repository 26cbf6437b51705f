#pragma once

// The NATS subjects of the transport. Every subject a dispatcher sends or subscribes to is built
// here (C = centre id, D = dispatcher id):
//   zrq.C.d.D          requests and notices addressed to dispatcher D
//   zrq.C.d.D.r.SN     replies to D's request with serial number SN (also NATS "no responders")
//   zrq.C.d.D.r.oT     the system service's answer to D's queue open with token T
//   zrq.C.q.QUEUE      fan-out of an opened queue
//   zrq.sys.hello, zrq.sys.openQueue   the platform's system service

#include <cstdint>
#include <string>

namespace Ostrel {
namespace ZRQ {

constexpr char kHelloSubject[] = "zrq.sys.hello";
constexpr char kOpenQueueSubject[] = "zrq.sys.openQueue";

// The subjects of one dispatcher, fixed once the system service has given it its ids. A
// default-made builder (no ids yet) has empty prefixes.
class SubjectBuilder {
public:
    SubjectBuilder() = default;
    SubjectBuilder(unsigned centre, unsigned id)
        : centre_(std::to_string(centre)),
          inbox_(dispatcher(id)),
          replyPrefix_(inbox_ + ".r."),
          queuePrefix_("zrq." + centre_ + ".q.") {}

    // zrq.C.d.D: this dispatcher's requests and notices.
    const std::string& inbox() const { return inbox_; }
    // zrq.C.d.D.r.: what every reply to this dispatcher starts with.
    const std::string& replyPrefix() const { return replyPrefix_; }
    // zrq.C.q.: what every queue's fan-out starts with.
    const std::string& queuePrefix() const { return queuePrefix_; }

    // zrq.C.d.D.r.*: every reply to this dispatcher.
    std::string allReplies() const { return replyPrefix_ + "*"; }
    // zrq.C.d.D.r.SN: the reply to this dispatcher's request SN.
    std::string replyTo(uint32_t serial) const { return replyPrefix_ + std::to_string(serial); }
    // zrq.C.d.D.r.oT: the answer to this dispatcher's queue open T.
    std::string openAnswerTo(uint64_t token) const { return replyPrefix_ + "o" + std::to_string(token); }

    // zrq.C.d.ID: another dispatcher of the centre.
    std::string dispatcher(unsigned id) const { return "zrq." + centre_ + ".d." + std::to_string(id); }
    // zrq.C.d.ID.r.SN: the reply to request SN of another dispatcher.
    std::string replyAt(unsigned id, uint32_t serial) const { return dispatcher(id) + ".r." + std::to_string(serial); }
    // zrq.C.q.QUEUE: a queue's fan-out.
    std::string queue(const std::string& name) const { return queuePrefix_ + name; }

private:
    std::string centre_;
    std::string inbox_, replyPrefix_, queuePrefix_;
};

}  // namespace ZRQ
}  // namespace Ostrel
