import { afterEach, describe, expect, it, vi } from "vitest";
import { DetailQueue, pairPage, PAIRS_PER_PAGE } from "../../src/lib/duplicates";
import { hasValue, oneValueEach, valueProblem, valueText, type FieldValue } from "../../src/lib/customFields";
import { inferenceFailureText, qualityBatchText } from "../../src/lib/aiPeers";
import { ApiError, api } from "../../src/lib/api";
import { healthLabel, healthMessage } from "../../src/lib/health";
import { operatorsFor, ruleForField, rulesToJson } from "../../src/lib/rules";
import { SERVER_BACK_EVENT } from "../../src/lib/serverState";

describe("the duplicates review a page at a time", () => {
  const pairs = Array.from({ length: 10_000 }, (_, i) => i + 1);

  it("shows one page of pairs and keeps the page within the list", () => {
    expect(pairPage(pairs, 1)).toEqual({ shown: pairs.slice(0, PAIRS_PER_PAGE), page: 1, pages: 500 });
    expect(pairPage(pairs, 500).shown).toEqual(pairs.slice(-PAIRS_PER_PAGE));
    expect(pairPage(pairs, 900).page).toBe(500);
    expect(pairPage([], 3)).toEqual({ shown: [], page: 1, pages: 1 });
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
