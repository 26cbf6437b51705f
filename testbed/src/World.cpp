/*
 * Turns the JSON description of a test installation into a World and answers lookups on it. load()
 * hands a file's text to parse(), which fills a local World section by section through small typed
 * readers and moves it to the caller only when everything was accepted. The readers return false
 * after storing a message, and leave the target alone when an optional key is missing. The find
 * methods scan the vectors in order and return a pointer to the first match, or null. Those
 * pointers go into the World's own vectors, so changing these can invalidate them.
 */
#include "testbed/World.h"

#include <json/json.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "Base/URI.h"

namespace testbed {

namespace {

// Returns false in every case, so callers can store the message and leave in one statement. error
// may be null when the caller wants no message.
bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// A missing key and an explicit null are treated alike: an error if required, otherwise out keeps
// the value it came with.
bool readString(const Json::Value& obj, const char* key, std::string& out, std::string* error, bool required) {
    const Json::Value& v = obj[key];
    if (v.isNull()) return !required || fail(error, std::string("missing \"") + key + "\"");
    if (!v.isString()) return fail(error, std::string("\"") + key + "\" is not a text");
    out = v.asString();
    return true;
}

bool readUint(const Json::Value& obj, const char* key, uint32_t& out, std::string* error, bool required) {
    const Json::Value& v = obj[key];
    if (v.isNull()) return !required || fail(error, std::string("missing \"") + key + "\"");
    // jsoncpp also takes a real number with a whole value here, so 25.0 passes while -1 and 2.5
    // are refused.
    if (!v.isUInt()) return fail(error, std::string("\"") + key + "\" is not an unsigned number");
    out = v.asUInt();
    return true;
}

bool readBool(const Json::Value& obj, const char* key, bool& out, std::string* error) {
    const Json::Value& v = obj[key];
    if (v.isNull()) return true;
    if (!v.isBool()) return fail(error, std::string("\"") + key + "\" is not true or false");
    out = v.asBool();
    return true;
}

bool readUint64(const Json::Value& obj, const char* key, uint64_t& out, std::string* error) {
    const Json::Value& v = obj[key];
    if (v.isNull()) return true;
    if (!v.isUInt64()) return fail(error, std::string("\"") + key + "\" is not an unsigned number");
    out = v.asUInt64();
    return true;
}

// The file details of a record and a DVS's log entries (see World.h).
bool readPairs(const Json::Value& v, const char* key, std::vector<std::pair<std::string, std::string>>& out,
               std::string* error) {
    if (v.isNull()) return true;
    if (!v.isArray()) return fail(error, std::string("\"") + key + "\" is not a list");
    for (const Json::Value& p : v) {
        if (!p.isArray() || p.size() != 2 || !p[0].isString() || !p[1].isString())
            return fail(error, std::string("an entry of \"") + key + "\" is not a pair of texts");
        out.emplace_back(p[0].asString(), p[1].asString());
    }
    return true;
}

// The && chain stops at the first failing key, so error holds the message for that key. Every key
// here is optional.
bool readRecordFile(const Json::Value& o, World::Record& r, std::string* error) {
    return readString(o, "fileName", r.fileName, error, false) && readUint64(o, "size", r.size, error) &&
           readUint(o, "trigger", r.trigger, error, false) && readString(o, "cardNum", r.cardNum, error, false) &&
           readBool(o, "locked", r.locked, error) && readPairs(o["extra"], "extra", r.extra, error);
}

bool readDvsLog(const Json::Value& o, World::Dvs& d, std::string* error) {
    const Json::Value& log = o["log"];
    if (log.isNull()) return true;
    if (!log.isArray()) return fail(error, "\"log\" is not a list");
    for (const Json::Value& e : log) {
        if (!e.isString()) return fail(error, "a log entry is not a text");
        d.log.push_back(e.asString());
    }
    return true;
}

// The further details of a DVS (see World.h).
bool readDvsDetails(const Json::Value& o, World::Dvs& d, std::string* error) {
    if (!readString(o, "manufacturer", d.manufacturer, error, false) ||
        !readString(o, "model", d.model, error, false) || !readString(o, "serial", d.serial, error, false) ||
        !readString(o, "devType", d.devType, error, false) || !readUint(o, "port", d.port, error, false) ||
        !readBool(o, "online", d.online, error) || !readUint(o, "alarmInputs", d.alarmInputs, error, false) ||
        !readUint(o, "alarmOutputs", d.alarmOutputs, error, false) ||
        !readString(o, "config", d.config, error, false) || !readString(o, "logFilters", d.logFilters, error, false) ||
        !readString(o, "logFormats", d.logFormats, error, false) ||
        !readUint(o, "snapshotParts", d.snapshotParts, error, false))
        return false;
    // The limits are tested after reading, so they apply to defaults as well as to values from the
    // JSON.
    if (d.alarmInputs > 1024 || d.alarmOutputs > 1024) return fail(error, "too many alarm channels");
    if (d.snapshotParts == 0 || d.snapshotParts > 64) return fail(error, "snapshotParts is out of range");
    const Json::Value& disks = o["disks"];
    if (!disks.isNull() && !disks.isArray()) return fail(error, "\"disks\" is not a list");
    // Looping over a null value makes no passes, so a missing list needs no branch of its own. The
    // same holds for volumes and capabilities below.
    for (const Json::Value& k : disks) {
        if (!k.isObject()) return fail(error, "a disk is not an object");
        World::Disk disk;
        if (!readString(k, "serial", disk.serial, error, false) || !readUint(k, "state", disk.state, error, false))
            return false;
        const Json::Value& volumes = k["volumes"];
        if (!volumes.isNull() && !volumes.isArray()) return fail(error, "\"volumes\" is not a list");
        for (const Json::Value& v : volumes) {
            if (!v.isObject()) return fail(error, "a volume is not an object");
            World::Volume vol;
            if (!readString(v, "serial", vol.serial, error, false) || !readString(v, "name", vol.name, error, false) ||
                !readString(v, "format", vol.format, error, false) || !readUint64(v, "total", vol.total, error) ||
                !readUint64(v, "available", vol.available, error) || !readUint64(v, "free", vol.free, error) ||
                !readUint(v, "state", vol.state, error, false))
                return false;
            disk.volumes.push_back(vol);
        }
        d.disks.push_back(disk);
    }
    const Json::Value& talk = o["talkbackFormats"];
    if (!talk.isNull()) {
        if (!talk.isArray() || talk.size() > 8) return fail(error, "\"talkbackFormats\" is not a list of up to 8");
        // A given list replaces the formats that d starts with, and an empty one leaves none.
        // Without the key they stay.
        d.talkbackFormats.clear();
        for (const Json::Value& f : talk) {
            if (!f.isArray() || f.size() != 4) return fail(error, "a talkback format is not four numbers");
            for (Json::ArrayIndex i = 0; i < 4; ++i)
                if (!f[i].isUInt()) return fail(error, "a talkback format is not four numbers");
            d.talkbackFormats.push_back({f[0].asUInt(), f[1].asUInt(), f[2].asUInt(), f[3].asUInt()});
        }
    }
    const Json::Value& caps = o["capabilities"];
    if (!caps.isNull() && !caps.isArray()) return fail(error, "\"capabilities\" is not a list");
    for (const Json::Value& c : caps) {
        if (!c.isArray() || c.size() != 2 || !c[0].isUInt() || !c[1].isUInt())
            return fail(error, "a capability is not a pair of unsigned numbers");
        d.capabilities.emplace_back(c[0].asUInt(), c[1].asUInt());
    }
    const Json::Value& colour = o["colour"];
    if (!colour.isNull()) {
        if (!colour.isArray() || colour.size() != 4) return fail(error, "\"colour\" is not four numbers");
        for (Json::ArrayIndex i = 0; i < 4; ++i) {
            if (!colour[i].isUInt()) return fail(error, "\"colour\" is not four numbers");
            d.colour[i] = colour[i].asUInt();
        }
    }
    return true;
}

// Returns a reference, so the empty list must be static: a local one would be gone before the
// caller's loop runs. A value of the wrong type clears ok and also gives the empty list, so the
// caller carries on and has to test ok afterwards.
const Json::Value& arrayOf(const Json::Value& root, const char* key, bool& ok, std::string* error) {
    static const Json::Value empty(Json::arrayValue);
    const Json::Value& v = root[key];
    if (v.isNull()) return empty;
    if (!v.isArray()) {
        ok = fail(error, std::string("\"") + key + "\" is not a list");
        return empty;
    }
    return v;
}

std::string withoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

// Returns the raw value of the first parameter with exactly this name, without percent-decoding:
// for a/b?x=1&y=2 and the name y, it is 2. An absent parameter and an empty one both give an empty
// text.
std::string queryParameter(const std::string& url, const std::string& name) {
    const size_t q = url.find('?');
    if (q == std::string::npos) return std::string();
    std::istringstream in(url.substr(q + 1));
    std::string pair;
    while (std::getline(in, pair, '&')) {
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.compare(0, eq, name) == 0) return pair.substr(eq + 1);
    }
    return std::string();
}

}  // namespace

