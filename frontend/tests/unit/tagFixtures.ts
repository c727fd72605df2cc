// Tags, groups and categories as the server lists them, for the tests of
// the tag pages and pickers.
import type { Tag, TagCategory, TagGroup } from "../../src/lib/types";

export const tag = (id: number, name: string, group: number | null, sortOrder = 0): Tag => ({
  id,
  name,
  color: null,
  category: null,
  parent_tag_id: null,
  description: null,
  tag_group_id: group,
  is_person_tag: false,
  solid: false,
  text_color: null,
  sort_order: sortOrder,
});

export const group = (id: number, name: string, category: number | null, tags: Tag[] = []): TagGroup => ({
  id,
  name,
  number: id,
  sort_order: id,
  color: null,
  category_id: category,
  tags,
});

export const category = (id: number, name: string): TagCategory => ({ id, name, color: null, sort_order: id });
