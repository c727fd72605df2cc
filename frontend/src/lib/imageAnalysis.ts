// Replies of the routes over the inference server's image services.

export interface FaceBox {
  x: number;
  y: number;
  width: number;
  height: number;
  confidence: number;
  source: string;
}

export interface FaceResult {
  faces: FaceBox[] | null;
  image_width: number;
  image_height: number;
  models_used: string[] | null;
  raw_count: number;
  merged_count: number;
}

export interface QualityScore {
  overall: number;
  sharpness?: number;
  aesthetic?: number;
  perceptual?: number;
  technical?: number;
  per_model: Record<string, number> | null;
  models_used: string[] | null;
  model_family: string;
}

export interface QualityBatch {
  assessed: number;
  failed?: number;
  status?: string;
  error?: string;
}

export interface ContentScores {
  neutral: number;
  drawing: number;
  suggestive: number;
  explicit: number;
  hentai: number;
  model_name?: string;
  model_family?: string;
}

export interface Classification {
  status: string;
  overall: number;
  scores: ContentScores;
  tags: string[] | null;
}

export interface ContentStatus {
  enabled: boolean;
  classified: number;
  total: number;
  remaining: number;
  note: string;
}

export interface PersonMediaItem {
  id: number;
  name: string;
  type: string;
  thumb_path: string;
  nsfw_score: number;
}

export interface PersonMedia {
  items: PersonMediaItem[] | null;
  mode: string;
  counts: { all: number; nsfw: number; sfw: number };
}

export interface AgeStatus {
  expert_mode: boolean;
  enabled: boolean;
  estimated_count: number;
  warning: string;
  ethics_review: string;
  model_card: string;
}

export interface AgeEstimate {
  face_id: number;
  point: number;
  uncertainty: number;
  display: string;
  model: string;
  warning: string;
  high_uncertainty: boolean;
}

// A box as percentages of the analysed picture, so it can be laid over any
// rendering of the same picture.
export function boxPercent(box: FaceBox, width: number, height: number) {
  if (width <= 0 || height <= 0) return null;
  const pct = (v: number, of: number) => `${Math.max(0, Math.min(100, (v / of) * 100))}%`;
  return { left: pct(box.x, width), top: pct(box.y, height), width: pct(box.width, width), height: pct(box.height, height) };
}

// A quality score as the 0 to 100 the library stores.
export function qualityPercent(overall: number): number {
  return Math.round(overall * 100);
}
