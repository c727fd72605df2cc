/*
 * Takes a new password from the JSON body and has the key manager change to it. The parsed copy
 * and the local copy are each wiped after their last use.
 */
#include "api/core/encryption.h"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "ai/clip.h"
#include "api/core/reply.h"
#include "api/core/router_json.h"

namespace mavlet::api {

void ChangeEncryptionPassword(Handler& h, http::Request& req, http::ResponseWriter& w) {
    auto parsed = parseJSON(req.body());
    if (!parsed) return w.error(400, parsed.tooDeep() ? kJSONTooDeep : "invalid json");
    nlohmann::json& body = *parsed;
    std::string password;
    if (!body.is_object()) return w.error(400, "invalid json");
    // A missing or null field leaves the password empty; any other non-string value answers 400.
    if (auto it = body.find("new_password"); it != body.end() && !it->is_null()) {
        if (!it->is_string()) return w.error(400, "invalid json");
        // A reference, so that the wipe reaches the characters in the parsed document itself.
        auto& text = it->get_ref<std::string&>();
        password = text;
        OPENSSL_cleanse(text.data(), text.size());
    }
    Status st = h.keys->ChangePassword(*h.db, password);
    // The wipe and the dropping of cached embeddings come before st is looked at, so a failed
    // change runs them too.
    OPENSSL_cleanse(password.data(), password.size());
    ai::ForgetStoredEmbeddings(*h.db);  // the re-sealed rows are read again
    if (!st) return w.error(500, "password change failed: " + st.error().message);
    writeRouterJSON(w, nlohmann::ordered_json{{"status", "password_changed"}});
}

}  // namespace mavlet::api
