import { useEffect, useRef, useState } from "react";
import { Link } from "react-router-dom";
import { Check, CheckCheck, FileText, GitMerge, LoaderCircle, Pause, Play, RotateCcw, ScanFace, Square, UserCheck, X } from "lucide-react";
import { api, errorText } from "../lib/api";
import { AIPeersNotice } from "../components/AIPeersNotice";
import { confidenceText } from "../lib/aiJobs";
import {
  PARSE_START,
  STYLE_CHOICES,
  STYLE_SETTINGS,
  bulkConfirm,
  controlFaceScan,
  decidePersonSuggestion,
  describeFaceScan,
  followParseRun,
  jobProgressText,
  mergeLink,
  pageOf,
  parseRunText,
  reassignPersonSuggestion,
  resumeFaceScan,
  saveStyle,
  scanReplyText,
  selectedInOrder,
  startFilenameAnalysis,
  styleOf,
  suggestionLabel,
  type FaceJob,
  type FaceScanProgress,
  type MergeSuggestion,
  type ParseRun,
  type PersonSuggestion,
  type PersonSuggestionStats,
  type ScanControl,
  type StyleValue,
  type SuggestionStatus,
} from "../lib/faces";
import { formatDate } from "../lib/format";
import type { Person, TaskInfo } from "../lib/types";
import { useAction } from "../lib/useAction";
import { useApi } from "../lib/useApi";
import { Failure } from "../components/Failure";
import { Icon } from "../components/Icon";
import { RefusalText } from "../components/RefusalText";
import { consentAddress } from "../lib/consent";
import { Portrait } from "../components/PersonEditor";
import { useBusy } from "../lib/useAction";

const POLL_MS = 2000;
const PAGE_SIZE = 50;

// Reloads a resource every few seconds while the page is open.
function usePolled<T>(path: string) {
  const resource = useApi<T>(path);
  const { reload } = resource;
  useEffect(() => {
    const timer = window.setInterval(reload, POLL_MS);
    return () => window.clearInterval(timer);
  }, [reload]);
  return resource;
}

// Loads again whenever `key` changes after the first time.
function useReloadOn(key: string, ...reloads: (() => void)[]) {
  const first = useRef(key);
  useEffect(() => {
    if (key === first.current) return;
    first.current = key;
    reloads.forEach((reload) => reload());
  }, [key]); // eslint-disable-line react-hooks/exhaustive-deps
}

export function FacesPage() {
  const [generation, setGeneration] = useState(0);
  const changed = () => setGeneration((g) => g + 1);
  // Each item the scan finishes may bring new suggestions and placeholders.
  const [scanStep, setScanStep] = useState("");
  return (
    <section className="page">
      <h1>Faces</h1>
      <AIPeersNotice needs={{ ollama: "the face scan cannot run: it asks Ollama's vision model who each picture shows" }} />
      <p className="meta">
        The face scan asks the vision model which people each image shows and compares them with the reference photos of
        known persons. It needs your consent to face recognition (<Link to={consentAddress("face_recognition")}>Privacy</Link>).
      </p>
      <FaceScanSection onStep={setScanStep} />
      <PersonSuggestionsSection onChanged={changed} scanStep={scanStep} />
      <MergeSuggestionsSection key={`m${generation}`} scanStep={scanStep} />
      <FilenameAnalysisSection />
    </section>
  );
}

const SCAN_CONTROLS: [ScanControl | "resume", string, typeof Play, string][] = [
  ["start", "Start", Play, "Scan every item not scanned yet"],
  ["pause", "Pause", Pause, "The scan waits before its next item"],
  ["resume", "Resume", RotateCcw, "Let the paused scan go on with its next item"],
  ["stop", "Stop", Square, "End the scan after its current item"],
  ["rescan", "Scan everything again", ScanFace, "Forget which items were scanned, so the next scan covers the whole library"],
];

