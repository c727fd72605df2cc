import { useState } from "react";
import { Link } from "react-router-dom";
import { api, errorText } from "../lib/api";
import { useAction } from "../lib/useAction";
import { Failure } from "../components/Failure";
import type { Person } from "../lib/types";
import { useApi } from "../lib/useApi";
import { PythonPackagesPanel } from "../components/PythonPackagesPanel";
import { ModelsPanel } from "../components/ModelsPanel";
import { qualityBatchText } from "../lib/aiPeers";
import { AIPeersNotice } from "../components/AIPeersNotice";
import type { AgeEstimate, AgeStatus, ContentStatus, PersonMedia, QualityBatch } from "../lib/imageAnalysis";

// A switch of the settings table: on only while it holds exactly "true".
function SettingSwitch({ name, label, value, onChanged }: { name: string; label: string; value: boolean; onChanged: () => void }) {
  const [error, setError] = useState("");
  return (
    <label>
      <input
        type="checkbox"
        checked={value}
        onChange={async (e) => {
          try {
            await api.post("/api/settings", { key: name, value: e.target.checked ? "true" : "false" });
            setError("");
            onChanged();
          } catch (err) {
            setError(errorText(err));
          }
        }}
      />{" "}
      {label}
      <Failure text={error} />
    </label>
  );
}

// The analyses of the inference server over the whole library: image
// quality, content classification with a person's media by score, and age
// estimation of stored faces, and the optional Python packages they need.
export function AnalysisPage() {
  const settings = useApi<Record<string, string>>("/api/settings");
  const on = (key: string) => settings.data?.[key] === "true";
  return (
    <section className="page">
      <h1>Image analysis</h1>
      <AIPeersNotice needs={{ inference_server: "faces, quality, content classification and age estimation cannot run" }} />
      <p className="meta">These analyses run on the local AI inference server. Faces and quality of one item are on its page.</p>
      <QualityBatchSection />
      <ContentSection expert={on("expertMode")} enabled={on("nsfwClassificationEnabled")} onSettings={settings.reload} />
      <AgeSection onSettings={settings.reload} />
      <PythonPackagesPanel expert={on("expertMode")} />
      <ModelsPanel />
    </section>
  );
}

function QualityBatchSection() {
  const batch = useAction<QualityBatch>();
  const done = batch.value;
  return (
    <section>
      <h2>Quality of unrated photos</h2>
      <p className="meta">Rates up to 200 photos without a score per run; run it again until nothing is left.</p>
      <button type="button" disabled={batch.busy} onClick={() => batch.run(() => api.post<QualityBatch>("/api/media/batch-quality"))}>
        {batch.busy ? "Rating…" : "Rate unrated photos"}
      </button>
      <Failure text={batch.error} />
      {done && (
        <p className={done.assessed === 0 && (done.failed ?? 0) > 0 ? "inline-error" : undefined} data-testid="quality-batch-outcome">
          {qualityBatchText(done)}
        </p>
      )}
    </section>
  );
}

function ContentSection({ expert, enabled, onSettings }: { expert: boolean; enabled: boolean; onSettings: () => void }) {
  const status = useApi<ContentStatus>("/api/nsfw/status");
  const batch = useAction<{ status: string }>();
  const changed = () => {
    onSettings();
    status.reload();
  };
  return (
    <section>
      <h2>Content classification</h2>
      <SettingSwitch name="nsfwClassificationEnabled" label="Classify content" value={enabled} onChanged={changed} />
      <SettingSwitch name="expertMode" label="Expert mode (videos, person view by score, age estimation)" value={expert} onChanged={changed} />
      {status.data && (
        <p>
          {status.data.note}; {status.data.remaining} remaining.
        </p>
      )}
      <Failure text={status.error} />
      <button
        type="button"
        disabled={batch.busy || !enabled}
        onClick={() => batch.run(() => api.post<{ status: string }>("/api/nsfw/batch-classify"))}
      >
        Classify every unclassified item
      </button>
      {batch.value && <span className="meta"> Started: progress shows in the task list.</span>}{" "}
      <button type="button" onClick={status.reload}>
        Refresh
      </button>
      <Failure text={batch.error} />
      {expert && enabled && <PersonMediaByScore />}
    </section>
  );
}

