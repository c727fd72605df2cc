import { afterEach, describe, expect, it, vi } from "vitest";
import { newFailures, stripOf, summaryText, taskLabel } from "../../src/lib/tasks";
import { followRemake, GONE_AFTER_MS, NOT_SEEN, remakeProgress } from "../../src/lib/regenerate";
import { addToGroup, type GroupMember, groupsOf, moved, positionWrites } from "../../src/lib/groups";
import { missingPeers, peerList } from "../../src/lib/aiPeers";
import { healthLabel } from "../../src/lib/health";
import { contrast, readableOn } from "../../src/lib/contrast";
import type { TaskInfo } from "../../src/lib/types";

const task = (id: string, status = "running", started_at = "2026-01-02T10:00:00.5+01:00"): TaskInfo => ({
  id,
  type: "t",
  label: id,
  current: 1,
  total: 4,
  status,
  started_at,
});

describe("the header's task strip", () => {
  it.each<[string, TaskInfo[], string[], boolean]>([
    ["nothing runs", [], [], false],
    ["two run side by side", [task("a"), task("b")], ["a", "b"], false],
    ["three fold into one summary", [task("a"), task("b"), task("c")], ["a", "b", "c"], true],
    ["ended tasks leave it, done or failed", [task("a", "done"), task("b", "error"), task("c")], ["c"], false],
    ["only running ones count towards the fold", [task("a"), task("b"), task("c", "done")], ["a", "b"], false],
  ])("%s", (_name, tasks, shown, folded) => {
    const strip = stripOf(tasks);
    expect(strip.running.map((t) => t.id)).toEqual(shown);
    expect(strip.folded).toBe(folded);
  });

  it("says how many run", () => {
    expect(summaryText(3)).toBe("3 tasks running");
    expect(summaryText(1)).toBe("1 task running");
  });

  it("tells each failed run once, and a new run of the same task again", () => {
    const known = new Set<string>();
    expect(newFailures([task("a", "error"), task("b")], known).map((t) => t.id)).toEqual(["a"]);
    expect(newFailures([task("a", "error")], known)).toEqual([]);
    expect(newFailures([task("a", "error", "2026-01-02T10:05:00+01:00")], known).map((t) => t.id)).toEqual(["a"]);
  });

  it("names the remakes in English", () => {
    expect(taskLabel({ id: "regen_previews", label: "Fehlende Preview Clips" })).toBe("Preview clips");
    expect(taskLabel({ id: "regen_thumbs", label: "Regenerating Thumbnails" })).toBe("Thumbnails (remake)");
  });
});

describe("a remake's progress", () => {
  const asked = Date.parse("2026-01-02T10:00:00+01:00");
  const regen = (status: string, started: string, current = 2, total = 5): TaskInfo => ({
    ...task("regen_thumbs", status, started),
    current,
    total,
  });
  it.each<[string, TaskInfo[], string, string]>([
    ["not listed yet", [], "waiting", "Waiting for its turn…"],
    ["an earlier run of the kind is not this one", [regen("done", "2026-01-02T09:58:00.123456789+01:00")], "waiting", "Waiting for its turn…"],
    ["running, with up to nine fractional digits", [regen("running", "2026-01-02T10:00:01.123456789+01:00")], "running", "Working: 2 of 5…"],
    ["done", [regen("done", "2026-01-02T10:00:01+01:00", 5, 5)], "done", "Done: 5 of 5."],
    ["done with nothing due", [regen("done", "2026-01-02T10:00:01+01:00", 0, 0)], "done", "Done: nothing was due."],
    ["failed", [regen("error", "2026-01-02T10:00:01+01:00")], "failed", "Failed after 2 of 5; the server's log holds the reason."],
    [
      "some not made, with the server's reasons",
      [{ ...regen("error", "2026-01-02T10:00:01+01:00", 5, 5), message: "2 of 5 not made: 1 source could not be read, 1 on an offline media root" }],
      "failed",
      "2 of 5 not made: 1 source could not be read, 1 on an offline media root.",
    ],
    [
      "stopped by the shutdown",
      [{ ...regen("stopped", "2026-01-02T10:00:01+01:00"), message: "3 of 5 not made: 3 not reached before the stop" }],
      "stopped",
      "Stopped by the shutdown: 3 of 5 not made: 3 not reached before the stop.",
    ],
    ["stopped without a reason", [regen("stopped", "2026-01-02T10:00:01+01:00")], "stopped", "Stopped by the shutdown: 2 of 5 done."],
    ["another kind's task does not count", [{ ...regen("done", "2026-01-02T10:00:01+01:00"), id: "regen_previews" }], "waiting", "Waiting for its turn…"],
    ["failed, with the server's reason", [{ ...regen("error", "2026-01-02T10:00:01+01:00"), message: "3 of 5 not made: ffmpeg failed" }], "failed", "3 of 5 not made: ffmpeg failed."],
  ])("%s", (_name, tasks, state, text) => {
    const p = remakeProgress("thumbs", tasks, asked);
    expect([p.state, p.text]).toEqual([state, text]);
  });

  // Looks at the task list one after another, each `step` ms after the last.
  function looks(lists: TaskInfo[][], step = 2000) {
    let follow = NOT_SEEN;
    return lists.map((tasks, i) => {
      const next = followRemake("thumbs", tasks, asked, follow, asked + i * step);
      follow = next.follow;
      return `${next.progress.state}: ${next.progress.text}`;
    });
  }
  const running = regen("running", "2026-01-02T10:00:01+01:00");

  it("ends a run seen running once the server no longer lists it, saying how far it was", () => {
    expect(looks([[running], []])).toEqual([
      "running: Working: 2 of 5…",
      "gone: Ended while this page was not looking, after 2 of 5 when last seen; the server no longer lists it.",
    ]);
  });

  it("ends a run seen running once a later run of the kind has taken its place", () => {
    const later = regen("running", "2026-01-02T10:03:00+01:00", 1, 9);
    expect(looks([[running], [later]])[1]).toMatch(/^gone: Ended while this page was not looking, after 2 of 5/);
  });

  it("ends a run never listed after a few seconds without any run of its kind (a restart of the server)", () => {
    const states = looks([[], [], [], [], [], []], 1500).map((s) => s.split(":")[0]);
    expect(states.indexOf("gone")).toBe(Math.ceil(GONE_AFTER_MS / 1500));
    expect(looks([[], []], GONE_AFTER_MS)[1]).toBe(
      "gone: The server does not list this run (it may have restarted, or the run ended unseen); what it made shows once the page is read again.",
    );
  });

  it("waits as long as an earlier run of the kind goes, then follows its own", () => {
    const earlier = regen("running", "2026-01-02T09:58:00+01:00");
    expect(looks([[earlier], [earlier], [earlier], [], [running]], GONE_AFTER_MS).map((s) => s.split(":")[0])).toEqual([
      "waiting",
      "waiting",
      "waiting",
      "waiting",
      "running",
    ]);
  });
});

