/*
 * Loads config.json over built-in defaults, checks the result and writes it back. Load fills in
 * the defaults, decodeFile overlays what the file holds, and the checks for port, media roots,
 * player and Ollama address follow. Each section is described once by a table of keys and member
 * pointers that reading and writing share. Keys that match nothing are kept in unknownKeys and
 * written out again, so a load followed by a save does not lose them. Save calls are serialised by
 * one mutex.
 */
#include "config/config.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <sys/stat.h>
#include <thread>
#include <variant>

#include "applog/applog.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/process.h"
#include "platform/text.h"

namespace mavlet::config {

using json = nlohmann::ordered_json;

namespace {

// One key of a section: its JSON name and the member it maps to.
template <typename S>
struct Field {
    const char* key;
    // The variant records which of four types the member has. readSection and writeSection branch
    // on that type, so a further type needs a branch in both.
    std::variant<double S::*, int64_t S::*, std::string S::*, std::vector<std::string> S::*> member;
};

template <typename S>
using Fields = std::vector<Field<S>>;

// The list is built at the first call and then shared, which C++ makes thread-safe for a local
// static. Its order is the order of the keys in the saved file. A member missing from the list is
// neither read nor written; its key in the file would be carried along as unknown. The same holds
// for the lists below.
const Fields<AIThresholds>& aiFields() {
    using S = AIThresholds;
    static const Fields<S> f = {{"scene_change_threshold", &S::scene_change_threshold},
                                {"scene_frame_interval", &S::scene_frame_interval},
                                {"scene_max_changes", &S::scene_max_changes},
                                {"semantic_dup_threshold", &S::semantic_dup_threshold},
                                {"ollama_tag_confidence", &S::ollama_tag_confidence},
                                {"whisper_lang_primary", &S::whisper_lang_primary},
                                {"whisper_lang_secondary", &S::whisper_lang_secondary},
                                {"face_confidence", &S::face_confidence},
                                {"nsfw_explicit", &S::nsfw_explicit},
                                {"nsfw_suggestive", &S::nsfw_suggestive},
                                {"nsfw_safe", &S::nsfw_safe},
                                {"model_download_base", &S::model_download_base}};
    return f;
}

const Fields<VideoProcessing>& videoFields() {
    using S = VideoProcessing;
    static const Fields<S> f = {{"thumb_scale", &S::thumb_scale},
                                {"preview_duration", &S::preview_duration},
                                {"preview_crf", &S::preview_crf},
                                {"preview_preset", &S::preview_preset},
                                {"trick_tile_w", &S::trick_tile_w},
                                {"trick_tile_h", &S::trick_tile_h},
                                {"trick_cols", &S::trick_cols},
                                {"trick_max_frames", &S::trick_max_frames},
                                {"trick_jpeg", &S::trick_jpeg},
                                {"trick_interval", &S::trick_interval},
                                {"facescan_interval", &S::facescan_interval}};
    return f;
}

const Fields<Timeouts>& timeoutFields() {
    using S = Timeouts;
    static const Fields<S> f = {{"ollama_seconds", &S::ollama_seconds},
                                {"http_read", &S::http_read},
                                {"http_write", &S::http_write},
                                {"http_idle", &S::http_idle},
                                {"shutdown_grace", &S::shutdown_grace},
                                {"auto_shutdown_idle", &S::auto_shutdown_idle},
                                {"magic_link_minutes", &S::magic_link_minutes},
                                {"session_hours", &S::session_hours},
                                {"auth_cookie_hours", &S::auth_cookie_hours},
                                {"heartbeat_interval", &S::heartbeat_interval}};
    return f;
}

const Fields<DBTuning>& dbFields() {
    using S = DBTuning;
    static const Fields<S> f = {{"cache_size_mb", &S::cache_size_mb},
                                {"mmap_size_mb", &S::mmap_size_mb},
                                {"max_open_conns", &S::max_open_conns},
                                {"max_idle_conns", &S::max_idle_conns},
                                {"busy_timeout_ms", &S::busy_timeout_ms}};
    return f;
}

const Fields<Concurrency>& concurrencyFields() {
    using S = Concurrency;
    static const Fields<S> f = {{"heavy_ops", &S::heavy_ops},
                                {"ai_job_queue", &S::ai_job_queue},
                                {"inference_port", &S::inference_port},
                                {"backup_retain", &S::backup_retain},
                                {"max_connections", &S::max_connections}};
    return f;
}

// Both members are string lists, which readList checks item by item; one wrong item rejects the
// whole file.
const Fields<MediaExtensions>& extensionFields() {
    using S = MediaExtensions;
    static const Fields<S> f = {{"extra_video", &S::extra_video}, {"extra_photo", &S::extra_photo}};
    return f;
}

const Fields<Retention>& retentionFields() {
    using S = Retention;
    static const Fields<S> f = {{"trash_days", &S::trash_days},
                                {"play_history_days", &S::play_history_days},
                                {"audit_log_days", &S::audit_log_days},
                                {"embedding_days", &S::embedding_days}};
    return f;
}

const Fields<Fixity>& fixityFields() {
    using S = Fixity;
    static const Fields<S> f = {{"interval_days", &S::interval_days}, {"batch_limit", &S::batch_limit}};
    return f;
}

const Fields<APILimits>& limitFields() {
    using S = APILimits;
    static const Fields<S> f = {{"default_page_size", &S::default_page_size},
                                {"max_page_size", &S::max_page_size},
                                {"batch_max_items", &S::batch_max_items}};
    return f;
}

Error typeError(const std::string& key, const char* want) {
    return Error("json: cannot unmarshal into field " + key + " of type " + want, EINVAL);
}

// Accepts a number with a fraction or exponent when its value is whole: 8.0 reads as 8 and 1e3 as
// 1000, while 8.5 is a type error.
Result<int64_t> readInt(const json& v, const std::string& key) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        // Range first: converting a double outside int64 is undefined.
        const double d = v.get<double>();
        constexpr double kLimit = 9223372036854775808.0;  // 2^63
        // The upper bound is excluded because 2^63 itself does not fit an int64, whereas -2^63
        // does.
        if (d >= -kLimit && d < kLimit && d == std::trunc(d)) return static_cast<int64_t>(d);
    }
    return typeError(key, "int64");
}

