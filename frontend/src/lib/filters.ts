// The library view's state (search, filters, sort, page) and its two
// spellings: the address-bar query, so a view can be bookmarked, and the
// query of GET /api/media.

export type SearchMode = "fulltext" | "fuzzy" | "regex" | "semantic" | "transcript";
export type TriState = "" | "1" | "0";
export type SortOrder = "asc" | "desc";

export const SORT_KEYS = [
  "date_created",
  "original_name",
  "duration_seconds",
  "file_size",
  "rating",
  "play_count",
  "created_at",
  "updated_at",
  "last_played_at",
  "container",
  "thumbs_up",
  "random",
] as const;
export type SortKey = (typeof SORT_KEYS)[number];

export const COLOR_LABELS = ["red", "yellow", "green", "blue", "purple"] as const;
export const MEDIA_TYPES = ["video", "photo"] as const;
export const PAGE_SIZE = 48;

export interface LibraryFilter {
  q: string;
  mode: SearchMode;
  type: string;
  tags: number[];
  tagsExclude: number[];
  pennants: number[];
  pennantsExclude: number[];
  person: number | null;
  favorite: TriState;
  organized: TriState;
  minRating: number;
  color: string;
  sort: SortKey;
  order: SortOrder;
  page: number;
}

export const DEFAULT_FILTER: LibraryFilter = {
  q: "",
  mode: "fulltext",
  type: "",
  tags: [],
  tagsExclude: [],
  pennants: [],
  pennantsExclude: [],
  person: null,
  favorite: "",
  organized: "",
  minRating: 0,
  color: "",
  sort: "date_created",
  order: "desc",
  page: 1,
};

function parseIdList(text: string | null): number[] {
  if (!text) return [];
  const ids: number[] = [];
  for (const part of text.split(",")) {
    const trimmed = part.trim();
    if (!/^\d+$/.test(trimmed)) continue;
    const id = Number(trimmed);
    if (id > 0 && !ids.includes(id)) ids.push(id);
  }
  return ids;
}

function parsePositive(text: string | null): number | null {
  if (!text || !/^\d+$/.test(text)) return null;
  const n = Number(text);
  return n > 0 ? n : null;
}

function parseTri(text: string | null): TriState {
  return text === "1" || text === "0" ? text : "";
}

function oneOf<T extends string>(text: string | null, allowed: readonly T[], fallback: T): T {
  return text !== null && (allowed as readonly string[]).includes(text) ? (text as T) : fallback;
}

function oneOrEmpty(text: string | null, allowed: readonly string[]): string {
  return text !== null && allowed.includes(text) ? text : "";
}

// Reads the address-bar query; anything unknown or malformed falls back to the default.
export function filterFromSearch(search: URLSearchParams | string): LibraryFilter {
  const p = typeof search === "string" ? new URLSearchParams(search) : search;
  const rating = parsePositive(p.get("rating"));
  return {
    q: p.get("q") ?? "",
    mode: oneOf(p.get("mode"), ["fulltext", "fuzzy", "regex", "semantic", "transcript"] as const, "fulltext"),
    type: oneOrEmpty(p.get("type"), MEDIA_TYPES),
    tags: parseIdList(p.get("tags")),
    tagsExclude: parseIdList(p.get("xtags")),
    pennants: parseIdList(p.get("pennants")),
    pennantsExclude: parseIdList(p.get("xpennants")),
    person: parsePositive(p.get("person")),
    favorite: parseTri(p.get("fav")),
    organized: parseTri(p.get("org")),
    minRating: rating !== null && rating <= 5 ? rating : 0,
    color: oneOrEmpty(p.get("color"), COLOR_LABELS),
    sort: oneOf(p.get("sort"), SORT_KEYS, "date_created"),
    order: p.get("order") === "asc" ? "asc" : "desc",
    page: parsePositive(p.get("page")) ?? 1,
  };
}

// Writes only what differs from the default, so plain views keep short addresses.
export function filterToSearch(f: LibraryFilter): URLSearchParams {
  const p = new URLSearchParams();
  if (f.q) p.set("q", f.q);
  if (f.mode !== "fulltext") p.set("mode", f.mode);
  if (f.type) p.set("type", f.type);
  if (f.tags.length) p.set("tags", f.tags.join(","));
  if (f.tagsExclude.length) p.set("xtags", f.tagsExclude.join(","));
  if (f.pennants.length) p.set("pennants", f.pennants.join(","));
  if (f.pennantsExclude.length) p.set("xpennants", f.pennantsExclude.join(","));
  if (f.person !== null) p.set("person", String(f.person));
  if (f.favorite) p.set("fav", f.favorite);
  if (f.organized) p.set("org", f.organized);
  if (f.minRating > 0) p.set("rating", String(f.minRating));
  if (f.color) p.set("color", f.color);
  if (f.sort !== DEFAULT_FILTER.sort) p.set("sort", f.sort);
  if (f.order !== DEFAULT_FILTER.order && f.sort !== "random") p.set("order", f.order);
  if (f.page > 1) p.set("page", String(f.page));
  return p;
}

