import { useState } from "react";
import { Link } from "react-router-dom";
import { TriangleAlert } from "lucide-react";
import { describeTask } from "../lib/tasks";
import { startLibraryScan } from "../lib/libraryScan";
import { pollTasksNow, useTaskFeed } from "../lib/taskFeed";
import { Icon } from "./Icon";
import { useNotices } from "./Notices";

// Progress of the server's background work, polled while the page is open,
// with the button that starts a scan of the media roots.
export function TasksPanel() {
  const { tasks, error: pollError } = useTaskFeed();
  const [scanning, setScanning] = useState(false);
  const { showError, showInfo } = useNotices();

  async function scan() {
    setScanning(true);
    try {
      const started = await startLibraryScan();
      showInfo(started ? "Scan started." : "A scan is already running.");
      pollTasksNow();
    } catch (err) {
      showError(err, "Scan");
    } finally {
      setScanning(false);
    }
  }

  const running = tasks.filter((t) => t.status === "running");
  return (
    <div className="tasks">
      <button type="button" onClick={scan} disabled={scanning} title="Scan the media folders for new files">
        Scan
      </button>
      <ul className="task-list" aria-label="Running tasks">
        {tasks.map((task) => {
          const t = describeTask(task);
          return (
            <li key={t.id} className={`task task-${t.state}`} data-testid="task" data-task={t.id} data-state={t.state}>
              {t.failed && <Icon icon={TriangleAlert} label="failed" />}
              <span className="task-label" title={t.failed ? "This task failed; the server's log holds the reason." : undefined}>
                {t.page ? <Link to={t.page}>{t.label}</Link> : t.label}
              </span>
              {task.total > 0 ? (
                <progress max={task.total} value={task.current} aria-label={t.label} />
              ) : (
                t.state === "running" && <progress aria-label={t.label} />
              )}
              <span className="task-count">{t.count}</span>
            </li>
          );
        })}
      </ul>
      {running.length === 0 && tasks.length === 0 && <span className="meta">idle</span>}
      {pollError && (
        <span className="inline-error" role="alert">
          Progress: {pollError}
        </span>
      )}
    </div>
  );
}
