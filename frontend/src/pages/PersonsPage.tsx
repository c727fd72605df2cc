import { useState } from "react";
import { Link, useSearchParams } from "react-router-dom";
import { mergeChoiceFrom, mergePersons } from "../lib/faces";
import { api } from "../lib/api";
import { formatDuration } from "../lib/format";
import type { Person } from "../lib/types";
import { useApi } from "../lib/useApi";
import { InlineError, useNotices } from "../components/Notices";
import { Portrait } from "../components/PersonEditor";
import { Stars } from "../components/Stars";
import { NameForm } from "./TagsPage";
import { GitMerge, Heart } from "lucide-react";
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
              <button
                type="button"
                aria-pressed={p.favorite}
                aria-label={`Favourite: ${p.name}`}
                title="Favourite"
                onClick={() => run("Favourite", () => api.put(`/api/persons/${p.id}`, { favorite: !p.favorite }))}
              >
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
      <MergeSection persons={persons.data ?? []} onMerged={persons.reload} />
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

// Folds one person into another: links, suggestions, groups and milestones
// move to the person kept. The face page's merge proposals open this form
// with the pair filled in (?keep=&merge=).
function MergeSection({ persons, onMerged }: { persons: Person[]; onMerged: () => void }) {
  const [search, setSearch] = useSearchParams();
  const proposed = mergeChoiceFrom(search);
  const [keep, setKeep] = useState(proposed ? String(proposed.keep) : "");
  const [merge, setMerge] = useState(proposed ? String(proposed.merge) : "");
  const [error, setError] = useState("");
  const [done, setDone] = useState("");
  const nameOf = (id: string) => persons.find((p) => String(p.id) === id)?.name ?? `#${id}`;

  async function run() {
    const choice = mergeChoiceFrom(new URLSearchParams({ keep, merge }));
    if (!choice) {
      setError("Choose two different persons.");
      return;
    }
    if (!window.confirm(`Merge ${nameOf(merge)} into ${nameOf(keep)}? ${nameOf(merge)} is deleted; their media links move to ${nameOf(keep)}.`)) return;
    try {
      await mergePersons(choice);
      setError("");
      setDone(`${nameOf(merge)} was merged into ${nameOf(keep)}.`);
      setMerge("");
      setSearch({}, { replace: true });
      onMerged();
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    }
  }

  const choices = (label: string, value: string, set: (v: string) => void) => (
    <select aria-label={label} value={value} onChange={(e) => set(e.target.value)}>
      <option value="">choose…</option>
      {persons.map((p) => (
        <option key={p.id} value={p.id}>
          {p.name}
        </option>
      ))}
    </select>
  );

  return (
    <section aria-label="Merge two persons" data-testid="person-merge">
      <h2>
        <Icon icon={GitMerge} /> Merge two persons
      </h2>
      <div className="inline-form">
        Keep {choices("Person to keep", keep, setKeep)} and fold in {choices("Person to merge", merge, setMerge)}
        <button type="button" disabled={!keep || !merge || keep === merge} onClick={run}>
          Merge
        </button>
      </div>
      {done && <p className="meta">{done}</p>}
      {error && (
        <p className="inline-error" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}
