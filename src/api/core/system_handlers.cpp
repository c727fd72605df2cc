/*
 * Reads and changes the live configuration held by the handler. GetConfig reports it, including
 * app_dir, ollama_url and port, which UpdateConfig does not change. UpdateConfig decodes the body
 * into locals first, so a body that fails to decode changes nothing, then replaces the live values
 * and saves them.
 */
#include "api/core/system_handlers.h"

#include <optional>

#include "api/core/reply.h"

namespace mavlet::api {

void GetConfig(Handler& h, http::Request&, http::ResponseWriter& w) {
    const config::Config& cfg = *h.cfg;
    writeJSON(w, json{{"app_dir", cfg.AppDir},
                      {"image_viewer_path", cfg.ImageViewerPath.get()},
                      {"media_paths", cfg.MediaPaths.get()},
                      {"ollama_url", cfg.OllamaURL},
                      {"player_path", cfg.PlayerPath.get()},
                      {"port", cfg.Port.load()},
                      {"vlc_path", cfg.VLCPath.get()}});
}

void UpdateConfig(Handler& h, http::Request& req, http::ResponseWriter& w) {
    // Optional, so an absent list leaves the paths alone while [] empties them; for the three
    // strings below, empty means unchanged.
    std::optional<std::vector<std::string>> mediaPaths;
    std::string vlcPath, playerPath, imageViewerPath;
    if (!decodeJSON(req, w, [&](JSONFields& f) {
            f.get("media_paths", mediaPaths)
                .get("vlc_path", vlcPath)
                .get("player_path", playerPath)
                .get("image_viewer_path", imageViewerPath);
        })) {
        return;
    }
    // Each value is replaced whole, so readers see the old or the new one.
    config::Config& cfg = *h.cfg;
    if (mediaPaths) cfg.MediaPaths.set(std::move(*mediaPaths));
    if (!vlcPath.empty()) cfg.VLCPath.set(vlcPath);
    if (!playerPath.empty()) cfg.PlayerPath.set(playerPath);
    if (!imageViewerPath.empty()) cfg.ImageViewerPath.set(imageViewerPath);

    // The live values are already replaced here, so both 500 answers below concern only the file.
    if (cfg.ConfigPath.empty()) {
        w.error(500, "config path not configured");
        return;
    }
    if (Status st = config::Save(cfg); !st) return internalError(w, "UpdateConfig", st.error());
    replyStatus(w, "saved");
}

}  // namespace mavlet::api
