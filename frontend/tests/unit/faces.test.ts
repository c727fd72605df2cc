import { afterEach, describe, expect, it, vi } from "vitest";
import {
  PARSE_START,
  PARSE_UNSEEN_POLLS,
  STYLE_SETTINGS,
  describeFaceScan,
  followParseRun,
  mergeChoiceFrom,
  mergeLink,
  pageOf,
  parseRunText,
  reassignPersonSuggestion,
  resumeFaceScan,
  scanReplyText,
  selectedInOrder,
  styleOf,
  suggestionLabel,
  type FaceScanProgress,
  type ParseRun,
  type PersonSuggestion,
} from "../../src/lib/faces";
import type { TaskInfo } from "../../src/lib/types";

const idle: FaceScanProgress = { job_type: "face_scan", current: 0, total: 0, status: "idle", message: "" };

describe("face-scan progress as display text", () => {
  it.each<[string, Partial<FaceScanProgress>, { state: string; headline: string; progress: string; fraction: number | null }]>([
    ["idle", {}, { state: "idle", headline: "Not scanning", progress: "", fraction: null }],
    ["running", { status: "running", current: 2, total: 8 }, { state: "running", headline: "Scanning", progress: "2 of 8", fraction: 0.25 }],
    ["paused keeps its count", { status: "paused", current: 3, total: 3 }, { state: "paused", headline: "Paused", progress: "3 of 3", fraction: 1 }],
    ["paused before any scan", { status: "paused" }, { state: "paused", headline: "Paused", progress: "", fraction: null }],
    ["done", { status: "done", current: 8, total: 8 }, { state: "done", headline: "Finished", progress: "8 of 8", fraction: 1 }],
    ["stopped shows idle without its stale count", { status: "idle", current: 4, total: 8 }, { state: "idle", headline: "Not scanning", progress: "", fraction: null }],
    ["an unknown word is shown", { status: "draining" }, { state: "idle", headline: "Not scanning (draining)", progress: "", fraction: null }],
  ])("%s", (_name, change, expected) => {
    const v = describeFaceScan({ ...idle, ...change });
    expect({ state: v.state, headline: v.headline, progress: v.progress, fraction: v.fraction }).toEqual(expected);
  });

  it("reports the pre-filter counts only once it looked at an image", () => {
    expect(describeFaceScan({ ...idle, prefilter_processed: 0, prefilter_skipped: 0 }).prefilter).toBe("");
    expect(describeFaceScan({ ...idle, prefilter_processed: 1, prefilter_skipped: 0 }).prefilter).toBe("1 image looked at, 0 without faces skipped");
    expect(describeFaceScan({ ...idle, prefilter_processed: 12, prefilter_skipped: 4 }).prefilter).toBe("12 images looked at, 4 without faces skipped");
  });

  it("passes the server's message through", () => {
    expect(describeFaceScan({ ...idle, status: "running", message: "Scanning 2/8: <b>x</b>.jpg" }).message).toBe("Scanning 2/8: <b>x</b>.jpg");
  });
});

function replies(statuses: string[]) {
  const calls: string[] = [];
  const fetchMock = vi.fn(async (path: string) => {
    calls.push(path);
    const status = path.endsWith("/stop") ? "stopped" : statuses.shift() ?? "started";
    return new Response(JSON.stringify({ status }), { status: 200 });
  });
  vi.stubGlobal("fetch", fetchMock);
  return calls;
}

describe("resuming a paused face scan", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("asks for a start, which the paused scan takes as going on", async () => {
    const calls = replies(["already_running"]);
    const reply = await resumeFaceScan();
    expect(reply.status).toBe("resumed");
    expect(calls).toEqual(["/api/face-scan/start"]);
    expect(scanReplyText(reply.status)).toBe("The face scan goes on.");
  });

  it("reports a fresh start when no scan was left to resume", async () => {
    replies(["started"]);
    expect((await resumeFaceScan()).status).toBe("started");
  });
});

const suggestion = (id: number, extra: Partial<PersonSuggestion> = {}): PersonSuggestion => ({
  id,
  media_id: 10 + id,
  person_id: 3,
  confidence: 0.8,
  status: "open",
  created_at: "2026-01-01T00:00:00Z",
  ...extra,
});

