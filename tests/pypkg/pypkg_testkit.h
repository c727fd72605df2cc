// The stand-in interpreter of the package manager's tests: fake_py.sh copied
// into a fresh folder as "py" and put first on PATH, with its argv log and
// mode file, and a data directory beside it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/text.h"
#include "support/proc_files.h"
#include "support/testsupport.h"

namespace mavlet::test {

// Sets PATH for the life of the object.
class PathGuard {
public:
    explicit PathGuard(const std::string& path) {
        const char* old = ::getenv("PATH");
        old_ = old ? old : "";
        ::setenv("PATH", path.c_str(), 1);
    }
    ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }
    PathGuard(const PathGuard&) = delete;
    PathGuard& operator=(const PathGuard&) = delete;

private:
    std::string old_;
};

class FakePython {
public:
    explicit FakePython(const std::string& mode = "success") : path_(bin() + ":/usr/bin:/bin") {
        std::filesystem::create_directories(data());
        std::filesystem::create_directories(bin());
        std::filesystem::copy_file(mavlet::test::SourceDir() + "/tests/pypkg/fake_py.sh", py());
        std::filesystem::permissions(py(), std::filesystem::perms(0755));
        setMode(mode);
    }

    void setMode(const std::string& mode) { writeFile(bin() + "/mode", mode); }
    // Lets the "slow" installs finish.
    void release() { writeFile(bin() + "/release", ""); }

    std::string bin() const { return dir_.file("bin"); }
    std::string py() const { return bin() + "/py"; }
    std::string data() const { return dir_.file("data"); }
    std::string envPython() const { return data() + "/pyenv/bin/python"; }
    std::string file(const std::string& name) const { return bin() + "/" + name; }

    // Every run so far: argv[0] and the arguments.
    std::vector<std::vector<std::string>> runs() const {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(bin() + "/argv.log");
        for (std::string line; std::getline(in, line);) out.push_back(splitString(line, '\t'));
        return out;
    }
    void clearRuns() const { writeFile(bin() + "/argv.log", ""); }

private:
    TempDir dir_;
    PathGuard path_;
};

}  // namespace mavlet::test