function PersonMediaByScore() {
  const persons = useApi<Person[]>("/api/persons");
  const [person, setPerson] = useState("");
  const [mode, setMode] = useState("all");
  const media = useApi<PersonMedia>(person ? `/api/persons/${person}/media?nsfw=${mode}` : null);
  const items = media.data?.items ?? [];
  return (
    <div>
      <h3>A person's media by score</h3>
      <label>
        Person{" "}
        <select value={person} onChange={(e) => setPerson(e.target.value)}>
          <option value="">choose…</option>
          {(persons.data ?? []).map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
      </label>{" "}
      <label>
        Show{" "}
        <select value={mode} onChange={(e) => setMode(e.target.value)}>
          <option value="all">all</option>
          <option value="sfw">safe and unclassified</option>
          <option value="nsfw">explicit (score 0.6 or more)</option>
        </select>
      </label>
      <Failure text={media.error ?? persons.error} />
      {media.data && (
        <>
          <p className="meta">
            {media.data.counts.all} items: {media.data.counts.nsfw} explicit, {media.data.counts.sfw} safe or unclassified.
          </p>
          <ul className="analysis-list">
            {items.map((item) => (
              <li key={item.id}>
                <Link to={`/media/${item.id}`}>{item.name || `#${item.id}`}</Link>{" "}
                <span className="meta">
                  {item.type} · score {item.nsfw_score.toFixed(2)}
                </span>
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

function AgeSection({ onSettings }: { onSettings: () => void }) {
  const status = useApi<AgeStatus>("/api/age-estimation/status");
  const [faceId, setFaceId] = useState("");
  const [confirmed, setConfirmed] = useState(false);
  const estimate = useAction<AgeEstimate>();
  const clear = useAction<{ status: string; cleared: number }>();
  const s = status.data;
  const changed = () => {
    onSettings();
    status.reload();
  };
  return (
    <section>
      <h2>Age estimation</h2>
      {s && (
        <>
          <p className="analysis-warning">{s.warning}</p>
          <p className="meta">
            {s.estimated_count} stored estimate{s.estimated_count === 1 ? "" : "s"} · ethics review {s.ethics_review} · model card {s.model_card}
          </p>
          <SettingSwitch name="ageEstimationEnabled" label="Age estimation (needs expert mode)" value={s.enabled} onChanged={changed} />
          {!s.expert_mode && <p className="meta">Expert mode is off.</p>}
        </>
      )}
      <Failure text={status.error} />
      <label>
        Face id <input value={faceId} inputMode="numeric" onChange={(e) => setFaceId(e.target.value.trim())} />
      </label>{" "}
      <label>
        <input type="checkbox" checked={confirmed} onChange={(e) => setConfirmed(e.target.checked)} /> I confirm this single estimate
      </label>{" "}
      <button
        type="button"
        disabled={estimate.busy || !faceId || !confirmed}
        onClick={() =>
          estimate.run(async () => {
            // The confirmation is asked anew for every estimate.
            setConfirmed(false);
            const result = await api.post<AgeEstimate>(`/api/faces/${encodeURIComponent(faceId)}/age?confirm=yes`);
            status.reload();
            return result;
          })
        }
      >
        Estimate
      </button>
      <Failure text={estimate.error} />
      {estimate.value && (
        <div>
          <p>
            Face {estimate.value.face_id}: {estimate.value.display}
            {estimate.value.high_uncertainty && <strong> — very uncertain</strong>}
            <span className="meta"> ({estimate.value.model})</span>
          </p>
          <p className="analysis-warning">{estimate.value.warning}</p>
        </div>
      )}
      <button
        type="button"
        disabled={clear.busy}
        onClick={() =>
          clear.run(async () => {
            const result = await api.post<{ status: string; cleared: number }>("/api/age-estimation/clear");
            status.reload();
            return result;
          })
        }
      >
        Clear every stored estimate
      </button>
      {clear.value && <span className="meta"> {clear.value.cleared} cleared.</span>}
      <Failure text={clear.error} />
    </section>
  );
}
