import { FormEvent, useState } from "react";
import { Link, useNavigate } from "react-router-dom";
import { Bookmark } from "lucide-react";
import { errorText } from "../lib/api";
import type { LibraryFilter } from "../lib/filters";
import { addressOfSaved, listSavedFilters, saveFilter } from "../lib/savedFilters";
import { useLoaded } from "../lib/useApi";
import { Icon } from "./Icon";

// The saved views in the library's toolbar: open one, or keep the current
// search, filters and sort under a name.
export function SavedFilterBar({ filter }: { filter: LibraryFilter }) {
  const saved = useLoaded(listSavedFilters, "saved-filters");
  const [naming, setNaming] = useState(false);
  const [name, setName] = useState("");
  const [message, setMessage] = useState("");
  const [error, setError] = useState("");
  const navigate = useNavigate();
  const list = saved.data ?? [];

  async function save(event: FormEvent) {
    event.preventDefault();
    const wanted = name.trim();
    if (!wanted) return;
    try {
      await saveFilter(wanted, filter);
      setMessage(`Saved as "${wanted}".`);
      setError("");
      setName("");
      setNaming(false);
      saved.reload();
    } catch (err) {
      setError(`Save: ${errorText(err)}`);
    }
  }

  return (
    <span className="saved-filters" role="group" aria-label="Saved filters">
      {list.length > 0 && (
        <select
          aria-label="Open a saved filter"
          value=""
          onChange={(e) => {
            const chosen = list.find((s) => String(s.id) === e.target.value);
            if (chosen) navigate(addressOfSaved(chosen));
          }}
        >
          <option value="">saved filters…</option>
          {list.map((s) => (
            <option key={s.id} value={s.id}>
              {s.name}
            </option>
          ))}
        </select>
      )}
      {naming ? (
        <form className="inline-form" onSubmit={save}>
          <input aria-label="Name of the saved filter" placeholder="Name" value={name} autoFocus onChange={(e) => setName(e.target.value)} />
          <button type="submit" disabled={!name.trim()}>
            Save
          </button>
          <button type="button" onClick={() => setNaming(false)}>
            Cancel
          </button>
        </form>
      ) : (
        <button type="button" onClick={() => (setNaming(true), setMessage(""))} title="Keep this search, its filters and sort under a name">
          <Icon icon={Bookmark} /> Save filter
        </button>
      )}
      <Link to="/filters" className="meta">
        manage
      </Link>
      {message && (
        <span className="meta" role="status">
          {message}
        </span>
      )}
      {(error || saved.error !== null) && (
        <span className="inline-error" role="alert">
          {error || `Saved filters: ${errorText(saved.error)}`}
        </span>
      )}
    </span>
  );
}
