import { useState } from "react";
import { Folder } from "lucide-react";
import { useApi } from "../lib/useApi";
import { Icon } from "./Icon";
import { InlineError } from "./Notices";

interface BrowseReply {
  current: string;
  parent: string;
  dirs: { name: string; path: string }[] | null;
  roots: { name: string; path: string }[] | null;
  error?: string;
}

// The folders of the machine that runs the server, one level at a time.
export function FolderPicker({ onPick, onClose }: { onPick: (path: string) => void; onClose: () => void }) {
  const [path, setPath] = useState("");
  const listing = useApi<BrowseReply>(`/api/browse-dirs${path ? `?path=${encodeURIComponent(path)}` : ""}`);
  const data = listing.data;
  return (
    <div className="folder-picker" role="dialog" aria-label="Choose a folder">
      <div className="inline-form">
        {(data?.roots ?? []).map((r) => (
          <button key={r.path} type="button" onClick={() => setPath(r.path)}>
            {r.name || r.path}
          </button>
        ))}
      </div>
      <p className="break">
        <strong data-testid="picker-current">{data?.current}</strong>
      </p>
      <InlineError error={listing.error} />
      {data?.error && <p className="inline-error">{data.error}</p>}
      <ul className="folder-list">
        {data?.parent && data.parent !== data.current && (
          <li>
            <button type="button" className="link-button" onClick={() => setPath(data.parent)}>
              ..
            </button>
          </li>
        )}
        {(data?.dirs ?? []).map((d) => (
          <li key={d.path}>
            <button type="button" className="link-button" onClick={() => setPath(d.path)}>
              <Icon icon={Folder} size={14} /> {d.name}
            </button>
          </li>
        ))}
      </ul>
      <div className="inline-form">
        <button type="button" disabled={!data?.current} onClick={() => data && onPick(data.current)}>
          Use this folder
        </button>
        <button type="button" onClick={onClose}>
          Cancel
        </button>
      </div>
    </div>
  );
}

// A folder path typed or chosen with the picker, and the button that adds it.
export function AddFolderForm({
  onAdd,
  submitText = "Add folder",
  busy = false,
}: {
  onAdd: (folder: string) => Promise<boolean>;
  submitText?: string;
  busy?: boolean;
}) {
  const [path, setPath] = useState("");
  const [picking, setPicking] = useState(false);
  return (
    <>
      <form
        className="inline-form"
        onSubmit={async (e) => {
          e.preventDefault();
          if (path.trim() && (await onAdd(path.trim()))) setPath("");
        }}
      >
        <input aria-label="Folder path" placeholder="/path/to/media" value={path} onChange={(e) => setPath(e.target.value)} />
        <button type="button" onClick={() => setPicking(true)}>
          Browse…
        </button>
        <button type="submit" disabled={busy || !path.trim()}>
          {submitText}
        </button>
      </form>
      {picking && (
        <FolderPicker
          onClose={() => setPicking(false)}
          onPick={(folder) => {
            setPicking(false);
            setPath(folder);
          }}
        />
      )}
    </>
  );
}
