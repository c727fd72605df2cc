/*
 * Runs the package manager against a shell script in place of Python and checks what it does from
 * the outside: the logged command lines, the lines passed to the caller, the audit rows and the
 * state kept for a package. The mode given to the script picks how an installation goes, such as
 * success, failure, a hang or a missing venv module. An installation checks for pip, makes the
 * environment if there is none, and then runs pip inside it. The tests change PATH, which belongs
 * to the whole process, and put it back when their guard object ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pypkg/pypkg.h"
#include "pypkg/pypkg_testkit.h"
#include "support/wait.h"

using namespace mavlet;
using namespace mavlet::pypkg;
using namespace std::chrono_literals;

namespace {

using Runs = std::vector<std::vector<std::string>>;
using AuditRows = std::vector<std::pair<std::string, std::string>>;

// A manager over a fake interpreter that records its audit rows.
struct Kit {
    // The audit callback captures this, so a Kit must stay where it was built. It takes the lock
    // because installations may run on several threads at once, each adding rows.
    explicit Kit(const std::string& mode = "success", Limits limits = {}) : fake(mode) {
        Options opts;
        opts.dataDir = fake.data();
        opts.limits = limits;
        opts.audit = [this](std::string_view action, std::string_view details) {
            std::lock_guard lock(auditMu);
            audit.emplace_back(action, details);
        };
        manager = std::make_unique<Manager>(std::move(opts));
    }
    // The result of FindSpec is dereferenced unchecked, so pip must be a name from the allow-list.
    // Without a lines vector the output is dropped.
    Status install(const std::string& pip, std::vector<std::string>* lines = nullptr) {
        return manager->Install(
            [lines](const std::string& l) {
                if (lines) lines->push_back(l);
            },
            *FindSpec(pip));
    }
    AuditRows auditRows() {
        std::lock_guard lock(auditMu);
        return audit;
    }

    test::FakePython fake;
    std::mutex auditMu;
    AuditRows audit;
    // Declared last and so destroyed first, while the audit rows, their mutex and the fake
    // interpreter it refers to still exist.
    std::unique_ptr<Manager> manager;
};

int countRuns(const Runs& runs, const std::string& arg) {
    int n = 0;
    // Adds 0 or 1 for each run, so an argument given twice in one run counts once. The match is on
    // the whole argument: "venv" doesn't match "import venv, ensurepip".
    for (const auto& r : runs) n += std::find(r.begin(), r.end(), arg) != r.end();
    return n;
}

}  // namespace

TEST(PypkgAllowList, HoldsTheEightPackagesInOrderAndMatchesPipNamesExactly) {
    std::vector<std::string> pips, imports;
    for (const auto& s : KnownPackages()) {
        pips.push_back(s.PipName);
        imports.push_back(s.ImportName);
        EXPECT_EQ(s.Name, s.PipName);
        EXPECT_FALSE(s.Description.empty());
    }
    EXPECT_EQ(pips, (std::vector<std::string>{"transformers", "torch", "deepface", "onnxruntime", "opencv-python",
                                              "mediapipe", "scikit-image", "pillow"}));
    EXPECT_EQ(imports, (std::vector<std::string>{"transformers", "torch", "deepface", "onnxruntime", "cv2", "mediapipe",
                                                 "skimage", "PIL"}));
    const Spec* cv = FindSpec("opencv-python");
    ASSERT_NE(cv, nullptr);
    EXPECT_EQ(cv->NeededFor, (std::vector<std::string>{"face-detection", "age-estimation", "quality-assessment"}));
    EXPECT_TRUE(FindSpec("deepface")->ExpertOnly);
    EXPECT_TRUE(FindSpec("onnxruntime")->ExpertOnly);
    EXPECT_FALSE(FindSpec("pillow")->ExpertOnly);
    // These are an import name, an unlisted package, a wrong capital, a trailing space and an
    // empty name. The lookup neither trims nor folds case.
    for (const char* refused : {"cv2", "requests", "Pillow", "opencv-python ", ""}) {
        EXPECT_EQ(FindSpec(refused), nullptr) << refused;
    }
}

TEST(PypkgManager, TakesTheFirstCandidateWhoseVersionAnswersAndNoneWhenNoneDoes) {
    test::TempDir dir;
    // "py" is there but fails, so the search has to go on to "python". PATH holds just this
    // folder, which keeps a system Python out of the result; the scripts name /bin/sh in full and
    // still run.
    test::writeFile(dir.file("py"), "#!/bin/sh\nexit 1\n");
    test::writeFile(dir.file("python"), "#!/bin/sh\nexit 0\n");
    for (const char* f : {"py", "python"}) std::filesystem::permissions(dir.file(f), std::filesystem::perms(0755));
    {
        test::PathGuard path(dir.path());
        Manager m(Options{dir.file("data")});
        EXPECT_EQ(m.BaseInterpreter(), dir.file("python"));
        EXPECT_EQ(m.Python(), dir.file("python"));
    }
    test::TempDir empty;
    test::PathGuard path(empty.path());
    Manager none(Options{empty.file("data")});
    EXPECT_EQ(none.Python(), "");
    EXPECT_FALSE(none.PipAvailable());
    EXPECT_FALSE(none.IsInstalled(*FindSpec("pillow")));
    for (const auto& p : none.Status()) EXPECT_EQ(p.status, "missing") << p.spec->PipName;
    // The callback is null here, as the refusal comes before there is a line to report.
    Status st = none.Install(nullptr, *FindSpec("pillow"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "python interpreter not found on PATH");
}

TEST(PypkgManager, MakesTheEnvironmentOnceAndRunsEverythingAfterwardsInIt) {
    Kit kit;
    const std::string py = kit.fake.py(), env = kit.fake.envPython(), envDir = kit.fake.data() + "/pyenv";
    EXPECT_EQ(kit.manager->Python(), py);
    EXPECT_TRUE(kit.manager->PipAvailable());
    EXPECT_FALSE(kit.manager->IsInstalled(*FindSpec("opencv-python")));

    std::vector<std::string> lines;
    Status first = kit.install("opencv-python", &lines);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(lines, (std::vector<std::string>{"making " + envDir, "Collecting opencv-python",
                                               "Successfully installed opencv-python-1.0"}));
    EXPECT_EQ(kit.manager->Python(), env);
    ASSERT_TRUE(kit.install("torch").ok());
    EXPECT_TRUE(kit.manager->IsInstalled(*FindSpec("opencv-python")));  // imported as cv2

    // The first three runs come from the calls before the installation. The first installation
    // checks venv again with the base interpreter, makes the environment and runs pip in it; the
    // second asks the environment's own pip for its version and makes nothing. The base
    // interpreter is asked for its version just once, so later calls reuse the answer.
    const Runs expected = {
        {py, "--version"},
        {py, "-c", "import venv, ensurepip"},
        {py, "-c", "import cv2"},
        {py, "-c", "import venv, ensurepip"},
        {py, "-m", "venv", "--system-site-packages", envDir},
        {env, "-m", "pip", "install", "--no-input", "opencv-python"},
        {env, "-m", "pip", "--version"},
        {env, "-m", "pip", "install", "--no-input", "torch"},
        {env, "-c", "import cv2"},
    };
    EXPECT_EQ(kit.fake.runs(), expected);
    EXPECT_EQ(kit.auditRows(), (AuditRows{{"pypkg_install_start", "opencv-python"},
                                          {"pypkg_installed", "opencv-python"},
                                          {"pypkg_install_start", "torch"},
                                          {"pypkg_installed", "torch"}}));
    auto state = kit.manager->State("torch");
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->Done);
    EXPECT_FALSE(state->Running);
    EXPECT_EQ(state->Progress, "Successfully installed torch-1.0");
    EXPECT_EQ(state->Error, "");
}

TEST(PypkgManager, AnExternallyManagedRefusalIsTheErrorAfterOneRun) {
    Kit kit("externally_managed");
    Status st = kit.install("transformers");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message,
              "exit status 1\nLast pip output:\nCollecting transformers\nerror: externally-managed-environment\n"
              "This environment is externally managed");
    const Runs runs = kit.fake.runs();
    // A refused installation is not tried again, neither with --break-system-packages nor with
    // --user.
    EXPECT_EQ(countRuns(runs, "install"), 1);
    EXPECT_EQ(countRuns(runs, "--break-system-packages"), 0);
    EXPECT_EQ(countRuns(runs, "--user"), 0);
    EXPECT_EQ(kit.auditRows().back(),
              (std::pair<std::string, std::string>{
                  "pypkg_install_error",
                  "transformers: exit status 1 -- last lines: Collecting transformers | "
                  "error: externally-managed-environment | This environment is externally managed"}));
    // The state keeps the short cause alone, while the returned status adds the last lines of
    // pip's output.
    EXPECT_EQ(kit.manager->State("transformers")->Error, "exit status 1");
}

TEST(PypkgManager, AFailureReportsItsLastThirtyLinesAndCutsTheAuditTail) {
    Kit kit("fail");
    Status st = kit.install("pillow");
    ASSERT_FALSE(st.ok());
    std::vector<std::string> last30;
    for (int i = 11; i <= 40; ++i)
        last30.push_back(strprintf("line %d: could not find a version that satisfies the requirement", i));
    EXPECT_EQ(st.error().message, "exit status 1\nLast pip output:\n" + joinStrings(last30, "\n"));

    const auto row = kit.auditRows().back();
    EXPECT_EQ(row.first, "pypkg_install_error");
    const std::string prefix = "pillow: exit status 1 -- last lines: ";
    // The limit applies to the joined tail, not to the prefix in front of it; the 3 is the "..."
    // that marks the cut.
    ASSERT_EQ(row.second.size(), prefix.size() + kAuditTailBytes + 3);
    EXPECT_EQ(row.second, prefix + joinStrings(last30, " | ").substr(0, kAuditTailBytes) + "...");
    // A short tail stays whole.
    EXPECT_EQ(InstallErrorDetails("x", "boom", {"a", "b"}), "x: boom -- last lines: a | b");
}

TEST(PypkgManager, AHangingInstallIsKilledWithItsChildrenAtTheLimit) {
    Limits limits;
    limits.install = 1500ms;
    Kit kit("hang", limits);
    const auto began = std::chrono::steady_clock::now();
    Status st = kit.install("mediapipe");
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "deadline exceeded\nLast pip output:\nCollecting mediapipe");
    // Far above the limit of 1.5 seconds, so a slow machine passes, yet low enough to show that
    // the call didn't wait for the hanging child.
    EXPECT_LT(took, 20s);
    const std::string pidText = test::readFile(kit.fake.file("sleep.pid"));
    // Stops here when no process id was written, because std::stoi throws on empty text.
    ASSERT_FALSE(pidText.empty());
    // The group was sent SIGKILL; its last member may take a moment to die.
    const pid_t sleeper = std::stoi(pidText);
    EXPECT_TRUE(test::waitUntil([&] { return !test::processAlive(sleeper); }, 5s));
    EXPECT_FALSE(test::processAlive(sleeper));
    EXPECT_TRUE(kit.manager->State("mediapipe")->Done);
    EXPECT_EQ(kit.auditRows().back().first, "pypkg_install_error");
}

TEST(PypkgManager, ALineOverOneMebibyteIsCutAndTheReadingGoesOn) {
    Kit kit("longline");
    std::vector<std::string> lines;
    Status st = kit.install("pillow", &lines);
    ASSERT_TRUE(st.ok()) << st.error().message.substr(0, 200);
    // The four are the line from making the environment, "Collecting", the long line and the
    // success line. The rest of the long line is dropped, not passed on as further lines, or there
    // would be more than four.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], std::string(kMaxLineBytes, 'x'));
    EXPECT_EQ(lines[3], "Successfully installed pillow-1.0");
}

// True once the package's pip run has printed its first line.
bool inPip(Manager& m, const std::string& pip) {
    return test::waitUntil(
        [&] {
            auto s = m.State(pip);
            // State may still be empty when the thread has not yet registered its installation, so
            // that is tested before the fields are read.
            return s && s->Running && s->Progress == "Collecting " + pip;
        },
        10s);
}

TEST(PypkgManager, OnePackageInstallsOnceAtATimeWhileAnotherRunsBesideIt) {
    Kit kit("slow");
    Status first, other;
    // Both first installations at once: the environment is still made once.
    std::thread a([&] { first = kit.install("pillow"); });
    std::thread b([&] { other = kit.install("torch"); });
    // The result is kept and asserted after the joins. A fatal assertion here would leave the
    // function with both threads still joinable, and their destructors would end the program.
    const bool bothRunning = inPip(*kit.manager, "pillow") && inPip(*kit.manager, "torch");
    Status again = bothRunning ? kit.install("pillow") : Status(Error("not running"));
    std::vector<std::string> statuses;
    for (const auto& p : kit.manager->Status()) statuses.push_back(p.status);
    // The slow installations wait for this, so it must come before the joins and after the
    // statuses have been read.
    kit.fake.release();
    a.join();
    b.join();
    ASSERT_TRUE(bothRunning);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "install already running for pillow");
    EXPECT_EQ(statuses, (std::vector<std::string>{"missing", "installing", "missing", "missing", "missing", "missing",
                                                  "missing", "installing"}));
    EXPECT_TRUE(first.ok());
    EXPECT_TRUE(other.ok());
    const Runs runs = kit.fake.runs();
    // Just the run that makes the environment has "venv" as an argument of its own, so the checks
    // that import the module are not counted.
    EXPECT_EQ(countRuns(runs, "venv"), 1);
    EXPECT_EQ(countRuns(runs, "install"), 2);
    EXPECT_EQ(kit.auditRows().size(), 4u);  // the refused request wrote none
    // A finished installation may run again.
    EXPECT_TRUE(kit.install("pillow").ok());
}

TEST(PypkgManager, EnvironmentFailuresAndAMissingPip) {
    {
        Kit kit("novenv");
        // Without venv the base interpreter counts as having no pip. The installation is refused
        // before it starts, so no audit row is written.
        EXPECT_FALSE(kit.manager->PipAvailable());
        Status st = kit.install("pillow");
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, "pip not available in python environment \"" + kit.fake.py() + "\"");
        EXPECT_TRUE(kit.auditRows().empty());
    }
    {
        // This failure comes after the start was recorded, which gives two audit rows. The
        // unfinished environment must be gone afterwards, or Python() would choose it over the
        // base interpreter.
        Kit kit("venvfail");
        Status st = kit.install("pillow");
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, "create python environment: exit status 1\nLast pip output:\nmaking " +
                                          kit.fake.data() + "/pyenv\nError: ensurepip failed");
        EXPECT_FALSE(test::exists(kit.fake.data() + "/pyenv"));
        EXPECT_EQ(kit.manager->Python(), kit.fake.py());
        EXPECT_EQ(kit.auditRows().size(), 2u);
    }
    {
        Kit kit;
        ASSERT_TRUE(kit.install("pillow").ok());
        // The environment exists by now, so the check and the error message concern its
        // interpreter and not the base one.
        kit.fake.setMode("nopip");
        EXPECT_FALSE(kit.manager->PipAvailable());
        Status st = kit.install("torch");
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message, "pip not available in python environment \"" + kit.fake.envPython() + "\"");
    }
}
