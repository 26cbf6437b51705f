// The generated pool after the library has loaded: every message file is there, with its package,
// imports in order, and the counts of messages, enums and fields the schema has.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Descriptors.h"
#include "Protocol/Messages.h"

namespace gp = google::protobuf;

namespace {

// The expected facts of one schema file, checked against the descriptor pool by the first test.
// The other tests that walk the schema use only the name, so one table decides which files they
// cover. A new schema file needs a row here, new totals in the first two tests and an entry in the
// registration list.
struct FileFacts {
    const char* name;
    const char* package;
    // In the order of the import statements; the comparison is by position, so {kBase, kPub} does
    // not match a file that imports kPub first.
    std::vector<std::string> imports;
    int messages;  // nested ones included
    // Top-level enums only. That is the file's full count because the first test also requires
    // that no message nests one.
    int enums;
    // Summed over the top-level and the nested messages.
    int fields;
};

const std::string kKel = "Ostrel.Kel.Protocol";
const std::string kPub = "MessageProtoBufferPublicDefine.proto";
const std::string kBase = "MessageBaseType.proto";
const std::string kDev = "MessageProtoBufferDevctrl.proto";
const std::string kSys = "MessageProtoBufferSystem.proto";

// The table is built on the first call, which comes from a running test. By then the
// namespace-scope strings it copies have been constructed.
const std::vector<FileFacts>& files() {
    static const std::vector<FileFacts> facts = {
        {"MessageBaseType.proto", "Ostrel.Kel.Protocol", {}, 9, 0, 9},
        {"MessageProtoBufferAlarm.proto", "Ostrel.Kel.Protocol", {kPub}, 4, 0, 12},
        {"MessageProtoBufferCentralStorage.proto", "Ostrel.Kel.Protocol", {kPub}, 30, 1, 146},
        {"MessageProtoBufferDevctrl.proto", "Ostrel.Kel.Protocol", {kBase, kPub}, 94, 0, 335},
        {"MessageProtoBufferGateway.proto", "Ostrel.Kel.Protocol", {kPub, kDev}, 22, 0, 63},
        {"MessageProtoBufferMPS.proto", "Ostrel.Kel.Protocol", {kBase, kPub}, 1, 0, 4},
        {"MessageProtoBufferPlayback.proto", "Ostrel.Kel.Protocol", {kBase, kPub}, 13, 0, 62},
        {"MessageProtoBufferPublicDefine.proto", "Ostrel.Kel.Protocol", {}, 6, 5, 25},
        {"MessageProtoBufferRealplay.proto", "Ostrel.Kel.Protocol", {kPub}, 13, 0, 57},
        {"MessageProtoBufferSnap.proto", "Ostrel.Snap.Protocol", {kPub}, 10, 0, 39},
        {"MessageProtoBufferSystem.proto", "Ostrel.Kel.Protocol", {kPub}, 19, 0, 52},
        {"MessageProtoBufferUser.proto", "Ostrel.Kel.Protocol", {kPub, kDev}, 30, 0, 114},
        {"MessageProtoBufferZRS.proto", "Ostrel.Kel.Protocol", {kBase, kPub}, 27, 5, 98},
        {"MessageProtoGB28181.proto", "Ostrel.Kel.Protocol",
         {kPub, "MessageProtoBufferZRS.proto", kDev, "MessageProtoBufferGateway.proto"}, 35, 1, 137},
        {"MessageProtoServerRegiste.proto", "Ostrel.Kel.Protocol", {kSys, kPub}, 6, 0, 21},
        {"MessageProtoNORIXCascade.proto", "Ostrel.Kel.Protocol", {kDev}, 25, 0, 169},
        {"MessageProtoVQD.proto", "Ostrel.Kel.Protocol", {kSys, kPub}, 7, 3, 24},
    };
    return facts;
}

// Needs a non-null file, since the walk reads from it at once. Each message comes directly before
// its own nested ones, in declaration order. The pool owns the descriptors; the vector only points
// at them.
std::vector<const gp::Descriptor*> messagesOf(const gp::FileDescriptor* f) {
    std::vector<const gp::Descriptor*> out;
    ProtocolTest::collectMessages(f, &out);
    return out;
}

// Gives null when the pool has no file of exactly this name.
const gp::FileDescriptor* findFile(const std::string& name) {
    return gp::DescriptorPool::generated_pool()->FindFileByName(name);
}

}  // namespace

