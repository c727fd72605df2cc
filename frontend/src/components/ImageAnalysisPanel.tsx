import { useState } from "react";
import { api } from "../lib/api";
import type { MediaItem } from "../lib/types";
import { boxPercent, qualityPercent, type Classification, type FaceResult, type QualityScore } from "../lib/imageAnalysis";
import { useBusy } from "../lib/useAction";
import { inferenceFailureText } from "../lib/aiPeers";

// The inference server's view of one item: face boxes and quality of a photo,
// and its content classification (videos need expert mode).
export function ImageAnalysisPanel({ item, onChanged }: { item: MediaItem; onChanged: () => void }) {
  const [faces, setFaces] = useState<FaceResult | null>(null);
  const [quality, setQuality] = useState<QualityScore | null>(null);
  const [content, setContent] = useState<Classification | null>(null);
  const task = useBusy();
  const { busy, error } = task;
  const isPhoto = item.media_type === "photo";

  // A failure names the missing peer when the inference server is down.
  function run<T>(action: string, work: () => Promise<T>, done: (v: T) => void) {
    return task.run(async () => {
      try {
        done(await work());
      } catch (err) {
        throw new Error(inferenceFailureText(err, action));
      }
      onChanged();
    });
  }

  return (
    <section aria-label="Image analysis">
      <h2>Image analysis</h2>
      {isPhoto && (
        <>
          <button type="button" disabled={busy} onClick={() => run("Finding faces", () => api.post<FaceResult>(`/api/media/${item.id}/detect-faces`), setFaces)}>
            Find faces
          </button>{" "}
          <button type="button" disabled={busy} onClick={() => run("Rating the quality", () => api.post<QualityScore>(`/api/media/${item.id}/quality`), setQuality)}>
            Rate quality
          </button>{" "}
        </>
      )}
      <button type="button" disabled={busy} onClick={() => run("Classifying the content", () => api.post<Classification>(`/api/media/${item.id}/nsfw-classify`), setContent)}>
        Classify content
      </button>
      {error && (
        <p className="inline-error" role="alert" data-testid="image-analysis-error">
          {error}
        </p>
      )}
      {faces && <FaceBoxes item={item} result={faces} />}
      {quality && (
        <p>
          Quality {qualityPercent(quality.overall)} of 100
          {quality.model_family && <span className="meta"> ({quality.model_family})</span>}
        </p>
      )}
      {content && (
        <div>
          <p>
            Content score {content.overall.toFixed(2)}
            {content.tags ? ` — suggested: ${content.tags.join(", ")}` : " — no tag suggested"}
          </p>
          <p className="meta">
            neutral {content.scores.neutral.toFixed(2)}, drawing {content.scores.drawing.toFixed(2)}, suggestive{" "}
            {content.scores.suggestive.toFixed(2)}, explicit {content.scores.explicit.toFixed(2)}, drawn explicit{" "}
            {content.scores.hentai.toFixed(2)}
            {content.scores.model_name ? ` · ${content.scores.model_name}` : ""}
          </p>
        </div>
      )}
    </section>
  );
}

function FaceBoxes({ item, result }: { item: MediaItem; result: FaceResult }) {
  const faces = result.faces ?? [];
  return (
    <div>
      <p>
        {faces.length === 0 ? "No face found." : `${faces.length} face${faces.length === 1 ? "" : "s"} found.`}
        {result.models_used && result.models_used.length > 0 && <span className="meta"> ({result.models_used.join(", ")})</span>}
      </p>
      {item.thumb_path && faces.length > 0 && (
        <div className="face-frame">
          <img src={`/thumbs/${encodeURIComponent(item.thumb_path)}`} alt="" />
          {faces.map((box, i) => {
            const place = boxPercent(box, result.image_width, result.image_height);
            return place ? (
              <span key={i} className="face-box" style={place} title={`${Math.round(box.confidence * 100)} % · ${box.source}`} />
            ) : null;
          })}
        </div>
      )}
    </div>
  );
}
