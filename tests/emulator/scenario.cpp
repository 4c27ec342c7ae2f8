#include "emulator/scenario.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>

#include "common/bytes.hpp"
#include "common/text.hpp"
#include "emulator/bus.hpp"

namespace tonvexa::emu {

namespace {

[[noreturn]] void bad(const std::string& where, const std::string& what) {
    throw std::runtime_error(where + ": " + what);
}

// One JSON object of the scenario: members are taken one by one, and
// `finish` refuses any member nobody took (a misspelt name would otherwise
// be ignored silently).
class Object {
public:
    Object(const Json& json, std::string where) : json_(json), where_(std::move(where)) {
        if (!json_.is_object()) bad(where_, "expected an object");
    }

    const std::string& where() const { return where_; }
    std::string at(const std::string& key) const { return where_.empty() ? key : where_ + "." + key; }

    const Json* get(const std::string& key) {
        taken_.insert(key);
        auto it = json_.find(key);
        return it == json_.end() ? nullptr : &*it;
    }
    bool has(const std::string& key) const { return json_.contains(key); }

    // An integer: a JSON number or a text "0x..." / decimal.
    template <class T>
    std::optional<T> integer(const std::string& key, long long min, long long max) {
        const Json* v = get(key);
        if (v == nullptr) return std::nullopt;
        return integer_of<T>(*v, at(key), min, max);
    }

    template <class T>
    static T integer_of(const Json& v, const std::string& where, long long min, long long max) {
        long long n = 0;
        if (v.is_number_integer()) {
            n = v.get<long long>();
        } else if (v.is_string()) {
            const std::string s = v.get<std::string>();
            errno = 0;
            char* end = nullptr;
            n = std::strtoll(s.c_str(), &end, 0);
            if (s.empty() || *end != '\0' || errno != 0) bad(where, "expected an integer");
        } else {
            bad(where, "expected an integer");
        }
        if (n < min || n > max) bad(where, format("{} is out of range {}..{}", n, min, max));
        return static_cast<T>(n);
    }

    std::optional<bool> boolean(const std::string& key) {
        const Json* v = get(key);
        if (v == nullptr) return std::nullopt;
        if (!v->is_boolean()) bad(at(key), "expected true or false");
        return v->get<bool>();
    }

    std::optional<std::string> text(const std::string& key) {
        const Json* v = get(key);
        if (v == nullptr) return std::nullopt;
        if (!v->is_string()) bad(at(key), "expected a text");
        return v->get<std::string>();
    }

    std::optional<Millis> millis(const std::string& key) {
        if (auto n = integer<long long>(key, 0, 24LL * 3600 * 1000)) return Millis(*n);
        return std::nullopt;
    }

    std::optional<Bytes> bytes(const std::string& key) {
        const Json* v = get(key);
        if (v == nullptr) return std::nullopt;
        return bytes_of(*v, at(key));
    }

    static Bytes bytes_of(const Json& v, const std::string& where) {
        Bytes out;
        if (v.is_array()) {
            for (std::size_t i = 0; i < v.size(); ++i) {
                out.push_back(integer_of<std::uint8_t>(v[i], format("{}[{}]", where, i), 0, 255));
            }
            return out;
        }
        if (!v.is_string()) bad(where, "expected hex text or an array of bytes");
        std::string digits;
        for (char c : v.get<std::string>()) {
            if (c == ' ' || c == ':' || c == '-') continue;
            if (!std::isxdigit(static_cast<unsigned char>(c))) bad(where, "expected hex digits");
            digits.push_back(c);
        }
        if (digits.size() % 2 != 0) bad(where, "odd number of hex digits");
        for (std::size_t i = 0; i < digits.size(); i += 2) {
            out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        }
        return out;
    }