TEST(ProtocolPool, EveryFileIsRegisteredWithItsPackageImportsAndCounts) {
    int messages = 0, enums = 0, fields = 0;
    for (const FileFacts& facts : files()) {
        SCOPED_TRACE(facts.name);
        const gp::FileDescriptor* f = findFile(facts.name);
        // Fatal, unlike the checks below: the rest of the loop dereferences f. A missing file
        // therefore ends the whole test, and the totals after the loop are not reached.
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->package(), facts.package);
        EXPECT_EQ(f->syntax(), gp::FileDescriptor::SYNTAX_PROTO2);
        std::vector<std::string> imports;
        for (int i = 0; i < f->dependency_count(); ++i)
            imports.push_back(f->dependency(i)->name());
        EXPECT_EQ(imports, facts.imports);

        const auto all = messagesOf(f);
        int fileFields = 0;
        for (const gp::Descriptor* d : all) {
            // field_count() covers one message's own fields, not those of its nested messages.
            // These are added when the loop reaches them as entries of their own.
            fileFields += d->field_count();
            // No enum is nested; no oneofs, extensions or extension ranges anywhere.
            EXPECT_EQ(d->enum_type_count(), 0) << d->full_name();
            EXPECT_EQ(d->oneof_decl_count(), 0) << d->full_name();
            EXPECT_EQ(d->extension_range_count(), 0) << d->full_name();
            EXPECT_EQ(d->extension_count(), 0) << d->full_name();
        }
        EXPECT_EQ(static_cast<int>(all.size()), facts.messages);
        EXPECT_EQ(f->enum_type_count(), facts.enums);
        EXPECT_EQ(fileFields, facts.fields);
        EXPECT_EQ(f->service_count(), 0);
        EXPECT_EQ(f->extension_count(), 0);
        messages += static_cast<int>(all.size());
        enums += f->enum_type_count();
        fields += fileFields;
    }
    // The totals are written out apart from the table. A row edited to match a changed file passes
    // its own checks but still moves a sum here, so a schema change has to be made in both places.
    EXPECT_EQ(files().size(), 17u);
    EXPECT_EQ(messages, 351);
    EXPECT_EQ(enums, 15);
    EXPECT_EQ(fields, 1367);
}

// Labels and types over the whole schema: a field transcribed with a wrong label or type moves
// one of these totals.
TEST(ProtocolPool, LabelsTypesAndTheOneExplicitDefault) {
    std::map<std::string, int> labels, types;
    std::vector<std::string> explicitDefaults, packedFields, gaps;
    for (const FileFacts& facts : files()) {
        for (const gp::Descriptor* d : messagesOf(findFile(facts.name))) {
            // Starting from 0 makes a message whose first field is not number 1 count as having a
            // gap. With fields 1, 2, 4 the flag is set at 4, because 4 is not 2 + 1.
            int previous = 0;
            bool gap = false;
            for (int i = 0; i < d->field_count(); ++i) {
                const gp::FieldDescriptor* fd = d->field(i);
                // A field has exactly one of the three labels, so what is neither required nor
                // repeated is optional. The map creates a missing counter at 0 before adding to
                // it.
                labels[fd->is_required() ? "required" : fd->is_repeated() ? "repeated" : "optional"]++;
                // type_name() is the type as declared in the schema, not the C++ type. It keeps
                // string and bytes apart although both are std::string in the generated classes.
                types[fd->type_name()]++;
                // True only for a default written in the schema, not for the implicit zero or
                // empty value that every other singular field falls back to.
                if (fd->has_default_value())
                    explicitDefaults.push_back(fd->full_name());
                // Packing changes how a repeated field is laid out on the wire. In proto2 it has
                // to be asked for, so a field listed here would mean an option was added to the
                // schema.
                if (fd->is_packed())
                    packedFields.push_back(fd->full_name());
                // field(i) follows declaration order, so this also rejects a number used twice in
                // a row, not only one that goes down.
                EXPECT_GT(fd->number(), previous) << fd->full_name() << ": declared out of order";
                gap = gap || fd->number() != previous + 1;
                previous = fd->number();
            }
            if (gap)
                gaps.push_back(d->full_name());
        }
    }
    // Whole maps are compared, so a label or type that is not listed fails as an extra key. Both
    // maps count each field once: 957 + 314 + 96 = 1367, the field total of the test above, and
    // the type counts add up to the same number.
    EXPECT_EQ(labels, (std::map<std::string, int>{{"required", 957}, {"optional", 314}, {"repeated", 96}}));
    EXPECT_EQ(types, (std::map<std::string, int>{{"uint32", 586},
                                                 {"bytes", 401},
                                                 {"message", 164},
                                                 {"bool", 79},
                                                 {"uint64", 54},
                                                 {"enum", 27},
                                                 {"int32", 26},
                                                 {"float", 14},
                                                 {"int64", 11},
                                                 {"string", 4},
                                                 {"double", 1}}));
    EXPECT_EQ(explicitDefaults,
              std::vector<std::string>{"Ostrel.Kel.Protocol.PlayLiveStreamURLRequest.transferType"});
    EXPECT_TRUE(packedFields.empty());
    // The names were gathered in table order and then declaration order, while the expected list
    // is alphabetical.
    std::sort(gaps.begin(), gaps.end());
    EXPECT_EQ(gaps, (std::vector<std::string>{
                        "Ostrel.Kel.Protocol.GB28181SetGWInfo",
                        "Ostrel.Kel.Protocol.GetDvsAlarmChannelInfoListRequest",
                        "Ostrel.Kel.Protocol.GetDvsCameraStatesResponse",
                        "Ostrel.Kel.Protocol.SetDvsAlarmOutputRequest",
                        "Ostrel.Kel.Protocol.SyncDvsAlarmInputInformationResponse",
                        "Ostrel.Kel.Protocol.SyncDvsAlarmOutputInformationResponse",
                        "Ostrel.Kel.Protocol.SyncDvsConfigurationResponse",
                    }));
}

