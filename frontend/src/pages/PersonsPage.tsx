import { Link } from "react-router-dom";
import { api } from "../lib/api";
import { formatDuration } from "../lib/format";
import type { Person } from "../lib/types";
import { useApi } from "../lib/useApi";
import { InlineError, useNotices } from "../components/Notices";
import { Portrait } from "../components/PersonEditor";
import { Stars } from "../components/Stars";
import { NameForm } from "./TagsPage";
import { Heart } from "lucide-react";
import { Icon } from "../components/Icon";

interface PersonGroup {
  id: number;
  name: string;
  color: string | null;
  members?: { id: number; name: string }[];
}

export function PersonsPage() {
  const persons = useApi<Person[]>("/api/persons");
  const groups = useApi<PersonGroup[]>("/api/person-groups");
  const { showError } = useNotices();

  async function run(label: string, call: () => Promise<unknown>) {
    try {
      await call();
      persons.reload();
      groups.reload();
    } catch (err) {
      showError(err, label);
    }
  }

  return (
    <section className="page">
      <h1>Persons</h1>
      <InlineError error={persons.error} />
      <NameForm label="New person" onSubmit={(name) => run("Create person", () => api.post("/api/persons", { name }))} />
      <ul className="person-grid">
        {(persons.data ?? []).map((p) => (
          <li key={p.id} className="person-card">
            <Portrait path={p.profile_image_path} name={p.name} />
            <Link to={`/?person=${p.id}`} className="person-name">
              {p.name}
            </Link>
            {p.nickname && <span className="meta">{p.nickname}</span>}
            <span className="meta">
              {p.video_count} media · {formatDuration(p.total_duration)}
            </span>
            <Stars value={p.rating} onChange={(rating) => run("Rating", () => api.put(`/api/persons/${p.id}`, { rating }))} />
            <span>
              <button type="button" aria-pressed={p.favorite} onClick={() => run("Favourite", () => api.put(`/api/persons/${p.id}`, { favorite: !p.favorite }))}>
                <Icon icon={Heart} filled={p.favorite} />
              </button>
              <button
                type="button"
                className="link-button"
                onClick={() => window.confirm(`Delete ${p.name}?`) && run("Delete person", () => api.del(`/api/persons/${p.id}`))}
              >
                delete
              </button>
            </span>
          </li>
        ))}
      </ul>
      <h2>Person groups</h2>
      <InlineError error={groups.error} />
      <NameForm label="New group" onSubmit={(name) => run("Create group", () => api.post("/api/person-groups", { name }))} />
      <ul>
        {(groups.data ?? []).map((g) => (
          <li key={g.id}>
            <strong style={{ color: g.color ?? undefined }}>{g.name}</strong>{" "}
            <span className="meta">{(g.members ?? []).map((m) => m.name).join(", ") || "no members"}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}
