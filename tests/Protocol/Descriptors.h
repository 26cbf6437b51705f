#pragma once

// The message types of a generated file, nested ones included, in declaration order.

#include <google/protobuf/descriptor.h>

#include <vector>

namespace ProtocolTest {

inline void collectMessages(const google::protobuf::Descriptor* d,
                            std::vector<const google::protobuf::Descriptor*>* out) {
    out->push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i)
        collectMessages(d->nested_type(i), out);
}

inline void collectMessages(const google::protobuf::FileDescriptor* f,
                            std::vector<const google::protobuf::Descriptor*>* out) {
    for (int i = 0; i < f->message_type_count(); ++i)
        collectMessages(f->message_type(i), out);
}

}  // namespace ProtocolTest
