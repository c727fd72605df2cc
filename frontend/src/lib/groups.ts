// Media groups: an ordered set of items (a series, a playlist, an album, a
// collection). The server keeps each member's position as the client sets it;
// members with equal positions follow in title order.
import { api } from "./api";
import type { MediaGroup } from "./types";

export interface GroupMember {
  media_id: number;
  sort_order: number;
  display_title: string;
  thumb_path: string | null;
  media_type: string;
}

export const GROUP_TYPES = ["collection", "series", "playlist", "album"] as const;

export function membersOf(groupId: number): Promise<GroupMember[]> {
  return api.get<GroupMember[]>(`/api/groups/${groupId}/members`).then((list) => list ?? []);
}

// A group that holds an item, with the item's place in it (from 1).
export interface GroupPlace extends MediaGroup {
  position: number;
}

// The groups of one item, by name, in one request.
export function groupsOf(mediaId: number): Promise<GroupPlace[]> {
  return api.get<GroupPlace[]>(`/api/media/${mediaId}/groups`).then((list) => list ?? []);
}

// Adds the items at the end of the group in the order given, all in one
// request that adds all or none; resolves with the ids it added (those
// already in it keep their place).
export async function addToGroup(groupId: number, ids: number[]): Promise<number[]> {
  const reply = await api.post<{ added: number[] }>(`/api/groups/${groupId}/members`, { media_ids: ids });
  return reply.added ?? [];
}

export async function removeFromGroup(groupId: number, ids: number[]): Promise<void> {
  for (const id of ids) await api.del(`/api/groups/${groupId}/members/${id}`);
}

// The members with the one at `index` moved by `step` places.
export function moved<T>(list: T[], index: number, step: number): T[] {
  const to = index + step;
  if (index < 0 || index >= list.length || to < 0 || to >= list.length) return list;
  const next = [...list];
  const [member] = next.splice(index, 1);
  next.splice(to, 0, member);
  return next;
}

// The writes that give each member its place in `order` (0, 1, 2, ...):
// only the members whose stored position differs.
export function positionWrites(order: GroupMember[]): { media_id: number; sort_order: number }[] {
  return order.flatMap((m, i) => (m.sort_order === i ? [] : [{ media_id: m.media_id, sort_order: i }]));
}

export async function saveOrder(groupId: number, order: GroupMember[]): Promise<void> {
  for (const w of positionWrites(order))
    await api.put(`/api/groups/${groupId}/members/${w.media_id}/order`, { sort_order: w.sort_order });
}
