import { describe, expect, it } from "vitest";
import { applyClick, EMPTY_SELECTION, extendTo, selectAll, toggle } from "../../src/lib/selection";
import { clashes, extensionOf, previewName, sanitizeFilename } from "../../src/lib/rename";
import { History } from "../../src/lib/history";

const PAGE = [11, 12, 13, 14, 15];

describe("selection", () => {
  it("toggles a card in and out and remembers it as the anchor", () => {
    const one = toggle(EMPTY_SELECTION, 12);
    expect(one).toEqual({ ids: [12], anchor: 12 });
    expect(toggle(one, 12)).toEqual({ ids: [], anchor: 12 });
  });

  it.each([
    [12, 14, [12, 13, 14]],
    [14, 12, [14, 12, 13]],
    [13, 13, [13]],
  ])("shift from %d to %d selects the run between them", (anchor, to, ids) => {
    expect(extendTo(toggle(EMPTY_SELECTION, anchor), to, PAGE).ids).toEqual(ids);
  });

  it("shift without an anchor on the page toggles the card", () => {
    expect(extendTo({ ids: [99], anchor: 99 }, 13, PAGE)).toEqual({ ids: [99, 13], anchor: 13 });
  });

  it("select all adds the page to a selection from other pages", () => {
    expect(selectAll({ ids: [99, 12], anchor: 12 }, PAGE).ids).toEqual([99, 12, 11, 13, 14, 15]);
  });

  it.each([
    [{ ctrl: false, shift: false, checkbox: false }, null],
    [{ ctrl: true, shift: false, checkbox: false }, [11]],
    [{ ctrl: false, shift: false, checkbox: true }, [11]],
    [{ ctrl: false, shift: true, checkbox: false }, [11]],
  ])("a click with %o gives %o", (modifiers, ids) => {
    const next = applyClick(EMPTY_SELECTION, 11, PAGE, modifiers);
    expect(next === null ? null : next.ids).toEqual(ids);
  });
});

const ITEM = {
  id: 7,
  original_name: "Beach: day/one",
  display_title: "",
  date_created: "2024-07-15T10:00:00Z",
  rating: 4,
  media_type: "video",
  path: "trips/Beach day one.MP4",
  tags: [{ name: "sea" }, { name: "sun" }, { name: "sand" }, { name: "wind" }],
  persons: [{ name: "Anna" }],
};

describe("batch-rename preview", () => {
  it.each([
    ["{date}_{title}_{n}", 0, 1, "2024-07-15_Beach_ day_one_001.MP4"],
    ["{year}{month}{day}-{id}-{rating}-{type}", 0, 1, "20240715-7-4-video.MP4"],
    ["{tags}+{person}", 0, 1, "sea_sun_sand+Anna.MP4"],
    ["shot {n}", 4, 10, "shot 014.MP4"],
    ["shot {n}", 0, 0, "shot 001.MP4"],
    ["a/b:{name}", 0, 1, "a_b_Beach_ day_one.MP4"],
  ])("pattern %s at %d from %d gives %s", (pattern, index, start, name) => {
    expect(previewName(pattern, ITEM, index, start)).toBe(name);
  });

  it("takes the zero date when the item has none or a wrong one", () => {
    expect(previewName("{date}", { ...ITEM, date_created: null }, 0, 1)).toBe("0001-01-01.MP4");
    expect(previewName("{date}", { ...ITEM, date_created: "2024-02-30" }, 0, 1)).toBe("0001-01-01.MP4");
  });

  it("replaces a placeholder that an earlier value brought in", () => {
    expect(previewName("{title}", { ...ITEM, display_title: "x{id}" }, 0, 1)).toBe("x7.MP4");
  });

  it("cuts names to 100 code points and knows the extension", () => {
    expect([...sanitizeFilename("é".repeat(150))]).toHaveLength(100);
    expect(extensionOf("a.b/c")).toBe("");
    expect(extensionOf("dir/x.tar.gz")).toBe(".gz");
  });

  it("finds names that occur twice", () => {
    expect([...clashes(["a.mp4", "b.mp4", "a.mp4"])]).toEqual(["a.mp4"]);
  });
});

describe("undo history", () => {
  function setup() {
    const calls: string[] = [];
    const server = {
      undo: async () => {
        calls.push("server-undo");
        return "rating";
      },
      redo: async () => {
        calls.push("server-redo");
        return "rating";
      },
    };
    const history = new History(server);
    const local = (name: string) => ({
      label: name,
      undo: async () => void calls.push(`undo ${name}`),
      redo: async () => void calls.push(`redo ${name}`),
    });
    return { calls, history, local };
  }

  it("undoes a bulk change in the UI and a single edit on the server, newest first", async () => {
    const { calls, history, local } = setup();
    history.recordServer("the rating");
    history.recordLocal(local("tag on 3 items"));
    expect(history.undoLabel()).toBe("tag on 3 items");
    expect(await history.undo()).toBe("tag on 3 items");
    expect(history.undoLabel()).toBe("the rating");
    expect(await history.undo()).toBe("the rating");
    expect(calls).toEqual(["undo tag on 3 items", "server-undo"]);
    expect(history.redoLabel()).toBe("the rating");
    await history.redo();
    await history.redo();
    expect(calls.slice(2)).toEqual(["server-redo", "redo tag on 3 items"]);
    expect(history.canRedo()).toBe(false);
  });

  it("asks the server's journal when this tab recorded nothing", async () => {
    const { calls, history } = setup();
    expect(history.undoLabel()).toBe("the last saved change");
    expect(await history.undo()).toBe("the rating");
    expect(calls).toEqual(["server-undo"]);
  });

  it("keeps the step when undoing it fails, and a new change clears redo", async () => {
    const { history, local } = setup();
    history.recordLocal({ ...local("x"), undo: async () => Promise.reject(new Error("offline")) });
    await expect(history.undo()).rejects.toThrow("offline");
    expect(history.undoLabel()).toBe("x");
    history.recordLocal(local("y"));
    await history.undo();
    expect(history.canRedo()).toBe(true);
    history.recordServer("the rating");
    expect(history.canRedo()).toBe(false);
    await expect(history.redo()).rejects.toThrow("Nothing to redo.");
  });
});

import { currentGrant } from "../../src/pages/PrivacyPage";

describe("consent state", () => {
  const row = (over: object) => ({ id: 1, consent_type: "ai_analysis", granted: true, granted_at: "2026-01-01T00:00:00Z", revoked_at: null, timestamp: "2026-01-01T00:00:00Z", ...over });

  it("is given by the newest open grant and runs out a year later", () => {
    const state = currentGrant([row({}), row({ id: 2, granted_at: "2026-03-01T00:00:00Z" })], "ai_analysis");
    expect(state).toEqual({ granted: true, since: "2026-03-01T00:00:00Z", expires: "2027-03-01T00:00:00.000Z" });
  });

  it.each([
    ["revoked", [row({ revoked_at: "2026-02-01T00:00:00Z" })]],
    ["a revocation row", [row({ granted: false })]],
    ["another purpose", [row({ consent_type: "usage_stats" })]],
    ["nothing", []],
  ])("is not given with %s", (_, rows) => {
    expect(currentGrant(rows, "ai_analysis").granted).toBe(false);
  });
});