Result<std::string> readText(const json& v, const std::string& key) {
    if (v.is_string()) return v.get<std::string>();
    return typeError(key, "string");
}

Result<std::vector<std::string>> readList(const json& v, const std::string& key) {
    std::vector<std::string> out;
    // null reads as an empty list, the counterpart of ToJSONText, which writes empty player
    // arguments as null.
    if (v.is_null()) return out;
    if (!v.is_array()) return typeError(key, "[]string");
    for (const auto& item : v) {
        if (!item.is_string()) return typeError(key, "[]string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// Decodes a section object over the defaults; a null leaves the section as it is.
template <typename S>
Status readSection(const json& obj, const char* name, S& section, const Fields<S>& fields, json& unknown) {
    if (obj.is_null()) return OkStatus();
    if (!obj.is_object()) return typeError(name, "object");
    // Collects the keys without a field, so that they can be written back into the same section.
    json extra = json::object();
    // Members are set one after another, so an error midway leaves the earlier ones changed. Load
    // then returns the error and drops the whole Config.
    for (const auto& [key, value] : obj.items()) {
        const Field<S>* field = nullptr;
        for (const auto& f : fields) {
            if (key == f.key) field = &f;
        }
        if (!field) {
            extra[key] = value;
            continue;
        }
        // A null value leaves the member at its default, as if the key were absent.
        if (value.is_null()) continue;
        // Errors name the full path, for example "db.cache_size_mb".
        const std::string path = std::string(name) + "." + key;
        // The member pointer held by the field decides at run time which check applies, and the
        // lambda is compiled once for each type.
        Status st = std::visit(
            [&](auto member) -> Status {
                using T = std::remove_reference_t<decltype(section.*member)>;
                if constexpr (std::is_same_v<T, double>) {
                    // Whole numbers are accepted as well, so 5 is stored as 5.0.
                    if (!value.is_number()) return typeError(path, "float64");
                    section.*member = value.template get<double>();
                } else if constexpr (std::is_same_v<T, int64_t>) {
                    auto v = readInt(value, path);
                    if (!v) return v.error();
                    section.*member = *v;
                } else if constexpr (std::is_same_v<T, std::string>) {
                    auto v = readText(value, path);
                    if (!v) return v.error();
                    section.*member = *v;
                } else {
                    auto v = readList(value, path);
                    if (!v) return v.error();
                    section.*member = *v;
                }
                return OkStatus();
            },
            field->member);
        if (!st) return st;
    }
    // The section gets an entry only when something was left over; without one, ToJSONText passes
    // writeSection a null pointer.
    if (!extra.empty()) unknown[name] = extra;
    return OkStatus();
}

// Writes a section, leaving out every key that holds its zero value.
template <typename S>
json writeSection(const S& section, const Fields<S>& fields, const json* unknown) {
    // A key left out here is absent at the next load, which then keeps the member's initial value.
    json out = json::object();
    for (const auto& f : fields) {
        std::visit(
            [&](auto member) {
                const auto& v = section.*member;
                using T = std::remove_cvref_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                    if (!v.empty()) out[f.key] = v;
                } else if constexpr (std::is_same_v<T, std::string>) {
                    if (!v.empty()) out[f.key] = v;
                } else {
                    if (v != 0) out[f.key] = v;
                }
            },
            f.member);
    }
    if (unknown) {
        // These cannot overwrite a known key, because readSection puts aside only keys that match
        // no field.
        for (const auto& [k, v] : unknown->items()) out[k] = v;
    }
    return out;
}

// The host part of an address such as "http://host:port/path".
std::string hostOf(const std::string& url) {
    std::string rest = url;
    if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
    // The path is cut off before the search for "@", so that an "@" in the path or query is not
    // taken for the end of the user part.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    // An IPv6 address holds colons itself, so it is cut after the bracket instead: "[::1]:11434"
    // gives "[::1]". Without a closing bracket the result is empty, which ValidateOllamaURL does
    // not count as local.
    if (!rest.empty() && rest[0] == '[') return toLower(rest.substr(0, rest.find(']') + 1));
    return toLower(rest.substr(0, rest.find(':')));
}

// Held by Save from building the text to the end of the write.
std::mutex saveMutex;

}  // namespace

// A setting below 1 means half the hardware threads, but at least 2: 12 threads give 6 and 3 give
// 2. hardware_concurrency may return 0 when the number is unknown, which also ends at 2.
int64_t Concurrency::HeavyOps() const {
    if (heavy_ops >= 1) return heavy_ops;
    int64_t half = static_cast<int64_t>(std::thread::hardware_concurrency()) / 2;
    return half < 2 ? 2 : half;
}

// A variable rather than a function, so another lookup can be assigned before Load calls it.
// FindPlayer works the same way.
std::function<Result<std::string>()> FindAppDir = [] { return platform::ExecutableDir(); };

std::function<std::pair<std::string, std::vector<std::string>>()> FindPlayer = [] {
    // The order is the preference: the fixed VLC locations first, then mpv and celluloid on the
    // search path.
    for (const char* path : {"/usr/bin/vlc", "/snap/bin/vlc", "/usr/local/bin/vlc"}) {
        if (platform::PathExists(path)) return std::pair<std::string, std::vector<std::string>>{path, {}};
    }
    for (const char* name : {"mpv", "celluloid"}) {
        std::string found = platform::FindOnPath(name);
        if (!found.empty()) return std::pair<std::string, std::vector<std::string>>{found, {}};
    }
    // With nothing found the bare name is returned, so the player path is never empty by default.
    // Load logs it when no such file exists.
    return std::pair<std::string, std::vector<std::string>>{"vlc", {}};
};

namespace {

// Overlays the file's values on a Config that already holds the defaults, so a key that is absent
// changes nothing. The first value of a wrong type ends the decoding with an error.
Status decodeFile(Config& cfg, const std::string& text) {
    json doc;
    try {
        // The parser throws on malformed text; the exception is turned into a Status here, so that
        // Load reports it like other errors.
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        return Error(std::string("invalid character in config.json: ") + e.what(), EINVAL);
    }
    if (!doc.is_object()) return typeError("config", "object");
    json& unknown = cfg.unknownKeys;
    for (const auto& [key, value] : doc.items()) {
        // Set only by the section branches. The plain keys return their errors directly and leave
        // it as it is.
        Status st;
        if (key == "port") {
            if (value.is_null()) continue;
            auto v = readInt(value, key);
            if (!v) return v.error();
            cfg.Port = *v;
        } else if (key == "media_paths" || key == "player_args") {
            // Unlike the other keys, null is not skipped here: it empties the list, and for
            // player_args it also clears the arguments that came from FindPlayer.
            auto v = readList(value, key);
            if (!v) return v.error();
            (key == "media_paths" ? cfg.MediaPaths : cfg.PlayerArgs).set(*v);
        } else if (key == "vlc_path" || key == "player_path" || key == "image_viewer_path" || key == "ollama_url" ||
                   key == "feedback_url" || key == "data_dir") {
            if (value.is_null()) continue;
            auto v = readText(value, key);
            if (!v) return v.error();
            if (key == "vlc_path")
                cfg.VLCPath.set(*v);
            else if (key == "player_path")
                cfg.PlayerPath.set(*v);
            else if (key == "image_viewer_path")
                cfg.ImageViewerPath.set(*v);
            else if (key == "ollama_url")
                cfg.OllamaURL = *v;
            else if (key == "feedback_url")
                cfg.FeedbackURL = *v;
            else
                cfg.DataDir = *v;
        } else if (key == "tls_enforce") {
            if (value.is_null()) continue;
            if (!value.is_boolean()) return typeError(key, "bool");
            cfg.TLSEnforce = value.get<bool>();
        } else if (key == "ai") {
            st = readSection(value, "ai", cfg.AI, aiFields(), unknown);
        } else if (key == "video") {
            st = readSection(value, "video", cfg.Video, videoFields(), unknown);
        } else if (key == "timeouts") {
            st = readSection(value, "timeouts", cfg.Timeout, timeoutFields(), unknown);
        } else if (key == "db") {
            st = readSection(value, "db", cfg.DB, dbFields(), unknown);
        } else if (key == "concurrency") {
            st = readSection(value, "concurrency", cfg.Concurrent, concurrencyFields(), unknown);
        } else if (key == "extensions") {
            st = readSection(value, "extensions", cfg.Extensions, extensionFields(), unknown);
        } else if (key == "retention") {
            st = readSection(value, "retention", cfg.Retain, retentionFields(), unknown);
        } else if (key == "fixity") {
            st = readSection(value, "fixity", cfg.Fix, fixityFields(), unknown);
        } else if (key == "api_limits") {
            st = readSection(value, "api_limits", cfg.Limits, limitFields(), unknown);
        } else {
            // Kept with its value, whatever its type, and written back at the top level by
            // ToJSONText.
            unknown[key] = value;
        }
        if (!st) return st;
    }
    return OkStatus();
}

}  // namespace

// The steps depend on their order: defaults come before decoding so that the file wins, and the
// data directories after it because the file may move data_dir. An error at any step that returns
// one yields no Config at all.
Result<std::shared_ptr<Config>> Load() {
    auto appDir = FindAppDir();
    if (!appDir) return appDir.error();

    auto cfg = std::make_shared<Config>();
    cfg->AppDir = *appDir;
    cfg->ConfigPath = *appDir + "/config.json";
    // Both paths start with the player that was found, so a file that names just one of them
    // leaves the other at this value.
    auto [player, playerArgs] = FindPlayer();
    cfg->VLCPath.set(player);
    cfg->PlayerPath.set(player);
    cfg->PlayerArgs.set(playerArgs);
    cfg->OllamaURL = "http://localhost:11434";
    cfg->DataDir = *appDir + "/data";

    // A missing file means defaults; a file that exists but cannot be read is
    // an error, so a later save never overwrites settings we failed to read.
    auto text = platform::ReadFile(cfg->ConfigPath);
    if (text.ok()) {
        // The error is passed on instead of falling back to defaults, so a damaged file stays as
        // it is for the user to correct.
        if (Status st = decodeFile(*cfg, *text); !st) return st.error();
    } else if (!text.error().isNotFound()) {
        return text.error();
    }

    // Reached when the file sets player_path to an empty string; an absent key keeps the player
    // found above.
    if (cfg->PlayerPath.get().empty()) cfg->PlayerPath.set(cfg->VLCPath.get());

    // The data directory holds the database and the user's derived files: owner only.
    for (const char* sub : {"", "/thumbs", "/previews", "/backups", "/models", "/tmp", "/faces"}) {
        // The empty name stands for the data directory itself and comes first. A folder that
        // cannot be made ends the load.
        if (Status st = platform::MakeDirs(cfg->DataDir + sub, 0700); !st) return st.error();
    }
    ::chmod(cfg->DataDir.c_str(), 0700);

    // Zero takes the default silently; other values outside the range, such as 70000, take it too
    // but are logged.
    if (cfg->Port == 0) cfg->Port = 9999;
    if (cfg->Port < 1 || cfg->Port > 65535) {
        cfg->Port = 9999;
        LOGF("config: port out of range (1-65535), defaulting to 9999");
    }

    std::vector<std::string> roots;
    for (auto& root : cfg->MediaPaths.get()) {
        // Empty entries name no folder and are dropped; the others keep their order.
        if (!root.empty()) roots.push_back(root);
    }
    cfg->MediaPaths.set(roots);

    const std::string playerPath = cfg->PlayerPath.get();
    // A missing player is only logged and does not stop the load.
    if (!playerPath.empty() && !platform::PathExists(playerPath)) {
        LOGF("config: player_path %s not found on filesystem", quoteText(playerPath).c_str());
    }

    if (Status st = cfg->ValidateOllamaURL(); !st) return st.error();
    return cfg;
}

// Lets an empty address and one on this machine pass. For plain HTTP to another host, tls_enforce
// decides between an error, which makes Load fail, and a logged warning.
Status Config::ValidateOllamaURL() const {
    if (OllamaURL.empty()) return OkStatus();
    const std::string host = hostOf(OllamaURL);
    if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return OkStatus();
    if (startsWith(OllamaURL, "http://")) {
        if (TLSEnforce) {
            return Error(strprintf("config: tls_enforce is enabled but ollama_url %s uses unencrypted HTTP over "
                                   "network (ISO 27032)",
                                   quoteText(OllamaURL).c_str()),
                         EINVAL);
        }
        LOGF(
            "SECURITY WARNING: ollama_url %s uses unencrypted HTTP over network. Consider using https:// to "
            "protect AI data in transit (ISO 27032).",
            quoteText(OllamaURL).c_str());
    }
    return OkStatus();
}

// Must run before the database is opened, because once a file exists at DBPath() nothing is moved.
// Without an old database it does nothing and succeeds.
Status Config::MigrateLegacyDB() const {
    if (platform::PathExists(DBPath())) return OkStatus();
    if (!platform::PathExists(LegacyDBPath())) return OkStatus();
    // SQLite finds its side files by the database's name, so they must move along with it.
    // Committed changes may still sit only in the "-wal" file, and would be missing without it.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string from = LegacyDBPath() + suffix;
        if (!platform::PathExists(from)) continue;
        // An existing target is an error here rather than being overwritten.
        if (Status st = platform::RenameNoReplace(from, DBPath() + suffix); !st) return st;
    }
    return OkStatus();
}