// The DVSs must be read before the cameras, which are checked against them. out is written only at
// the end, so after a failure the caller still has its old World. Duplicate ids are accepted, and
// lookups then give the first.
bool World::parse(const std::string& text, World& out, std::string* error) {
    Json::CharReaderBuilder builder;
    // Comments in the text are still accepted; this only keeps jsoncpp from storing them with the
    // values.
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string jsonError;
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &jsonError))
        return fail(error, "not JSON: " + jsonError);
    if (!root.isObject()) return fail(error, "the world is not a JSON object");
    World w;
    bool ok = true;
    for (const Json::Value& o : arrayOf(root, "organizations", ok, error)) {
        if (!o.isObject()) return fail(error, "an organisation is not an object");
        Organization org;
        // The default code is the position in the list, counted from 1: the third organisation
        // gets 3 unless the JSON gives it another code.
        org.code = static_cast<uint32_t>(w.organizations.size() + 1);
        if (!readString(o, "id", org.id, error, true) || !readString(o, "name", org.name, error, false) ||
            !readString(o, "parent", org.parent, error, false) || !readUint(o, "code", org.code, error, false))
            return false;
        w.organizations.push_back(org);
    }
    for (const Json::Value& o : arrayOf(root, "dvss", ok, error)) {
        if (!o.isObject()) return fail(error, "a DVS is not an object");
        Dvs d;
        if (!readUint(o, "id", d.id, error, true) || !readString(o, "name", d.name, error, false) ||
            !readString(o, "organization", d.organization, error, false) ||
            !readString(o, "address", d.address, error, false) || !readDvsDetails(o, d, error) ||
            !readDvsLog(o, d, error))
            return false;
        w.dvss.push_back(d);
    }
    for (const Json::Value& o : arrayOf(root, "cameras", ok, error)) {
        if (!o.isObject()) return fail(error, "a camera is not an object");
        Camera c;
        if (!readUint(o, "id", c.id, error, true) || !readUint(o, "dvs", c.dvs, error, false) ||
            !readString(o, "name", c.name, error, false) || !readString(o, "url", c.url, error, true) ||
            !readUint(o, "index", c.index, error, false) || !readUint(o, "type", c.type, error, false) ||
            !readBool(o, "enable", c.enable, error) || !readBool(o, "exists", c.exists, error))
            return false;
        // An index of 0 is replaced by one more than the number of earlier cameras with the same
        // dvs, so the third gets 3. Earlier cameras are counted whatever their own index: after a
        // single camera with index 5, the next gets 2.
        if (c.index == 0) {
            c.index = 1;
            for (const Camera& other : w.cameras) c.index += other.dvs == c.dvs ? 1 : 0;
        }
        // A dvs of 0 means that the camera belongs to no DVS, so it is not looked up.
        if (c.dvs != 0) {
            bool known = false;
            for (const Dvs& d : w.dvss) known = known || d.id == c.dvs;
            if (!known) return fail(error, "camera " + std::to_string(c.id) + " names an unknown DVS");
        }
        w.cameras.push_back(c);
    }
    for (const Json::Value& o : arrayOf(root, "records", ok, error)) {
        if (!o.isObject()) return fail(error, "a record is not an object");
        Record r;
        // The defaults describe two seconds of video: 50 frames at 25 per second.
        uint32_t frames = 50, frameRate = 25;
        if (!readUint(o, "camera", r.camera, error, true) || !readString(o, "start", r.start, error, false) ||
            !readString(o, "stop", r.stop, error, false) || !readUint(o, "frames", frames, error, false) ||
            !readUint(o, "frameRate", frameRate, error, false) || !readRecordFile(o, r, error))
            return false;
        // Both numbers are read as unsigned and checked before the casts below, so they fit an int
        // and neither can be 0.
        if (frames == 0 || frames > 100000) return fail(error, "a record's frame count is out of range");
        if (frameRate == 0 || frameRate > 60) return fail(error, "a record's frame rate is out of range");
        r.frames = static_cast<int>(frames);
        r.frameRate = static_cast<int>(frameRate);
        w.records.push_back(r);
    }
    for (const Json::Value& o : arrayOf(root, "users", ok, error)) {
        if (!o.isObject()) return fail(error, "a user is not an object");
        User u;
        if (!readString(o, "name", u.name, error, true) || !readString(o, "password", u.password, error, false) ||
            !readString(o, "token", u.token, error, false) ||
            !readString(o, "organization", u.organization, error, false))
            return false;
        w.users.push_back(u);
    }
    for (const Json::Value& o : arrayOf(root, "decoders", ok, error)) {
        if (!o.isObject()) return fail(error, "a decoder is not an object");
        Decoder d;
        if (!readUint(o, "id", d.id, error, true) || !readString(o, "name", d.name, error, false) ||
            !readString(o, "type", d.type, error, true) || !readString(o, "version", d.version, error, true) ||
            !readString(o, "sha1", d.sha1, error, false))
            return false;
        const Json::Value& codecs = o["codecs"];
        if (!codecs.isNull()) {
            if (!codecs.isArray()) return fail(error, "a decoder's codecs is not a list");
            for (const Json::Value& c : codecs) {
                if (!c.isUInt()) return fail(error, "a codec is not an unsigned number");
                d.codecs.push_back(c.asUInt());
            }
        }
        w.decoders.push_back(d);
    }
    for (const Json::Value& o : arrayOf(root, "servers", ok, error)) {
        if (!o.isObject()) return fail(error, "a server is not an object");
        Server srv;
        if (!readString(o, "address", srv.address, error, true) || !readUint(o, "port", srv.port, error, false) ||
            !readString(o, "type", srv.type, error, false))
            return false;
        w.servers.push_back(srv);
    }
    if (!readUint(root, "centre", w.centre, error, false) || !readString(root, "platform", w.platform, error, false))
        return false;
    // arrayOf() cannot end the parse itself, so a section of the wrong type becomes a failure
    // here. If a later section is refused before this point, error holds that later message
    // instead.
    if (!ok) return false;
    out = std::move(w);
    return true;
}

