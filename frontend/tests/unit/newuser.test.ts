import { afterEach, describe, expect, it, vi } from "vitest";
import { describeTask, taskLabel } from "../../src/lib/tasks";
import { followScan, IDLE_FOLLOW, SCAN_REFRESH_MS } from "../../src/lib/scanFollow";
import { isLibraryTask, libraryTaskRunning, scanWhenFree } from "../../src/lib/libraryScan";
import { currentListing, rememberListing, searchAt, stepFrom, stepWithin, type Listing } from "../../src/lib/listing";
import {
  DEFAULT_FILTER,
  defaultOrder,
  describeFilter,
  filterFromSearch,
  isWholeLibrary,
  type LibraryFilter,
} from "../../src/lib/filters";
import { addressOfSaved, filterOfSaved, renameSavedFilter, savedFilterBody } from "../../src/lib/savedFilters";
import { byName, compareNames } from "../../src/lib/collate";
import { tagChoices } from "../../src/lib/tagChoices";
import type { TaskInfo } from "../../src/lib/types";
import { category, group, tag } from "./tagFixtures";

const task = (change: Partial<TaskInfo>): TaskInfo => ({
  id: "scan",
  type: "scan",
  label: "Medien-Scan",
  current: 0,
  total: 0,
  status: "running",
  started_at: "",
  ...change,
});

describe("task names in the UI's English", () => {
  it.each([
    [{ id: "scan", label: "Medien-Scan" }, "Media scan"],
    [{ id: "scan", label: "Media Scan" }, "Media scan"],
    [{ id: "scan_thumbs", label: "Generating Thumbnails" }, "Thumbnails"],
    [{ id: "ai_transcribe", label: "Untertitel erzeugen" }, "Subtitles from speech"],
    [{ id: "ai_caption", label: "Beschreibung generieren" }, "Description"],
    [{ id: "batch_clip", label: "CLIP-Analyse (12 Medien)" }, "CLIP analysis (12 items)"],
    [{ id: "batch_clip", label: "CLIP-Analyse (1 Medien)" }, "CLIP analysis (1 item)"],
    [{ id: "nsfw_classify", label: "NSFW-Klassifikation (7)" }, "Content classification (7)"],
    [{ id: "parse_filenames", label: "Dateinamen-Analyse" }, "File-name analysis"],
    [{ id: "convert_42", label: "Konvertiere → MP4 (remux)" }, "Conversion to MP4"],
    [{ id: "regen_previews", label: "Fehlende Preview Clips" }, "Preview clips"],
    // Tasks the UI has no words of its own for keep the server's.
    [{ id: "face_scan", label: "Face Scan" }, "Face Scan"],
    [{ id: "relocate", label: "" }, "relocate"],
  ])("%j reads %s", (change, label) => {
    expect(taskLabel(task(change))).toBe(label);
    expect(describeTask(task(change)).label).toBe(label);
  });
});

describe("the library follows a running scan", () => {
  const scanAt = (status: string, started = "t1") => task({ status, started_at: started });

  it("reads the page again at a calm rate while it runs and once when it ends", () => {
    let follow = IDLE_FOLLOW;
    const refreshes: number[] = [];
    // Polls every 2 s: idle, then running from 10 s to 30 s, then done.
    for (let t = 0; t <= 40_000; t += 2000) {
      const list = t < 10_000 ? [] : [scanAt(t < 30_000 ? "running" : "done")];
      const step = followScan(follow, list, isLibraryTask, t);
      follow = step.next;
      if (step.refresh) refreshes.push(t);
    }
    expect(refreshes).toEqual([14_000, 18_000, 22_000, 26_000, 30_000]);
    for (let i = 1; i < refreshes.length - 1; i++) expect(refreshes[i] - refreshes[i - 1]).toBeGreaterThanOrEqual(SCAN_REFRESH_MS);
  });

  it("a scan that ends before the first calm refresh still shows its final state", () => {
    const started = followScan(IDLE_FOLLOW, [], isLibraryTask, 0);
    const running = followScan(started.next, [scanAt("running")], isLibraryTask, 1000);
    expect(running.refresh).toBe(false);
    expect(followScan(running.next, [scanAt("done")], isLibraryTask, 2000).refresh).toBe(true);
  });

  it("a scan that starts and ends between two looks counts by the finished run it leaves", () => {
    const seen = followScan(IDLE_FOLLOW, [scanAt("done", "t1")], isLibraryTask, 0);
    expect(seen.refresh).toBe(false); // what was done before the page looked
    const again = followScan(seen.next, [scanAt("done", "t1")], isLibraryTask, 2000);
    expect(again.refresh).toBe(false);
    const quick = followScan(again.next, [scanAt("done", "t2"), task({ id: "scan_thumbs", status: "done", started_at: "t3" })], isLibraryTask, 4000);
    expect(quick.refresh).toBe(true);
    // Finished runs that leave the list are no news.
    expect(followScan(quick.next, [], isLibraryTask, 6000).refresh).toBe(false);
    // Other tasks are not the library's.
    expect(followScan(quick.next, [task({ id: "face_scan", status: "done", started_at: "t9" })], isLibraryTask, 6000).refresh).toBe(false);
  });

  it("counts the scan and its thumbnails, not other tasks", () => {
    expect(libraryTaskRunning([task({})])).toBe(true);
    expect(libraryTaskRunning([task({ id: "scan_thumbs" })])).toBe(true);
    expect(libraryTaskRunning([task({ status: "done" }), task({ id: "face_scan" })])).toBe(false);
  });

  it("asks for the full scan again once a running scan has freed the slot", async () => {
    const answers = [false, false, true];
    const start = vi.fn(async () => answers.shift()!);
    const wait = vi.fn(async () => undefined);
    expect(await scanWhenFree(start, wait)).toBe(true);
    expect(start).toHaveBeenCalledTimes(3);
    expect(wait).toHaveBeenCalledTimes(2);
    const never = vi.fn(async () => false);
    expect(await scanWhenFree(never, wait, 2)).toBe(false);
    expect(never).toHaveBeenCalledTimes(2);
  });
});

