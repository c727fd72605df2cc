import { FormEvent, useState } from "react";
import { Link } from "react-router-dom";
import { errorText } from "../lib/api";
import { byName } from "../lib/collate";
import { describeFilter } from "../lib/filters";
import {
  addressOfSaved,
  deleteSavedFilter,
  filterOfSaved,
  listSavedFilters,
  renameSavedFilter,
  type SavedFilter,
} from "../lib/savedFilters";
import { useLoaded } from "../lib/useApi";
import { ErrorLine, InlineError } from "../components/Notices";

// The saved library views: open, rename and delete them. A view is saved
// from the library's toolbar ("Save filter").
export function SavedFiltersPage() {
  const saved = useLoaded(listSavedFilters, "saved-filters");
  const list = byName(saved.data ?? []);
  return (
    <section className="page">
      <h1>Saved filters</h1>
      <p className="meta">
        A saved filter keeps a search, its filters and its sort under a name. Save one from the{" "}
        <Link to="/">library</Link>'s toolbar with "Save filter"; open it here or from the library's list.
      </p>
      <InlineError error={saved.error} />
      {saved.data && list.length === 0 && <p className="meta">No saved filter yet.</p>}
      <ul className="saved-filter-list">
        {list.map((s) => (
          <SavedFilterRow key={s.id} saved={s} onChanged={saved.reload} />
        ))}
      </ul>
    </section>
  );
}

function SavedFilterRow({ saved, onChanged }: { saved: SavedFilter; onChanged: () => void }) {
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState(saved.name);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  async function run(work: () => Promise<unknown>) {
    setBusy(true);
    try {
      await work();
      setError("");
      onChanged();
      return true;
    } catch (err) {
      setError(errorText(err));
      return false;
    } finally {
      setBusy(false);
    }
  }

  async function rename(event: FormEvent) {
    event.preventDefault();
    const wanted = name.trim();
    if (!wanted || wanted === saved.name) return setRenaming(false);
    if (await run(() => renameSavedFilter(saved, wanted))) setRenaming(false);
  }

  return (
    <li className="saved-filter" data-testid="saved-filter" data-name={saved.name}>
      {renaming ? (
        <form className="inline-form" onSubmit={rename}>
          <input aria-label={`New name for ${saved.name}`} value={name} autoFocus onChange={(e) => setName(e.target.value)} />
          <button type="submit" disabled={busy || !name.trim()}>
            Save name
          </button>
          <button type="button" onClick={() => (setRenaming(false), setName(saved.name))}>
            Cancel
          </button>
        </form>
      ) : (
        <strong className="break">{saved.name}</strong>
      )}
      <span className="meta" data-testid="saved-filter-summary">
        {describeFilter(filterOfSaved(saved))}
      </span>
      <span className="inline-form">
        <Link className="button-link" to={addressOfSaved(saved)}>
          Open
        </Link>
        {!renaming && (
          <button type="button" disabled={busy} onClick={() => setRenaming(true)}>
            Rename
          </button>
        )}
        <button
          type="button"
          disabled={busy}
          onClick={() => window.confirm(`Delete the saved filter "${saved.name}"?`) && void run(() => deleteSavedFilter(saved))}
        >
          Delete
        </button>
      </span>
      <ErrorLine text={error} />
    </li>
  );
}