std::string Config::ToJSONText() const {
    json out = json::object();
    out["port"] = Port.load();
    out["media_paths"] = MediaPaths.get();
    out["vlc_path"] = VLCPath.get();
    out["player_path"] = PlayerPath.get();
    // Taken once, so that the test for empty and the value written come from the same state.
    const auto args = PlayerArgs.get();
    out["player_args"] = args.empty() ? json(nullptr) : json(args);
    out["image_viewer_path"] = ImageViewerPath.get();
    out["ollama_url"] = OllamaURL;
    // Written only when set, like tls_enforce below; an absent key reads back as the default.
    if (!FeedbackURL.empty()) out["feedback_url"] = FeedbackURL;
    if (TLSEnforce) out["tls_enforce"] = true;
    out["data_dir"] = DataDir;
    // Gives a pointer into unknownKeys, or null when the section had no leftover keys.
    auto unknownOf = [&](const char* name) -> const json* {
        auto it = unknownKeys.find(name);
        return it != unknownKeys.end() && it->is_object() ? &*it : nullptr;
    };
    out["ai"] = writeSection(AI, aiFields(), unknownOf("ai"));
    out["video"] = writeSection(Video, videoFields(), unknownOf("video"));
    out["timeouts"] = writeSection(Timeout, timeoutFields(), unknownOf("timeouts"));
    out["db"] = writeSection(DB, dbFields(), unknownOf("db"));
    out["concurrency"] = writeSection(Concurrent, concurrencyFields(), unknownOf("concurrency"));
    out["extensions"] = writeSection(Extensions, extensionFields(), unknownOf("extensions"));
    out["retention"] = writeSection(Retain, retentionFields(), unknownOf("retention"));
    out["fixity"] = writeSection(Fix, fixityFields(), unknownOf("fixity"));
    out["api_limits"] = writeSection(Limits, limitFields(), unknownOf("api_limits"));
    // Must name every section written above. The leftovers of a section missing here would replace
    // that whole section in the loop below, instead of being merged into it.
    static const char* const sections[] = {"ai",         "video",     "timeouts", "db",        "concurrency",
                                           "extensions", "retention", "fixity",   "api_limits"};
    for (const auto& [key, value] : unknownKeys.items()) {
        if (std::find(std::begin(sections), std::end(sections), key) == std::end(sections)) out[key] = value;
    }
    return platform::DumpJSON(out, 2);
}

Status Save(const Config& cfg) {
    // The text is built under the lock as well, so of two saves at once the later one cannot be
    // overwritten by older settings.
    std::lock_guard lock(saveMutex);
    return platform::WriteFileAtomic(cfg.ConfigPath, cfg.ToJSONText(), 0644);
}

}  // namespace mavlet::config