bool World::load(const std::string& path, World& out, std::string* error) {
    // Binary mode keeps the bytes as they are in the file. An empty file opens normally and then
    // fails in parse() as not JSON.
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(error, "cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), out, error);
}

const World::User* World::findUser(const std::string& name) const {
    for (const User& u : users)
        if (u.name == name) return &u;
    return nullptr;
}

const World::User* World::findUserByToken(const std::string& token) const {
    // Without this test an empty token would match the first user whose token is empty.
    if (token.empty()) return nullptr;
    for (const User& u : users)
        if (u.token == token) return &u;
    return nullptr;
}

// The url is compared without its query part, so a camera's own url must hold no '?' or it is
// never found.
const World::Camera* World::findCamera(const std::string& url) const {
    const std::string base = withoutQuery(url);
    for (const Camera& c : cameras)
        if (c.url == base) return &c;
    return nullptr;
}

std::string World::Record::file() const {
    // The fallback name joins camera and start: camera 7 with start S gives 7_S.rec. Two unnamed
    // records of one camera with the same start share a name, and findRecord() then returns the
    // first.
    return fileName.empty() ? std::to_string(camera) + "_" + start + ".rec" : fileName;
}

// A file name in the url decides alone: if no record has it, the result is null and the times are
// not tried. The search by camera and time runs only when the name is absent, empty or cannot be
// decoded.
const World::Record* World::findRecord(const std::string& url) const {
    std::string file;
    if (Ostrel::Base::URLEncoding::decode(queryParameter(url, "filename"), file) && !file.empty()) {
        for (const Record& r : records)
            if (r.file() == file) return &r;
        return nullptr;
    }
    const Camera* camera = findCamera(url);
    if (!camera) return nullptr;
    const std::string start = queryParameter(url, "starttime");
    const std::string stop = queryParameter(url, "stoptime");
    // A record must cover the whole requested span: one from 0800 to 0900 matches 0810 to 0850 but
    // not 0850 to 0910. If either time is missing, the camera's first record is returned.
    for (const Record& r : records) {
        if (r.camera != camera->id) continue;
        // The texts have a fixed width, so they compare as times.
        if (start.empty() || stop.empty() || (r.start <= start && stop <= r.stop)) return &r;
    }
    return nullptr;
}

const World::Dvs* World::findDvs(uint32_t id) const {
    for (const Dvs& d : dvss)
        if (d.id == id) return &d;
    return nullptr;
}

const World::Dvs* World::findDvsOfUrl(const std::string& url) const {
    const size_t at = url.find("dvsid=");
    if (at == std::string::npos) return nullptr;
    // The 6 is the length of "dvsid=". strtoul() would also take leading spaces or a sign, so the
    // first character must be a digit. Reading stops at the first non-digit, so dvsid=12&x=1 gives
    // 12.
    const char* digits = url.c_str() + at + 6;
    if (*digits < '0' || *digits > '9') return nullptr;
    char* end = nullptr;
    const unsigned long id = std::strtoul(digits, &end, 10);
    // The range test comes before the cast, which would otherwise wrap a larger number to another
    // DVS's id: with a 64-bit unsigned long, 4294967297 would become 1.
    return id > 0xFFFFFFFFul ? nullptr : findDvs(static_cast<uint32_t>(id));
}

}  // namespace testbed