function FaceScanSection({ onStep }: { onStep: (step: string) => void }) {
  const progress = usePolled<FaceScanProgress>("/api/face-scan/progress");
  const step = progress.data ? `${progress.data.status}:${progress.data.current}` : "";
  useEffect(() => onStep(step), [step, onStep]);
  const jobs = usePolled<FaceJob[]>("/api/jobs");
  const action = useAction<string>();
  const view = progress.data ? describeFaceScan(progress.data) : null;

  function run(name: ScanControl | "resume") {
    if (name === "rescan" && !window.confirm("Scan every item again, also those scanned before?")) return;
    void action.run(async () => {
      const reply = name === "resume" ? await resumeFaceScan() : await controlFaceScan(name);
      progress.reload();
      jobs.reload();
      return scanReplyText(reply.status);
    });
  }

  return (
    <section data-testid="face-scan">
      <h2>
        <Icon icon={ScanFace} /> Face scan
      </h2>
      <Failure text={progress.error} />
      {view && (
        <div data-testid="face-scan-status" data-state={view.state}>
          <p>
            {view.state === "running" && <Icon icon={LoaderCircle} className="spin" />} <strong>{view.headline}</strong>
            {view.progress && <span> · {view.progress}</span>}
          </p>
          {view.fraction !== null && <progress value={view.fraction} max={1} aria-label="Face scan progress" />}
          {view.message && <p className="meta">{view.message}</p>}
          {view.prefilter && <p className="meta">Face pre-filter: {view.prefilter}</p>}
        </div>
      )}
      <div className="toolbar">
        {SCAN_CONTROLS.map(([name, label, glyph, hint]) => (
          <button key={name} type="button" title={hint} disabled={action.busy} onClick={() => run(name)}>
            <Icon icon={glyph} /> {label}
          </button>
        ))}
      </div>
      {action.value && !action.error && (
        <p className="meta" data-testid="face-scan-outcome">
          {action.value}
        </p>
      )}
      {action.error && (
        <p className="inline-error" role="alert" data-testid="face-scan-refusal">
          <RefusalText text={action.error} />
        </p>
      )}
      <FaceJobsTable jobs={jobs.data} error={jobs.error} />
    </section>
  );
}

