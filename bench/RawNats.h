#pragma once

// The raw libnats baseline of the request-reply benchmarks: connections with the options our
// transport uses (send as soon as possible) and an echo responder.

#include <nats/nats.h>

#include <string>

namespace rawnats {

inline natsConnection* connect(const std::string& url) {
    natsOptions* o = nullptr;
    natsOptions_Create(&o);
    natsOptions_SetURL(o, url.c_str());
    natsOptions_SetSendAsap(o, true);
    natsConnection* nc = nullptr;
    if (natsConnection_Connect(&nc, o) != NATS_OK) nc = nullptr;
    natsOptions_Destroy(o);
    return nc;
}

// Answers a request with its own bytes.
inline void echo(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
    natsConnection_Publish(nc, natsMsg_GetReply(msg), natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
    natsMsg_Destroy(msg);
}

}  // namespace rawnats
