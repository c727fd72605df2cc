// A person's data as a whole: the rows an erasure removes (with what the
// files left behind need to know) and the records of the data-subject export.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "platform/result.h"

namespace mavlet::library {

// nullopt when there is no such person.
Result<std::optional<std::string>> PersonName(db::Database& database, int64_t personID);

// What an erasure read inside its transaction, for the files removed after
// the commit.
struct ErasedPerson {
    std::string Name;
    std::optional<std::string> FacesFolder;
    std::optional<std::string> Portrait;  // profile_image_path
    bool PortraitShared = false;          // another person or media item names it
    bool OwnPortraitShared = false;       // the same for the person's own portrait file
    bool NameShared = false;              // another person has the same name
};

// Removes the person (called `name`) and every row about it; its person tag
// stays while another person has the name.
Result<ErasedPerson> ErasePersonRows(db::Connection& conn, int64_t personID, const std::string& name);

// The person's own record as the export shows it.
struct PersonRecord {
    int64_t ID = 0;
    std::string Name;
    std::optional<std::string> Aliases, Nickname, Birthday, Relationship, Notes, ProfileImagePath;
    std::string CreatedAt;
};
// nullopt when there is no such person, or it could not be read.
std::optional<PersonRecord> ReadPersonRecord(db::Database& database, int64_t personID);

struct PersonMediaLink {
    int64_t MediaID = 0;
    std::string MediaName;  // the display title, else the original name, else ""
    bool AutoTagged = false;
    bool Confirmed = false;
};
struct PersonGroupEntry {
    int64_t GroupID = 0;
    std::string GroupName;
};
struct PersonMilestone {
    std::string Date, Label;
};
struct PersonSuggestion {
    int64_t MediaID = 0;
    double Confidence = 0;
    std::string Status;
};
struct PersonLists {
    std::vector<PersonMediaLink> Links;
    std::vector<PersonGroupEntry> Groups;       // by group id
    std::vector<PersonMilestone> Milestones;    // by date
    std::vector<PersonSuggestion> Suggestions;  // in the order they were made
};
// Each list from its own query; any failure fails the whole, so an export
// never silently misses data.
Result<PersonLists> CollectPersonLists(db::Database& database, int64_t personID);

}  // namespace mavlet::library