TEST(ProtocolPool, NamesAndNestingAsTheGeneratedInterfaceExpects) {
    const gp::DescriptorPool* pool = gp::DescriptorPool::generated_pool();
    // Names kept letter for letter, odd spellings included.
    for (const char* name : {"Ostrel.Kel.Protocol.StreamPlayCtrlRequst", "Ostrel.Kel.Protocol.RegisterMPSRequst",
                             "Ostrel.Kel.Protocol.StreamStatusNotifyRequst", "Ostrel.Kel.Protocol.GetDvsBaiscInfoRequest",
                             "Ostrel.Kel.Protocol.GetDvsAlarmInputStaesRequest",
                             "Ostrel.Kel.Protocol.ExcuteDvsCommandRequest",
                             "Ostrel.Kel.Protocol.StreamDisconnectResultNotify_UserSteals",
                             "Ostrel.Kel.Protocol.QueryDecoderInfoResponse.DecoderInfo.CodeIDInfo"}) {
        // The pool joins nested names with dots, as in DecoderInfo.CodeIDInfo. The underscore in
        // StreamDisconnectResultNotify_UserSteals is thus part of the schema's own name and not a
        // sign of nesting.
        EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
    }
    EXPECT_NE(pool->FindEnumTypeByName("Ostrel.Kel.Protocol.ZrsIdentiyType"), nullptr);
    EXPECT_NE(pool->FindFieldByName("Ostrel.Kel.Protocol.AppUserInfo.AppVerion"), nullptr);
    EXPECT_NE(pool->FindFieldByName("Ostrel.Kel.Protocol.GetOrganizationInfoRequest.pageInde"), nullptr);

    // The snapshot file is the one of its own package and names the version record by full name.
    std::set<std::string> outsideTypes;
    const gp::FileDescriptor* snap = findFile("MessageProtoBufferSnap.proto");
    // Scalar and enum fields have a null message_type() and are passed over. The set reduces
    // several fields of the same outside type to one entry.
    for (const gp::Descriptor* d : messagesOf(snap))
        for (int i = 0; i < d->field_count(); ++i)
            if (d->field(i)->message_type() != nullptr && d->field(i)->message_type()->file() != snap)
                outsideTypes.insert(d->field(i)->message_type()->full_name());
    EXPECT_EQ(outsideTypes, std::set<std::string>{"Ostrel.Kel.Protocol.AppVersionInfo"});

    // Nested messages are generated as Outer_Inner with the inner name as an alias.
    static_assert(std::is_same<Ostrel::Kel::Protocol::GetDvsListInfoResponse::DvsCfgInfo,
                               Ostrel::Kel::Protocol::GetDvsListInfoResponse_DvsCfgInfo>::value,
                  "nested message alias");
    // The C++ class name has an underscore where the pool name has a dot; code that looks a nested
    // message up by name must use the dotted form.
    EXPECT_EQ(Ostrel::Kel::Protocol::GetDvsListInfoResponse_DvsCfgInfo::descriptor()->full_name(),
              "Ostrel.Kel.Protocol.GetDvsListInfoResponse.DvsCfgInfo");
    // The two record-file messages have the same fields but are distinct types.
    EXPECT_NE(Ostrel::Kel::Protocol::QueryDvsRecordFileResponse_RecordFile::descriptor(),
              Ostrel::Kel::Protocol::NextQueryDvsRecordFileResponse_RecordFile::descriptor());
}

