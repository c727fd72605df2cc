// The listing the user last looked at in the library, so the item page can
// step to the previous and next item of it, across its pages, and the
// library can give the focus back to the card of the item the user left.
// Kept per tab, so a reload of the item page still knows its neighbours.
import { api } from "./api";
import { rememberItems } from "./knownItems";
import type { MediaPage } from "./types";

export interface Listing {
  query: string; // GET /api/media query of the view, without limit and offset
  search: string; // the library's address query of the view, without the page
  offset: number;
  pageSize: number;
  ids: number[];
  total: number;
}

const KEY = "mavlet-listing";
const LAST_KEY = "mavlet-last-item";

function storage(): Storage | null {
  return typeof sessionStorage === "undefined" ? null : sessionStorage;
}

export function rememberListing(listing: Listing): void {
  storage()?.setItem(KEY, JSON.stringify(listing));
}

export function currentListing(): Listing | null {
  const text = storage()?.getItem(KEY);
  if (!text) return null;
  try {
    const parsed = JSON.parse(text) as Listing;
    return Array.isArray(parsed.ids) && typeof parsed.query === "string" ? parsed : null;
  } catch {
    return null;
  }
}

export function rememberLastItem(id: number): void {
  storage()?.setItem(LAST_KEY, String(id));
}

export function lastItem(): number | null {
  const n = Number(storage()?.getItem(LAST_KEY));
  return Number.isInteger(n) && n > 0 ? n : null;
}

export type Step = -1 | 1;

// Where a step from `id` leads within the remembered page: an id, "page" when
// the step crosses into the page before or after, or null at either end of
// the listing (and for an item that is not in it).
export function stepWithin(listing: Listing | null, id: number, step: Step): number | "page" | null {
  if (!listing) return null;
  const index = listing.ids.indexOf(id);
  if (index < 0) return null;
  const target = index + step;
  if (target >= 0 && target < listing.ids.length) return listing.ids[target];
  if (step < 0) return listing.offset > 0 ? "page" : null;
  return listing.offset + listing.ids.length < listing.total ? "page" : null;
}

// The address query of the library page that shows `offset`.
export function searchAt(search: string, offset: number, pageSize: number): string {
  const params = new URLSearchParams(search);
  const page = Math.floor(offset / pageSize) + 1;
  if (page > 1) params.set("page", String(page));
  else params.delete("page");
  return params.toString();
}

// Steps from `id`, loading the neighbouring page of the listing when the step
// leaves the remembered one; null when there is no item that way.
export async function stepFrom(id: number, step: Step): Promise<number | null> {
  const listing = currentListing();
  const within = stepWithin(listing, id, step);
  if (within !== "page") return within;
  const l = listing!;
  const offset = Math.max(0, l.offset + step * l.pageSize);
  const params = new URLSearchParams(l.query);
  params.set("limit", String(l.pageSize));
  params.set("offset", String(offset));
  const page = await api.get<MediaPage>(`/api/media?${params}`);
  const items = page.items ?? [];
  if (items.length === 0) return null;
  rememberItems(items);
  rememberListing({ ...l, offset, ids: items.map((i) => i.id), total: page.total_count });
  return step > 0 ? items[0].id : items[items.length - 1].id;
}
