import { afterEach, describe, expect, it, vi } from "vitest";
import {
  pairTotal,
  describeSet,
  DetailQueue,
  type DuplicatePair,
  type DuplicateSet,
  mayHoldMorePairs,
  readSetPage,
  readWholeSet,
  scanEndText,
  scanOf,
  type SetKey,
  setsOfRun,
} from "../../src/lib/duplicates";
import { hasValue, oneValueEach, valueProblem, valueText, type FieldValue } from "../../src/lib/customFields";
import { inferenceFailureText, qualityBatchText } from "../../src/lib/aiPeers";
import { ApiError, api } from "../../src/lib/api";
import { healthLabel, healthMessage } from "../../src/lib/health";
import { operatorsFor, ruleForField, rulesToJson } from "../../src/lib/rules";
import { SERVER_BACK_EVENT } from "../../src/lib/serverState";

// The listing as the server orders a window: levels in the scan's order,
// the sets of a level by their newest item, the newest item's pairs first;
// after a set, only the sets placed after it; with a cap, a set of more
// pairs than that as the pairs that join its items, one fewer than they.
function setOrder(pairs: DuplicatePair[], after: SetKey | null = null, cap = Infinity): DuplicatePair[] {
  const rank = (level: number) => [0, 1, 2, 5, 4, 3].indexOf(level);
  const newestOf = new Map<string, number>();
  for (const level of new Set(pairs.map((p) => p.detection_level))) {
    const mine = pairs.filter((p) => p.detection_level === level);
    const label = new Map<number, number>();
    for (const p of mine) for (const id of [p.media_id_a, p.media_id_b]) label.set(id, id);
    for (let changed = true; changed; ) {
      changed = false;
      for (const p of mine) {
        const top = Math.max(label.get(p.media_id_a)!, label.get(p.media_id_b)!);
        for (const id of [p.media_id_a, p.media_id_b]) if (label.get(id) !== top) label.set(id, top), (changed = true);
      }
    }
    for (const p of mine) newestOf.set(`${p.id}`, label.get(p.media_id_a)!);
  }
  const newer = (p: DuplicatePair) => Math.max(p.media_id_a, p.media_id_b);
  const placedAfter = (p: DuplicatePair) =>
    !after || rank(p.detection_level) - rank(after.level) > 0 || (p.detection_level === after.level && newestOf.get(`${p.id}`)! > after.newest);
  const ordered = pairs.filter(placedAfter).sort(
    (x, y) =>
      rank(x.detection_level) - rank(y.detection_level) ||
      newestOf.get(`${x.id}`)! - newestOf.get(`${y.id}`)! ||
      newer(y) - newer(x) ||
      y.similarity - x.similarity ||
      x.id - y.id,
  );
  const setOf = (p: DuplicatePair) => `${p.detection_level}:${newestOf.get(`${p.id}`)}`;
  const sizes = new Map<string, number>();
  for (const p of ordered) sizes.set(setOf(p), (sizes.get(setOf(p)) ?? 0) + 1);
  // Capped, a set keeps the pairs that join two of its parts not joined yet.
  const part = new Map<number, number>();
  const partOf = (id: number): number => (part.has(id) && part.get(id) !== id ? partOf(part.get(id)!) : id);
  return ordered.filter((p) => {
    if (sizes.get(setOf(p))! <= cap) return true;
    const [x, y] = [partOf(p.media_id_a), partOf(p.media_id_b)];
    part.set(y, x);
    return x !== y;
  });
}

function pair(id: number, a: number, b: number, level = 2, similarity = 95): DuplicatePair {
  return {
    id,
    media_id_a: Math.min(a, b),
    media_id_b: Math.max(a, b),
    detection_level: level,
    similarity,
    status: "open",
    filename_a: `item ${Math.min(a, b)}`,
    thumb_a: "",
    size_a: 1000 + Math.min(a, b),
    filename_b: `item ${Math.max(a, b)}`,
    thumb_b: "",
    size_b: 1000 + Math.max(a, b),
  };
}

