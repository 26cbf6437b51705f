// Every message type of the schema survives serialising and parsing with every field set: repeated
// fields with two elements, message fields recursively, enum fields with their last value.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include <memory>
#include <string>
#include <vector>

#include "Descriptors.h"
#include "Protocol/Messages.h"

namespace gp = google::protobuf;
using Ostrel::Kel::Protocol::SerializeStatus;

namespace {

// The names under which the generated code registers its files with protobuf. A new schema file
// has to be added here, or its messages go untested.
const char* const kFiles[] = {
    "MessageBaseType.proto",          "MessageProtoBufferAlarm.proto",
    "MessageProtoBufferCentralStorage.proto", "MessageProtoBufferDevctrl.proto",
    "MessageProtoBufferGateway.proto", "MessageProtoBufferMPS.proto",
    "MessageProtoBufferPlayback.proto", "MessageProtoBufferPublicDefine.proto",
    "MessageProtoBufferRealplay.proto", "MessageProtoBufferSnap.proto",
    "MessageProtoBufferSystem.proto", "MessageProtoBufferUser.proto",
    "MessageProtoBufferZRS.proto",    "MessageProtoGB28181.proto",
    "MessageProtoServerRegiste.proto", "MessageProtoNORIXCascade.proto",
    "MessageProtoVQD.proto",
};

// Values differ per field and per element so that two fields swapped by the code would show;
// they cover negative signed values, 64-bit values above 2^32, non-integral floats and bytes
// that are not UTF-8.
void fill(gp::Message* msg, int depth) {
    // Goes through descriptors and reflection instead of generated setters, so a field added to
    // the schema is filled without a change here.
    const gp::Descriptor* d = msg->GetDescriptor();
    const gp::Reflection* r = msg->GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
        const gp::FieldDescriptor* f = d->field(i);
        const int count = f->is_repeated() ? 2 : 1;
        for (int e = 0; e < count; ++e) {
            // Field 3, element 1 at depth 2 gives 30 + 1 + 2000 = 2031. The factor 10 leaves room
            // for the element index between neighbouring field numbers.
            const int seed = f->number() * 10 + e + depth * 1000;
            const bool rep = f->is_repeated();
            switch (f->cpp_type()) {
            case gp::FieldDescriptor::CPPTYPE_INT32:
                rep ? r->AddInt32(msg, f, -seed) : r->SetInt32(msg, f, -seed);
                break;
            case gp::FieldDescriptor::CPPTYPE_INT64:
                // For seed 10 this is -1099511627786, which doesn't fit in 32 bits, so a
                // truncation on the way would show.
                rep ? r->AddInt64(msg, f, -(int64_t{1} << 40) - seed)
                    : r->SetInt64(msg, f, -(int64_t{1} << 40) - seed);
                break;
            case gp::FieldDescriptor::CPPTYPE_UINT32:
                // Sets the top bit: seed 10 gives 2147483658, more than a signed 32-bit integer
                // can hold.
                rep ? r->AddUInt32(msg, f, 0x80000000u + seed) : r->SetUInt32(msg, f, 0x80000000u + seed);
                break;
            case gp::FieldDescriptor::CPPTYPE_UINT64:
                rep ? r->AddUInt64(msg, f, (uint64_t{1} << 63) + seed)
                    : r->SetUInt64(msg, f, (uint64_t{1} << 63) + seed);
                break;
            case gp::FieldDescriptor::CPPTYPE_FLOAT:
                // A quarter is a binary fraction, so seeds of this size keep it exactly and the
                // later comparison needs no tolerance.
                rep ? r->AddFloat(msg, f, seed + 0.25f) : r->SetFloat(msg, f, seed + 0.25f);
                break;
            case gp::FieldDescriptor::CPPTYPE_DOUBLE:
                rep ? r->AddDouble(msg, f, seed + 0.125) : r->SetDouble(msg, f, seed + 0.125);
                break;
            case gp::FieldDescriptor::CPPTYPE_BOOL:
                rep ? r->AddBool(msg, f, true) : r->SetBool(msg, f, true);
                break;
            case gp::FieldDescriptor::CPPTYPE_ENUM: {
                const gp::EnumDescriptor* en = f->enum_type();
                // Taken from the descriptor, so the value is always a declared one; an undeclared
                // number would end up in the unknown fields on parsing. An unset enum without an
                // explicit default reads its first value, so the last differs from it wherever
                // there is more than one.
                const gp::EnumValueDescriptor* last = en->value(en->value_count() - 1);
                rep ? r->AddEnum(msg, f, last) : r->SetEnum(msg, f, last);
                break;
            }
            case gp::FieldDescriptor::CPPTYPE_STRING: {
                // The bytes value contains a zero, hence the explicit length; code that treated it
                // as a C string would cut it there.
                std::string value = f->type() == gp::FieldDescriptor::TYPE_BYTES
                                        ? std::string("\xff\x00\xc3", 3) + std::to_string(seed)
                                        : "\xe4\xb8\xad\xe6\x96\x87" + std::to_string(seed);
                rep ? r->AddString(msg, f, value) : r->SetString(msg, f, value);
                break;
            }
            case gp::FieldDescriptor::CPPTYPE_MESSAGE: {
                // The new sub-message belongs to msg and must not be deleted here.
                gp::Message* sub = rep ? r->AddMessage(msg, f) : r->MutableMessage(msg, f);
                // Ends the recursion for types that contain themselves. Messages at depths 0 to 8
                // are filled, and one created below that stays empty. If such an empty message had
                // required fields, the IsInitialized check in the test would fail.
                if (depth < 8)
                    fill(sub, depth + 1);
                break;
            }
            }
        }
    }
}

