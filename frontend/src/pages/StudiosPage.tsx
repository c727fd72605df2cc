import { useState } from "react";
import { Link } from "react-router-dom";
import { GROUP_TYPES } from "../lib/groups";
import { api } from "../lib/api";
import type { MediaGroup, Studio } from "../lib/types";
import { useApi } from "../lib/useApi";
import { webLink } from "../lib/links";
import { InlineError, useNotices } from "../components/Notices";
import { NameForm } from "./TagsPage";

export function StudiosPage() {
  const studios = useApi<Studio[]>("/api/studios");
  const groups = useApi<MediaGroup[]>("/api/groups");
  const { showError } = useNotices();
  const [groupType, setGroupType] = useState<string>(GROUP_TYPES[0]);

  async function run(label: string, call: () => Promise<unknown>) {
    try {
      await call();
      studios.reload();
      groups.reload();
    } catch (err) {
      showError(err, label);
    }
  }

  return (
    <section className="page">
      <h1>Studios and groups</h1>
      <div className="two-columns">
      <div>
        <h2>Studios</h2>
        <p className="meta">
          A studio is who made or published the media. Create one here, then select items in the{" "}
          <Link to="/">library</Link> and choose the studio in the selection bar.
        </p>
        <InlineError error={studios.error} />
        <NameForm label="New studio" onSubmit={(name) => run("Create studio", () => api.post("/api/studios", { name }))} />
        {studios.data?.length === 0 && <p className="meta">No studio yet.</p>}
        <ul className="plain-list">
          {(studios.data ?? []).map((s) => (
            <li key={s.id}>
              <strong>{s.name}</strong> <span className="meta">{s.media_count} media</span>
              {webLink(s.url) && (
                <a href={webLink(s.url)!} target="_blank" rel="noreferrer noopener">
                  {" "}
                  website
                </a>
              )}
              <button type="button" className="link-button" onClick={() => run("Delete studio", () => api.del(`/api/studios/${s.id}`))}>
                delete
              </button>
            </li>
          ))}
        </ul>
      </div>
      <div>
        <h2>Groups</h2>
        <p className="meta">A group keeps media together in an order of its own: a series, a playlist, an album or a collection.</p>
        <InlineError error={groups.error} />
        <NameForm label="New group" onSubmit={(name) => run("Create group", () => api.post("/api/groups", { name, group_type: groupType }))}>
          <select aria-label="Kind of the new group" value={groupType} onChange={(e) => setGroupType(e.target.value)}>
            {GROUP_TYPES.map((t) => (
              <option key={t}>{t}</option>
            ))}
          </select>
        </NameForm>
        {groups.data?.length === 0 && <p className="meta">No group yet.</p>}
        <ul className="plain-list">
          {(groups.data ?? []).map((g) => (
            <li key={g.id}>
              <Link to={`/groups/${g.id}`}>
                <strong>{g.name}</strong>
              </Link>{" "}
              <span className="meta">
                {g.group_type} · {g.member_count} member{g.member_count === 1 ? "" : "s"}
              </span>
              <button type="button" className="link-button" onClick={() => run("Delete group", () => api.del(`/api/groups/${g.id}`))}>
                delete
              </button>
            </li>
          ))}
        </ul>
      </div>
      </div>
    </section>
  );
}
