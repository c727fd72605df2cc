// Scene-marker suggestions of the AI on a video's seek bar and in their
// review list. The source is a model's text: shown as text only.

import { api } from "./api";

export interface MarkerSuggestion {
  id: number;
  timestamp: number;
  confidence: number;
  source: string;
  status: string; // "pending", "accepted" or "rejected"
  created_at: string;
}

export function listMarkerSuggestions(mediaId: number): Promise<MarkerSuggestion[]> {
  return api.get<MarkerSuggestion[]>(`/api/ai/suggestions/markers/${mediaId}`);
}

// An empty label lets the server name the marker after its time.
export function acceptMarkerSuggestion(id: number, label: string): Promise<{ status: string }> {
  const trimmed = label.trim();
  return api.post(`/api/ai/suggestions/markers/${id}/accept`, trimmed ? { label: trimmed } : {});
}

export function rejectMarkerSuggestion(id: number): Promise<{ status: string }> {
  return api.post(`/api/ai/suggestions/markers/${id}/reject`);
}

export function pendingOnly(list: MarkerSuggestion[] | null | undefined): MarkerSuggestion[] {
  return (list ?? []).filter((s) => s.status === "pending").sort((a, b) => a.timestamp - b.timestamp || a.id - b.id);
}

// Where a time sits on the seek bar, in percent; null when it cannot be placed.
export function seekPercent(time: number, duration: number): number | null {
  if (!Number.isFinite(time) || !Number.isFinite(duration) || duration <= 0 || time < 0) return null;
  return Math.min(100, (time / duration) * 100);
}

// The label the server gives a marker accepted without one: "Scene @ %.0fs",
// the seconds rounded half to even.
export function defaultSceneLabel(time: number): string {
  const floor = Math.floor(time);
  const diff = time - floor;
  let whole = diff > 0.5 ? floor + 1 : diff < 0.5 ? floor : floor % 2 === 0 ? floor : floor + 1;
  if (Object.is(whole, -0)) whole = 0;
  return `Scene @ ${whole}s`;
}
