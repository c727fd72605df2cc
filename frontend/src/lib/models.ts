// The model files of the AI engine: their status, and a download whose
// progress the server streams as server-sent events.
import { ApiError, describeFailure } from "./api";
import { readSSE } from "./sse";

export interface ModelStatus {
  name: string;
  filename: string;
  size: string;
  size_bytes: number;
  required: boolean;
  description: string;
  license: string;
  source: string;
  sha256: string;
  status: "ready" | "missing" | "downloading" | string;
  hint?: string;
}

export interface OllamaStatus {
  available: boolean;
  url: string;
  version?: string;
  has_llava: boolean;
  model?: string;
  error?: string;
}

export interface RegistryRow {
  name: string;
  version: string;
  source: string;
  purpose: string;
  license: string;
}

export interface DownloadEvent {
  type: "model_download_start" | "model_download_progress" | "model_download_complete" | "model_download_error" | string;
  model?: string;
  size?: string;
  percent?: number;
  speed?: string;
  eta?: string;
  error?: string;
}

export interface DownloadProgress {
  model: string;
  state: "starting" | "running" | "done" | "failed";
  percent: number;
  text: string;
}

export function startProgress(model: string): DownloadProgress {
  return { model, state: "starting", percent: 0, text: `Connecting to download ${model}…` };
}

function clampPercent(p: unknown, fallback: number): number {
  return typeof p === "number" && Number.isFinite(p) ? Math.min(100, Math.max(0, Math.round(p))) : fallback;
}

// Folds one event of the stream into the progress shown; events of another
// model or of an unknown type leave it as it is.
export function applyDownloadEvent(progress: DownloadProgress, event: DownloadEvent): DownloadProgress {
  if (event.model && event.model !== progress.model) return progress;
  const model = progress.model;
  switch (event.type) {
    case "model_download_start":
      return { model, state: "running", percent: 0, text: event.size ? `Downloading ${model} (${event.size})…` : `Downloading ${model}…` };
    case "model_download_progress": {
      const percent = clampPercent(event.percent, progress.percent);
      const parts = [`${percent} %`];
      if (event.speed) parts.push(event.speed);
      if (event.eta) parts.push(`${event.eta} left`);
      return { model, state: "running", percent, text: parts.join(" · ") };
    }
    case "model_download_complete":
      return { model, state: "done", percent: 100, text: `${model} is downloaded.` };
    case "model_download_error":
      return { model, state: "failed", percent: progress.percent, text: `The download failed: ${event.error || "unknown error"}` };
    default:
      return progress;
  }
}

// The end of the stream without a closing event: the server went away.
export function finishProgress(progress: DownloadProgress): DownloadProgress {
  if (progress.state === "done" || progress.state === "failed") return progress;
  return { ...progress, state: "failed", text: "The download stopped before it was complete." };
}

// Runs one download, calling `onEvent` for each frame. The signal aborts the
// fetch, which the server reads as the client gone and cancels the transfer.
export async function downloadModel(name: string, signal: AbortSignal, onEvent: (e: DownloadEvent) => void): Promise<void> {
  const path = `/api/ai/models/download/${encodeURIComponent(name)}`;
  const reply = await fetch(path, { credentials: "same-origin", signal });
  if (!reply.ok || !reply.body) throw new ApiError(reply.status, describeFailure(reply.status, await reply.text()), path);
  await readSSE(reply.body, (frame) => {
    if (frame.ok && frame.value && typeof frame.value === "object") onEvent(frame.value as DownloadEvent);
  });
}