function storageStub() {
  const data = new Map<string, string>();
  return {
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
  };
}

describe("previous and next item of the listing", () => {
  afterEach(() => vi.unstubAllGlobals());
  const listing: Listing = { query: "sort=original_name&order=asc", search: "sort=original_name", offset: 48, pageSize: 48, ids: [5, 6, 7], total: 99 };

  it.each<[number, -1 | 1, number | "page" | null]>([
    [6, -1, 5],
    [6, 1, 7],
    [5, -1, "page"],
    [7, 1, "page"],
    [99, 1, null],
  ])("from %d a step of %d leads to %s", (id, step, to) => {
    expect(stepWithin(listing, id, step)).toBe(to);
  });

  it("stops at either end of the whole listing", () => {
    expect(stepWithin({ ...listing, offset: 0 }, 5, -1)).toBeNull();
    expect(stepWithin({ ...listing, offset: 96, total: 99 }, 7, 1)).toBeNull();
    expect(stepWithin(null, 5, 1)).toBeNull();
  });

  it("names the library page of an offset", () => {
    expect(searchAt("q=sea&sort=rating", 96, 48)).toBe("q=sea&sort=rating&page=3");
    expect(searchAt("q=sea&page=4", 0, 48)).toBe("q=sea");
  });

  it("loads the neighbouring page of the listing when the step leaves the remembered one", async () => {
    vi.stubGlobal("sessionStorage", storageStub());
    rememberListing(listing);
    const pages: Record<string, number[]> = { "48": [5, 6, 7], "96": [8, 9] };
    const fetchMock = vi.fn(async (path: string) => {
      const offset = new URL(path, "http://x").searchParams.get("offset")!;
      const items = pages[offset].map((id) => ({ id }));
      return new Response(JSON.stringify({ items, limit: 48, offset: Number(offset), total_count: 98 }), { status: 200 });
    });
    vi.stubGlobal("fetch", fetchMock);
    expect(await stepFrom(7, 1)).toBe(8);
    const asked = new URL(String((fetchMock.mock.calls[0] as unknown[])[0]), "http://x");
    expect(Object.fromEntries(asked.searchParams)).toEqual({ sort: "original_name", order: "asc", limit: "48", offset: "96" });
    expect(currentListing()).toMatchObject({ offset: 96, ids: [8, 9] });
    expect(await stepFrom(9, 1)).toBeNull();
    expect(await stepFrom(8, -1)).toBe(7);
    expect(currentListing()).toMatchObject({ offset: 48, ids: [5, 6, 7] });
    expect(fetchMock).toHaveBeenCalledTimes(2);
  });
});

describe("sorting and views", () => {
  it("opens a sort by name from A to Z and numbers from the largest", () => {
    expect(defaultOrder("original_name")).toBe("asc");
    expect(defaultOrder("file_size")).toBe("desc");
    expect(defaultOrder("date_created")).toBe("desc");
  });

  it("compares names as people read them", () => {
    expect(["Clip 10", "clip 2", "Ähre", "Apfel", "zebra"].sort(compareNames)).toEqual(["Ähre", "Apfel", "clip 2", "Clip 10", "zebra"]);
    expect(byName([{ name: "b" }, { name: "A" }]).map((x) => x.name)).toEqual(["A", "b"]);
  });

  it("describes a view in words", () => {
    const f: LibraryFilter = { ...DEFAULT_FILTER, q: "sea", type: "video", tags: [1, 2], favorite: "1", sort: "original_name", order: "asc" };
    expect(describeFilter(f)).toBe('"sea" · videos · 2 tags required · favourites · sorted by Name, A→Z');
    expect(describeFilter(DEFAULT_FILTER)).toBe("sorted by Date taken, highest first");
  });

  it("tells the whole library from a filtered view, whatever the sort and page", () => {
    expect(isWholeLibrary({ ...DEFAULT_FILTER, sort: "rating", page: 3 })).toBe(true);
    expect(isWholeLibrary({ ...DEFAULT_FILTER, q: "x" })).toBe(false);
    expect(isWholeLibrary({ ...DEFAULT_FILTER, favorite: "0" })).toBe(false);
  });
});