    // A text that may be null: absent -> keep, null -> none, text -> it.
    void optional_text(const std::string& key, std::optional<std::string>& target) {
        const Json* v = get(key);
        if (v == nullptr) return;
        if (v->is_null()) {
            target.reset();
        } else if (v->is_string()) {
            target = v->get<std::string>();
        } else {
            bad(at(key), "expected a text or null");
        }
    }

    const Json* array(const std::string& key) {
        const Json* v = get(key);
        if (v != nullptr && !v->is_array()) bad(at(key), "expected an array");
        return v;
    }

    void finish() const {
        for (auto it = json_.begin(); it != json_.end(); ++it) {
            if (taken_.count(it.key()) == 0) bad(at(it.key()), "unknown member");
        }
    }

private:
    const Json& json_;
    std::string where_;
    std::set<std::string> taken_;
};

template <class F>
void each(Object& o, const std::string& key, F f) {
    if (const Json* a = o.array(key)) {
        for (std::size_t i = 0; i < a->size(); ++i) f((*a)[i], format("{}[{}]", o.at(key), i));
    }
}

// The default descriptor grown to `length` bytes with Usage items inside
// its collection (a descriptor longer than a reader's buffer).
Bytes grown_descriptor(std::size_t length, const std::string& where) {
    Bytes d = default_report_descriptor();
    if (length == d.size()) return d;
    if (length < d.size() + 2) bad(where, format("a grown descriptor has at least {} bytes", d.size() + 2));
    Bytes fill;
    std::size_t room = length - d.size();
    while (room > 0) {
        if (room == 3 || room == 5) {
            fill.insert(fill.end(), {0x0A, 0x01, 0x00});  // Usage (1), two-byte form
            room -= 3;
        } else {
            fill.insert(fill.end(), {0x09, 0x01});  // Usage (1)
            room -= 2;
        }
    }
    d.insert(d.end() - 1, fill.begin(), fill.end());  // before End Collection
    return d;
}

void read_report_descriptor(Object& o, DeviceConfig& c) {
    const Json* v = o.get("report_descriptor");
    if (v == nullptr) return;
    if (v->is_object()) {
        Object g(*v, o.at("report_descriptor"));
        const auto length = g.integer<std::size_t>("length", 0, 65535);
        g.finish();
        if (!length) bad(g.where(), "expected a length");
        c.report_descriptor = grown_descriptor(*length, g.where());
        return;
    }
    c.report_descriptor = Object::bytes_of(*v, o.at("report_descriptor"));
}

int errno_named(const Json& v, const std::string& where) {
    if (v.is_null()) return 0;
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (s == "EACCES") return EACCES;
        if (s == "EPERM") return EPERM;
        if (s == "ENOENT") return ENOENT;
        if (s == "EBUSY") return EBUSY;
        if (s == "ENODEV") return ENODEV;
        if (s == "EIO") return EIO;
    }
    return Object::integer_of<int>(v, where, 0, 4095);
}

Fault read_fault(const Json& json, const std::string& where) {
    Object o(json, where);
    Fault f;
    if (auto k = o.text("kind")) {
        auto kind = parse_transfer_kind(*k);
        if (!kind) bad(o.at("kind"), "unknown transfer kind \"" + *k + "\"");
        f.kind = *kind;
    }
    if (auto t = o.text("tag")) f.tag = *t;
    if (auto n = o.integer<std::size_t>("index", 0, 1LL << 40)) f.index = *n;
    if (auto n = o.integer<std::size_t>("count", 0, 1LL << 40)) f.count = *n;
    if (auto a = o.text("action")) {
        auto action = parse_fault_action(*a);
        if (!action) bad(o.at("action"), "unknown fault action \"" + *a + "\"");
        f.action = *action;
    } else {
        bad(o.at("action"), "missing");
    }
    if (auto d = o.millis("delay_ms")) f.delay = *d;
    if (auto n = o.integer<std::size_t>("length", 0, 65535)) f.length = *n;
    o.finish();
    return f;
}

void read_interfaces(Object& o, DeviceConfig& c) {
    if (!o.has("interfaces")) {
        o.get("interfaces");
        return;
    }
    c.interfaces.clear();
    each(o, "interfaces", [&](const Json& j, const std::string& where) {
        Object i(j, where);
        InterfaceConfig ic;
        if (auto n = i.integer<std::uint8_t>("number", 0, 255)) ic.number = *n;
        if (auto n = i.integer<std::uint8_t>("alternate", 0, 255)) ic.alternate = *n;
        if (auto n = i.integer<std::uint8_t>("class", 0, 255)) ic.cls = *n;
        if (auto n = i.integer<std::uint8_t>("subclass", 0, 255)) ic.subclass = *n;
        if (auto n = i.integer<std::uint8_t>("protocol", 0, 255)) ic.protocol = *n;
        if (auto n = i.integer<std::uint8_t>("endpoints", 0, 2)) ic.endpoints = *n;
        i.finish();
        c.interfaces.push_back(ic);
    });
}

// The members every kind of device has.
void read_common(Object& o, DeviceConfig& c) {
    if (auto n = o.integer<std::uint16_t>("vendor_id", 0, 0xFFFF)) c.vendor_id = *n;
    if (auto n = o.integer<std::uint16_t>("product_id", 0, 0xFFFF)) c.product_id = *n;
    if (auto n = o.integer<std::uint16_t>("bcd_device", 0, 0xFFFF)) c.bcd_device = *n;
    o.optional_text("manufacturer", c.manufacturer);
    o.optional_text("product", c.product);
    o.optional_text("serial", c.serial);
    if (auto b = o.boolean("strings_unreadable")) c.strings_unreadable = *b;
    read_interfaces(o, c);
    read_report_descriptor(o, c);
    if (auto b = o.boolean("kernel_driver")) c.kernel_driver = *b;
    if (const Json* v = o.get("open_error")) c.open_errno = errno_named(*v, o.at("open_error"));
    if (auto b = o.boolean("claim_busy")) c.claim_busy = *b;
    if (auto b = o.boolean("hidraw")) c.hidraw = *b;
    if (auto d = o.millis("hidraw_timeout_ms")) c.hidraw_timeout = *d;
    each(o, "faults", [&](const Json& j, const std::string& where) { c.faults.push_back(read_fault(j, where)); });
}

void read_boot_loader(Object& o, BootLoaderConfig& b) {
    read_common(o, b);
    each(o, "flags", [&](const Json& j, const std::string& where) {
        const Bytes f = Object::bytes_of(j, where);
        if (f.size() != 4) bad(where, "expected 4 flag bytes");
        b.flags.push_back({f[0], f[1], f[2], f[3]});
    });
    if (auto n = o.integer<std::size_t>("flag_reply_length", 0, 4096)) b.flag_reply_length = *n;
    each(o, "ack_faults", [&](const Json& j, const std::string& where) {
        Object a(j, where);
        AckFault f;
        if (auto s = a.text("section")) f.section = *s;
        if (auto n = a.integer<std::size_t>("chunk", 0, 1 << 30)) f.chunk = *n;
        if (auto n = a.integer<std::uint8_t>("value", 0, 255)) f.value = *n;
        if (auto n = a.integer<std::size_t>("length", 0, 4096)) f.length = *n;
        a.finish();
        b.ack_faults.push_back(f);
    });
    if (const Json* v = o.get("erase_time_ms"); v != nullptr && !v->is_null()) {
        b.erase_time = Millis(Object::integer_of<long long>(*v, o.at("erase_time_ms"), 0, 600000));
    }
    if (auto d = o.millis("code_erase_ms")) b.code_erase = *d;
    if (auto v = o.boolean("reboot_after_upinfo")) b.reboot_after_upinfo = *v;
    if (auto d = o.millis("reboot_delay_ms")) b.reboot_delay = *d;
    if (const Json* v = o.get("controller_returns_ms"); v != nullptr && !v->is_null()) {
        b.controller_returns = Millis(Object::integer_of<long long>(*v, o.at("controller_returns_ms"), 0, 600000));
    }
}

std::array<std::uint32_t, 7> read_levels(const Json& v, const std::string& where, bool db) {
    if (!v.is_array() || v.size() != 7) bad(where, "expected 7 numbers");
    std::array<std::uint32_t, 7> out{};
    for (std::size_t i = 0; i < 7; ++i) {
        const std::string at = format("{}[{}]", where, i);
        if (db) {
            if (v[i].is_null()) continue;
            if (!v[i].is_number()) bad(at, "expected a number of dB or null");
            out[i] = level_word_of_db(v[i].get<double>());
        } else {
            out[i] = Object::integer_of<std::uint32_t>(v[i], at, 0, 0xFFFFFFFFLL);
        }
    }
    return out;
}

// levels / levels_db / gate / reply_length / header of a monitor object.
void read_monitor_change(Object& o, MonitorChange& m) {
    const Json* words = o.get("levels");
    const Json* dbs = o.get("levels_db");
    if (words != nullptr && dbs != nullptr) bad(o.at("levels_db"), "give levels or levels_db, not both");
    if (words != nullptr) m.levels = read_levels(*words, o.at("levels"), false);
    if (dbs != nullptr) m.levels = read_levels(*dbs, o.at("levels_db"), true);
    if (auto g = o.integer<std::int32_t>("gate", INT32_MIN, INT32_MAX)) m.gate = *g;
    if (auto n = o.integer<std::size_t>("reply_length", 0, 4096)) m.reply_length = *n;
    if (auto h = o.bytes("header")) {
        if (h->size() != 3) bad(o.at("header"), "expected 3 bytes");
        m.header = std::array<std::uint8_t, 3>{(*h)[0], (*h)[1], (*h)[2]};
    }
}

void read_monitor(Object& device, DeviceSpec& spec) {
    const Json* v = device.get("monitor");
    if (v == nullptr) return;
    Object o(*v, device.at("monitor"));
    MonitorChange start;
    read_monitor_change(o, start);
    start.apply(spec.controller.monitor);
    each(o, "steps", [&](const Json& j, const std::string& where) {
        Object s(j, where);
        MonitorChange m;
        if (auto d = s.millis("after_ms")) m.after = *d;
        read_monitor_change(s, m);
        s.finish();
        spec.level_steps.push_back(m);
    });
    if (auto r = o.boolean("repeat")) spec.repeat_steps = *r;
    if (spec.repeat_steps && !spec.level_steps.empty()) {
        Millis total{0};
        for (const MonitorChange& m : spec.level_steps) total += m.after;
        if (total < Millis(10)) bad(o.at("repeat"), "repeated steps need at least 10 ms in all");
    }
    each(o, "on_signal", [&](const Json& j, const std::string& where) {
        Object s(j, where);
        MonitorChange m;
        read_monitor_change(s, m);
        s.finish();
        spec.on_signal.push_back(m);
    });
    o.finish();
}

Reappear read_reappear(const std::string& s, const std::string& where) {
    if (s == "new_address") return Reappear::NewAddress;
    if (s == "same_address") return Reappear::SameAddress;
    if (s == "never") return Reappear::Never;
    bad(where, "expected \"new_address\", \"same_address\" or \"never\"");
}

void read_reset(Object& device, ResetConfig& r) {
    const Json* v = device.get("reset");
    if (v == nullptr) return;
    Object o(*v, device.at("reset"));
    if (auto b = o.boolean("respond")) r.respond = *b;
    if (auto b = o.boolean("ack")) r.ack = *b;
    if (auto d = o.millis("leave_after_ms")) r.leave_after = *d;
    if (auto d = o.millis("appear_after_ms")) r.appear_after = *d;
    if (auto s = o.text("reappear")) r.reappear = read_reappear(*s, o.at("reappear"));
    if (auto a = o.integer<std::uint8_t>("address", 1, 127)) r.address = *a;
    if (const Json* b = o.get("boot_loader")) {
        Object bo(*b, o.at("boot_loader"));
        BootLoaderConfig config;
        read_boot_loader(bo, config);
        bo.finish();
        r.boot = std::make_shared<const BootLoaderConfig>(std::move(config));
    }
    o.finish();
}

DeviceSpec read_device(const Json& json, const std::string& where, std::size_t index) {
    Object o(json, where);
    DeviceSpec spec;
    spec.id = o.text("id").value_or(format("dev{}", index));
    const std::string kind = o.text("kind").value_or("controller");
    if (kind == "controller") {
        spec.kind = DeviceSpec::Kind::Controller;
    } else if (kind == "boot_loader") {
        spec.kind = DeviceSpec::Kind::BootLoader;
    } else if (kind == "unrelated") {
        spec.kind = DeviceSpec::Kind::Unrelated;
        spec.controller = unrelated_device_config();
    } else {
        bad(o.at("kind"), "expected \"controller\", \"boot_loader\" or \"unrelated\"");
    }
    if (auto b = o.integer<std::uint8_t>("bus", 1, 255)) spec.where.bus = *b;
    if (auto a = o.integer<std::uint8_t>("address", 0, 127)) spec.where.address = *a;
    if (auto p = o.boolean("present")) spec.present = *p;
    if (spec.kind == DeviceSpec::Kind::BootLoader) {
        read_boot_loader(o, spec.boot);
    } else {
        read_common(o, spec.controller);
        if (auto r = o.bytes("feature_report")) spec.controller.feature_report = *r;
        if (auto r = o.bytes("input_report")) spec.controller.input_report = *r;
        read_monitor(o, spec);
        read_reset(o, spec.controller.reset);
    }
    o.finish();
    return spec;
}

std::string hex_plain(ByteView data) {
    std::string h = hex_text(data);
    std::erase(h, ' ');
    return h;
}

std::string status_name(Reply::Status s) {
    switch (s) {
        case Reply::Status::Ok: return "ok";
        case Reply::Status::Stall: return "stall";
        case Reply::Status::NoAnswer: return "no_answer";
        case Reply::Status::Gone: return "gone";
    }
    return "ok";
}

}  // namespace

