import { useEffect, useRef, useState } from "react";
import { Link } from "react-router-dom";
import { FolderPlus, LoaderCircle } from "lucide-react";
import { errorText } from "../lib/api";
import { addMediaFolder, fullScan, libraryTaskRunning } from "../lib/libraryScan";
import { pollTasksNow, useTaskFeed } from "../lib/taskFeed";
import { taskLabel } from "../lib/tasks";
import { useApi } from "../lib/useApi";
import type { TaskInfo } from "../lib/types";
import { AddFolderForm } from "./FolderPicker";
import { Icon } from "./Icon";
import { InlineError } from "./Notices";

// What the library says while it has nothing to show: how to start when no
// folder is configured, how far a running scan is, and where a finished one
// looked when it found nothing.
export function EmptyLibrary({ onChanged }: { onChanged: () => void }) {
  const config = useApi<{ media_paths: string[] | null }>("/api/config");
  const { tasks } = useTaskFeed();
  const [starting, setStarting] = useState(false);
  // The folder being added, named while its scan runs.
  const [adding, setAdding] = useState<string | null>(null);
  const [error, setError] = useState("");
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);
  const roots = config.data?.media_paths ?? [];
  const running = libraryTaskRunning(tasks);

  async function begin(work: () => Promise<unknown>): Promise<boolean> {
    setStarting(true);
    setError("");
    try {
      await work();
      config.reload();
      pollTasksNow();
      // The scan goes on in the background; the header and this panel follow it.
      void fullScan()
        .catch((err: unknown) => mounted.current && setError(`Scan: ${errorText(err)}`))
        .finally(() => mounted.current && setStarting(false));
      onChanged();
      return true;
    } catch (err) {
      setError(errorText(err));
      setStarting(false);
      return false;
    }
  }

  const addForm = (text: string) => (
    <AddFolderForm
      busy={starting}
      submitText={text}
      onAdd={(folder) => {
        setAdding(folder);
        return begin(() => addMediaFolder(folder));
      }}
    />
  );

  if (config.error) return <InlineError error={config.error} />;
  if (!config.data) return null;
  if (running || starting) return <ScanProgress tasks={tasks} roots={adding ? [adding] : roots} error={error} />;
  if (roots.length === 0)
    return (
      <section className="welcome" aria-label="Welcome" data-testid="welcome">
        <h1>Welcome to Mavlet</h1>
        <p>
          Mavlet keeps a catalogue of the videos and photos in folders you choose. Add the folder that holds yours: Mavlet
          imports every video and photo in it and its sub-folders, makes a thumbnail of each and shows them here.
        </p>
        <p data-testid="rename-notice">
          <strong>Mavlet renames the files it imports.</strong> On disk, each file gets a short code as its name (such as
          K3Q9ZT2B.mp4), so that the folders do not show what they hold. Its original name stays in the catalogue, and you
          can give the files their names back at any time: one item on its page (Dechiffre), or the whole library in{" "}
          <Link to="/tools#original-names">Tools, Original names and codes</Link>.
        </p>
        <p className="meta">More folders can be added later in <Link to="/settings">Settings</Link>.</p>
        <h2>
          <Icon icon={FolderPlus} /> Add your first folder
        </h2>
        {addForm("Add folder and scan")}
        {error && <p className="inline-error" role="alert">{error}</p>}
      </section>
    );
  return (
    <section className="welcome" aria-label="Nothing found" data-testid="nothing-found">
      <h1>The scan found no videos or photos</h1>
      <p>It looked in {roots.length === 1 ? "this folder" : "these folders"} and everything below:</p>
      <ul className="plain-list" data-testid="searched-folders">
        {roots.map((r) => (
          <li key={r}>
            <code className="break">{r}</code>
          </li>
        ))}
      </ul>
      <p className="meta">
        Mavlet takes videos (such as .mp4, .mkv, .mov, .avi, .webm) and photos (such as .jpg, .png, .gif, .webp, .heic).
        Put some there and scan again, or add another folder.
      </p>
      <div className="inline-form">
        <button type="button" disabled={starting} onClick={() => void begin(async () => undefined)}>
          Scan again
        </button>
      </div>
      {addForm("Add folder and scan")}
      {error && <p className="inline-error" role="alert">{error}</p>}
    </section>
  );
}

function ScanProgress({ tasks, roots, error }: { tasks: TaskInfo[]; roots: string[]; error: string }) {
  const scan = tasks.find((t) => t.id === "scan" && t.status === "running");
  const thumbs = tasks.find((t) => t.id === "scan_thumbs" && t.status === "running");
  const task = scan ?? thumbs;
  return (
    <section className="welcome" aria-label="Scan" data-testid="scan-progress">
      <h1>
        <Icon icon={LoaderCircle} className="spin" /> {task ? taskLabel(task) : "Starting the scan"}
      </h1>
      <p>
        Looking for videos and photos in{" "}
        {roots.map((r, i) => (
          <span key={r}>
            {i ? ", " : ""}
            <code className="break">{r}</code>
          </span>
        ))}
        .
      </p>
      {task && task.total > 0 ? (
        <>
          <progress max={task.total} value={task.current} aria-label="Scan progress" />
          <p className="meta" data-testid="scan-count">
            {task.current} of {task.total} files
          </p>
        </>
      ) : (
        <progress aria-label="Scan progress" />
      )}
      <p className="meta">Items appear in the library as they are imported.</p>
      {error && <p className="inline-error" role="alert">{error}</p>}
    </section>
  );
}