describe("saved filters", () => {
  afterEach(() => vi.unstubAllGlobals());
  const view = filterFromSearch("q=beach&type=photo&tags=4,9&fav=1&sort=file_size&order=asc&page=3");

  it("keeps the view without its page, and the sort in its own fields", () => {
    const body = savedFilterBody("Beach photos", view);
    expect(body).toEqual({
      name: "Beach photos",
      filter_json: JSON.stringify({ q: "beach", type: "photo", tags: "4,9", fav: "1" }),
      sort_field: "file_size",
      sort_direction: "asc",
    });
    expect(filterOfSaved(body)).toEqual({ ...view, page: 1 });
  });

  it("opens the saved view at its address", () => {
    const saved = { id: 1, is_default: false, ...savedFilterBody("x", view) };
    expect(addressOfSaved(saved)).toBe("/?q=beach&type=photo&tags=4%2C9&fav=1&sort=file_size&order=asc");
  });

  it.each([
    ["not JSON", "{oops", "", ""],
    ["a list", "[1,2]", "bogus", "sideways"],
    ["unknown keys and bad values", JSON.stringify({ colour: "red", tags: "a,b", rating: 9 }), null, "desc"],
  ])("an entry that is %s opens a plain view", (_what, filter_json, sort_field, sort_direction) => {
    expect(filterOfSaved({ filter_json, sort_field, sort_direction })).toEqual(DEFAULT_FILTER);
  });

  it("renames by storing the filter again under the new name before the old one goes", async () => {
    const calls: string[] = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (path: string, init: RequestInit) => {
        calls.push(`${init.method} ${path} ${init.body ?? ""}`);
        return new Response(init.method === "POST" ? '{"id":8}' : '{"status":"deleted"}', { status: 200 });
      }),
    );
    const saved = { id: 3, name: "Old", filter_json: '{"q":"a"}', sort_field: "rating", sort_direction: "asc", is_default: false };
    expect(await renameSavedFilter(saved, "New")).toEqual({ id: 8 });
    expect(calls).toEqual([
      'POST /api/filters {"name":"New","filter_json":"{\\"q\\":\\"a\\"}","sort_field":"rating","sort_direction":"asc"}',
      "DELETE /api/filters/3 ",
    ]);
  });

  it("a failed store leaves the old entry alone", async () => {
    const fetchMock = vi.fn(async () => new Response("database is locked", { status: 500 }));
    vi.stubGlobal("fetch", fetchMock);
    const saved = { id: 3, name: "Old", filter_json: "{}", sort_field: null, sort_direction: "desc", is_default: false };
    await expect(renameSavedFilter(saved, "New")).rejects.toThrow("Database is locked");
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });
});

describe("the tag pickers", () => {
  const categories = [category(1, "Standard"), category(9, "Flaggen")];
  const groups = [group(1, "Standard", 1), group(20, "Asien", 9), group(10, "Europa", 9), group(30, "Ozeanien", 9)];
  const tags = [
    tag(1, "Standard", 1),
    tag(2, "holiday 10", null),
    tag(3, "Holiday 2", null),
    tag(100, "\u{1F1E9}\u{1F1EA} DE", 10, 11),
    tag(101, "\u{1F1E6}\u{1F1E9} AD", 10, 1),
    tag(200, "\u{1F1EF}\u{1F1F5} JP", 20, 21),
  ];

  it("keeps the country flags apart, by continent in the seeded order", () => {
    const choices = tagChoices(tags, groups, categories);
    expect(choices.main.map((t) => t.name)).toEqual(["Holiday 2", "holiday 10", "Standard"]);
    expect(choices.flags.map((g) => [g.name, g.tags.map((t) => t.id)])).toEqual([
      ["Europa", [101, 100]],
      ["Asien", [200]],
    ]);
    expect(choices.flagCount).toBe(3);
  });

  it("without the flag category every tag is in the main list", () => {
    expect(tagChoices(tags, groups, [categories[0]]).main).toHaveLength(tags.length);
  });
});
