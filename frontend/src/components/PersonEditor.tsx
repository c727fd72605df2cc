import { useState } from "react";
import { api } from "../lib/api";
import type { Person } from "../lib/types";
import { useApi } from "../lib/useApi";
import { InlineError, useNotices } from "./Notices";
import { X } from "lucide-react";
import { Icon } from "./Icon";

interface LinkedPerson {
  id: number;
  name: string;
  nickname: string | null;
  profile_image_path: string | null;
}

export function Portrait({ path, name }: { path: string | null; name: string }) {
  return path ? (
    <img className="portrait" src={`/thumbs/${encodeURIComponent(path)}`} alt="" />
  ) : (
    <span className="portrait portrait-empty" aria-hidden>
      {name.charAt(0).toUpperCase()}
    </span>
  );
}

// Persons shown in one media item (the server allows at most three).
export function PersonEditor({ mediaId }: { mediaId: number }) {
  const linked = useApi<LinkedPerson[]>(`/api/media/${mediaId}/persons`);
  const all = useApi<Person[]>("/api/persons");
  const [chosen, setChosen] = useState("");
  const { showError } = useNotices();

  async function link() {
    if (!chosen) return;
    try {
      await api.post(`/api/media/${mediaId}/persons`, { person_id: Number(chosen) });
      setChosen("");
      linked.reload();
    } catch (err) {
      showError(err, "Add person");
    }
  }

  async function unlink(personId: number) {
    try {
      await api.del(`/api/media/${mediaId}/persons/${personId}`);
      linked.reload();
    } catch (err) {
      showError(err, "Remove person");
    }
  }

  const linkedIds = new Set((linked.data ?? []).map((p) => p.id));
  return (
    <section aria-label="Persons">
      <h2>Persons</h2>
      <InlineError error={linked.error ?? all.error} />
      <ul className="person-list">
        {(linked.data ?? []).map((p) => (
          <li key={p.id}>
            <Portrait path={p.profile_image_path} name={p.name} />
            {p.name}
            <button type="button" aria-label={`Remove ${p.name}`} onClick={() => unlink(p.id)}>
              <Icon icon={X} size={12} />
            </button>
          </li>
        ))}
      </ul>
      {all.data && all.data.length > 0 && (
        <div className="inline-form">
          <select aria-label="Person to add" value={chosen} onChange={(e) => setChosen(e.target.value)}>
            <option value="">choose a person</option>
            {all.data
              .filter((p) => !linkedIds.has(p.id))
              .map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
          </select>
          <button type="button" onClick={link} disabled={!chosen}>
            Add
          </button>
        </div>
      )}
    </section>
  );
}