TEST(ProtocolPool, RegistrationFunctionsAreIdempotentInAnyOrder) {
    using namespace Ostrel::Kel::Protocol;
    // Taken before any registration function is called, so that the pointers can be compared
    // afterwards.
    std::map<std::string, const gp::FileDescriptor*> before;
    for (const FileFacts& facts : files())
        before[facts.name] = findFile(facts.name);

    // The reverse of the order in files(), so that some files come ahead of their imports:
    // MessageProtoVQD is called before MessageProtoBufferSystem and
    // MessageProtoBufferPublicDefine, which it depends on.
    void (*const registrations[])() = {
        protobuf_AddDesc_MessageProtoVQD_2eproto,
        protobuf_AddDesc_MessageProtoNORIXCascade_2eproto,
        protobuf_AddDesc_MessageProtoServerRegiste_2eproto,
        protobuf_AddDesc_MessageProtoGB28181_2eproto,
        protobuf_AddDesc_MessageProtoBufferZRS_2eproto,
        protobuf_AddDesc_MessageProtoBufferUser_2eproto,
        protobuf_AddDesc_MessageProtoBufferSystem_2eproto,
        Ostrel::Snap::Protocol::protobuf_AddDesc_MessageProtoBufferSnap_2eproto,
        protobuf_AddDesc_MessageProtoBufferRealplay_2eproto,
        protobuf_AddDesc_MessageProtoBufferPublicDefine_2eproto,
        protobuf_AddDesc_MessageProtoBufferPlayback_2eproto,
        protobuf_AddDesc_MessageProtoBufferMPS_2eproto,
        protobuf_AddDesc_MessageProtoBufferGateway_2eproto,
        protobuf_AddDesc_MessageProtoBufferDevctrl_2eproto,
        protobuf_AddDesc_MessageProtoBufferCentralStorage_2eproto,
        protobuf_AddDesc_MessageProtoBufferAlarm_2eproto,
        protobuf_AddDesc_MessageBaseType_2eproto,
    };
    // The second round calls each function again after all 17 have already run once.
    for (int round = 0; round < 2; ++round)
        for (auto registration : registrations)
            registration();

    for (const FileFacts& facts : files()) {
        SCOPED_TRACE(facts.name);
        // The same file object as before: registered once, never replaced or duplicated.
        EXPECT_EQ(findFile(facts.name), before[facts.name]);
        // Without this the comparison above would also hold for a file that was missing both
        // times, as null equals null.
        EXPECT_NE(before[facts.name], nullptr);
    }
    // The descriptors of the generated classes are the pool's.
    EXPECT_EQ(LoginKelRequest::descriptor(),
              gp::DescriptorPool::generated_pool()->FindMessageTypeByName("Ostrel.Kel.Protocol.LoginKelRequest"));
    // Reached from the generated class through its descriptor, the file must be the same object
    // that the lookup by name gives.
    EXPECT_EQ(Ostrel::Snap::Protocol::MessageProtoSnapResultResponse::descriptor()->file(),
              findFile("MessageProtoBufferSnap.proto"));
}

TEST(ProtocolPool, EnumValidityFunctionsAcceptExactlyTheDeclaredValues) {
    using namespace Ostrel::Kel::Protocol;
    // The range runs past the declared values on both sides and through the hole between 10 and
    // 99, so -1, 11, 98 and 100 are all tried and must be refused.
    for (int v = -3; v <= 120; ++v) {
        const bool declared = (v >= 0 && v <= 10) || v == 99;
        EXPECT_EQ(AlarmType_IsValid(v), declared) << v;
    }
    int bits = 0;
    // Goes beyond 32768 so that the next power of two after the highest declared value is tried as
    // well.
    for (int v = 0; v <= 40000; ++v) {
        if (ProtoVQDType_IsValid(v)) {
            // v & (v - 1) clears the lowest set bit, so a value with more than one bit leaves a
            // remainder: 16384 & 16383 is 0, but 6 & 5 is 4.
            EXPECT_EQ(v & (v - 1), 0) << v;
            ++bits;
        }
    }
    // There are 15 powers of two from 1 to 16384, which is 2 to the 14th.
    EXPECT_EQ(bits, 15);
    EXPECT_TRUE(ProtoVQDType_IsValid(16384));
    EXPECT_FALSE(ProtoVQDType_IsValid(32768));
    // Enums without a value 0 start at 1.
    EXPECT_FALSE(StreamType_IsValid(0));
    // In proto2 an unset enum field without an explicit default reads as the first value declared,
    // so 0 is not needed as a default in these enums.
    EXPECT_FALSE(ZRSConnectionMode_IsValid(0));
    EXPECT_FALSE(StreamPlayCmd_IsValid(0));
    EXPECT_FALSE(Net_Type_IsValid(0));
    // The generated _MIN and _MAX constants are the lowest and highest declared numbers, whatever
    // the order of declaration.
    EXPECT_EQ(StreamType_MIN, ZR_LiveStream);
    EXPECT_EQ(StreamType_MAX, ZR_TalkbackStream);
}