int countSetFields(const gp::Message& msg) {
    std::vector<const gp::FieldDescriptor*> set;
    // ListFields returns the singular fields that are present and the repeated ones that aren't
    // empty, so a repeated field counts once however many elements it has.
    msg.GetReflection()->ListFields(msg, &set);
    return static_cast<int>(set.size());
}

}  // namespace

TEST(ProtocolRoundTrip, EveryMessageTypeWithEveryFieldSet) {
    std::vector<const gp::Descriptor*> all;
    for (const char* name : kFiles) {
        const gp::FileDescriptor* f = gp::DescriptorPool::generated_pool()->FindFileByName(name);
        ASSERT_NE(f, nullptr) << name;
        ProtocolTest::collectMessages(f, &all);
    }
    // Guards against a collector or file list that silently skips types. The number has to follow
    // the schema whenever a message type is added or removed.
    ASSERT_EQ(all.size(), 351u);

    for (const gp::Descriptor* d : all) {
        SCOPED_TRACE(d->full_name());
        // The generated class, not a dynamic stand-in.
        const gp::Message* prototype = gp::MessageFactory::generated_factory()->GetPrototype(d);
        ASSERT_NE(prototype, nullptr);
        ASSERT_EQ(prototype->GetDescriptor(), d);

        // The factory owns the prototype, which is shared and must not be changed. New() returns a
        // separate object that the caller owns.
        std::unique_ptr<gp::Message> original(prototype->New());
        fill(original.get(), 0);
        ASSERT_TRUE(original->IsInitialized());
        // Proves that fill reached every field: its switch has no default branch, so an unhandled
        // type would just be left unset.
        ASSERT_EQ(countSetFields(*original), d->field_count());

        std::string bytes;
        ASSERT_EQ(Ostrel::Kel::Protocol::serializeMessage(*original, &bytes), SerializeStatus::Complete);
        // A message type without fields correctly serialises to nothing, so only the others must
        // produce bytes.
        if (d->field_count() > 0) {
            ASSERT_FALSE(bytes.empty());
        }

        std::unique_ptr<gp::Message> parsed(prototype->New());
        ASSERT_TRUE(Ostrel::Kel::Protocol::parseMessage(parsed.get(), bytes));
        EXPECT_TRUE(gp::util::MessageDifferencer::Equals(*original, *parsed))
            << "sent:\n" << original->DebugString() << "received:\n" << parsed->DebugString();
        EXPECT_EQ(countSetFields(*parsed), d->field_count());
        // A field number or wire type that the parser didn't recognise would land among the
        // unknown fields instead of failing the parse.
        EXPECT_EQ(parsed->GetReflection()->GetUnknownFields(*parsed).field_count(), 0);
        // Serialising the parsed copy must reproduce the same bytes, so parsing a message and
        // passing it on doesn't alter it.
        EXPECT_EQ(Ostrel::Kel::Protocol::serializeMessage(*parsed), bytes);
    }
}