const member = (media_id: number, sort_order: number): GroupMember => ({
  media_id,
  sort_order,
  display_title: `#${media_id}`,
  thumb_path: null,
  media_type: "video",
});

describe("a group's order", () => {
  afterEach(() => vi.unstubAllGlobals());

  // The requests a call makes, answered with `reply`.
  function requests(reply: unknown) {
    const made: { url: string; method: string; body: unknown }[] = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string, init: RequestInit = {}) => {
        made.push({ url, method: init.method ?? "GET", body: init.body ? JSON.parse(String(init.body)) : undefined });
        return new Response(JSON.stringify(reply), { status: 200 });
      }),
    );
    return made;
  }

  it("adds a whole selection to a group in one request, which names the ids it added", async () => {
    const ids = Array.from({ length: 3000 }, (_, i) => i + 1);
    const made = requests({ added: [2, 3], status: "added" });
    expect(await addToGroup(7, ids)).toEqual([2, 3]);
    expect(made).toEqual([{ url: "/api/groups/7/members", method: "POST", body: { media_ids: ids } }]);
  });

  it("reads an item's groups with its place in each in one request", async () => {
    const made = requests([{ id: 4, name: "Trip", group_type: "playlist", description: null, member_count: 3, position: 2 }]);
    expect((await groupsOf(9)).map((g) => `${g.name} ${g.position} of ${g.member_count}`)).toEqual(["Trip 2 of 3"]);
    expect(made.map((r) => `${r.method} ${r.url}`)).toEqual(["GET /api/media/9/groups"]);
  });

  it("moves one member and writes only the places that change", () => {
    const list = [member(1, 0), member(2, 1), member(3, 2)];
    const up = moved(list, 2, -1);
    expect(up.map((m) => m.media_id)).toEqual([1, 3, 2]);
    expect(positionWrites(up)).toEqual([
      { media_id: 3, sort_order: 1 },
      { media_id: 2, sort_order: 2 },
    ]);
    expect(moved(list, 0, -1)).toBe(list);
    // Members that share a place (the server then orders them by title) are numbered.
    expect(positionWrites([member(1, 0), member(2, 0), member(3, 0)])).toEqual([
      { media_id: 2, sort_order: 1 },
      { media_id: 3, sort_order: 2 },
    ]);
  });
});

describe("the notice of missing AI peers", () => {
  const needs = { ollama: "descriptions cannot run", whisper: "no subtitles" };
  it("names the peers a page needs that do not answer, in a fixed order", () => {
    const missing = missingPeers({ inference_server: false, ollama: false, whisper: false }, needs);
    expect(missing.map((m) => m.name)).toEqual(["Ollama", "whisper.cpp"]);
    expect(missing[0].consequence).toBe("descriptions cannot run");
    expect(missingPeers({ inference_server: false, ollama: true, whisper: true }, needs)).toEqual([]);
  });

  it.each([
    [["Ollama"], "Ollama"],
    [["Ollama", "whisper.cpp"], "Ollama and whisper.cpp"],
    [["the AI inference server", "Ollama", "whisper.cpp"], "the AI inference server, Ollama and whisper.cpp"],
  ])("lists %j as %j", (names, text) => {
    expect(peerList(names)).toBe(text);
  });
});

describe("the health report's words", () => {
  it("calls a media root a media folder", () => {
    expect(healthLabel({ name: "Media path", status: "ok", path: "/m", message: "3 files" })).toBe("Media folder");
  });
});

describe("text on a colour the user chose", () => {
  it.each<[string, string | null | undefined, string | undefined]>([
    // the grey of the resolution pennants is too light for white text
    ["#78909c", "#ffffff", "#000000"],
    ["#ff9800", "#fff", "#000000"],
    ["#e53935", "#ffffff", "#000000"],
    // a dark ground keeps the white it was given
    ["#5c6bc0", "#ffffff", "#ffffff"],
    ["#202020", null, "#ffffff"],
    // a colour it cannot read is left as it was
    ["rgb(1, 2, 3)", "#fff", "#fff"],
    [null, "#123456", "#123456"],
  ])("on %s the text %s becomes %s", (ground, wanted, shown) => {
    expect(readableOn(ground, wanted)).toBe(shown);
  });

  it("measures contrast as the ratio of the lighter to the darker", () => {
    expect(contrast("#000", "#fff")).toBeCloseTo(21, 5);
    expect(contrast("#777777", "#777777")).toBeCloseTo(1, 5);
    expect(contrast("#78909c", "#ffffff")).toBeLessThan(4.5);
  });
});
