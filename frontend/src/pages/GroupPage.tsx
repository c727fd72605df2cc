import { useState } from "react";
import { Link, useParams } from "react-router-dom";
import { ArrowDown, ArrowUp, X } from "lucide-react";
import { errorText } from "../lib/api";
import { type GroupMember, membersOf, moved, removeFromGroup, saveOrder } from "../lib/groups";
import type { MediaGroup } from "../lib/types";
import { useApi, useLoaded } from "../lib/useApi";
import { Icon } from "../components/Icon";
import { InlineError } from "../components/Notices";

// One media group opened: its members in their order, which the arrows
// change, and each member's page a click away.
export function GroupPage() {
  const id = Number(useParams().id);
  const groups = useApi<MediaGroup[]>("/api/groups");
  const members = useLoaded<GroupMember[]>(Number.isInteger(id) ? () => membersOf(id) : null, String(id));
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const group = groups.data?.find((g) => g.id === id);
  const list = members.data ?? [];

  async function change(label: string, work: () => Promise<void>) {
    setBusy(true);
    setError("");
    try {
      await work();
    } catch (err) {
      setError(`${label}: ${errorText(err)}`);
    } finally {
      setBusy(false);
      members.reload();
      groups.reload();
    }
  }

  if (groups.data && !group) return <p className="inline-error">There is no group with this number; it may have been deleted.</p>;
  return (
    <section className="page">
      <p>
        <Link to="/studios">Studios and groups</Link>
      </p>
      <h1>{group ? group.name : "Group"}</h1>
      {group && (
        <p className="meta" data-testid="group-facts">
          {group.group_type} · {group.member_count} member{group.member_count === 1 ? "" : "s"}
          {group.description ? ` · ${group.description}` : ""}
        </p>
      )}
      <InlineError error={groups.error ?? members.error} />
      {error && (
        <p className="inline-error" role="alert">
          {error}
        </p>
      )}
      {members.data && list.length === 0 && (
        <p className="meta">
          No items in this group yet. Select items in the <Link to="/">library</Link> and choose this group in the selection bar, or add an
          item from its page.
        </p>
      )}
      <ol className="group-members" aria-label="Members in order">
        {list.map((m, i) => (
          <li key={m.media_id} className="group-member" data-testid="group-member" data-id={m.media_id}>
            {m.thumb_path ? <img src={`/thumbs/${encodeURIComponent(m.thumb_path)}`} alt="" loading="lazy" /> : <span className="no-thumb" />}
            <Link to={`/media/${m.media_id}`} className="group-member-title">
              {m.display_title || `#${m.media_id}`}
            </Link>
            <span className="group-member-actions">
              <button type="button" disabled={busy || i === 0} aria-label={`Move ${m.display_title} up`} title="Move up" onClick={() => change("Move", () => saveOrder(id, moved(list, i, -1)))}>
                <Icon icon={ArrowUp} />
              </button>
              <button
                type="button"
                disabled={busy || i === list.length - 1}
                aria-label={`Move ${m.display_title} down`}
                title="Move down"
                onClick={() => change("Move", () => saveOrder(id, moved(list, i, 1)))}
              >
                <Icon icon={ArrowDown} />
              </button>
              <button type="button" disabled={busy} aria-label={`Remove ${m.display_title} from the group`} title="Remove from the group" onClick={() => change("Remove", () => removeFromGroup(id, [m.media_id]))}>
                <Icon icon={X} />
              </button>
            </span>
          </li>
        ))}
      </ol>
    </section>
  );
}
