// Saved filters: a library view (search, filters, sort) kept under a name.
// The server stores the filter as text it does not read; the UI writes the
// view's address query as a JSON object of texts, without the sort (which has
// its own fields) and the page, and reads it back through the same rules as
// an address, so a damaged or foreign entry opens a plain view.
import { api } from "./api";
import { DEFAULT_FILTER, filterFromSearch, filterToSearch, LibraryFilter, SORT_KEYS } from "./filters";

export interface SavedFilter {
  id: number;
  name: string;
  filter_json: string;
  sort_field: string | null;
  sort_direction: string;
  is_default: boolean;
}

const SORT_PARAMS = ["sort", "order", "page"];

export function savedFilterBody(name: string, filter: LibraryFilter) {
  const view: Record<string, string> = {};
  for (const [key, value] of filterToSearch(filter)) if (!SORT_PARAMS.includes(key)) view[key] = value;
  return { name, filter_json: JSON.stringify(view), sort_field: filter.sort, sort_direction: filter.order };
}

export function filterOfSaved(saved: Pick<SavedFilter, "filter_json" | "sort_field" | "sort_direction">): LibraryFilter {
  const params = new URLSearchParams();
  try {
    const parsed: unknown = JSON.parse(saved.filter_json);
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) {
      for (const [key, value] of Object.entries(parsed as Record<string, unknown>)) {
        if (!SORT_PARAMS.includes(key) && (typeof value === "string" || typeof value === "number")) params.set(key, String(value));
      }
    }
  } catch {
    // not JSON: the filters stay at their defaults
  }
  const sort = (SORT_KEYS as readonly string[]).includes(saved.sort_field ?? "") ? saved.sort_field! : DEFAULT_FILTER.sort;
  params.set("sort", sort);
  params.set("order", saved.sort_direction === "asc" ? "asc" : "desc");
  return filterFromSearch(params);
}

// The library address that shows a saved view.
export function addressOfSaved(saved: SavedFilter): string {
  const query = filterToSearch(filterOfSaved(saved)).toString();
  return query ? `/?${query}` : "/";
}

export function listSavedFilters(): Promise<SavedFilter[]> {
  return api.get<SavedFilter[]>("/api/filters").then((list) => list ?? []);
}

export function saveFilter(name: string, filter: LibraryFilter): Promise<{ id: number }> {
  return api.post<{ id: number }>("/api/filters", savedFilterBody(name, filter));
}

// The server has no way to change a saved filter: a rename stores it again
// under the new name and then deletes the old entry, so a failure leaves the
// old one in place.
export async function renameSavedFilter(saved: SavedFilter, name: string): Promise<{ id: number }> {
  const made = await api.post<{ id: number }>("/api/filters", {
    name,
    filter_json: saved.filter_json,
    sort_field: saved.sort_field ?? "",
    sort_direction: saved.sort_direction,
  });
  await api.del(`/api/filters/${saved.id}`);
  return made;
}

export function deleteSavedFilter(saved: SavedFilter): Promise<unknown> {
  return api.del(`/api/filters/${saved.id}`);
}
