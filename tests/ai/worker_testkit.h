// Substitutes for the AI worker's five components, a gate that holds a job
// inside a component until the test lets it pass, and small waiting helpers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/worker.h"
#include "taskprogress/registry.h"
#include "support/wait.h"

namespace mavlet::test {

using namespace std::chrono_literals;

// Every caller of pass() counts as entered and waits for a permit; a
// negative permit count lets everyone through.
class Gate {
public:
    // The count rises before the wait, so waitEntered() also sees a job that is still held here.
    // After close() and permit(2), three callers all count as entered; two leave as permits_ goes
    // 2, 1, 0, and the third stays until another permit() or openAll().
    void pass() {
        std::unique_lock lock(mu_);
        ++entered_;
        // Passers and waitEntered() share one condition variable but wait for different things, so
        // a single notify could wake the wrong thread.
        cv_.notify_all();
        cv_.wait(lock, [&] { return permits_ != 0; });
        if (permits_ > 0) --permits_;
    }
    // Does nothing on an open gate: -1 stays -1, so a test has to close() first. On a closed gate
    // permits add up and may be given before anyone arrives.
    void permit(int n = 1) {
        std::lock_guard lock(mu_);
        permits_ = permits_ < 0 ? permits_ : permits_ + n;
        cv_.notify_all();
    }
    // Unused permits are lost too. Nobody is woken, because 0 releases no one.
    void close() {
        std::lock_guard lock(mu_);
        permits_ = 0;
    }
    void openAll() {
        std::lock_guard lock(mu_);
        permits_ = -1;
        cv_.notify_all();
    }
    // n is a total since construction, not the number held now, since entered_ never goes down.
    // Returns false if the limit passes first.
    bool waitEntered(int n, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return entered_ >= n; });
    }
    int entered() {
        std::lock_guard lock(mu_);
        return entered_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int permits_ = -1;
    int entered_ = 0;
};

// The calls a substitute saw, in order.
class CallLog {
public:
    void add(std::string call) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
    }
    // Hands out a copy made under the lock, so a test can read it while other threads still add
    // calls.
    std::vector<std::string> all() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    size_t size() {
        std::lock_guard lock(mu_);
        return calls_.size();
    }

private:
    std::mutex mu_;
    std::vector<std::string> calls_;
};

// Equal texts give equal vectors within one run. Two texts in different slots other than 0 share
// only the 0.5 in slot 0, so their cosine is 0.25 / 1.25 = 0.2. A text that hashes to slot 0 gets
// 1.5 there.
inline ai::Embedding vectorFor(const std::string& text) {
    std::vector<float> v(ai::kCLIPDim, 0.0f);
    v[std::hash<std::string>{}(text) % v.size()] = 1.0f;
    v[0] += 0.5f;
    return ai::Embedding{v, ai::Origin::Local};
}

class FakeCLIP : public ai::CLIPEmbedder {
public:
    Result<ai::Embedding> ComputeVideoEmbedding(const std::string& videoPath, const std::string&, const std::string&,
                                                double) override {
        // Logged before the gate, so once waitEntered() succeeds the call is already in the log,
        // even though the job is still held.
        calls.add("video:" + videoPath);
        gate.pass();
        return vectorFor(videoPath);
    }
    Result<ai::Embedding> EmbedImage(const std::string& path) override {
        calls.add("image:" + path);
        gate.pass();
        return vectorFor(path);
    }
    ai::Embedding EmbedText(const std::string& text) override { return vectorFor(text); }
    bool IsReady() const override { return ready; }
    void SetInferenceServer(std::shared_ptr<ai::InferenceServer>) override {}
    // Passes no gate and applies neither the candidate list nor the two numeric limits: the test
    // gets back exactly what it put in suggestions.
    Result<std::vector<ai::TagSuggestion>> SuggestTags(const std::string& imagePath, const std::vector<ai::TagInfo>&,
                                                       float, int) override {
        calls.add("suggest:" + imagePath);
        return suggestions;
    }

    std::atomic<bool> ready{true};
    // Not locked, unlike the gate and the log, so fill it before another thread can call
    // SuggestTags().
    std::vector<ai::TagSuggestion> suggestions;
    Gate gate;
    CallLog calls;
};

class FakeText : public ai::TextEmbedder {
public:
    ai::Embedding EmbedTags(const std::vector<std::string>& names) override {
        // Only the number of names is logged, and the vector is the same whatever the names are.
        calls.add("embed:" + std::to_string(names.size()));
        return ai::Embedding{std::vector<float>(ai::kMiniLMDim, 0.1f), ai::Origin::Local};
    }
    Result<std::vector<ai::TagSuggestion>> RecommendTags(db::Database&, int64_t mediaId, int) override {
        calls.add("recommend:" + std::to_string(mediaId));
        return suggestions;
    }
    void SetInferenceServer(std::shared_ptr<ai::InferenceServer>) override {}

    std::vector<ai::TagSuggestion> suggestions;
    CallLog calls;
};

class FakeTranscriber : public ai::Transcriber {
public:
    bool IsReady() const override { return ready; }
    Result<ai::TranscriptResult> Transcribe(const std::string& videoPath, const std::string&,
                                            const std::string&) override {
        calls.add("transcribe:" + videoPath);
        gate.pass();
        return ai::TranscriptResult{};
    }
    std::atomic<bool> ready{true};
    Gate gate;
    CallLog calls;
};

class FakeScenes : public ai::SceneAnalyzer {
public:
    Result<std::vector<ai::SceneChange>> DetectScenes(const std::string& videoPath, const std::string&,
                                                      const std::string&, double) override {
        calls.add("scenes:" + videoPath);
        return changes;
    }
    std::vector<ai::SceneChange> changes;
    CallLog calls;
};

class FakeVision : public ai::VisionLLM {
public:
    Result<std::string> AnalyzeImage(const std::string& model, const std::string& imagePath,
                                     const std::string&) override {
        calls.add("analyze:" + model + ":" + imagePath);
        return answer;
    }
    ai::VisionHealth HealthCheck() override {
        calls.add("health");
        return health;
    }
    ai::VisionHealth health;
    std::string answer;
    CallLog calls;
};

// A registry that keeps finished tasks, so a test can read their end state.
inline taskprogress::Registry keepingRegistry() {
    // The second argument receives a delay and a callback and drops the callback, so work the
    // registry hands to it never runs.
    return taskprogress::Registry([] { return taskprogress::Clock::now(); },
                                  [](std::chrono::milliseconds, std::function<void()>) {});
}

// The result is a copy and stays valid after the list from All() is gone; an unknown id gives
// nullopt.
inline std::optional<taskprogress::Task> findTask(const taskprogress::Registry& reg, const std::string& id) {
    for (const auto& t : reg.All()) {
        if (t.ID == id) return t;
    }
    return std::nullopt;
}

}  // namespace mavlet::test