// A listing that windows the open pairs like the server, without those of
// trashed items, and counts its reads; `capped` reads a set of more than
// `cap` pairs as the pairs that join its items.
function listing(pairs: DuplicatePair[], cap = Infinity) {
  const open = new Map(pairs.map((p) => [p.id, p]));
  const trashed = new Set<number>();
  const reads: [SetKey | null, number, number][] = [];
  const live = () => [...open.values()].filter((p) => !trashed.has(p.media_id_a) && !trashed.has(p.media_id_b));
  return {
    reads,
    trashed,
    decide: (id: number) => open.delete(id),
    read: async (after: SetKey | null, offset: number, limit: number) => {
      reads.push([after, offset, limit]);
      return setOrder(live(), after).slice(offset, offset + limit);
    },
    capped: async (after: SetKey | null, offset: number, limit: number) => {
      reads.push([after, offset, limit]);
      return setOrder(live(), after, cap).slice(offset, offset + limit);
    },
  };
}

const itemsOf = (sets: DuplicateSet[]) => sets.map((s) => s.items.map((i) => i.id).sort((x, y) => x - y));

describe("the duplicates review set by set", () => {
  // Sets at level 2: {1,2,3} (a chain), {4,5}, {6,7,8,9} (a star around 9),
  // {10,11}; at level 0: {2,7}.
  const pairs = [
    pair(1, 1, 2, 2, 99),
    pair(2, 2, 3, 2, 90),
    pair(3, 4, 5),
    pair(4, 6, 9),
    pair(5, 7, 9),
    pair(6, 8, 9),
    pair(7, 10, 11),
    pair(8, 2, 7, 0, 100),
  ];

  it("finds each set whole, also where it spans several reads", async () => {
    for (const perRead of [1, 2, 3, 100]) {
      const page = await readSetPage(listing(pairs).read, null, new Set(), { want: 10, perRead });
      expect(itemsOf(page.sets)).toEqual([[2, 7], [1, 2, 3], [4, 5], [6, 7, 8, 9], [10, 11]]);
      expect(page.more).toBe(false);
    }
  });

  it("pages go on where the last one stopped, reading only as far as a page needs", async () => {
    const list = listing(pairs);
    const first = await readSetPage(list.read, null, new Set(), { want: 2, perRead: 2 });
    expect(itemsOf(first.sets)).toEqual([[2, 7], [1, 2, 3]]);
    expect(first.more).toBe(true);
    expect(first.next).toEqual({ level: 2, newest: 3 });
    expect(Math.max(...list.reads.map(([, o, l]) => o + l))).toBeLessThanOrEqual(6);
    const second = await readSetPage(list.read, first.next, new Set(), { want: 2, perRead: 2 });
    expect(itemsOf(second.sets)).toEqual([[4, 5], [6, 7, 8, 9]]);
    const third = await readSetPage(list.read, second.next, new Set(), { want: 2, perRead: 2 });
    expect(itemsOf(third.sets)).toEqual([[10, 11]]);
    expect(third.more).toBe(false);
  });

  it("after keeping one item of sets of a page, the others in the trash, the next page misses no set and shows none again", async () => {
    // Keep 3 of the chain 1-2-3: the pairs 1-2, 2-3 and the other level's
    // pair 2-7 leave with 2. Keep 2 of both sets: the page's pairs and the
    // later page's pair 7-9 leave with 7, 1 and 3.
    const cases: [number[], number[][]][] = [
      [[1, 2], [[4, 5], [6, 7, 8, 9]]],
      [[7, 1, 3], [[4, 5], [6, 8, 9]]],
    ];
    for (const [gone, after] of cases) {
      for (const perRead of [1, 3, 100]) {
        const list = listing(pairs);
        const first = await readSetPage(list.read, null, new Set(), { want: 2, perRead });
        expect(itemsOf(first.sets)).toEqual([[2, 7], [1, 2, 3]]);
        gone.forEach((id) => list.trashed.add(id));
        const next = await readSetPage(list.read, first.next, list.trashed, { want: 2, perRead });
        expect(itemsOf(next.sets)).toEqual(after);
        const last = await readSetPage(list.read, next.next, list.trashed, { want: 2, perRead });
        expect(itemsOf(last.sets)).toEqual([[10, 11]]);
      }
    }
  });

  it("pairs told apart as no duplicates leave the listing too", async () => {
    const list = listing(pairs);
    const first = await readSetPage(list.read, null, new Set(), { want: 2, perRead: 2 });
    first.sets[1].pairs.forEach((p) => list.decide(p.id));
    const next = await readSetPage(list.read, first.next, new Set(), { want: 1 });
    expect(itemsOf(next.sets)).toEqual([[4, 5]]);
  });

  it("shows a set of many pairs by pairs that join its items, and reads all its pairs to decide them", async () => {
    // 80 items, every two of them a pair (3160 pairs), then a set of two.
    const many: DuplicatePair[] = [];
    for (let a = 1; a <= 80; a++) for (let b = a + 1; b <= 80; b++) many.push(pair(many.length + 1, a, b, 2, 90 + ((a * b) % 7)));
    many.push(pair(many.length + 1, 81, 82));
    const list = listing(many, 100);
    const page = await readSetPage(list.capped, null, new Set(), { perRead: 50 });
    expect(itemsOf(page.sets)).toEqual([Array.from({ length: 80 }, (_, i) => i + 1), [81, 82]]);
    expect(page.sets[0].pairs).toHaveLength(79);
    expect(list.reads.length).toBeLessThanOrEqual(2);
    expect(mayHoldMorePairs(page.sets[0], 100)).toBe(true);
    expect(mayHoldMorePairs(page.sets[1], 100)).toBe(false);
    expect(mayHoldMorePairs(page.sets[0])).toBe(false); // 3160 pairs come whole
    const whole = await readWholeSet(list.read, page.sets[0], 500);
    expect(whole.map((p) => p.id).sort((x, y) => x - y)).toEqual(Array.from({ length: 3160 }, (_, i) => i + 1));
    // A set that is no longer there has no further pairs.
    many.slice(0, 3160).forEach((p) => list.decide(p.id));
    expect(await readWholeSet(list.read, page.sets[0], 500)).toEqual([]);
  });

  it("a trashed item and its pairs leave the sets, which may part them", () => {
    const star = [pair(4, 6, 9), pair(5, 7, 9), pair(6, 8, 9), pair(9, 6, 7)];
    expect(itemsOf(setsOfRun(star, new Set([9])))).toEqual([[6, 7]]);
    expect(setsOfRun(star, new Set([9, 6]))).toEqual([]);
    const chain = [pair(1, 1, 2), pair(2, 2, 3), pair(3, 3, 4)];
    expect(itemsOf(setsOfRun(chain, new Set([3])))).toEqual([[1, 2]]);
    expect(itemsOf(setsOfRun(chain, new Set([2])))).toEqual([[3, 4]]);
  });

  it("suggests the largest file as the one to keep, the older of equal ones", () => {
    const [set] = setsOfRun([pair(1, 1, 2), pair(2, 2, 3)], new Set());
    expect(set.items.map((i) => i.id)).toEqual([3, 2, 1]);
    const same = setsOfRun([{ ...pair(1, 5, 6), size_a: 10, size_b: 10 }], new Set());
    expect(same[0].items[0].id).toBe(5);
  });

  it("names the level and how alike the set's pairs are", () => {
    expect(describeSet(2, [96.88, 93.75])).toBe("level 2: near-identical picture, 93.75–96.88 % alike");
    expect(describeSet(0, [100, 100])).toBe("level 0: identical file, 100 % alike");
  });

  it("reads the number of pairs from the reply's header", () => {
    expect(pairTotal("0")).toBe(0);
    expect(pairTotal("980000")).toBe(980_000);
    for (const bad of [null, "", "-1", "2.5", "many"]) expect(() => pairTotal(bad)).toThrow("did not say how many pairs");
  });

  it("asks for details a few at a time, each once, the latest wish first", async () => {
    const started: number[] = [];
    const finish = new Map<number, () => void>();
    const queue = new DetailQueue<number, string>(
      (id) =>
        new Promise((resolve) => {
          started.push(id);
          finish.set(id, () => resolve(`item ${id}`));
        }),
      2,
    );
    for (const id of [1, 2, 3, 4, 3]) queue.want(id);
    expect(started).toEqual([1, 2]);
    expect(queue.inFlight).toBe(2);
    queue.forget(3); // scrolled away before its turn
    finish.get(1)!();
    await vi.waitFor(() => expect(started).toEqual([1, 2, 4]));
    expect(queue.get(1)).toBe("item 1");
    finish.get(2)!();
    finish.get(4)!();
    await vi.waitFor(() => expect(queue.inFlight).toBe(0));
    expect(started).toEqual([1, 2, 4]);
    queue.want(3); // back on screen
    await vi.waitFor(() => expect(started).toEqual([1, 2, 4, 3]));
  });

  it("a failed detail is not asked for again and reads as none", async () => {
    const load = vi.fn(async () => {
      throw new Error("gone");
    });
    const queue = new DetailQueue<number, string>(load);
    queue.want(7);
    await vi.waitFor(() => expect(queue.get(7)).toBeNull());
    queue.want(7);
    expect(load).toHaveBeenCalledTimes(1);
  });
});

