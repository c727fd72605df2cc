import { useEffect, useRef, useState } from "react";
import { Link } from "react-router-dom";
import { ChevronDown, LoaderCircle } from "lucide-react";
import { describeTask, failureText, newFailures, runKey, stripOf, summaryText } from "../lib/tasks";
import { startLibraryScan } from "../lib/libraryScan";
import { pollTasksNow, useTaskFeed } from "../lib/taskFeed";
import type { TaskInfo } from "../lib/types";
import { Icon } from "./Icon";
import { useNotices } from "./Notices";

// Progress of the server's background work, polled while the page is open,
// with the button that starts a scan of the media roots. Only running work
// stands in the header; a run that failed is told once as a notice.
export function TasksPanel() {
  const { tasks, error: pollError } = useTaskFeed();
  const [scanning, setScanning] = useState(false);
  const [open, setOpen] = useState(false);
  const { showError, showInfo } = useNotices();
  const told = useRef(new Set<string>());
  const strip = stripOf(tasks);

  useEffect(() => {
    for (const t of newFailures(tasks, told.current))
      showError(new Error(failureText(t)));
  }, [tasks, showError]);
  useEffect(() => {
    if (!strip.folded) setOpen(false);
  }, [strip.folded]);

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

  return (
    <div className={strip.running.length ? "tasks tasks-busy" : "tasks"}>
      <button type="button" onClick={scan} disabled={scanning} title="Scan the media folders for new files">
        Scan
      </button>
      {strip.folded ? (
        <div className="task-fold">
          <button type="button" className="task-summary" aria-expanded={open} aria-controls="task-popover" onClick={() => setOpen(!open)} data-testid="task-summary">
            <Icon icon={LoaderCircle} className="spin" /> {summaryText(strip.running.length)} <Icon icon={ChevronDown} />
          </button>
          {open && <TaskList id="task-popover" className="task-popover" tasks={strip.running} />}
        </div>
      ) : (
        strip.running.length > 0 && <TaskList className="task-list" tasks={strip.running} />
      )}
      {strip.running.length === 0 && <span className="meta">idle</span>}
      {pollError && (
        <span className="inline-error" role="alert">
          Progress: {pollError}
        </span>
      )}
    </div>
  );
}

function TaskList({ tasks, className, id }: { tasks: TaskInfo[]; className: string; id?: string }) {
  return (
    <ul className={className} id={id} aria-label="Running tasks">
      {tasks.map((task) => {
        const t = describeTask(task);
        return (
          <li key={runKey(task)} className={`task task-${t.state}`} data-testid="task" data-task={t.id} data-state={t.state}>
            <span className="task-label" title={t.label}>
              {t.page ? <Link to={t.page}>{t.label}</Link> : t.label}
            </span>
            {task.total > 0 ? <progress max={task.total} value={task.current} aria-label={t.label} /> : <progress aria-label={t.label} />}
            <span className="task-count">{t.count}</span>
          </li>
        );
      })}
    </ul>
  );
}