function FaceJobsTable({ jobs, error }: { jobs: FaceJob[] | null; error: unknown }) {
  return (
    <div>
      <h3>Recent face-scan runs</h3>
      <Failure text={error} />
      {jobs && jobs.length === 0 && <p className="meta">No face scan has run yet.</p>}
      {jobs && jobs.length > 0 && (
        <table className="plain-table" data-testid="face-jobs">
          <thead>
            <tr>
              <th>Run</th>
              <th>Status</th>
              <th>Progress</th>
              <th>Started</th>
              <th>Finished</th>
            </tr>
          </thead>
          <tbody>
            {jobs.map((j) => (
              <tr key={j.id} data-testid="face-job" data-status={j.status}>
                <td>
                  #{j.id} {j.job_type.replace(/_/g, " ")}
                </td>
                <td>{j.status}</td>
                <td>{jobProgressText(j)}</td>
                <td>{formatDate(j.created_at)}</td>
                <td>{formatDate(j.finished_at)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

const STATUS_CHOICES: [SuggestionStatus, string][] = [
  ["open", "open"],
  ["confirmed", "confirmed"],
  ["rejected", "rejected"],
];

function PersonSuggestionsSection({ onChanged, scanStep }: { onChanged: () => void; scanStep: string }) {
  const [status, setStatus] = useState<SuggestionStatus>("open");
  const list = useApi<PersonSuggestion[]>(`/api/suggestions?status=${status}`);
  const stats = useApi<PersonSuggestionStats>("/api/suggestions/stats");
  useReloadOn(scanStep, list.reload, stats.reload);
  const persons = useApi<Person[]>("/api/persons");
  const [chosen, setChosen] = useState<Set<number>>(new Set());
  const [page, setPage] = useState(0);
  const task = useBusy();
  const { busy, error } = task;
  const [outcome, setOutcome] = useState("");

  const all = list.data ?? [];
  const shown = pageOf(all, page, PAGE_SIZE);
  const portraits = new Map((persons.data ?? []).map((p) => [p.id, p.profile_image_path]));
  const selected = selectedInOrder(all, chosen);

  async function act(work: () => Promise<string>) {
    setOutcome("");
    await task.run(async () => {
      setOutcome(await work());
      setChosen(new Set());
    });
    list.reload();
    stats.reload();
    onChanged();
  }

  function toggle(id: number, on: boolean) {
    const next = new Set(chosen);
    if (on) next.add(id);
    else next.delete(id);
    setChosen(next);
  }

  return (
    <section data-testid="person-suggestions">
      <h2>
        <Icon icon={UserCheck} /> Person suggestions
      </h2>
      {stats.data && (
        <p className="meta" data-testid="person-suggestion-stats">
          {stats.data.open} open · {stats.data.confirmed} confirmed · {stats.data.rejected} rejected
        </p>
      )}
      <div className="toolbar">
        <label>
          Show{" "}
          <select
            aria-label="Suggestions to show"
            value={status}
            onChange={(e) => {
              setStatus(e.target.value as SuggestionStatus);
              setChosen(new Set());
              setPage(0);
            }}
          >
            {STATUS_CHOICES.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
        {status === "open" && all.length > 0 && (
          <>
            <label>
              <input
                type="checkbox"
                aria-label="Choose every suggestion on this page"
                checked={shown.items.length > 0 && shown.items.every((s) => chosen.has(s.id))}
                onChange={(e) => {
                  const next = new Set(chosen);
                  shown.items.forEach((s) => (e.target.checked ? next.add(s.id) : next.delete(s.id)));
                  setChosen(next);
                }}
              />{" "}
              this page
            </label>
            <button
              type="button"
              disabled={busy || selected.length === 0}
              onClick={() => act(async () => `${(await bulkConfirm(selected)).confirmed} confirmed.`)}
            >
              <Icon icon={CheckCheck} /> Confirm chosen ({selected.length})
            </button>
          </>
        )}
      </div>
      <Failure text={list.error ?? error} />
      {outcome && <p className="meta">{outcome}</p>}
      {list.data && all.length === 0 && <p className="meta">No {status} person suggestions.</p>}
      <ul className="analysis-list face-suggestions">
        {shown.items.map((s) => (
          <PersonSuggestionRow
            key={s.id}
            suggestion={s}
            portrait={portraits.get(s.person_id) ?? null}
            persons={persons.data ?? []}
            chosen={chosen.has(s.id)}
            busy={busy}
            onToggle={status === "open" ? (on) => toggle(s.id, on) : undefined}
            act={act}
          />
        ))}
      </ul>
      {shown.pages > 1 && (
        <div className="toolbar">
          <button type="button" disabled={shown.page === 0} onClick={() => setPage(shown.page - 1)}>
            Previous
          </button>
          <span className="meta">
            Page {shown.page + 1} of {shown.pages}
          </span>
          <button type="button" disabled={shown.page + 1 >= shown.pages} onClick={() => setPage(shown.page + 1)}>
            Next
          </button>
        </div>
      )}
    </section>
  );
}

function PersonSuggestionRow({
  suggestion: s,
  portrait,
  persons,
  chosen,
  busy,
  onToggle,
  act,
}: {
  suggestion: PersonSuggestion;
  portrait: string | null;
  persons: Person[];
  chosen: boolean;
  busy: boolean;
  onToggle?: (on: boolean) => void;
  act: (work: () => Promise<string>) => Promise<void>;
}) {
  const [other, setOther] = useState("");
  const names = suggestionLabel(s);
  return (
    <li className="face-suggestion" data-testid="person-suggestion" data-suggestion={s.id} data-status={s.status}>
      {onToggle && (
        <input type="checkbox" aria-label={`Choose ${names.person} in ${names.media}`} checked={chosen} onChange={(e) => onToggle(e.target.checked)} />
      )}
      {s.thumb_path ? <img className="face-thumb" src={`/thumbs/${encodeURIComponent(s.thumb_path)}`} alt="" loading="lazy" /> : <span className="face-thumb" />}
      <Portrait path={portrait} name={names.person} />
      <span className="face-names">
        <strong>{names.person}</strong> in <Link to={`/media/${s.media_id}`}>{names.media}</Link>
        <span className="meta">
          {" "}
          · {confidenceText(s.confidence)} · {s.status}
        </span>
      </span>
      <span className="face-actions">
        <button type="button" disabled={busy} aria-label={`Confirm ${names.person}`} title="The person is shown in this item" onClick={() => act(async () => {
            await decidePersonSuggestion(s.id, "confirm");
            return `${names.person} is linked to ${names.media}.`;
          })}>
          <Icon icon={Check} /> Confirm
        </button>
        <button type="button" disabled={busy} aria-label={`Reject ${names.person}`} title="The person is not shown in this item" onClick={() => act(async () => {
            await decidePersonSuggestion(s.id, "reject");
            return "Rejected.";
          })}>
          <Icon icon={X} /> Reject
        </button>
        <select aria-label={`Another person instead of ${names.person}`} value={other} onChange={(e) => setOther(e.target.value)}>
          <option value="">someone else…</option>
          {persons
            .filter((p) => p.id !== s.person_id)
            .map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
        </select>
        <button
          type="button"
          disabled={busy || !other}
          onClick={() => act(async () => {
              await reassignPersonSuggestion(s.id, Number(other));
              return "Assigned to the chosen person and linked.";
            })}
        >
          Assign
        </button>
      </span>
    </li>
  );
}

function MergeSuggestionsSection({ scanStep }: { scanStep: string }) {
  const list = useApi<MergeSuggestion[]>("/api/face-scan/merge-suggestions");
  useReloadOn(scanStep, list.reload);
  const shown = list.data ?? [];
  return (
    <section data-testid="merge-suggestions">
      <h2>
        <Icon icon={GitMerge} /> Persons that may be the same
      </h2>
      <p className="meta">Persons the face scan created that appear in the same item or share a portrait.</p>
      <Failure text={list.error} />
      {list.data && shown.length === 0 && <p className="meta">No merge proposals.</p>}
      <ul className="analysis-list">
        {shown.map((m) => (
          <li key={`${m.person_a_id}-${m.person_b_id}`} className="face-suggestion" data-testid="merge-suggestion">
            <Portrait path={m.person_a_img} name={m.person_a_name} /> <strong>{m.person_a_name}</strong>
            <span className="meta"> and </span>
            <Portrait path={m.person_b_img} name={m.person_b_name} /> <strong>{m.person_b_name}</strong>{" "}
            <Link to={mergeLink(m)} className="button-link">
              <Icon icon={GitMerge} /> Merge…
            </Link>
          </li>
        ))}
      </ul>
    </section>
  );
}

function FilenameAnalysisSection() {
  const settings = useApi<Record<string, string>>("/api/settings");
  const [saveError, setSaveError] = useState("");
  const start = useAction<string>();
  const [run, setRun] = useState<ParseRun | null>(null);
  const following = run !== null && (run.phase === "waiting" || run.phase === "running");

  useEffect(() => {
    if (!following) return;
    const timer = window.setInterval(() => {
      api
        .get<TaskInfo[]>("/api/tasks/progress")
        .then((tasks) => setRun((r) => (r ? followParseRun(r, tasks ?? []) : r)))
        .catch((err: unknown) => setSaveError(errorText(err)));
    }, 1000);
    return () => window.clearInterval(timer);
  }, [following]);

  async function choose(key: string, value: StyleValue) {
    try {
      await saveStyle(key, value);
      setSaveError("");
      settings.reload();
    } catch (err) {
      setSaveError(errorText(err));
    }
  }

  return (
    <section data-testid="filename-analysis">
      <h2>
        <Icon icon={FileText} /> Filename analysis
      </h2>
      <p className="meta">
        Reads the original file names: ages, country flags and names of persons (capitalised words that name nobody become
        new persons), and adds the resolution class, the play time and the NSFW mark. Each kind becomes a tag suggestion,
        a pennant, or nothing:
      </p>
      <table className="plain-table">
        <tbody>
          {STYLE_SETTINGS.map((s) => (
            <tr key={s.key}>
              <th scope="row">{s.label}</th>
              <td>
                <select
                  aria-label={s.label}
                  data-setting={s.key}
                  value={styleOf(settings.data, s)}
                  disabled={!settings.data}
                  onChange={(e) => choose(s.key, e.target.value as StyleValue)}
                >
                  {STYLE_CHOICES.map(([value, label]) => (
                    <option key={value} value={value}>
                      {label}
                    </option>
                  ))}
                </select>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <Failure text={settings.error ?? saveError} />
      <button
        type="button"
        disabled={start.busy || following}
        onClick={() =>
          start.run(async () => {
            const reply = await startFilenameAnalysis();
            setRun(PARSE_START);
            return reply.status;
          })
        }
      >
        {following ? <Icon icon={LoaderCircle} className="spin" /> : <Icon icon={FileText} />} Analyse every file name
      </button>
      <Failure text={start.error} />
      {run && (
        <p className={run.phase === "failed" ? "inline-error" : "meta"} data-testid="filename-analysis-state" data-phase={run.phase}>
          {parseRunText(run)}
          {run.phase === "running" && run.total > 0 && <progress value={run.current} max={run.total} aria-label="Filename analysis progress" />}
        </p>
      )}
    </section>
  );
}