describe("custom field values", () => {
  const v = (value: string | null, field_type = "text", field_id = 1): FieldValue => ({ field_id, name: "f", field_type, value });

  it("reads an empty text as no value", () => {
    expect([hasValue(v(null)), hasValue(v("")), hasValue(v("x"))]).toEqual([false, false, true]);
    expect([valueText(v("true", "bool")), valueText(v("false", "bool")), valueText(v("", "bool"))]).toEqual(["yes", "no", ""]);
  });

  it.each([
    ["number", "12.5", ""],
    ["number", "twelve", "Enter a number."],
    ["date", "2024-02-29", ""],
    ["date", "29.2.2024", "Enter a date as year-month-day."],
    ["bool", "maybe", "Choose yes or no."],
    ["select", "anything", ""],
    ["number", "", ""],
  ])("a %s field takes %j: %j", (type, value, problem) => {
    expect(valueProblem(type, value)).toBe(problem);
  });

  it("lists a field once even when the server holds two rows for it", () => {
    expect(oneValueEach([v("a", "text", 1), v("b", "text", 1), v("c", "text", 2)]).map((x) => x.value)).toEqual(["a", "c"]);
  });
});

describe("an AI action without its peer", () => {
  it("names the inference server for the 500 of a route that needs it", () => {
    const text = inferenceFailureText(new ApiError(500, "Internal server error", "/api/media/3/detect-faces"), "Finding faces");
    expect(text).toMatch(/^Finding faces needs the AI inference server, which did not answer: it is not running\./);
    expect(text).toMatch(/ai_server\.py in the bin folder/);
    expect(text).toMatch(/opencv-python or mediapipe/);
  });

  it("keeps the server's own words for other refusals", () => {
    const missing = "Face detection not available — install opencv-python or mediapipe";
    expect(inferenceFailureText(new ApiError(503, missing, "/x"), "Finding faces")).toBe(missing);
    expect(inferenceFailureText(new ApiError(404, "Media not found", "/x"), "Finding faces")).toBe("Media not found");
  });

  it.each([
    [{ assessed: 0, failed: 196, status: "completed" }, /^None of the 196 photos could be rated: the AI inference server did not answer/],
    [{ assessed: 3, failed: 1, status: "completed" }, /^3 rated, 1 failed\.$/],
    [{ assessed: 0, failed: 0, status: "completed" }, /Every photo has a score\.$/],
    [{ assessed: 0, error: "quality assessment not available" }, /^Stopped: quality assessment not available\. 0 rated\.$/],
  ])("the batch rating %j reads %s", (reply, text) => {
    expect(qualityBatchText(reply)).toMatch(text);
  });
});

