import { afterEach, describe, expect, it, vi } from "vitest";
import { describeTask, failureText, isAITask } from "../../src/lib/tasks";
import { ITEM_JOBS, itemJobText, startItemJob } from "../../src/lib/aiJobs";
import { acceptMarkerSuggestion, defaultSceneLabel, pendingOnly, seekPercent, type MarkerSuggestion } from "../../src/lib/markerSuggestions";
import type { TaskInfo } from "../../src/lib/types";

const base: TaskInfo = { id: "scan", type: "scan", label: "Scan", current: 0, total: 0, status: "running", started_at: "" };

describe("the task list", () => {
  it.each<[string, Partial<TaskInfo>, { count: string; state: string; failed: boolean; page: string | null }]>([
    ["a running scan", { current: 3, total: 10, eta: "4s" }, { count: "3/10 · 4s", state: "running", failed: false, page: null }],
    ["a running AI job type", { id: "ai_caption", type: "ai_tagging", label: "Beschreibung" }, { count: "", state: "running", failed: false, page: "/ai-jobs" }],
    [
      "a failed AI batch keeps where it stopped",
      { id: "nsfw_classify", type: "ai_tagging", current: 4, total: 9, status: "error", eta: "1m" },
      { count: "failed at 4/9", state: "error", failed: true, page: "/ai-jobs" },
    ],
    ["a failed task without a total", { id: "ai_transcribe", type: "ai_tagging", status: "error" }, { count: "failed", state: "error", failed: true, page: "/ai-jobs" }],
    ["a finished one", { current: 5, total: 5, status: "done" }, { count: "5/5 done", state: "done", failed: false, page: null }],
    ["the face scan", { id: "face_scan", type: "face_scan", current: 1, total: 2 }, { count: "1/2", state: "running", failed: false, page: "/faces" }],
    ["the filename analysis", { id: "parse_filenames", type: "ai_tagging" }, { count: "", state: "running", failed: false, page: "/faces" }],
    ["a stopped AI job type keeps its count", { id: "ai_caption", status: "stopped", current: 31, total: 125 }, { count: "stopped at 31/125", state: "stopped", failed: false, page: "/ai-jobs" }],
    ["an unknown state is shown as sent", { status: "queued" }, { count: "queued", state: "other", failed: false, page: null }],
  ])("%s", (_name, change, expected) => {
    const v = describeTask({ ...base, ...change });
    expect({ count: v.count, state: v.state, failed: v.failed, page: v.page }).toEqual(expected);
  });

  it("tells the AI worker's tasks from the others", () => {
    expect(isAITask({ ...base, id: "ai_clip_analysis", type: "ai_tagging" })).toBe(true);
    expect(isAITask({ ...base, id: "scan_thumbs", type: "scan" })).toBe(false);
  });

  it("tells a failure by the server's reason where it gave one", () => {
    const failed = { ...base, id: "ai_transcribe", status: "error" };
    expect(failureText({ ...failed, message: "whisper.cpp not available" })).toBe("Subtitles from speech failed: whisper.cpp not available");
    expect(failureText(failed)).toBe("Subtitles from speech failed; the server's log holds the reason.");
  });

  it("names a task without a label by its id", () => {
    expect(describeTask({ ...base, id: "relocate", label: "" }).label).toBe("relocate");
  });
});

describe("one item's analyses", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each(ITEM_JOBS.map((j) => [j.job, j.route] as const))("%s is queued through /api/ai/%s/{id}", async (job, route) => {
    const fetchMock = vi.fn(async () => new Response('{"status":"queued","job_type":"x"}', { status: 200 }));
    vi.stubGlobal("fetch", fetchMock);
    await startItemJob(42, job);
    expect(fetchMock).toHaveBeenCalledWith(`/api/ai/${route}/42`, expect.objectContaining({ method: "POST" }));
  });

  it.each([
    [{ status: "queued", job_type: "scene_detect" }, "Queued: scene detect."],
    [{ status: "queued", count: 1, message: "1 item queued for full analysis" }, "1 item queued for full analysis"],
    [{ status: "already_transcribed" }, "This item has a transcript already."],
    [{ status: "odd" }, 'The server answered "odd".'],
  ])("%j reads as %j", (reply, text) => {
    expect(itemJobText(reply)).toBe(text);
  });
});

const ms = (id: number, timestamp: number, status = "pending"): MarkerSuggestion => ({
  id,
  timestamp,
  confidence: 0.6,
  source: "clip_scene",
  status,
  created_at: "",
});

describe("marker suggestions", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("shows only the pending ones, in time order", () => {
    expect(pendingOnly([ms(1, 30), ms(2, 5, "accepted"), ms(3, 12), ms(4, 1, "rejected")]).map((s) => s.id)).toEqual([3, 1]);
    expect(pendingOnly(null)).toEqual([]);
  });

  it.each([
    [7, 14, 50],
    [0, 14, 0],
    [20, 14, 100],
    [5, 0, null],
    [-1, 14, null],
    [Number.NaN, 14, null],
  ])("time %d of %d sits at %j percent", (time, duration, percent) => {
    expect(seekPercent(time, duration)).toBe(percent);
  });

  it.each([
    [95.5, "Scene @ 96s"],
    [94.5, "Scene @ 94s"],
    [12.2, "Scene @ 12s"],
    [12.7, "Scene @ 13s"],
    [0, "Scene @ 0s"],
  ])("the server's default label for %d s is %j", (time, label) => {
    expect(defaultSceneLabel(time)).toBe(label);
  });

  it("sends the typed label, and an empty body without one", async () => {
    const bodies: unknown[] = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (_path: string, init: RequestInit) => {
        bodies.push(JSON.parse(String(init.body)));
        return new Response('{"status":"accepted"}', { status: 200 });
      }),
    );
    await acceptMarkerSuggestion(3, "  Sunrise ");
    await acceptMarkerSuggestion(3, "   ");
    expect(bodies).toEqual([{ label: "Sunrise" }, {}]);
  });
});
