// Listing rows the UI has seen, by id. The detail route leaves out what only
// the listing knows (the trickplay index), so the item page looks here first.
import type { MediaItem } from "./types";

const LIMIT = 5000;
const items = new Map<number, MediaItem>();

export function rememberItems(list: MediaItem[]): void {
  for (const item of list) {
    items.delete(item.id);
    items.set(item.id, item);
  }
  while (items.size > LIMIT) items.delete(items.keys().next().value as number);
}

export function knownItem(id: number): MediaItem | undefined {
  return items.get(id);
}