describe("the health lights", () => {
  it.each([
    ["/usr/bin/vlc", "Video player: VLC"],
    ["/usr/bin/mpv", "Video player: mpv"],
    ["C:\\Program Files\\mpv\\MPV.EXE", "Video player: mpv"],
    ["/opt/player/myplayer", "Video player: myplayer"],
    ["", "Video player"],
  ])("the player check of %s is named %s", (path, label) => {
    expect(healthLabel({ name: "VLC", status: "ok", path })).toBe(label);
  });

  it("leaves the other lights as named and puts the German message in English", () => {
    expect(healthLabel({ name: "Database", status: "ok" })).toBe("Database");
    expect(
      healthMessage({ name: "Media path", status: "warning", message: "Medienpfad nicht erreichbar: /m/x. Bitte in den Einstellungen ändern." }),
    ).toBe("Media folder not reachable: /m/x. Change it in Settings.");
    expect(healthMessage({ name: "Statistics", status: "ok", message: "3 media, 1 tags, 0 persons" })).toBe("3 media, 1 tags, 0 persons");
  });
});

describe("the smart-collection editor", () => {
  it("starts a rule on another field from that field's own operator", () => {
    expect(ruleForField("tag_count")).toEqual({ field: "tag_count", operator: "equals", value: "" });
    expect(ruleForField("has_tags")).toEqual({ field: "has_tags", operator: "equals", value: "true" });
    expect(ruleForField("display_title").operator).toBe("equals");
    // "contains" of a text column is not carried over to a count.
    expect(operatorsFor("tag_count")).not.toContain("contains");
    expect(operatorsFor("tag_count")).toContain("is_empty");
    expect(operatorsFor("added_days")).not.toContain("is_empty");
    expect(JSON.parse(rulesToJson([{ field: "person_count", operator: "is_empty", value: "x" }]))).toEqual([
      { field: "person_count", operator: "is_empty", value: "" },
    ]);
  });
});