describe("person suggestions", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("names the person and the item, with fallbacks for the left-out keys", () => {
    expect(suggestionLabel(suggestion(1, { person_name: "Anna", media_title: "Beach" }))).toEqual({ person: "Anna", media: "Beach" });
    expect(suggestionLabel(suggestion(2))).toEqual({ person: "Person #3", media: "Item #12" });
  });

  it("sends the chosen ids in the list's order and drops those no longer listed", () => {
    const list = [suggestion(5), suggestion(2), suggestion(9)];
    expect(selectedInOrder(list, new Set([9, 5, 77]))).toEqual([5, 9]);
    expect(selectedInOrder(list, new Set())).toEqual([]);
  });

  it("refuses a reassignment without a person before asking the server", async () => {
    const fetchMock = vi.fn();
    vi.stubGlobal("fetch", fetchMock);
    await expect(reassignPersonSuggestion(4, 0)).rejects.toThrow("Choose the person to assign.");
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it.each([
    [0, 120, 50, [0, 50], 3],
    [2, 120, 50, [100, 120], 3],
    [9, 120, 50, [100, 120], 3],
    [-1, 10, 50, [0, 10], 1],
    [0, 0, 50, [0, 0], 1],
  ])("page %d of %d rows by %d", (page, rows, size, [from, to], pages) => {
    const list = Array.from({ length: rows }, (_, i) => i);
    const shown = pageOf(list, page, size);
    expect(shown.items).toEqual(list.slice(from, to));
    expect(shown.pages).toBe(pages);
  });
});

describe("merge proposals", () => {
  it("open the merge form with the pair filled in, keeping the older person", () => {
    const link = mergeLink({ person_a_id: 4, person_a_name: "Unbenannt", person_a_img: null, person_b_id: 9, person_b_name: "Tier: Hund", person_b_img: "t.jpg" });
    expect(link).toBe("/persons?keep=4&merge=9");
    expect(mergeChoiceFrom(new URL(link, "http://x").searchParams)).toEqual({ keep: 4, merge: 9 });
  });

  it.each(["", "?keep=4", "?keep=4&merge=4", "?keep=a&merge=2", "?keep=-1&merge=2", "?keep=1.5&merge=2"])("%j names no pair", (query) => {
    expect(mergeChoiceFrom(new URLSearchParams(query))).toBeNull();
  });
});

describe("filename analysis styles", () => {
  const byKey = Object.fromEntries(STYLE_SETTINGS.map((s) => [s.key, s]));

  it("lists the five kinds with the server's defaults", () => {
    expect(STYLE_SETTINGS.map((s) => [s.key, s.fallback])).toEqual([
      ["tagStyle_age", "tag"],
      ["tagStyle_country", "pennant"],
      ["tagStyle_resolution", "pennant"],
      ["tagStyle_duration", "tag"],
      ["tagStyle_nsfw", "pennant"],
    ]);
  });

  it.each<[string, Record<string, string> | null, string]>([
    ["tagStyle_country", null, "pennant"],
    ["tagStyle_country", { tagStyle_country: "" }, "pennant"],
    ["tagStyle_country", { tagStyle_country: "off" }, "off"],
    ["tagStyle_age", { tagStyle_age: "pennant" }, "pennant"],
    ["tagStyle_age", {}, "tag"],
    // Any other value makes a suggestion on the server, so it shows as one.
    ["tagStyle_nsfw", { tagStyle_nsfw: "Pennant" }, "tag"],
    ["tagStyle_nsfw", { tagStyle_nsfw: "suggest" }, "tag"],
  ])("%s with %j is %s", (key, settings, expected) => {
    expect(styleOf(settings, byKey[key])).toBe(expected);
  });
});

const task = (status: string, current: number, total: number): TaskInfo => ({
  id: "parse_filenames",
  type: "ai_tagging",
  label: "Dateinamen-Analyse",
  current,
  total,
  status,
  started_at: "",
});

function follow(polls: TaskInfo[][], from: ParseRun = PARSE_START): ParseRun[] {
  const seen: ParseRun[] = [];
  let run = from;
  for (const tasks of polls) {
    run = followParseRun(run, tasks);
    seen.push(run);
  }
  return seen;
}

describe("following the filename analysis through the task list", () => {
  it("runs, then finishes when its task is done", () => {
    const runs = follow([[], [task("running", 2, 5)], [task("done", 5, 5)]]);
    expect(runs.map((r) => r.phase)).toEqual(["waiting", "running", "done"]);
    expect(parseRunText(runs[1])).toBe("Reading file names: 2 of 5 files");
    expect(parseRunText(runs[2])).toBe("Finished: 5 files read. New tag suggestions wait on the AI jobs page.");
  });

  it("counts a task gone after it was seen as finished", () => {
    const runs = follow([[task("running", 1, 3)], []]);
    expect(runs[1].phase).toBe("done");
    expect(runs[1].total).toBe(3);
  });

  it("takes a run never listed as one that ended before the first poll", () => {
    const polls = Array.from({ length: PARSE_UNSEEN_POLLS }, () => [] as TaskInfo[]);
    const runs = follow(polls);
    expect(runs.slice(0, -1).every((r) => r.phase === "waiting")).toBe(true);
    expect(runs.at(-1)?.phase).toBe("done");
    expect(parseRunText(runs.at(-1)!)).toBe("Finished. New tag suggestions wait on the AI jobs page.");
  });

  it("reports a failed task and stays there", () => {
    const runs = follow([[task("error", 4, 9)], [task("running", 1, 2)]]);
    expect(runs.map((r) => r.phase)).toEqual(["failed", "failed"]);
    expect(parseRunText(runs[0])).toBe("The filename analysis failed at 4 of 9 files.");
  });

  it("ignores other tasks", () => {
    const other = { ...task("running", 1, 1), id: "scan" };
    expect(follow([[other], [other], [other]]).map((r) => r.phase)).toEqual(["waiting", "waiting", "done"]);
  });
});
