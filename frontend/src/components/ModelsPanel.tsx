import { useEffect, useRef, useState } from "react";
import { Check, Download, LoaderCircle, X } from "lucide-react";
import { api, errorText } from "../lib/api";
import {
  applyDownloadEvent,
  downloadModel,
  type DownloadProgress,
  finishProgress,
  type ModelStatus,
  type OllamaStatus,
  type RegistryRow,
  startProgress,
} from "../lib/models";
import { useApi } from "../lib/useApi";
import { Icon } from "./Icon";

// The model files of the AI engine with a live download, the Ollama peer and
// the register of the models in use. Leaving the page aborts a running
// download, which the server takes as the sign to cancel it.
export function ModelsPanel() {
  return (
    <section data-testid="models-panel">
      <h2>Models</h2>
      <ModelFiles />
      <OllamaSection />
      <RegistryTable />
    </section>
  );
}

function ModelFiles() {
  const list = useApi<ModelStatus[]>("/api/ai/models/status");
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  const abort = useRef<AbortController | null>(null);
  useEffect(() => () => abort.current?.abort(), []);
  const running = progress !== null && (progress.state === "starting" || progress.state === "running");

  async function start(name: string) {
    const controller = new AbortController();
    abort.current = controller;
    let latest = startProgress(name);
    setProgress(latest);
    try {
      await downloadModel(name, controller.signal, (event) => {
        latest = applyDownloadEvent(latest, event);
        setProgress(latest);
      });
      latest = finishProgress(latest);
    } catch (err) {
      if (controller.signal.aborted) return; // the page is gone, or the user cancelled
      latest = { ...latest, state: "failed", text: errorText(err) };
    }
    setProgress(latest);
    list.reload();
  }

  function cancel() {
    abort.current?.abort();
    setProgress((p) => p && { ...p, state: "failed", text: "The download was cancelled." });
    list.reload();
  }

  return (
    <div>
      <h3>Model files</h3>
      {list.error != null && (
        <p className="inline-error" role="alert">
          {errorText(list.error)}
        </p>
      )}
      <table className="model-table">
        <thead>
          <tr>
            <th>Model</th>
            <th>Size</th>
            <th>Status</th>
            <th>Licence</th>
            <th data-no-label>
              <span className="sr-only">Download</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {(list.data ?? []).map((m) => (
            <tr key={m.name} data-testid="model-row" data-model={m.name}>
              <td>
                <strong>{m.name}</strong>
                {m.required && <span className="meta"> · required</span>}
                <div className="meta">{m.description}</div>
                {m.hint && <div className="meta">{m.hint}</div>}
              </td>
              <td>{m.size}</td>
              <td data-testid="model-status">
                {m.status === "ready" && <Icon icon={Check} />} {m.status}
              </td>
              <td>{m.license}</td>
              <td>
                {m.status !== "ready" && (
                  <button type="button" disabled={running || m.status === "downloading"} onClick={() => start(m.name)}>
                    <Icon icon={Download} /> Download
                  </button>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {progress && (
        <div className="model-progress" data-testid="model-progress" data-state={progress.state}>
          <p>
            {running && <Icon icon={LoaderCircle} className="spin" label="running" />} <strong>{progress.model}</strong>
          </p>
          <progress max={100} value={progress.percent} aria-label={`Download of ${progress.model}`} />
          <p className={progress.state === "failed" ? "inline-error" : "meta"} role={progress.state === "failed" ? "alert" : "status"}>
            {progress.text}
          </p>
          {running && (
            <button type="button" onClick={cancel}>
              <Icon icon={X} /> Cancel
            </button>
          )}
        </div>
      )}
      <button type="button" disabled={list.loading} onClick={list.reload}>
        Refresh
      </button>
    </div>
  );
}

function OllamaSection() {
  const status = useApi<OllamaStatus>("/api/ai/models/ollama");
  const [model, setModel] = useState("");
  const [pull, setPull] = useState<{ busy: boolean; text: string; failed: boolean } | null>(null);

  async function startPull() {
    const name = model.trim();
    setPull({ busy: true, text: `Pulling ${name}; this can take a long time…`, failed: false });
    try {
      await api.post("/api/ai/ollama-pull", { model: name });
      setPull({ busy: false, text: `${name} is pulled.`, failed: false });
      status.reload();
    } catch (err) {
      setPull({ busy: false, text: errorText(err), failed: true });
    }
  }

  const s = status.data;
  return (
    <div data-testid="ollama-section">
      <h3>Ollama</h3>
      {status.error != null && (
        <p className="inline-error" role="alert">
          {errorText(status.error)}
        </p>
      )}
      {s && (
        <p data-testid="ollama-status">
          {s.available ? <Icon icon={Check} /> : <Icon icon={X} />} {s.available ? `Running at ${s.url}` : `Not reachable at ${s.url}`}
          {s.version && ` · version ${s.version}`}
          {s.model && ` · vision model ${s.model}`}
          {s.available && !s.has_llava && " · no vision model installed"}
          {s.error && <span className="meta"> · {s.error}</span>}
        </p>
      )}
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (model.trim()) startPull();
        }}
      >
        <input aria-label="Ollama model" placeholder="model, e.g. qwen2.5vl:7b" value={model} onChange={(e) => setModel(e.target.value)} />
        <button type="submit" disabled={!model.trim() || (pull?.busy ?? false)}>
          <Icon icon={Download} /> Pull
        </button>
        <button type="button" disabled={status.loading} onClick={status.reload}>
          Check again
        </button>
      </form>
      {pull && (
        <p className={pull.failed ? "inline-error" : "meta"} role={pull.failed ? "alert" : "status"} data-testid="ollama-pull">
          {pull.busy && <Icon icon={LoaderCircle} className="spin" label="running" />} {pull.text}
        </p>
      )}
    </div>
  );
}

function RegistryTable() {
  const rows = useApi<RegistryRow[]>("/api/ai/models/registry");
  return (
    <div>
      <h3>Models in use</h3>
      {rows.error != null && (
        <p className="inline-error" role="alert">
          {errorText(rows.error)}
        </p>
      )}
      <table className="model-table" data-testid="model-registry">
        <thead>
          <tr>
            <th>Name</th>
            <th>Version</th>
            <th>Source</th>
            <th>Purpose</th>
            <th>Licence</th>
          </tr>
        </thead>
        <tbody>
          {(rows.data ?? []).map((r) => (
            <tr key={r.name}>
              <td>{r.name}</td>
              <td>{r.version}</td>
              <td>{r.source}</td>
              <td>{r.purpose}</td>
              <td>{r.license}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