void MonitorChange::apply(MonitorConfig& monitor) const {
    if (levels) monitor.words.levels = *levels;
    if (gate) monitor.words.gate = *gate;
    if (reply_length) monitor.reply_length = *reply_length;
    if (header) monitor.header = *header;
}

std::uint32_t level_word_of_db(double db) {
    if (!std::isfinite(db)) return db > 0 ? 0xFFFFFFFFu : 0;
    const double word = std::round(8388607.0 * std::pow(10.0, db / 20.0));
    if (word <= 0) return 0;
    if (word >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(word);
}

Scenario parse_scenario(const Json& json) {
    Object o(json, "");
    Scenario s;
    each(o, "devices", [&](const Json& j, const std::string& where) {
        s.devices.push_back(read_device(j, where, s.devices.size()));
    });
    std::set<std::string> ids;
    for (const DeviceSpec& d : s.devices) {
        if (!ids.insert(d.id).second) bad("devices", "two devices named \"" + d.id + "\"");
    }
    each(o, "steps", [&](const Json& j, const std::string& where) {
        Object st(j, where);
        BusStep step;
        if (auto d = st.millis("at_ms")) step.at = *d;
        auto plug = st.text("plug");
        auto unplug = st.text("unplug");
        if (plug.has_value() == unplug.has_value()) bad(where, "expected one of plug or unplug");
        step.action = plug ? BusStep::Action::Plug : BusStep::Action::Unplug;
        step.device = plug ? *plug : *unplug;
        if (ids.count(step.device) == 0) bad(where, "no device named \"" + step.device + "\"");
        st.finish();
        s.steps.push_back(step);
    });
    if (auto f = o.text("flash_dump")) s.flash_dump = *f;
    if (auto f = o.text("record")) s.record = *f;
    if (auto t = o.millis("timeout_ms")) s.timeout = *t;
    o.finish();
    return s;
}

Scenario load_scenario(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error(file.string() + ": cannot read: " + std::strerror(errno));
    Json json;
    try {
        json = Json::parse(in);
    } catch (const Json::exception& e) {
        throw std::runtime_error(file.string() + ": not JSON: " + e.what());
    }
    try {
        return parse_scenario(json);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(file.string() + ": " + e.what());
    }
}

Json boot_loader_json(const BootLoaderState& st) {
    Json out = Json::object();
    Json frames = Json::array();
    for (const FrameRecord& f : st.frames) frames.push_back(Json{{"tag", f.tag}, {"hex", hex_plain(f.bytes)}});
    out["frames"] = std::move(frames);
    Json counts = Json::object();
    for (const auto& [tag, n] : st.frame_counts) counts[tag] = n;
    out["frame_counts"] = std::move(counts);
    Json sections = Json::array();
    for (const SectionRecord& s : st.sections) {
        Json j = Json::object();
        j["label"] = s.label;
        j["tag"] = s.tag;
        j["size"] = json_optional(s.size);
        j["address"] = json_optional(s.address);
        j["chunks"] = s.chunks.size();
        j["partial_reports"] = s.partial_reports;
        j["acks"] = s.acks;
        j["header"] = hex_plain(s.header);
        j["flash"] = hex_plain(s.flash());
        sections.push_back(std::move(j));
    }
    out["sections"] = std::move(sections);
    Json flash = Json::object();
    for (const auto& [label, bytes] : st.flash) flash[label] = hex_plain(bytes);
    out["flash"] = std::move(flash);
    out["flag_queries"] = st.flag_queries;
    out["transfers_during_erase"] = st.transfers_during_erase;
    out["stray_reports"] = st.stray_reports;
    out["finished"] = st.finished;
    return out;
}

Json device_record_json(const Device& d, const std::optional<Location>& where) {
    Json out = Json::object();
    out["vendor_id"] = d.vendor_id();
    out["product_id"] = d.product_id();
    if (where) {
        out["bus"] = where->bus;
        out["address"] = where->address;
    } else {
        out["bus"] = nullptr;
        out["address"] = nullptr;
    }
    out["present"] = d.present();
    const Device::Stats st = d.stats();
    Json stats = Json::object();
    stats["opens"] = st.opens;
    stats["closes"] = st.closes;
    std::size_t claims = 0;
    std::size_t releases = 0;
    for (const auto& [i, n] : st.claims) claims += n;
    for (const auto& [i, n] : st.releases) releases += n;
    stats["claims"] = claims;
    stats["releases"] = releases;
    stats["detaches"] = st.detaches;
    stats["attaches"] = st.attaches;
    out["stats"] = std::move(stats);
    Json transfers = Json::array();
    for (const TransferRecord& t : d.transfers()) {
        Json j = Json::object();
        j["kind"] = std::string(transfer_kind_name(t.kind));
        j["request_type"] = t.setup.request_type;
        j["request"] = t.setup.request;
        j["value"] = t.setup.value;
        j["index"] = t.setup.index;
        j["length"] = t.setup.length;
        j["out"] = hex_plain(t.out);
        j["in"] = hex_plain(t.in);
        j["status"] = status_name(t.status);
        if (!t.tag.empty()) j["tag"] = t.tag;
        transfers.push_back(std::move(j));
    }
    out["transfers"] = std::move(transfers);
    return out;
}

}  // namespace tonvexa::emu
