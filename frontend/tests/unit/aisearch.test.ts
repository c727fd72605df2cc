import { describe, expect, it } from "vitest";
import { describeFailure } from "../../src/lib/api";
import { aiSearchPath, isAISearchMode, startTimeFrom, transcriptHitLink } from "../../src/lib/aiSearch";
import { filterFromSearch, filterToSearch, updateFilter } from "../../src/lib/filters";
import { applyDownloadEvent, finishProgress, startProgress, type DownloadEvent } from "../../src/lib/models";

describe("search modes", () => {
  it.each([
    ["mode=semantic&q=dog", "semantic"],
    ["mode=transcript&q=hello", "transcript"],
    ["mode=regex&q=a.b", "regex"],
    ["mode=bogus&q=x", "fulltext"],
  ])("reads %s as %s and writes it back", (search, mode) => {
    const filter = filterFromSearch(search);
    expect(filter.mode).toBe(mode);
    expect(filterFromSearch(filterToSearch(filter)).mode).toBe(mode);
  });

  it.each([
    [{ q: "dog on beach", mode: "semantic" as const }, "/api/ai/search/semantic?q=dog+on+beach&limit=50"],
    [{ q: '"good morning"', mode: "transcript" as const }, "/api/ai/search/transcripts?q=%22good+morning%22"],
    [{ q: "  ", mode: "semantic" as const }, null],
    [{ q: "dog", mode: "fulltext" as const }, null],
    [{ q: "dog", mode: "fuzzy" as const }, null],
  ])("asks %o at %s", (filter, path) => {
    expect(aiSearchPath(filter)).toBe(path);
  });

  it("knows which modes are answered by the AI routes", () => {
    expect(["fulltext", "fuzzy", "regex", "semantic", "transcript"].map((m) => isAISearchMode(m as never))).toEqual([
      false, false, false, true, true,
    ]);
  });

  it("keeps the query when the mode changes and goes back to the first page", () => {
    const start = filterFromSearch("q=beach&page=3");
    const next = updateFilter(start, { mode: "semantic" });
    expect(next.q).toBe("beach");
    expect(next.mode).toBe("semantic");
    expect(next.page).toBe(1);
  });

  it("links a transcript hit to the item at its time and reads the time back", () => {
    const link = transcriptHitLink({ media_id: 7, start_seconds: 12.3456 });
    expect(link).toBe("/media/7?t=12.35");
    expect(startTimeFrom(new URLSearchParams(link.split("?")[1]))).toBe(12.35);
  });

  it.each([
    ["t=0", 0],
    ["t=", null],
    ["t=-3", null],
    ["t=abc", null],
    ["", null],
  ])("reads start time %s as %s", (search, t) => {
    expect(startTimeFrom(new URLSearchParams(search))).toBe(t);
  });
});

describe("download progress", () => {
  const run = (events: DownloadEvent[]) => events.reduce(applyDownloadEvent, startProgress("clip"));

  it.each<[DownloadEvent[], string, number, string]>([
    [[], "starting", 0, "Connecting to download clip…"],
    [[{ type: "model_download_start", model: "clip", size: "340 MB" }], "running", 0, "Downloading clip (340 MB)…"],
    [
      [{ type: "model_download_start", model: "clip" }, { type: "model_download_progress", model: "clip", percent: 42, speed: "3.1 MB/s", eta: "1m20s" }],
      "running", 42, "42 % · 3.1 MB/s · 1m20s left",
    ],
    [[{ type: "model_download_progress", model: "clip", percent: 7, speed: "1 MB/s" }], "running", 7, "7 % · 1 MB/s"],
    [[{ type: "model_download_progress", model: "clip", percent: 140 }], "running", 100, "100 %"],
    [[{ type: "model_download_progress", model: "clip", percent: 30 }, { type: "model_download_complete", model: "clip" }], "done", 100, "clip is downloaded."],
    [
      [{ type: "model_download_progress", model: "clip", percent: 30 }, { type: "model_download_error", model: "clip", error: "checksum mismatch" }],
      "failed", 30, "The download failed: checksum mismatch",
    ],
    [[{ type: "model_download_progress", model: "other", percent: 50 }], "starting", 0, "Connecting to download clip…"],
    [[{ type: "something_else" }], "starting", 0, "Connecting to download clip…"],
  ])("after %j is %s at %d %%: %s", (events, state, percent, text) => {
    const p = run(events);
    expect([p.state, p.percent, p.text]).toEqual([state, percent, text]);
  });

  it("a stream that ends without a closing event is a failure", () => {
    const p = finishProgress(run([{ type: "model_download_progress", model: "clip", percent: 10 }]));
    expect(p.state).toBe("failed");
    expect(finishProgress(run([{ type: "model_download_complete", model: "clip" }])).state).toBe("done");
  });
});

describe("AI search refusals", () => {
  it.each([
    [503, "CLIP model not available\n", "CLIP model not available"],
    [403, '{"error":"ai_analysis consent not granted"}\n', "ai_analysis consent not granted"],
    [403, '{"error":"face_recognition consent not granted"}\n', "face_recognition consent not granted"],
  ])("a %d answer is shown as the server's words", (status, body, text) => {
    expect(describeFailure(status, body)).toBe(text);
  });
});
