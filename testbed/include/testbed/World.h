#pragma once

// The testbed's world: the organisations, devices (DVSs), cameras, records and users that the
// simulated platform modules answer from. Read from a JSON file (see testbed/worlds/).
//
//   {
//     "organizations": [{"id": "org1", "name": "Head office", "parent": ""}],
//     "dvss":    [{"id": 1001, "name": "Gate", "organization": "org1", "address": "10.0.0.5"}],
//     "cameras": [{"id": 1, "dvs": 1001, "name": "Gate 1", "url": "VDR://local/dvsid=1001/camera=1"}],
//     "records": [{"camera": 1, "start": "20160615T080000Z", "stop": "20160615T081000Z",
//                  "frames": 50}],
//     "users":   [{"name": "alice", "password": "secret", "token": "tok-alice",
//                  "organization": "org1"}],
//     "decoders": [{"id": 7, "name": "FFmpeg", "type": "FFmpeg", "version": "1.0", "sha1": "",
//                   "codecs": [1, 2]}],
//     "centre": 12, "platform": "Testbed platform",
//     "servers": [{"address": "127.0.0.1", "port": 6000, "type": "MPS"}]
//   }
//
// A DVS may further give "code" of its organisation's entry, "manufacturer", "model",
// "serial", "devType", "port", "online", "alarmInputs" and "alarmOutputs" (counts), "disks"
// ([{"serial", "state", "volumes": [{"serial", "name", "format", "total", "available", "free",
// "state"}]}]), "capabilities" ([[capability, value], ...]), "colour" ([brightness, contrast,
// saturation, hue]), "config" (the configuration blob, text), "logFilters" and "logFormats"
// (XML texts), "snapshotParts" (parts of its snapshot reply) and "talkbackFormats" ([[type,
// channels, rate, bits], ...], at most 8). A camera may give "index",
// "type", "enable" and "exists". A record may give, as a record file, "fileName", "size",
// "trigger", "cardNum", "locked" and "extra" ([[key, value], ...]), and "frameRate" of its
// generated content; a DVS "log" (its entries,
// texts, for log queries). Everything left out has a plain default.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#ifndef TESTBED_API
#define TESTBED_API __attribute__((visibility("default")))
#endif

namespace testbed {

struct TESTBED_API World {
    struct Organization {
        std::string id;
        std::string name;
        std::string parent;
        uint32_t code = 0;  // default: its position in the list, from 1
    };
    struct Volume {
        std::string serial, name, format;
        uint64_t total = 0, available = 0, free = 0;
        uint32_t state = 0;
    };
    struct Disk {
        std::string serial;
        uint32_t state = 0;
        std::vector<Volume> volumes;
    };
    struct Dvs {
        uint32_t id = 0;
        std::string name;
        std::string organization;
        std::string address;
        std::string manufacturer = "Testbed";
        std::string model = "TB-DVS";
        std::string serial;
        std::string devType = "DVS";
        uint32_t port = 8000;
        bool online = true;
        uint32_t alarmInputs = 0;
        uint32_t alarmOutputs = 0;
        std::vector<Disk> disks;
        std::vector<std::pair<uint32_t, uint32_t>> capabilities;
        uint32_t colour[4] = {50, 50, 50, 50};
        std::string config;
        std::string logFilters = "<LogFilters/>";
        std::string logFormats = "<LogFormats/>";
        uint32_t snapshotParts = 3;
        std::vector<std::string> log;  // entries, as the DVS writes them, for log queries
        // Talkback formats its basic information lists: audio type (1 PCM, 2 G.711 A-law,
        // 3 G.711 mu-law), channels, samples per second, bits. Default: one PCM entry, mono,
        // 8000 Hz, 64000 (a bit rate, as some devices give it).
        struct TalkbackFormat {
            uint32_t type = 1, channels = 1, rate = 8000, bits = 64000;
        };
        std::vector<TalkbackFormat> talkbackFormats{TalkbackFormat()};
    };
    struct Camera {
        uint32_t id = 0;
        uint32_t dvs = 0;
        std::string name;
        std::string url;  // the stream URL without query parameters
        uint32_t index = 0;  // channel number; default: its position among the DVS's cameras, from 1
        uint32_t type = 1;
        bool enable = true;
        bool exists = true;
    };
    struct Server {
        std::string address;
        uint32_t port = 0;
        std::string type;
    };
    struct Record {
        uint32_t camera = 0;
        std::string start;  // platform time text "yyyyMMddTHHmmssZ"
        std::string stop;
        int frames = 50;    // length of the generated content
        int frameRate = 25; // of the generated content (1..60): frames / frameRate is its length in s
        // As a record file of a record-file query:
        std::string fileName;  // default "<camera>_<start>.rec"
        uint64_t size = 0;
        uint32_t trigger = 0;
        std::string cardNum;
        bool locked = false;
        std::vector<std::pair<std::string, std::string>> extra;  // the file's extra pairs

        // The file name a record-file query gives: fileName, else "<camera>_<start>.rec".
        std::string file() const;
    };
    struct User {
        std::string name;
        std::string password;
        std::string token;
        std::string organization;
    };
    struct Decoder {
        uint32_t id = 0;
        std::string name;
        std::string type;
        std::string version;
        std::string sha1;
        std::vector<uint32_t> codecs;
    };

    std::vector<Organization> organizations;
    std::vector<Dvs> dvss;
    std::vector<Camera> cameras;
    std::vector<Record> records;
    std::vector<User> users;
    std::vector<Decoder> decoders;
    std::vector<Server> servers;
    uint32_t centre = 12;  // the platform centre's code (zrqId)
    std::string platform = "Testbed platform";

    // Reads a world from JSON text or a file; false with a reason in `error` when the text is not
    // a world (bad JSON, a field of the wrong type, a camera of an unknown DVS, ...).
    static bool parse(const std::string& text, World& out, std::string* error = nullptr);
    static bool load(const std::string& path, World& out, std::string* error = nullptr);

    const User* findUser(const std::string& name) const;
    const User* findUserByToken(const std::string& token) const;
    // The camera whose URL is `url` without its query part.
    const Camera* findCamera(const std::string& url) const;
    // The record whose file the URL's parameter "filename" names (as a record-file query gave
    // it); without that parameter, a record of the URL's camera covering its
    // "starttime".."stoptime" (or any record of it when the URL names no interval).
    const Record* findRecord(const std::string& url) const;
    const Dvs* findDvs(uint32_t id) const;
    // The DVS named by a "dvsid=N" part of a camera or alarm-channel address.
    const Dvs* findDvsOfUrl(const std::string& url) const;
};

}  // namespace testbed
