import { useEffect, useState } from "react";
import { Link } from "react-router-dom";
import { LoaderCircle, Pause, Play, Sparkles, Square } from "lucide-react";
import { errorText } from "../lib/api";
import {
  ITEM_JOBS,
  analyseLibrary,
  controlJobs,
  describeJobStatus,
  followJobStream,
  itemJobText,
  startItemJob,
  type AIJobStatus,
  type JobView,
  type ItemJob,
  type JobControl,
} from "../lib/aiJobs";
import { Icon } from "./Icon";
import { RefusalText } from "./RefusalText";
import { useBusy } from "../lib/useAction";

// How long to wait before following the stream again after it ended.
const RECONNECT_MS = 3000;

// The latest status record of the AI job worker, followed while mounted.
export function useJobStatus(): { status: AIJobStatus | null; error: string } {
  const [status, setStatus] = useState<AIJobStatus | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    const abort = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const follow = () => {
      followJobStream((s) => {
        setStatus(s);
        setError("");
      }, abort.signal)
        .catch((err: unknown) => setError(errorText(err)))
        .finally(() => {
          if (!abort.signal.aborted) timer = setTimeout(follow, RECONNECT_MS);
        });
    };
    follow();
    return () => {
      abort.abort();
      clearTimeout(timer);
    };
  }, []);
  return { status, error };
}

// Runs one POST at a time and keeps the server's answer or refusal as text.
function useOutcome() {
  const [message, setMessage] = useState("");
  const task = useBusy();
  function run(work: () => Promise<string>) {
    setMessage("");
    return task.run(async () => setMessage(await work()));
  }
  return { busy: task.busy, message, refusal: task.error, run };
}

function Outcome({ message, refusal }: { message: string; refusal: string }) {
  return (
    <>
      {message && (
        <p className="meta" data-testid="ai-outcome">
          {message}
        </p>
      )}
      {refusal && (
        <p className="inline-error" role="alert" data-testid="ai-refusal">
          <RefusalText text={refusal} />
        </p>
      )}
    </>
  );
}

// Pause and Stop act on running jobs, Resume on paused ones.
function controlApplies(control: JobControl, state: JobView["state"]): boolean {
  if (control === "resume") return state === "paused";
  if (control === "pause") return state === "running";
  return state !== "idle";
}

const CONTROLS: [JobControl, string, typeof Pause][] = [
  ["pause", "Pause", Pause],
  ["resume", "Resume", Play],
  ["stop", "Stop", Square],
];

export function AIJobsPanel() {
  const { status, error } = useJobStatus();
  const action = useOutcome();
  const view = status ? describeJobStatus(status) : null;
  return (
    <section data-testid="ai-jobs-panel" aria-label="Job status">
      {error && (
        <p className="inline-error" role="alert">
          {error}
        </p>
      )}
      {!view && !error && <p className="meta">Waiting for the job status…</p>}
      {view && (
        <div data-testid="ai-job-status" data-state={view.state}>
          <p>
            {view.state === "running" && <Icon icon={LoaderCircle} className="spin" />}{" "}
            <strong data-testid="ai-job-headline">{view.headline}</strong>
            {view.progress && <span data-testid="ai-job-progress"> · {view.progress}</span>}
          </p>
          {view.fraction !== null && <progress value={view.fraction} max={1} />}
          {view.mediaId !== null && (
            <p className="meta">
              Item: <Link to={`/media/${view.mediaId}`}>#{view.mediaId}</Link>
            </p>
          )}
          {view.message && <p className="meta">{view.message}</p>}
        </div>
      )}
      <div className="toolbar">
        {CONTROLS.map(([name, label, glyph]) => (
          <button
            key={name}
            type="button"
            disabled={action.busy || !view || !controlApplies(name, view.state)}
            onClick={() => action.run(async () => `Jobs ${(await controlJobs(name)).status}.`)}
          >
            <Icon icon={glyph} /> {label}
          </button>
        ))}
        <button type="button" disabled={action.busy} onClick={() => action.run(async () => (await analyseLibrary()).message)}>
          <Icon icon={Sparkles} /> Analyse the whole library
        </button>
      </div>
      <Outcome message={action.message} refusal={action.refusal} />
    </section>
  );
}

// The per-item start of an analysis, and what the worker does with this item
// right now.
export function AnalyseItemButton({ mediaId, isVideo = false }: { mediaId: number; isVideo?: boolean }) {
  const action = useOutcome();
  const [job, setJob] = useState<ItemJob>("full");
  return (
    <div data-testid="ai-analyse-item">
      <div className="inline-form">
        <label>
          Analyse for{" "}
          <select aria-label="Analysis" value={job} onChange={(e) => setJob(e.target.value as ItemJob)}>
            {ITEM_JOBS.filter((j) => isVideo || !j.videoOnly).map((j) => (
              <option key={j.job} value={j.job}>
                {j.label}
              </option>
            ))}
          </select>
        </label>
        <button type="button" disabled={action.busy} onClick={() => action.run(async () => itemJobText(await startItemJob(mediaId, job)))}>
          <Icon icon={Sparkles} /> Analyse
        </button>
      </div>
      <Outcome message={action.message} refusal={action.refusal} />
    </div>
  );
}
