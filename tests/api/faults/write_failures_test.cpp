// A write that fails is never answered as done: with the database's write
// lock held by another connection, or a trigger refusing one of the
// statements that belong together, every route that writes answers 500 and
// leaves the database and the files as they were.
#include <functional>

#include "api/faults_fixture.h"
#include "xmp/xmp.h"

namespace mavlet::api::test {
namespace {

// How the write is made to fail: a trigger (its whole CREATE statement,
// named "refuse"), or, when empty, the write lock held from outside.
struct Fault {
    // Shown by SCOPED_TRACE when an expectation fails, since all cases share the same assertions.
    const char* name;
    std::string method, path, body;
    std::string trigger;
    // Runs before the snapshot is taken, so whatever it changes belongs to the state that must
    // survive. It does nothing by default.
    std::function<void()> arrange = [] {};
};

// The event is the text between BEFORE and BEGIN, such as "UPDATE OF language ON media", and may
// end in a WHEN clause, as the password case does. RAISE(ABORT) undoes only the statement that
// fired the trigger and leaves the transaction open with its earlier statements, so a route that
// does not roll back on the error is caught by the snapshot.
std::string refuseBefore(const std::string& event) {
    return "CREATE TRIGGER refuse BEFORE " + event + " BEGIN SELECT RAISE(ABORT, 'refused'); END";
}

using WriteFailureTest = FaultsTest;

// Runs each case in turn against one server: arrange, take a snapshot, make the write fail, send
// the request, then compare. The trigger cases aim at one chosen statement, so that others of the
// same request may already have run; the lock cases stop the server from writing to the database
// at all.
TEST_F(WriteFailureTest, AFailedWriteAnswers500AndLeavesEverythingAsItWas) {
    const auto& s = seeded;
    const std::string m = std::to_string(s.media), mediaPath = "/api/media/" + m;
    // Differs from the "old cover" arranged below, so a thumbnail overwritten before the failure
    // shows up in the snapshot, which includes file contents.
    const std::string jpeg = std::string("\xFF\xD8\xFF", 3) + "new cover";
    // Set by multipartBody to the content type that belongs to the form, and sent as a header with
    // the two upload cases.
    std::string formType;
    const std::string form = mavlet::test::multipartBody("image", "cover.jpg", jpeg, formType);
    const std::string sidecar = xmp::SidecarPath(media.file("clip.mp4"));

    // The cases are not isolated from each other: what an arrange step changes stays for those
    // that follow, while the request itself must leave nothing behind. The arrange lambdas capture
    // the locals above by reference and run within this test. A new trigger case needs a statement
    // that its route really executes, or the request succeeds and the case fails on its status.
    const Fault faults[] = {
        // Markers: the lock, and a trigger on the second of two statements.
        {"marker tag removal", "DELETE",
         mediaPath + "/markers/" + std::to_string(s.marker) + "/tags/" + std::to_string(s.tag), "", ""},
        {"marker update", "PUT", mediaPath + "/markers/" + std::to_string(s.marker), R"({"label":"renamed"})", ""},
        {"marker delete", "DELETE", mediaPath + "/markers/" + std::to_string(s.marker), "",
         refuseBefore("DELETE ON markers")},
        // Media items.
        {"media fields", "PUT", mediaPath, R"({"notes":"new notes","language":"de"})",
         refuseBefore("UPDATE OF language ON media")},
        {"rating", "PUT", mediaPath + "/rating", R"({"rating":4})", ""},
        {"favourite", "POST", mediaPath + "/favorite", "", refuseBefore("INSERT ON action_log")},
        {"thumbs up", "POST", mediaPath + "/thumbs-up", "", refuseBefore("INSERT ON thumbs_up_history")},
        {"colour label", "PUT", mediaPath + "/color-label", R"({"color_label":"red"})",
         refuseBefore("INSERT ON activity_log")},
        {"tag link", "POST", mediaPath + "/tags", R"({"tag_id":)" + std::to_string(s.tag) + "}",
         refuseBefore("INSERT ON activity_log")},
        {"overlay layout", "PUT", mediaPath + "/overlay-layout", R"({"heart":"TL"})", ""},
        {"studio of the item", "POST", mediaPath + "/studio", R"({"studio_id":)" + std::to_string(s.studio) + "}", ""},
        {"cover upload", "POST", mediaPath + "/snapshot-upload", form, refuseBefore("UPDATE OF thumb_path ON media"),
         [&] {
             // Gives the item a cover both on disk and in thumb_path. With the update of
             // thumb_path refused, the old file must keep its content and no new file may remain.
             mavlet::test::writeFile(cfg->ThumbDir() + "/" + m + ".jpg", "old cover");
             exec("UPDATE media SET thumb_path = '" + m + ".jpg'");
         }},
        // Curation: the sidecar import and the chiffre rename.
        {"sidecar import", "POST", mediaPath + "/xmp-import", "", refuseBefore("UPDATE OF language ON media"),
         [&] {
             // Empties both fields and writes a sidecar with other values, so a title, note, tag
             // or person imported before the refused language update would differ from the
             // snapshot.
             exec("UPDATE media SET notes = '', display_title = ''");
             ASSERT_TRUE(xmp::Write(sidecar, {.Title = "From sidecar",
                                              .Description = "sidecar notes",
                                              .Subject = {"sidecar-tag"},
                                              .Contributor = {"Sidecar Person"},
                                              .Language = "de"})
                             .ok());
         }},
        {"chiffre", "POST", mediaPath + "/chiffre", "", refuseBefore("INSERT ON chiffre_registry")},
        {"orphan clean-up", "POST", "/api/media/cleanup-orphaned", "", refuseBefore("INSERT ON audit_log"),
         [&] {
             // The test creates no gone.mp4 in the media root, so this row is the orphan to clean
             // up. As the audit row is refused, the media row has to stay.
             exec(
                 "INSERT INTO media (chiffre, original_name, media_type, path) "
                 "VALUES ('GONE0001', 'gone', 'video', 'gone.mp4')");
         }},
        // The library.
        {"person update", "PUT", "/api/persons/" + std::to_string(s.person), R"({"name":"Berta","rating":4})",
         refuseBefore("UPDATE OF rating ON persons")},
        {"portrait upload", "POST", "/api/persons/" + std::to_string(s.person) + "/profile-image-upload", form,
         refuseBefore("UPDATE OF profile_image_path ON persons")},
        {"tag delete", "DELETE", "/api/tags/" + std::to_string(s.tag), "", ""},
        {"studio create", "POST", "/api/studios", R"({"name":"New"})", ""},
        {"studio delete", "DELETE", "/api/studios/" + std::to_string(s.studio), "", refuseBefore("DELETE ON studios"),
         [&] { exec("UPDATE media SET studio_id = " + std::to_string(s.studio)); }},
        {"group delete", "DELETE", "/api/groups/" + std::to_string(s.group), "", refuseBefore("DELETE ON groups")},
        {"pennant update", "PUT", "/api/pennants/" + std::to_string(s.pennant), R"({"name":"UHD"})", ""},
        {"suggestion reject", "POST", "/api/suggestions/" + std::to_string(s.suggestion) + "/reject", "", ""},
        // Sign-in and second factors.
        {"password", "POST", "/api/auth/set-password", R"({"username":"me","password":"secret"})",
         refuseBefore("INSERT ON settings WHEN NEW.key = 'auth_password_hash'")},
        {"totp setup", "POST", "/api/auth/2fa/setup", "", ""},
        {"webauthn begin", "POST", "/api/auth/webauthn/register/begin", "", ""},
        {"token rotation", "POST", "/api/auth/rotate-token", "", ""},
        // Privacy: the change and its audit row go together.
        {"freeze", "POST", "/api/freeze", "", refuseBefore("INSERT ON audit_log")},
        {"reminder", "POST", "/api/reminders/ack", R"({"key":"reminder.last.backup_verify"})",
         refuseBefore("INSERT ON audit_log")},
        {"incident", "POST", "/api/ai/incident", R"({"feature":"tags","description":"wrong"})",
         refuseBefore("INSERT ON audit_log")},
        {"erasure", "DELETE", "/api/persons/" + std::to_string(s.person) + "/all-data", "",
         refuseBefore("INSERT ON audit_log")},
        {"person export", "GET", "/api/persons/" + std::to_string(s.person) + "/export", "",
         refuseBefore("INSERT ON audit_log")},
        {"redaction", "POST", "/api/audit/" + std::to_string(s.audit) + "/redact", "",
         refuseBefore("INSERT ON audit_log")},
        {"feedback kept here", "POST", "/api/feedback", R"({"title":"slow start"})",
         refuseBefore("INSERT ON audit_log")},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        f.arrange();
        const std::string before = snapshot();
        // The snapshot holds tables and files only, so the token is compared separately, as the
        // store shared with the handler gives it out. This matters most for the rotation case.
        const std::string tokenBefore = tokens->Get();
        std::vector<std::string> headers;
        // Only the two upload cases use the form as their body, so comparing with it picks out the
        // requests that need the multipart header.
        if (f.body == form) headers = {"Content-Type: " + formType};
        Response r;
        if (f.trigger.empty()) {
            // The block ends the lock straight after the call. Held any longer, it would also make
            // the next case's arrange step fail, since that writes to the same database.
            HeldWriteLock lock(db->path());
            r = call(f.method, f.path, f.body, headers);
        } else {
            // Created only after arrange, so that it cannot refuse the preparation, and dropped
            // right after the call, because every trigger has the same name and the next CREATE
            // TRIGGER would otherwise fail.
            exec(f.trigger);
            r = call(f.method, f.path, f.body, headers);
            exec("DROP TRIGGER refuse");
        }
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(tokens->Get(), tokenBefore);
        // Unlike the comparisons above, this asks for the file to be absent, not merely unchanged,
        // and does so after every case and not only the incident one.
        EXPECT_FALSE(mavlet::test::exists(dir.file("ai_incidents.jsonl")));
    }
}

}  // namespace
}  // namespace mavlet::api::test
