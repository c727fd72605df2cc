import { useState } from "react";
import { Link } from "react-router-dom";
import { errorText } from "../lib/api";
import { addToGroup, groupsOf, type GroupPlace, removeFromGroup } from "../lib/groups";
import type { MediaGroup } from "../lib/types";
import { useApi, useLoaded } from "../lib/useApi";
import { InlineError } from "./Notices";

// The item's groups on its page, each with its place: open one, leave one,
// or join one at its end.
export function ItemGroups({ mediaId }: { mediaId: number }) {
  const groups = useApi<MediaGroup[]>("/api/groups");
  const [changed, setChanged] = useState(0);
  const memberships = useLoaded<GroupPlace[]>(() => groupsOf(mediaId), `${mediaId}:${changed}`);
  const [chosen, setChosen] = useState("");
  const [error, setError] = useState("");
  const inGroups = new Set((memberships.data ?? []).map((g) => g.id));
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
    setChanged((n) => n + 1);
  }

  return (
    <section aria-label="Groups" data-testid="item-groups">
      <h2>Groups</h2>
      <InlineError error={groups.error ?? memberships.error} />
      {memberships.data && memberships.data.length === 0 && <p className="meta">In no group.</p>}
      <ul className="plain-list">
        {(memberships.data ?? []).map((group) => (
          <li key={group.id}>
            <Link to={`/groups/${group.id}`}>{group.name}</Link>{" "}
            <span className="meta">
              {group.position} of {group.member_count}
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
