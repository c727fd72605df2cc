// The order of the tags page: the user's own tags first, then the groups the
// user made, then the structure the server seeds at start (the country flags
// and the "Standard" defaults), folded. Tags without a group and those of the
// seeded group "Ungrouped" share one section.
import type { Tag, TagCategory, TagGroup } from "./types";

export const BUILT_IN_CATEGORIES = ["Flaggen", "Standard"];
const UNGROUPED_GROUP = "Ungrouped";

export interface TagSection {
  category: TagCategory | null; // null: groups without a category
  builtIn: boolean;
  groups: TagGroup[];
}

export function isUngroupedGroup(group: TagGroup): boolean {
  return group.category_id === null && group.name === UNGROUPED_GROUP;
}

export function ungroupedTags(tags: Tag[], groups: TagGroup[]): Tag[] {
  const ungroupedIds = new Set(groups.filter(isUngroupedGroup).map((g) => g.id));
  return tags.filter((t) => t.tag_group_id === null || ungroupedIds.has(t.tag_group_id));
}

export function tagSections(categories: TagCategory[], groups: TagGroup[]): TagSection[] {
  const builtIn = (c: TagCategory) => BUILT_IN_CATEGORIES.includes(c.name);
  const sectionOf = (category: TagCategory | null): TagSection => ({
    category,
    builtIn: category !== null && builtIn(category),
    groups: groups.filter((g) => g.category_id === (category?.id ?? null) && !isUngroupedGroup(g)),
  });
  return [
    ...categories.filter((c) => !builtIn(c)).map(sectionOf),
    sectionOf(null),
    ...categories.filter(builtIn).map(sectionOf),
  ];
}

// Long groups start folded too; a search unfolds whatever it finds.
export const OPEN_GROUP_LIMIT = 24;

export function startsOpen(section: TagSection, group: TagGroup, searching: boolean): boolean {
  if (searching) return true;
  return !section.builtIn && (group.tags ?? []).length <= OPEN_GROUP_LIMIT;
}