describe("a server that comes back", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("tells the views once when it answers again after it could not be reached", async () => {
    const events: string[] = [];
    const target = new EventTarget();
    vi.stubGlobal("window", Object.assign(target, { dispatchEvent: target.dispatchEvent.bind(target) }));
    target.addEventListener(SERVER_BACK_EVENT, () => events.push("back"));
    let up = false;
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => {
        if (!up) throw new TypeError("Failed to fetch");
        return new Response("[]", { status: 200 });
      }),
    );
    await expect(api.get("/api/tags")).rejects.toThrow("cannot be reached");
    await expect(api.get("/api/tags")).rejects.toThrow("cannot be reached");
    expect(events).toEqual([]);
    up = true;
    await api.get("/api/tags");
    await api.get("/api/tags");
    expect(events).toEqual(["back"]);
  });
});

describe("the duplicate scan as its task tells", () => {
  const scanTask = (status: string, message?: string) => ({ id: "duplicates_scan", status, message });
  it.each<[string, ReturnType<typeof scanTask>[], string]>([
    ["finished", [scanTask("done")], "Scan finished: 3 open pairs."],
    ["failed with the server's reason", [scanTask("error", "no such table: duplicates")], "Scan failed: no such table: duplicates."],
    ["failed without one", [scanTask("error")], "Scan failed: the server's log holds the reason."],
    ["stopped by the shutdown", [scanTask("stopped")], "Scan stopped before it finished: 3 open pairs."],
    ["dropped from the list before this page looked", [], "Scan ended: 3 open pairs."],
  ])("%s", (_name, tasks, text) => {
    expect(scanEndText(scanOf(tasks), 3)).toBe(text);
  });

  it("runs while its task runs, whatever other tasks do", () => {
    expect(scanOf([{ id: "scan", status: "done" }, scanTask("running")]).state).toBe("running");
    expect(scanEndText(scanOf([scanTask("done")]), 1)).toBe("Scan finished: 1 open pair.");
    expect(scanEndText(scanOf([scanTask("done")]), null)).toBe("Scan finished.");
  });
});