// The query of GET /api/media for one page of the view.
export function filterToApiQuery(f: LibraryFilter, pageSize = PAGE_SIZE): URLSearchParams {
  const p = new URLSearchParams();
  if (f.q) {
    p.set("q", f.q);
    if (f.mode !== "fulltext") p.set("search_mode", f.mode);
  }
  if (f.type) p.set("type", f.type);
  if (f.person !== null) p.set("person_id", String(f.person));
  if (f.tags.length) p.set("tags", f.tags.join(","));
  if (f.tagsExclude.length) p.set("tags_exclude", f.tagsExclude.join(","));
  if (f.pennants.length) p.set("pennants", f.pennants.join(","));
  if (f.pennantsExclude.length) p.set("pennants_exclude", f.pennantsExclude.join(","));
  if (f.color) p.set("color_label", f.color);
  if (f.favorite) p.set("favorite", f.favorite);
  if (f.organized) p.set("organized", f.organized);
  if (f.minRating > 0) p.set("min_rating", String(f.minRating));
  p.set("sort", f.sort);
  p.set("order", f.order);
  p.set("limit", String(pageSize));
  p.set("offset", String((f.page - 1) * pageSize));
  return p;
}

// A change of anything but the page starts again at the first page.
export function updateFilter(f: LibraryFilter, change: Partial<LibraryFilter>): LibraryFilter {
  const next = { ...f, ...change };
  if (!("page" in change)) next.page = 1;
  return next;
}

export function pageCount(total: number, pageSize = PAGE_SIZE): number {
  return Math.max(1, Math.ceil(total / pageSize));
}

// Moves a tag between the include list, the exclude list and neither.
export function cycleId(include: number[], exclude: number[], id: number): [number[], number[]] {
  if (include.includes(id)) return [include.filter((x) => x !== id), [...exclude, id]];
  if (exclude.includes(id)) return [include, exclude.filter((x) => x !== id)];
  return [[...include, id], exclude];
}

export const SORT_LABELS: Record<SortKey, string> = {
  date_created: "Date taken",
  original_name: "Name",
  duration_seconds: "Duration",
  file_size: "File size",
  rating: "Rating",
  play_count: "Play count",
  created_at: "Date added",
  updated_at: "Last changed",
  last_played_at: "Last played",
  container: "Container",
  thumbs_up: "Thumbs up",
  random: "Random",
};

// Texts read from A to Z; numbers, dates and counts start with the largest.
const ASCENDING_FIRST: readonly SortKey[] = ["original_name", "container"];

export function defaultOrder(sort: SortKey): SortOrder {
  return ASCENDING_FIRST.includes(sort) ? "asc" : "desc";
}

export function orderText(sort: SortKey, order: SortOrder): string {
  if (sort === "random") return "";
  if (ASCENDING_FIRST.includes(sort)) return order === "asc" ? "A→Z" : "Z→A";
  return order === "asc" ? "lowest first" : "highest first";
}

function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

// A view in a few words, for the list of saved filters.
export function describeFilter(f: LibraryFilter): string {
  const parts: string[] = [];
  if (f.q) parts.push(`"${f.q}"${f.mode !== "fulltext" ? ` (${f.mode})` : ""}`);
  if (f.type) parts.push(f.type === "video" ? "videos" : "photos");
  if (f.tags.length) parts.push(`${plural(f.tags.length, "tag")} required`);
  if (f.tagsExclude.length) parts.push(`${plural(f.tagsExclude.length, "tag")} left out`);
  if (f.pennants.length || f.pennantsExclude.length) parts.push(plural(f.pennants.length + f.pennantsExclude.length, "pennant"));
  if (f.person !== null) parts.push("one person");
  if (f.favorite) parts.push(f.favorite === "1" ? "favourites" : "not favourites");
  if (f.organized) parts.push(f.organized === "1" ? "organised" : "not organised");
  if (f.minRating) parts.push(`${f.minRating}+ stars`);
  if (f.color) parts.push(`${f.color} label`);
  const order = orderText(f.sort, f.order);
  parts.push(`sorted by ${SORT_LABELS[f.sort]}${order ? `, ${order}` : ""}`);
  return parts.join(" · ");
}

// Whether the view shows the whole library (no search and no filter).
export function isWholeLibrary(f: LibraryFilter): boolean {
  const plain = filterToSearch({ ...f, sort: DEFAULT_FILTER.sort, order: DEFAULT_FILTER.order, page: 1 });
  return plain.toString() === "";
}
