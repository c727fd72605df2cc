// The tags a picker offers: the user's tags in one list, and the seeded
// country flags (194 of them) apart, by continent, so they do not bury the
// tags the user made.
import { byName } from "./collate";
import type { Tag, TagCategory, TagGroup } from "./types";

export const FLAG_CATEGORY = "Flaggen";

export interface FlagGroup {
  id: number;
  name: string;
  tags: Tag[];
}

export interface TagChoices {
  main: Tag[];
  flags: FlagGroup[];
  flagCount: number;
}

export function tagChoices(tags: Tag[], groups: TagGroup[], categories: TagCategory[]): TagChoices {
  const flagCategories = new Set(categories.filter((c) => c.name === FLAG_CATEGORY).map((c) => c.id));
  const flagGroups = groups
    .filter((g) => g.category_id !== null && flagCategories.has(g.category_id))
    .sort((a, b) => (a.sort_order ?? a.number) - (b.sort_order ?? b.number) || a.id - b.id);
  const groupOf = new Map(flagGroups.map((g) => [g.id, g]));
  const flags = flagGroups.map((g) => ({ id: g.id, name: g.name, tags: [] as Tag[] }));
  const slot = new Map(flags.map((f) => [f.id, f]));
  const main: Tag[] = [];
  for (const tag of tags) {
    const group = tag.tag_group_id !== null ? groupOf.get(tag.tag_group_id) : undefined;
    if (group) slot.get(group.id)!.tags.push(tag);
    else main.push(tag);
  }
  // Flags keep the seeded order within their continent; the user's tags read A to Z.
  for (const f of flags) f.tags.sort((a, b) => a.sort_order - b.sort_order || a.id - b.id);
  const kept = flags.filter((f) => f.tags.length > 0);
  return { main: byName(main), flags: kept, flagCount: kept.reduce((n, f) => n + f.tags.length, 0) };
}
