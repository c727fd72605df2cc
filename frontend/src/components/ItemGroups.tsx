import { useState } from "react";
import { Link } from "react-router-dom";
import { errorText } from "../lib/api";
import { addToGroup, membersOf, removeFromGroup } from "../lib/groups";
import type { MediaGroup } from "../lib/types";
import { useApi, useLoaded } from "../lib/useApi";
import { InlineError } from "./Notices";

interface Membership {
  group: MediaGroup;
  place: number; // 1-based
  of: number;
}

// The groups one item is in, with its place in each: a group is a small
// set, so its members are read as they are.
async function membershipsOf(mediaId: number, groups: MediaGroup[]): Promise<Membership[]> {
  const out: Membership[] = [];
  for (const group of groups.filter((g) => g.member_count > 0)) {
    const members = await membersOf(group.id);
    const index = members.findIndex((m) => m.media_id === mediaId);
    if (index >= 0) out.push({ group, place: index + 1, of: members.length });
  }
  return out;
}

// The item's groups on its page: open one, leave one, or join one at its end.
export function ItemGroups({ mediaId }: { mediaId: number }) {
  const groups = useApi<MediaGroup[]>("/api/groups");
  const key = `${mediaId}:${(groups.data ?? []).map((g) => `${g.id}/${g.member_count}`).join()}`;
  const memberships = useLoaded<Membership[]>(groups.data ? () => membershipsOf(mediaId, groups.data ?? []) : null, key);
  const [chosen, setChosen] = useState("");
  const [error, setError] = useState("");
  const inGroups = new Set((memberships.data ?? []).map((m) => m.group.id));
  const choices = (groups.data ?? []).filter((g) => !inGroups.has(g.id));

  async function change(label: string, work: () => Promise<unknown>) {
    setError("");
    try {
      await work();
      setChosen("");
    } catch (err) {
      setError(`${label}: ${errorText(err)}`);
    }
    groups.reload();
  }

  return (
    <section aria-label="Groups" data-testid="item-groups">
      <h2>Groups</h2>
      <InlineError error={groups.error ?? memberships.error} />
      {memberships.data && memberships.data.length === 0 && <p className="meta">In no group.</p>}
      <ul className="plain-list">
        {(memberships.data ?? []).map(({ group, place, of }) => (
          <li key={group.id}>
            <Link to={`/groups/${group.id}`}>{group.name}</Link>{" "}
            <span className="meta">
              {place} of {of}
            </span>{" "}
            <button type="button" className="link-button" onClick={() => change("Leave group", () => removeFromGroup(group.id, [mediaId]))}>
              remove
            </button>
          </li>
        ))}
      </ul>
      {groups.data && groups.data.length === 0 ? (
        <p className="meta">
          No group exists yet: make one under <Link to="/studios">Studios and groups</Link>.
        </p>
      ) : (
        <div className="inline-form">
          <select aria-label="Group to add this item to" value={chosen} onChange={(e) => setChosen(e.target.value)}>
            <option value="">group…</option>
            {choices.map((g) => (
              <option key={g.id} value={g.id}>
                {g.name}
              </option>
            ))}
          </select>
          <button type="button" disabled={!chosen} onClick={() => change("Add to group", () => addToGroup(Number(chosen), [mediaId]))}>
            Add to group
          </button>
        </div>
      )}
      {error && (
        <p className="inline-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
