import { describe, expect, it } from "vitest";
import {
  cycleId,
  DEFAULT_FILTER,
  filterFromSearch,
  filterToApiQuery,
  filterToSearch,
  LibraryFilter,
  pageCount,
  updateFilter,
} from "../../src/lib/filters";

const full: LibraryFilter = {
  q: "beach 2024",
  mode: "fuzzy",
  type: "video",
  tags: [3, 7],
  tagsExclude: [9],
  pennants: [2],
  pennantsExclude: [4, 5],
  person: 12,
  favorite: "1",
  organized: "0",
  minRating: 4,
  color: "green",
  sort: "rating",
  order: "asc",
  page: 3,
};

describe("filter and address bar", () => {
  it("round-trips every field through the address", () => {
    const search = filterToSearch(full).toString();
    expect(filterFromSearch(search)).toEqual(full);
  });

  it("writes nothing for the default view and reads an empty address as the default", () => {
    expect(filterToSearch(DEFAULT_FILTER).toString()).toBe("");
    expect(filterFromSearch("")).toEqual(DEFAULT_FILTER);
  });

  it.each([
    ["rating=9", { minRating: 0 }],
    ["rating=-1", { minRating: 0 }],
    ["rating=abc", { minRating: 0 }],
    ["sort=drop%20table", { sort: "date_created" }],
    ["order=sideways", { order: "desc" }],
    ["mode=magic&q=x", { mode: "fulltext", q: "x" }],
    ["type=audio", { type: "" }],
    ["color=orange", { color: "" }],
    ["fav=yes", { favorite: "" }],
    ["org=0", { organized: "0" }],
    ["page=0", { page: 1 }],
    ["page=2.5", { page: 1 }],
    ["person=x", { person: null }],
    ["tags=1,%20x,,2,1,-3,0", { tags: [1, 2] }],
  ])("reads the malformed or edge address %s safely", (search, expected) => {
    expect(filterFromSearch(search)).toEqual({ ...DEFAULT_FILTER, ...expected });
  });

  it("keeps a chosen search mode before any text is typed", () => {
    expect(filterToSearch({ ...DEFAULT_FILTER, mode: "regex" }).toString()).toBe("mode=regex");
    expect(filterToSearch({ ...DEFAULT_FILTER, q: "a.b", mode: "regex" }).toString()).toBe("q=a.b&mode=regex");
  });

  it("leaves out the direction of a random order", () => {
    expect(filterToSearch({ ...DEFAULT_FILTER, sort: "random", order: "asc" }).toString()).toBe("sort=random");
  });
});

describe("filter and the media listing query", () => {
  it("names every parameter as the server expects", () => {
    const q = filterToApiQuery(full, 50);
    expect(Object.fromEntries(q)).toEqual({
      q: "beach 2024",
      search_mode: "fuzzy",
      type: "video",
      person_id: "12",
      tags: "3,7",
      tags_exclude: "9",
      pennants: "2",
      pennants_exclude: "4,5",
      color_label: "green",
      favorite: "1",
      organized: "0",
      min_rating: "4",
      sort: "rating",
      order: "asc",
      limit: "50",
      offset: "100",
    });
  });

  it("sends the default view as sort, order and the first page only", () => {
    expect(filterToApiQuery(DEFAULT_FILTER, 48).toString()).toBe("sort=date_created&order=desc&limit=48&offset=0");
  });

  it("sends a search mode only for a fuzzy or regex search with text", () => {
    expect(filterToApiQuery({ ...DEFAULT_FILTER, q: "x" }).has("search_mode")).toBe(false);
    expect(filterToApiQuery({ ...DEFAULT_FILTER, mode: "regex" }).has("search_mode")).toBe(false);
    expect(filterToApiQuery({ ...DEFAULT_FILTER, q: "x", mode: "regex" }).get("search_mode")).toBe("regex");
  });
});

describe("filter changes", () => {
  it("returns to the first page when anything but the page changes", () => {
    const onPage4 = { ...DEFAULT_FILTER, page: 4 };
    expect(updateFilter(onPage4, { minRating: 3 }).page).toBe(1);
    expect(updateFilter(onPage4, { page: 5 }).page).toBe(5);
  });

  it.each([
    [[], [], 5, [[5], []]],
    [[5], [], 5, [[], [5]]],
    [[], [5], 5, [[], []]],
    [[1], [2], 5, [[1, 5], [2]]],
  ])("cycles a tag from include to exclude to neither (%j %j %d)", (include, exclude, id, expected) => {
    expect(cycleId(include, exclude, id)).toEqual(expected);
  });

  it.each([
    [0, 1],
    [48, 1],
    [49, 2],
    [480, 10],
  ])("counts pages for %d items", (total, pages) => {
    expect(pageCount(total, 48)).toBe(pages);
  });
});
